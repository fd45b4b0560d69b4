/*
 * Owns Arrow record batches once and lends them out repeatedly through the Arrow C Data Interface.
 * Each schema export is a deep copy, while a batch goes out as a new tree of structs over the same
 * buffers, whose root holds a shared pointer to the table's data. A renamed table has its own
 * schema and reads its batches through its parent. A stream holds a copy of the table and uses the
 * same two exports, so a batch it hands out stays valid after both the stream and the table are
 * gone.
 */
#include "velora/core/arrow_table.hpp"

#include <cstring>

#include "velora/core/errors.hpp"

namespace velora {

namespace {

// --- schema copies -------------------------------------------------------------------------

struct SchemaCopy {
  std::string format;
  std::string name;
  std::string metadata;  // binary, length-prefixed as the interface defines
  std::vector<ArrowSchema*> children;
  ArrowSchema* dictionary = nullptr;
};

// Walks the metadata to find its size in bytes, since the format stores no total and may contain
// zero bytes. Each key and each value has its own length prefix, hence count * 2 steps. One pair
// "k" and "ab" gives 4 + (4 + 1) + (4 + 2) = 15.
size_t metadata_length(const char* metadata) {
  if (metadata == nullptr) return 0;
  int32_t count = 0;
  std::memcpy(&count, metadata, sizeof count);
  size_t pos = sizeof count;
  for (int32_t i = 0; i < count * 2; ++i) {
    int32_t length = 0;
    // The prefixes follow strings of arbitrary length and so may be unaligned, which is why they
    // are read with memcpy.
    std::memcpy(&length, metadata + pos, sizeof length);
    pos += sizeof length + static_cast<size_t>(length);
  }
  return pos;
}

// Frees a tree built by copy_schema. A null release marks a struct as already released, so a
// second call returns at once.
void release_schema_copy(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* copy = static_cast<SchemaCopy*>(schema->private_data);
  for (ArrowSchema* child : copy->children) {
    // The receiver may have moved a child out, which leaves its release null. Its contents then
    // belong to someone else, but the struct itself was allocated here and still has to be
    // deleted.
    if (child->release) child->release(child);
    delete child;
  }
  if (copy->dictionary) {
    if (copy->dictionary->release) copy->dictionary->release(copy->dictionary);
    delete copy->dictionary;
  }
  delete copy;
  schema->release = nullptr;
}

// Deep copy whose strings and child structs live in a heap-allocated SchemaCopy, so the result
// depends on nothing in the source. `rename` replaces the name of this node only; the recursive
// calls don't pass it on.
void copy_schema(const ArrowSchema& source, ArrowSchema* out, const std::string* rename = nullptr) {
  auto* copy = new SchemaCopy();
  copy->format = source.format ? source.format : "";
  copy->name = rename ? *rename : (source.name ? source.name : "");
  const size_t meta_length = metadata_length(source.metadata);
  copy->metadata.assign(source.metadata ? source.metadata : "", meta_length);
  for (int64_t i = 0; i < source.n_children; ++i) {
    auto* child = new ArrowSchema();
    copy_schema(*source.children[i], child);
    copy->children.push_back(child);
  }
  if (source.dictionary) {
    copy->dictionary = new ArrowSchema();
    copy_schema(*source.dictionary, copy->dictionary);
  }
  // These pointers reach into the strings and the vector of `copy`, so they are taken once those
  // are complete. The SchemaCopy never moves afterwards, which lets callers copy the ArrowSchema
  // struct itself by value.
  out->format = copy->format.c_str();
  out->name = copy->name.c_str();
  out->metadata = meta_length ? copy->metadata.data() : nullptr;
  out->flags = source.flags;
  out->n_children = source.n_children;
  out->children = copy->children.empty() ? nullptr : copy->children.data();
  out->dictionary = copy->dictionary;
  out->private_data = copy;
  out->release = release_schema_copy;
}

// --- array views -----------------------------------------------------------------------------

struct ArrayView {
  std::shared_ptr<const void> keep_alive;  // the owning table's data
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

// Frees the structs made by view_array but no Arrow buffers. Deleting the root's ArrayView drops
// its reference to the table's data, and the buffers go with the last such reference.
void release_array_view(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* view = static_cast<ArrayView*>(array->private_data);
  for (ArrowArray* child : view->children) {
    if (child->release) child->release(child);
    delete child;
  }
  if (view->dictionary) {
    if (view->dictionary->release) view->dictionary->release(view->dictionary);
    delete view->dictionary;
  }
  delete view;
  array->release = nullptr;
}

// Shallow copy of the struct tree: buffers are shared, every struct is new and owned by the
// receiver, and the root holds the table alive.
void view_array(const ArrowArray& source, ArrowArray* out, std::shared_ptr<const void> keep_alive) {
  auto* view = new ArrayView();
  view->keep_alive = std::move(keep_alive);
  for (int64_t i = 0; i < source.n_children; ++i) {
    auto* child = new ArrowArray();
    view_array(*source.children[i], child, nullptr);
    view->children.push_back(child);
  }
  if (source.dictionary) {
    view->dictionary = new ArrowArray();
    view_array(*source.dictionary, view->dictionary, nullptr);
  }
  *out = source;
  // The assignment above also copied the source's children, private_data and release. All of them
  // must be replaced, or releasing the view would release the table's own batch.
  out->children = view->children.empty() ? nullptr : view->children.data();
  out->dictionary = view->dictionary;
  out->private_data = view;
  out->release = release_array_view;
}

}  // namespace

// Shared by all copies of a table. For a renamed table `batches` stays empty and `parent` leads to
// the data that owns them, so readers go through arrays() and not through `batches`.
struct ArrowTable::Data {
  ArrowSchema schema{};
  std::vector<ArrowArray> batches;
  std::shared_ptr<const Data> parent;  // data shared with the table this one was renamed from

  ~Data() {
    if (schema.release) schema.release(&schema);
    for (auto& batch : batches) {
      if (batch.release) batch.release(&batch);
    }
  }
  const std::vector<ArrowArray>& arrays() const { return parent ? parent->arrays() : batches; }
};

// Each struct is copied by value and its source's release is then nulled, which is how the Arrow
// interface moves ownership. If a later batch is rejected, the schema and the batches already
// taken are released with data_, and the remaining ones still belong to the caller.
ArrowTable::ArrowTable(ArrowSchema* schema, std::vector<ArrowArray*> batches) : data_(std::make_shared<Data>()) {
  if (schema == nullptr || schema->release == nullptr) throw AssertionError("ArrowTable needs a live schema");
  data_->schema = *schema;
  schema->release = nullptr;
  for (ArrowArray* batch : batches) {
    if (batch == nullptr || batch->release == nullptr) throw AssertionError("ArrowTable needs live batches");
    // Stored before the argument's release is cleared, so a failing push_back leaves the batch
    // with the caller.
    data_->batches.push_back(*batch);
    batch->release = nullptr;
  }
}

size_t ArrowTable::num_columns() const { return data_ ? static_cast<size_t>(data_->schema.n_children) : 0; }

int64_t ArrowTable::num_rows() const {
  if (!data_) return 0;
  int64_t rows = 0;
  for (const auto& batch : data_->arrays()) rows += batch.length;
  return rows;
}

size_t ArrowTable::num_batches() const { return data_ ? data_->arrays().size() : 0; }

std::vector<std::string> ArrowTable::column_names() const {
  std::vector<std::string> names;
  for (size_t i = 0; i < num_columns(); ++i) {
    const char* name = data_->schema.children[i]->name;
    names.emplace_back(name ? name : "");
  }
  return names;
}

std::string ArrowTable::column_format(size_t index) const {
  // Also covers a table without a schema, whose column count is 0.
  if (index >= num_columns()) throw AssertionError("Arrow column index out of range");
  return data_->schema.children[index]->format;
}

bool ArrowTable::column_is_dictionary(size_t index) const {
  if (index >= num_columns()) throw AssertionError("Arrow column index out of range");
  return data_->schema.children[index]->dictionary != nullptr;
}

// Copies the schema and shares the batches, so the cost depends on the number of columns and not
// on the rows.
ArrowTable ArrowTable::rename_columns(const std::vector<std::string>& names) const {
  if (names.size() != num_columns()) throw ValueError("Arrow rename needs one name per column");
  auto renamed = std::make_shared<Data>();
  // Points at the data that owns the batches, never at another renamed table's. If A is renamed to
  // B and B to C, C refers straight to A and B's schema can be freed.
  renamed->parent = data_->parent ? data_->parent : data_;
  ArrowSchema root = data_->schema;
  // Copy the root with its own children renamed one by one.
  copy_schema(root, &renamed->schema);
  auto* copy = static_cast<SchemaCopy*>(renamed->schema.private_data);
  for (size_t i = 0; i < names.size(); ++i) {
    ArrowSchema* child = copy->children[i];
    ArrowSchema replacement{};
    // The renamed child is built from the old one before that is released, then written into the
    // same struct, because the root's children array already points there.
    copy_schema(*child, &replacement, &names[i]);
    child->release(child);
    *child = replacement;
  }
  return ArrowTable(std::move(renamed));
}

void ArrowTable::export_schema(ArrowSchema* out) const {
  if (!data_) throw AssertionError("ArrowTable is empty");
  copy_schema(data_->schema, out);
}

// A negative length means up to the end of the batch. The view shares the buffers, so slicing
// copies no rows.
void ArrowTable::export_batch(size_t index, ArrowArray* out, int64_t offset, int64_t length) const {
  const auto& arrays = data_->arrays();
  if (index >= arrays.size()) throw AssertionError("Arrow batch index out of range");
  const ArrowArray& batch = arrays[index];
  view_array(batch, out, data_);
  // A whole batch goes out with its offsets as they are.
  if (offset == 0 && (length < 0 || length == batch.length)) return;
  if (length < 0) length = batch.length - offset;
  // Slice column by column so that no reader needs to honour a parent offset.
  out->length = length;
  out->null_count = 0;
  for (int64_t c = 0; c < out->n_children; ++c) {
    // The slice start and the batch's own offset both move into the children. With a batch offset
    // of 2, a child offset of 3 and a requested offset of 10, the child starts at 15. Only the
    // view's new structs change, not the table's.
    out->children[c]->offset += offset + batch.offset;
    out->children[c]->length = length;
    // The copied count covers the whole child, not the slice; -1 tells Arrow readers to count for
    // themselves.
    out->children[c]->null_count = -1;
  }
  // Already added to each child, so leaving it here would count it twice.
  out->offset = 0;
}

namespace {

struct StreamState {
  ArrowTable table;
  size_t next = 0;
  std::string last_error;
  // Schemas handed out by get_schema stay owned here. Some consumers (DuckDB's Arrow scan) never
  // release the schema they ask for, so the stream frees them itself when it is released.
  std::vector<std::unique_ptr<ArrowSchema>> schemas;

  ~StreamState() {
    for (auto& schema : schemas) {
      if (schema->release) schema->release(schema.get());
    }
  }
};

// Only marks the schema as released, since its memory belongs to StreamState::schemas.
void release_borrowed_schema(ArrowSchema* schema) { schema->release = nullptr; }

// Exports into a struct the stream owns and gives the consumer a shallow copy of it. That copy is
// therefore valid only until the stream is released.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  try {
    auto owned = std::make_unique<ArrowSchema>();
    state->table.export_schema(owned.get());
    *out = *owned;
    out->private_data = nullptr;
    out->release = release_borrowed_schema;
    state->schemas.push_back(std::move(owned));
    return 0;
  } catch (const std::exception& error) {
    state->last_error = error.what();
    return 22;  // EINVAL
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  if (state->next >= state->table.num_batches()) {
    // The stream interface signals its end by success together with a released array, not by an
    // error code.
    out->release = nullptr;  // end of stream
    return 0;
  }
  state->table.export_batch(state->next++, out);
  return 0;
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  return state->last_error.empty() ? nullptr : state->last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  delete static_cast<StreamState*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

void ArrowTable::export_stream(ArrowArrayStream* out) const {
  if (!data_) throw AssertionError("ArrowTable is empty");
  // The copied table shares data_, so the stream works even if the original table is destroyed
  // first.
  out->private_data = new StreamState{*this, 0, {}, {}};
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_get_last_error;
  out->release = stream_release;
}

}  // namespace velora
