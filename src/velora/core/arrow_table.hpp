#pragma once
// An Arrow table over the Arrow C Data Interface (the structs come from duckdb.h): one schema
// and any number of record batches, owned here and released exactly once. Exports hand out
// reference-counted views, so the same table can be exported (and loaded) any number of times.

#include <duckdb.h>

#include "velora/core/arrow_c_abi.hpp"
#include "velora/export.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velora {

class VELORA_EXPORT ArrowTable {
 public:
  // Takes ownership of `schema` (a struct schema of the columns) and of every batch (struct
  // arrays of that schema); their release callbacks are moved out of the arguments.
  ArrowTable(ArrowSchema* schema, std::vector<ArrowArray*> batches);
  ArrowTable() = default;

  // False for a default-constructed table, which holds no schema at all.
  bool has_schema() const { return data_ != nullptr; }
  size_t num_columns() const;
  int64_t num_rows() const;
  size_t num_batches() const;
  std::vector<std::string> column_names() const;
  // The Arrow format string of column `index` ("l", "u", "tsu:UTC", ...).
  std::string column_format(size_t index) const;
  // Whether column `index` is dictionary-encoded (its format is then that of the indices).
  bool column_is_dictionary(size_t index) const;

  // The same data under new column names (one per column).
  ArrowTable rename_columns(const std::vector<std::string>& names) const;

  // Fills `out` with a copy of the schema; the receiver releases it.
  void export_schema(ArrowSchema* out) const;
  // Fills `out` with rows [offset, offset + length) of batch `index` as a view that keeps this
  // table's data alive until the receiver releases it.
  void export_batch(size_t index, ArrowArray* out, int64_t offset = 0, int64_t length = -1) const;
  // Fills `out` with a stream over every batch; the receiver releases it.
  void export_stream(ArrowArrayStream* out) const;

 private:
  struct Data;
  explicit ArrowTable(std::shared_ptr<Data> data) : data_(std::move(data)) {}
  std::shared_ptr<Data> data_;
};

}  // namespace velora
