/*
 * Runs SQL through DuckDB's C API and moves data between its vectors and DataFrame columns, Arrow
 * tables or single values. Connections, statements and results share one ConnectionState, so
 * closing it ends the work of all of them, while its memory lasts until the last one is gone.
 * Results are read chunk by chunk through read_vector; frames go in through Appender and
 * write_vector. A registered frame is a hidden temporary table with a view of the caller's name
 * over it. DuckDB's error texts are copied before their owner is destroyed, then thrown as
 * exceptions.
 */
#include "velora/core/duckdb.hpp"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>

#include "velora/core/arrow_table.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/core/uuid.hpp"
#include "velora/core/utf8.hpp"

namespace velora {

struct ConnectionState {
  duckdb_database database = nullptr;
  duckdb_connection connection = nullptr;
  // The only folder a confined database may write files into; null while it is not confined.
  std::unique_ptr<TemporaryDirectory> staging_folder;

  ~ConnectionState() { close(); }
  // The connection goes before the database it belongs to, and the staging folder is released
  // last, after the database that writes into it has been closed. Nulling the handles makes a
  // second call do nothing, which matters because the destructor calls this again after an
  // explicit close.
  void close() noexcept {
    if (connection) duckdb_disconnect(&connection);
    if (database) duckdb_close(&database);
    connection = nullptr;
    database = nullptr;
    staging_folder.reset();
  }
};

namespace {

constexpr const char* CLOSED_MESSAGE = "Connection Error: Connection already closed!";

// Takes over `error`. The message belongs to it, so it is copied into a string before the error is
// destroyed.
[[noreturn]] void throw_error_data(duckdb_error_data error) {
  std::string message = duckdb_error_data_message(error);
  duckdb_destroy_error_data(&error);
  throw DuckDBError(message);
}

// Null means success. An error object can also be present without holding an error, and must be
// freed then too.
void check_error_data(duckdb_error_data error) {
  if (error != nullptr && duckdb_error_data_has_error(error)) throw_error_data(error);
  if (error != nullptr) duckdb_destroy_error_data(&error);
}

// RAII for the logical types the C API hands out.
struct LogicalType {
  // Copying is deleted because two owners would destroy the same handle twice.
  duckdb_logical_type type;
  explicit LogicalType(duckdb_logical_type t) : type(t) {}
  LogicalType(const LogicalType&) = delete;
  LogicalType& operator=(const LogicalType&) = delete;
  ~LogicalType() { duckdb_destroy_logical_type(&type); }
};

// "sales" gives "__velora_frame_sales". register_frame, register_arrow and unregister all get the
// name from here, so an unregister finds the table that a register made.
std::string hidden_frame_table(std::string_view name) { return "__velora_frame_" + std::string(name); }

// --- DuckDB vector -> DataFrame column ----------------------------------------------------

// The DataFrame kind a DuckDB column is read into; nullopt for kinds that are read as text.
std::optional<ColumnType> frame_type_for(duckdb_type type) {
  // This choice decides which storage of a Column read_vector fills, so the two switches must
  // change together. HUGEINT, which DuckDB gives for a sum of integers, and DECIMAL become doubles
  // and can lose digits past about 15. A column of untyped nulls becomes text. For kinds without
  // an entry, query_df adds a cast to VARCHAR.
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN: return ColumnType::Bool;
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT: return ColumnType::Int64;
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_DECIMAL: return ColumnType::Double;
    case DUCKDB_TYPE_DATE: return ColumnType::Date;
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS: return ColumnType::Timestamp;
    case DUCKDB_TYPE_TIMESTAMP_TZ: return ColumnType::TimestampTz;
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_SQLNULL: return ColumnType::String;
    default: return std::nullopt;
  }
}

bool supported_result_type(duckdb_type type) { return frame_type_for(type).has_value(); }

// The fallback gives a column for every kind, but read_vector still throws for kinds that
// frame_type_for does not know; query_df casts those in SQL before they get that far.
ColumnType column_type_for(duckdb_type type) { return frame_type_for(type).value_or(ColumnType::String); }

// T must be the exact type DuckDB stores, since the raw data is read through it. Slots of null
// rows are copied too; their content has no meaning and the validity bytes hide it.
template <class T>
void copy_ints(const void* data, size_t rows, int64_t* out) {
  const T* values = static_cast<const T*>(data);
  for (size_t i = 0; i < rows; ++i) out[i] = static_cast<int64_t>(values[i]);
}

// Brings coarser timestamps to microseconds: 1500 in a millisecond column becomes 1,500,000 with a
// factor of 1,000.
void copy_scaled(const void* data, size_t rows, int64_t* out, int64_t factor) {
  const int64_t* values = static_cast<const int64_t*>(data);
  for (size_t i = 0; i < rows; ++i) out[i] = values[i] * factor;
}

// Copies one vector into rows offset .. offset + rows - 1 of `column`. The column must already
// have that many rows and the kind that frame_type_for gives for the vector, because values are
// written in place through raw pointers.
void read_vector(duckdb_vector vector, size_t rows, Column& column, size_t offset) {
  LogicalType logical(duckdb_vector_get_column_type(vector));
  const duckdb_type type = duckdb_get_type_id(logical.type);
  const void* data = duckdb_vector_get_data(vector);
  uint64_t* validity = duckdb_vector_get_validity(vector);
  uint8_t* valid = column.validity().data() + offset;
  // An untyped null column has no values to read, so its rows are marked null and the data is left
  // alone.
  if (type == DUCKDB_TYPE_SQLNULL) {
    std::memset(valid, 0, rows);
    return;
  }
  if (validity == nullptr) {
    std::memset(valid, 1, rows);
  } else {
    // DuckDB packs 64 rows into each word, and a set bit means the row has a value. Row 70 is bit
    // 6 of word 1. The column keeps one byte per row instead.
    for (size_t i = 0; i < rows; ++i) valid[i] = static_cast<uint8_t>((validity[i >> 6] >> (i & 63)) & 1);
  }
  // A column fills the storage of its own kind, so the others are empty and get a null pointer
  // instead of an offset into nothing. The cases below use the pointer that matches the kind.
  int64_t* ints = column.ints().empty() ? nullptr : column.ints().data() + offset;
  double* doubles = column.doubles().empty() ? nullptr : column.doubles().data() + offset;
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN: {
      // Read as bytes: the slots of null rows may hold any byte, which is no valid bool.
      const uint8_t* values = static_cast<const uint8_t*>(data);
      for (size_t i = 0; i < rows; ++i) ints[i] = values[i] != 0 ? 1 : 0;
      break;
    }
    case DUCKDB_TYPE_TINYINT: copy_ints<int8_t>(data, rows, ints); break;
    case DUCKDB_TYPE_SMALLINT: copy_ints<int16_t>(data, rows, ints); break;
    case DUCKDB_TYPE_INTEGER: copy_ints<int32_t>(data, rows, ints); break;
    case DUCKDB_TYPE_BIGINT: std::memcpy(ints, data, rows * sizeof(int64_t)); break;
    case DUCKDB_TYPE_UTINYINT: copy_ints<uint8_t>(data, rows, ints); break;
    case DUCKDB_TYPE_USMALLINT: copy_ints<uint16_t>(data, rows, ints); break;
    case DUCKDB_TYPE_UINTEGER: copy_ints<uint32_t>(data, rows, ints); break;
    case DUCKDB_TYPE_UBIGINT: copy_ints<uint64_t>(data, rows, ints); break;
    case DUCKDB_TYPE_DATE: copy_ints<int32_t>(data, rows, ints); break;
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ: std::memcpy(ints, data, rows * sizeof(int64_t)); break;
    case DUCKDB_TYPE_TIMESTAMP_S: copy_scaled(data, rows, ints, 1'000'000); break;
    case DUCKDB_TYPE_TIMESTAMP_MS: copy_scaled(data, rows, ints, 1'000); break;
    case DUCKDB_TYPE_TIMESTAMP_NS: {
      const int64_t* values = static_cast<const int64_t*>(data);
      // -1500 ns gives -1 - 1 = -2 microseconds, where plain division would stop at -1.
      for (size_t i = 0; i < rows; ++i) {
        // Floor, so instants before the epoch round the same way as after it.
        ints[i] = values[i] / 1000 - (values[i] % 1000 < 0 ? 1 : 0);
      }
      break;
    }
    case DUCKDB_TYPE_HUGEINT: {
      // Doubles hold whole numbers exactly up to 2^53; larger values are rounded.
      const duckdb_hugeint* values = static_cast<const duckdb_hugeint*>(data);
      for (size_t i = 0; i < rows; ++i) doubles[i] = duckdb_hugeint_to_double(values[i]);
      break;
    }
    case DUCKDB_TYPE_FLOAT: {
      const float* values = static_cast<const float*>(data);
      for (size_t i = 0; i < rows; ++i) doubles[i] = values[i];
      break;
    }
    case DUCKDB_TYPE_DOUBLE: std::memcpy(doubles, data, rows * sizeof(double)); break;
    case DUCKDB_TYPE_DECIMAL: {
      // A DECIMAL is stored as a whole number scaled by a power of ten: 12.34 with scale 2 is
      // 1234, divided here by 100.
      const double divisor = std::pow(10.0, duckdb_decimal_scale(logical.type));
      // The width of the decimal decides the integer type it is stored in, so the data must be
      // read through the matching pointer. The default case is the 128-bit form.
      switch (duckdb_decimal_internal_type(logical.type)) {
        case DUCKDB_TYPE_SMALLINT:
          for (size_t i = 0; i < rows; ++i) doubles[i] = static_cast<const int16_t*>(data)[i] / divisor;
          break;
        case DUCKDB_TYPE_INTEGER:
          for (size_t i = 0; i < rows; ++i) doubles[i] = static_cast<const int32_t*>(data)[i] / divisor;
          break;
        case DUCKDB_TYPE_BIGINT:
          for (size_t i = 0; i < rows; ++i) doubles[i] = static_cast<double>(static_cast<const int64_t*>(data)[i]) / divisor;
          break;
        default:
          for (size_t i = 0; i < rows; ++i) {
            doubles[i] = duckdb_hugeint_to_double(static_cast<const duckdb_hugeint*>(data)[i]) / divisor;
          }
      }
      break;
    }
    case DUCKDB_TYPE_VARCHAR: {
      auto* values = static_cast<duckdb_string_t*>(const_cast<void*>(data));
      auto& strings = column.strings();
      for (size_t i = 0; i < rows; ++i) {
        // The slot of a null row may hold a meaningless length and pointer, so it must not be
        // followed.
        if (!valid[i]) continue;
        // Short strings live inside the struct; longer ones behind its pointer.
        const uint32_t length = values[i].value.inlined.length;
        // Up to 12 bytes sit in the struct. The text is assigned by length, because it has no end
        // mark and may contain zero bytes, and it is copied because the chunk that owns it is
        // freed after reading.
        const char* text = length <= 12 ? values[i].value.inlined.inlined : values[i].value.pointer.ptr;
        strings[offset + i].assign(text, length);
      }
      break;
    }
    default:
      throw AssertionError("Unsupported DuckDB column type in result");
  }
}

// --- DataFrame column -> DuckDB vector ----------------------------------------------------

duckdb_type duckdb_type_for(ColumnType type) {
  // Must agree with sql_type_name: register_frame creates its table with those SQL names and then
  // appends chunks of the types given here.
  switch (type) {
    case ColumnType::Bool: return DUCKDB_TYPE_BOOLEAN;
    case ColumnType::Int64: return DUCKDB_TYPE_BIGINT;
    case ColumnType::Double: return DUCKDB_TYPE_DOUBLE;
    case ColumnType::String: return DUCKDB_TYPE_VARCHAR;
    case ColumnType::Date: return DUCKDB_TYPE_DATE;
    case ColumnType::Timestamp: return DUCKDB_TYPE_TIMESTAMP;
    case ColumnType::TimestampTz: return DUCKDB_TYPE_TIMESTAMP_TZ;
  }
  return DUCKDB_TYPE_VARCHAR;
}

}  // namespace

// The SQL spelling of the types in duckdb_type_for, used to declare the columns of a frame's
// table.
const char* sql_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Bool: return "BOOLEAN";
    case ColumnType::Int64: return "BIGINT";
    case ColumnType::Double: return "DOUBLE";
    case ColumnType::String: return "VARCHAR";
    case ColumnType::Date: return "DATE";
    case ColumnType::Timestamp: return "TIMESTAMP";
    case ColumnType::TimestampTz: return "TIMESTAMP WITH TIME ZONE";
  }
  return "VARCHAR";
}

namespace {

// DuckDB keeps only well-formed UTF-8 text (and, given other bytes, stores NULL in their place
// without a word), so text is checked where it enters. Returns what is wrong with the first value
// it cannot keep ("row 7: text is not valid UTF-8 (...)"), or nothing.
std::optional<std::string> text_fault(const Column& column) {
  if (column.type() != ColumnType::String) return std::nullopt;
  for (size_t i = 0; i < column.size(); ++i) {
    // Null rows are skipped, as their text is not sent. Row numbers in the message count from 0.
    if (!column.validity()[i]) continue;
    const std::string& text = column.strings()[i];
    // DuckDB keeps the length in 32 bits, and write_text narrows to that, so longer text has to be
    // stopped here.
    if (text.size() > std::numeric_limits<uint32_t>::max()) return "row " + std::to_string(i) + ": text longer than 4 GiB";
    if (const std::optional<utf8::Fault> fault = utf8::first_fault(text)) {
      return "row " + std::to_string(i) + ": text is not valid UTF-8 (" + fault->reason + ", byte " +
             utf8::hex_byte(fault->lead) + " at offset " + std::to_string(fault->position) + ")";
    }
  }
  return std::nullopt;
}

// How text reaches a vector: copied into the vector's own storage, or borrowed from the column
// when the vector is handed to DuckDB's appender, which copies what it is given before it returns.
enum class TextStorage { Copy, Borrow };

// Checked with text_fault beforehand.
void write_text(const Column& column, size_t offset, size_t rows, duckdb_vector vector, TextStorage storage) {
  const uint8_t* valid = column.validity().data() + offset;
  // Copying lets DuckDB place the text in memory that lives with the vector, so the column may be
  // gone afterwards. text_column_function needs this because its output column is a local.
  if (storage == TextStorage::Copy) {
    for (size_t i = 0; i < rows; ++i) {
      if (!valid[i]) continue;
      const std::string& text = column.strings()[offset + i];
      duckdb_vector_assign_string_element_len(vector, i, text.data(), text.size());
    }
    return;
  }
  // Fills DuckDB's string structs directly. Long text is not copied: the struct points into the
  // column's own string, so the column must stay alive and unchanged until the appender has taken
  // the chunk.
  auto* out = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector));
  constexpr size_t INLINED = sizeof out->value.inlined.inlined;
  for (size_t i = 0; i < rows; ++i) {
    if (!valid[i]) continue;
    const std::string& text = column.strings()[offset + i];
    duckdb_string_t& value = out[i];
    value.value.inlined.length = static_cast<uint32_t>(text.size());
    if (text.size() <= INLINED) {
      // Short text lives in the value itself; DuckDB compares all of its bytes, so the rest is zero.
      std::memset(value.value.inlined.inlined, 0, INLINED);
      std::memcpy(value.value.inlined.inlined, text.data(), text.size());
    } else {
      // Long strings carry their first four bytes beside the pointer. DuckDB compares this prefix
      // before following the pointer, so it has to match the text.
      std::memcpy(value.value.pointer.prefix, text.data(), sizeof value.value.pointer.prefix);
      value.value.pointer.ptr = const_cast<char*>(text.data());
    }
  }
}

// The reverse of read_vector: writes rows offset .. offset + rows - 1 of `column` to the start of
// `vector`, whose type must be the one duckdb_type_for gives and which must have room for them.
// String columns must have passed text_fault.
void write_vector(const Column& column, size_t offset, size_t rows, duckdb_vector vector, TextStorage storage) {
  const uint8_t* valid = column.validity().data() + offset;
  bool any_null = false;
  // Stops at the first null. Without nulls no validity mask is made, which DuckDB reads as all
  // rows valid.
  for (size_t i = 0; i < rows && !any_null; ++i) any_null = !valid[i];
  if (any_null) {
    duckdb_vector_ensure_validity_writable(vector);
    uint64_t* validity = duckdb_vector_get_validity(vector);
    for (size_t i = 0; i < rows; ++i) {
      if (!valid[i]) duckdb_validity_set_row_invalid(validity, i);
    }
  }
  void* data = duckdb_vector_get_data(vector);
  switch (column.type()) {
    case ColumnType::Bool: {
      bool* out = static_cast<bool*>(data);
      // Bools are 64-bit integers in the column but one byte in DuckDB, so they are converted one
      // at a time. The kinds with equal layouts on both sides are copied as a block.
      for (size_t i = 0; i < rows; ++i) out[i] = column.ints()[offset + i] != 0;
      break;
    }
    case ColumnType::Int64:
    case ColumnType::Timestamp:
    case ColumnType::TimestampTz:
      std::memcpy(data, column.ints().data() + offset, rows * sizeof(int64_t));
      break;
    case ColumnType::Date: {
      int32_t* out = static_cast<int32_t*>(data);
      // DuckDB keeps a date as a 32-bit day count, so the column's 64-bit value is narrowed.
      for (size_t i = 0; i < rows; ++i) out[i] = static_cast<int32_t>(column.ints()[offset + i]);
      break;
    }
    case ColumnType::Double:
      std::memcpy(data, column.doubles().data() + offset, rows * sizeof(double));
      break;
    case ColumnType::String:
      write_text(column, offset, rows, vector, storage);
      break;
  }
}

// RAII for an appender; flushes on close() and reports DuckDB's message.
class Appender {
 public:
  Appender(duckdb_connection connection, const char* catalog, const char* schema, const std::string& table) {
    // With the leading colons, DuckDBError is the C API's failure state; without them, in this
    // namespace, it is the exception class. The two are easy to mix up when editing the checks
    // here.
    if (duckdb_appender_create_ext(connection, catalog, schema, table.c_str(), &appender_) == ::DuckDBError) {
      fail();
    }
  }
  ~Appender() {
    if (appender_) duckdb_appender_destroy(&appender_);
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  void append(const DataFrame& frame) {
    // Every value is checked before the first is appended: the appender writes its batches to
    // the table as it goes, and a refused frame must leave nothing behind.
    for (const auto& column : frame.columns()) {
      if (const std::optional<std::string> fault = text_fault(column)) {
        throw DuckDBError("Column \"" + column.name() + "\", " + *fault);
      }
    }
    const size_t columns = frame.num_columns();
    std::vector<duckdb_logical_type> types;
    // These handles are freed by hand on both ways out, after the loop and in the catch block, so
    // a new early return would leak them.
    for (const auto& column : frame.columns()) types.push_back(duckdb_create_logical_type(duckdb_type_for(column.type())));
    const size_t rows = frame.num_rows();
    const size_t chunk_rows = duckdb_vector_size();
    try {
      // One chunk serves every batch: the appender copies what it is given, and a fresh chunk per
      // batch would allocate (and fault in) its vectors and string heap again each time.
      duckdb_data_chunk chunk = duckdb_create_data_chunk(types.data(), columns);
      // Frees the chunk when the try block ends, including when fail() or write_vector throws.
      DataChunk owner(chunk);
      for (size_t offset = 0; offset < rows; offset += chunk_rows) {
        // The last batch may be short: 5000 rows with vectors of 2048 go in as 2048, 2048 and 904.
        const size_t count = std::min(chunk_rows, rows - offset);
        // Clears the null marks of the batch before. write_vector marks nulls but does not unmark
        // rows, so without the reset a null in one batch would show up at the same place in the
        // next.
        duckdb_data_chunk_reset(chunk);
        for (size_t c = 0; c < columns; ++c) {
          write_vector(frame.column(c), offset, count, duckdb_data_chunk_get_vector(chunk, c), TextStorage::Borrow);
        }
        duckdb_data_chunk_set_size(chunk, count);
        if (duckdb_append_data_chunk(appender_, chunk) == ::DuckDBError) fail();
      }
    } catch (...) {
      for (auto& type : types) duckdb_destroy_logical_type(&type);
      throw;
    }
    for (auto& type : types) duckdb_destroy_logical_type(&type);
    // Closing writes out what is still buffered, so an error such as a broken constraint may first
    // appear here. Leaving it to the destructor would lose the error, since that reports nothing.
    if (duckdb_appender_close(appender_) == ::DuckDBError) fail();
  }

 private:
  [[noreturn]] void fail() {
    // If creation failed without giving a handle, there is no object to ask for a message.
    if (appender_ == nullptr) throw DuckDBError("Could not create appender");
    throw_error_data(duckdb_appender_error_data(appender_));
  }
  duckdb_appender appender_ = nullptr;
};

// `index` counts from 1, as in DuckDB. The branches for the types record the outcome in `state`,
// which is checked once after the visit.
void bind_value(duckdb_prepared_statement statement, size_t index, const Value& value) {
  duckdb_state state = DuckDBSuccess;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The type test is made at compile time, so each Value alternative gets its own bind call.
        // Text is passed with its length and may contain zero bytes. The empty alternative binds
        // SQL NULL.
        if constexpr (std::is_same_v<T, std::monostate>) state = duckdb_bind_null(statement, index);
        else if constexpr (std::is_same_v<T, bool>) state = duckdb_bind_boolean(statement, index, v);
        else if constexpr (std::is_same_v<T, int64_t>) state = duckdb_bind_int64(statement, index, v);
        else if constexpr (std::is_same_v<T, double>) state = duckdb_bind_double(statement, index, v);
        else if constexpr (std::is_same_v<T, std::string>) state = duckdb_bind_varchar_length(statement, index, v.data(), v.size());
        else if constexpr (std::is_same_v<T, Date>) state = duckdb_bind_date(statement, index, duckdb_date{v.days});
        else if constexpr (std::is_same_v<T, Timestamp>) state = duckdb_bind_timestamp(statement, index, duckdb_timestamp{v.micros});
        else if constexpr (std::is_same_v<T, TimestampTz>) {
          // A zoned timestamp goes through a DuckDB value so that the parameter keeps its zoned
          // type; bound as a plain timestamp it would be taken as a time without a zone. The value
          // is still ours after binding and is destroyed here.
          duckdb_value tz = duckdb_create_timestamp_tz(duckdb_timestamp{v.micros});
          state = duckdb_bind_value(statement, index, tz);
          duckdb_destroy_value(&tz);
        }
      },
      value);
  if (state == ::DuckDBError) {
    // A refused value (text that is not UTF-8, for one) leaves the statement itself without an
    // error message.
    const char* reason = duckdb_prepare_error(statement);
    throw DuckDBError(std::string("Could not bind parameter ") + std::to_string(index) + ": " +
                      (reason != nullptr ? reason : "the value was refused (text must be valid UTF-8)"));
  }
}

// Runs a Connection::TextPairFunction over one chunk; exceptions become the query's error.
void text_pair_function(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  // The extra info is the callable that register_function stored, so its type must match the one
  // the function was registered with. The callable is borrowed, as DuckDB keeps it for later
  // chunks.
  auto* fn = static_cast<Connection::TextPairFunction*>(duckdb_scalar_function_get_extra_info(info));
  const size_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector left = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector right = duckdb_data_chunk_get_vector(input, 1);
  auto* left_values = static_cast<duckdb_string_t*>(duckdb_vector_get_data(left));
  auto* right_values = static_cast<duckdb_string_t*>(duckdb_vector_get_data(right));
  // A null mask pointer means the whole column has values, so it is tested before a bit is looked
  // up.
  uint64_t* left_valid = duckdb_vector_get_validity(left);
  uint64_t* right_valid = duckdb_vector_get_validity(right);
  auto* out = static_cast<int64_t*>(duckdb_vector_get_data(output));
  uint64_t* out_valid = nullptr;
  try {
    for (size_t i = 0; i < rows; ++i) {
      if ((left_valid && !duckdb_validity_row_is_valid(left_valid, i)) ||
          (right_valid && !duckdb_validity_row_is_valid(right_valid, i))) {
        // A null on either side makes the result null. The output mask is created at the first
        // such row and reused after that.
        if (out_valid == nullptr) {
          duckdb_vector_ensure_validity_writable(output);
          out_valid = duckdb_vector_get_validity(output);
        }
        duckdb_validity_set_row_invalid(out_valid, i);
        continue;
      }
      // The views point into the input chunk and hold during this call; a callable that wants to
      // keep the text must copy it.
      out[i] = (*fn)(std::string_view(duckdb_string_t_data(&left_values[i]), duckdb_string_t_length(left_values[i])),
                     std::string_view(duckdb_string_t_data(&right_values[i]), duckdb_string_t_length(right_values[i])));
    }
  } catch (const std::exception& error) {
    duckdb_scalar_function_set_error(info, error.what());
  }
}

// Runs a Connection::TextColumnFunction over one chunk; exceptions become the query's error.
void text_column_function(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  auto* fn = static_cast<Connection::TextColumnFunction*>(duckdb_scalar_function_get_extra_info(info));
  const size_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector argument = duckdb_data_chunk_get_vector(input, 0);
  try {
    LogicalType logical(duckdb_vector_get_column_type(argument));
    // The parameter is registered as ANY, so the argument's kind is known first here, when a chunk
    // arrives. Kinds without a column form are refused rather than converted.
    const std::optional<ColumnType> kind = frame_type_for(duckdb_get_type_id(logical.type));
    if (!kind) throw AssertionError("Cast the argument to VARCHAR: its type has no column kind");
    Column values("", *kind);
    values.resize(rows);
    read_vector(argument, rows, values, 0);
    Column out("", ColumnType::String);
    out.resize(rows);
    (*fn)(values, out);
    // The callable fills `out` itself and may have resized it or put another column in its place.
    // The shape is checked before write_vector, which would otherwise read past the column's end.
    if (out.type() != ColumnType::String || out.size() != rows) {
      throw AssertionError("A text column function must give one text value per row");
    }
    if (const std::optional<std::string> fault = text_fault(out)) {
      throw AssertionError("A text column function gave " + *fault);
    }
    // Copy rather than Borrow: `out` is destroyed when this function returns, while DuckDB goes on
    // using the vector.
    write_vector(out, 0, rows, output, TextStorage::Copy);
  } catch (const std::exception& error) {
    duckdb_scalar_function_set_error(info, error.what());
  }
}

// Runs a Connection::TextRowFunction over one chunk of flat VARCHAR vectors; exceptions become the
// query's error.
void text_row_function(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  auto* fn = static_cast<Connection::TextRowFunction*>(duckdb_scalar_function_get_extra_info(info));
  try {
    const size_t rows = duckdb_data_chunk_get_size(input);
    const size_t columns = duckdb_data_chunk_get_column_count(input);
    std::vector<duckdb_string_t*> values(columns);
    std::vector<uint64_t*> validity(columns);
    for (size_t c = 0; c < columns; ++c) {
      duckdb_vector vector = duckdb_data_chunk_get_vector(input, c);
      values[c] = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector));
      validity[c] = duckdb_vector_get_validity(vector);
    }
    // One argument list and one output string serve all rows, which saves an allocation per row.
    // The views point into the chunk's strings.
    std::vector<std::optional<std::string_view>> arguments(columns);
    std::string out;
    for (size_t row = 0; row < rows; ++row) {
      for (size_t c = 0; c < columns; ++c) {
        // Null arguments reach the callable as empty optionals, because the function is registered
        // with special null handling.
        if (validity[c] != nullptr && !duckdb_validity_row_is_valid(validity[c], row)) {
          arguments[c].reset();
        } else {
          duckdb_string_t& value = values[c][row];
          arguments[c].emplace(duckdb_string_t_data(&value), duckdb_string_t_length(value));
        }
      }
      // Emptied for each row, so text from the row before cannot leak into this one. A callable
      // that writes nothing gives an empty string, not NULL.
      out.clear();
      (*fn)(arguments, out);
      if (const std::optional<utf8::Fault> fault = utf8::first_fault(out)) {
        throw AssertionError(std::string("A text function gave text that is not valid UTF-8 (") + fault->reason + ")");
      }
      duckdb_vector_assign_string_element_len(output, row, out.data(), out.size());
    }
  } catch (const std::exception& error) {
    duckdb_scalar_function_set_error(info, error.what());
  }
}

}  // namespace

std::optional<ColumnType> frame_column_type(duckdb_type type) { return frame_type_for(type); }

// --- DataChunk -------------------------------------------------------------------------------

DataChunk& DataChunk::operator=(DataChunk&& other) noexcept {
  // Frees the chunk held so far before taking the other's. The self check keeps a chunk assigned
  // to itself from being destroyed, and nulling the source leaves one owner.
  if (this != &other) {
    if (chunk_) duckdb_destroy_data_chunk(&chunk_);
    chunk_ = other.chunk_;
    other.chunk_ = nullptr;
  }
  return *this;
}

DataChunk::~DataChunk() {
  if (chunk_) duckdb_destroy_data_chunk(&chunk_);
}

size_t DataChunk::size() const { return duckdb_data_chunk_get_size(chunk_); }
size_t DataChunk::column_count() const { return duckdb_data_chunk_get_column_count(chunk_); }

// Points into the chunk's own memory, so it must not be used after the chunk is gone. Timestamps
// are refused although they are also 64 bits wide. Slots of null rows hold no meaningful number,
// so check is_valid first.
const int64_t* DataChunk::int64_data(size_t column) const {
  if (column >= column_count()) throw AssertionError("Chunk column index out of range");
  duckdb_vector vector = duckdb_data_chunk_get_vector(chunk_, column);
  LogicalType logical(duckdb_vector_get_column_type(vector));
  if (duckdb_get_type_id(logical.type) != DUCKDB_TYPE_BIGINT) throw AssertionError("Chunk column is not BIGINT");
  return static_cast<const int64_t*>(duckdb_vector_get_data(vector));
}

bool DataChunk::is_valid(size_t column, size_t row) const {
  if (column >= column_count()) throw AssertionError("Chunk column index out of range");
  uint64_t* validity = duckdb_vector_get_validity(duckdb_data_chunk_get_vector(chunk_, column));
  // No mask means no nulls. The caller keeps `row` below size().
  return validity == nullptr || duckdb_validity_row_is_valid(validity, row);
}

// --- QueryResult -----------------------------------------------------------------------------

QueryResult::QueryResult(std::shared_ptr<ConnectionState> state, duckdb_result result)
    : state_(std::move(state)), result_(result) {}

// The result is a plain C struct and is copied as it stands, so both objects hold the same
// handles. The flag tells the source not to destroy them.
QueryResult::QueryResult(QueryResult&& other) noexcept : state_(other.state_), result_(other.result_) {
  other.moved_ = true;
}

QueryResult::~QueryResult() {
  if (!moved_) duckdb_destroy_result(&result_);
}

size_t QueryResult::column_count() { return duckdb_column_count(&result_); }
std::string QueryResult::column_name(size_t index) { return duckdb_column_name(&result_, index); }
duckdb_type QueryResult::column_type(size_t index) { return duckdb_column_type(&result_, index); }
size_t QueryResult::rows_changed() { return duckdb_rows_changed(&result_); }

std::vector<std::string> QueryResult::column_names() {
  std::vector<std::string> names;
  for (size_t i = 0; i < column_count(); ++i) names.push_back(column_name(i));
  return names;
}

std::optional<DataChunk> QueryResult::fetch_chunk() {
  // A streaming result still draws its rows from the connection, so reading stops with an error
  // once that is closed. A result already held in memory is refused as well.
  if (!state_->connection) throw DuckDBError(CLOSED_MESSAGE);
  duckdb_data_chunk chunk = duckdb_fetch_chunk(result_);
  // No chunk marks the end of the rows. Chunks come out once, so to_df, to_arrow and scalar use up
  // the result.
  if (chunk == nullptr) return std::nullopt;
  return DataChunk(chunk);
}

DataFrame QueryResult::to_df() {
  std::vector<Column> columns;
  const size_t count = column_count();
  // Names and kinds come from the result itself, so a query without rows still gives a frame with
  // its columns.
  for (size_t c = 0; c < count; ++c) columns.emplace_back(column_name(c), column_type_for(column_type(c)));
  size_t rows = 0;
  while (auto chunk = fetch_chunk()) {
    const size_t chunk_rows = chunk->size();
    for (size_t c = 0; c < count; ++c) {
      // The column must grow first, since read_vector writes in place from `rows` on. New rows
      // start as null until their validity is copied.
      columns[c].resize(rows + chunk_rows);
      read_vector(duckdb_data_chunk_get_vector(chunk->raw(), c), chunk_rows, columns[c], rows);
    }
    rows += chunk_rows;
  }
  DataFrame frame;
  // Added to the list directly, not through set_column, which would replace a column of the same
  // name; a query may well return two columns with one name.
  for (auto& column : columns) frame.columns().push_back(std::move(column));
  return frame;
}

ArrowTable QueryResult::to_arrow() {
  duckdb_arrow_options options = duckdb_result_get_arrow_options(&result_);
  const size_t count = column_count();
  std::vector<duckdb_logical_type> types;
  std::vector<std::string> names = column_names();
  std::vector<const char*> name_ptrs;
  for (size_t c = 0; c < count; ++c) {
    types.push_back(duckdb_column_logical_type(&result_, c));
    // These pointers look into the strings of `names`, which must not change until the schema has
    // been built.
    name_ptrs.push_back(names[c].c_str());
  }
  ArrowSchema schema{};
  duckdb_error_data error = duckdb_to_arrow_schema(options, types.data(), name_ptrs.data(), count, &schema);
  // The types are freed before the error is checked, because the check may throw.
  for (auto& type : types) duckdb_destroy_logical_type(&type);
  std::vector<ArrowArray> arrays;
  std::vector<ArrowArray*> pointers;
  // Runs on both success and failure. In Arrow's C interface a struct whose content has been moved
  // elsewhere has a null release, so what is still owned here is released and the rest is skipped.
  auto cleanup = [&] {
    for (auto& array : arrays) {
      if (array.release) array.release(&array);
    }
    if (schema.release) schema.release(&schema);
    duckdb_destroy_arrow_options(&options);
  };
  try {
    check_error_data(error);
    arrays.reserve(64);
    while (auto chunk = fetch_chunk()) {
      ArrowArray array{};
      check_error_data(duckdb_data_chunk_to_arrow(options, chunk->raw(), &array));
      arrays.push_back(array);
    }
    // The pointers are taken after the last array is in place; a growing vector moves its
    // elements, which would leave earlier pointers dangling.
    for (auto& array : arrays) pointers.push_back(&array);
    ArrowTable table(&schema, pointers);
    cleanup();
    return table;
  } catch (...) {
    cleanup();
    throw;
  }
}

Value QueryResult::scalar() {
  DataFrame frame = to_df();
  // No rows, or a statement without columns, gives the empty Value. The whole result is read
  // before the first cell is taken, so this suits queries with small results.
  if (frame.num_columns() == 0 || frame.num_rows() == 0) return std::monostate{};
  return frame.column(0).at(0);
}

// --- PreparedStatement ---------------------------------------------------------------------

PreparedStatement::PreparedStatement(std::shared_ptr<ConnectionState> state,
                                     duckdb_prepared_statement statement)
    : state_(std::move(state)), statement_(statement) {}

PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept
    : state_(other.state_), statement_(other.statement_) {
  // The destructor tests for null, so clearing the source leaves one owner to destroy the
  // statement.
  other.statement_ = nullptr;
}

PreparedStatement::~PreparedStatement() {
  if (statement_) duckdb_destroy_prepare(&statement_);
}

size_t PreparedStatement::parameter_count() const { return duckdb_nparams(statement_); }

void PreparedStatement::bind(size_t index, const Value& value) { bind_value(statement_, index, value); }

void PreparedStatement::bind_all(const std::vector<Value>& values) {
  // Parameters count from 1 and the vector from 0, so values[0] goes to parameter 1.
  for (size_t i = 0; i < values.size(); ++i) bind(i + 1, values[i]);
}

std::vector<duckdb_type> PreparedStatement::column_types() const {
  std::vector<duckdb_type> types;
  const size_t count = duckdb_prepared_statement_column_count(statement_);
  for (size_t c = 0; c < count; ++c) types.push_back(duckdb_prepared_statement_column_type(statement_, c));
  return types;
}

std::vector<std::string> PreparedStatement::column_names() const {
  std::vector<std::string> names;
  const size_t count = duckdb_prepared_statement_column_count(statement_);
  for (size_t c = 0; c < count; ++c) {
    const char* name = duckdb_prepared_statement_column_name(statement_, c);
    names.emplace_back(name ? name : "");
    // DuckDB allocates the name for the caller, so it is freed with DuckDB's own function once
    // copied.
    duckdb_free(const_cast<char*>(name));
  }
  return names;
}

QueryResult PreparedStatement::execute(bool streaming) {
  // The statement can outlive a close, because it shares the state, so the connection is checked
  // before DuckDB is called.
  if (!state_->connection) throw DuckDBError(CLOSED_MESSAGE);
  duckdb_result result;
  const duckdb_state state = streaming ? duckdb_execute_prepared_streaming(statement_, &result)
                                       : duckdb_execute_prepared(statement_, &result);
  if (state == ::DuckDBError) {
    // A failed run still fills the result, which holds the message, so it is copied first and the
    // result then destroyed.
    std::string message = duckdb_result_error(&result);
    duckdb_destroy_result(&result);
    throw DuckDBError(message);
  }
  return QueryResult(state_, result);
}

// Starts the query through a pending result, then turns that into a streaming one. The pending
// handle is released on each way out, after its message or the result has been taken from it.
QueryResult PreparedStatement::execute_streaming() {
  if (!state_->connection) throw DuckDBError(CLOSED_MESSAGE);
  duckdb_pending_result pending = nullptr;
  if (duckdb_pending_prepared_streaming(statement_, &pending) == ::DuckDBError) {
    std::string message = pending ? duckdb_pending_error(pending) : "Could not start the query";
    duckdb_destroy_pending(&pending);
    throw DuckDBError(message);
  }
  duckdb_result result;
  if (duckdb_execute_pending(pending, &result) == ::DuckDBError) {
    std::string message = duckdb_result_error(&result);
    duckdb_destroy_result(&result);
    duckdb_destroy_pending(&pending);
    throw DuckDBError(message);
  }
  duckdb_destroy_pending(&pending);
  return QueryResult(state_, result);
}

// --- Connection ------------------------------------------------------------------------------

Connection Connection::open_in_memory(const DatabaseOptions& options) {
  // The state owns the handles from the start, so a throw further down closes a database that is
  // already open.
  auto state = std::make_shared<ConnectionState>();
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) == ::DuckDBError) throw DuckDBError("Could not create DuckDB configuration");
  // An option without a value is left at DuckDB's default. The configuration is destroyed here
  // before the throw, as nothing else would free it.
  auto set = [&](const char* name, const std::optional<std::string>& value) {
    if (value && duckdb_set_config(config, name, value->c_str()) == ::DuckDBError) {
      duckdb_destroy_config(&config);
      throw DuckDBError(std::string("Invalid DuckDB setting ") + name + ": " + *value);
    }
  };
  set("memory_limit", options.memory_limit);
  set("temp_directory", options.temp_directory);
  set("threads", options.threads);
  // Configured SQL runs here, and DuckDB would otherwise fetch and load the native code of any
  // extension that a function or type in it names. What the library needs (ICU, Parquet, JSON)
  // is built into the DuckDB it ships.
  set("autoinstall_known_extensions", std::string("false"));
  set("autoload_known_extensions", std::string("false"));
  char* error = nullptr;
  // A null path asks DuckDB for a database in memory.
  if (duckdb_open_ext(nullptr, &state->database, config, &error) == ::DuckDBError) {
    std::string message = error ? error : "Could not open DuckDB database";
    duckdb_free(error);
    duckdb_destroy_config(&config);
    throw DuckDBError(message);
  }
  duckdb_destroy_config(&config);
  if (duckdb_connect(state->database, &state->connection) == ::DuckDBError) {
    throw DuckDBError("Could not connect to DuckDB database");
  }
  return Connection(std::move(state));
}

bool Connection::is_open() const { return state_ && state_->connection; }

void Connection::close() noexcept {
  if (state_) state_->close();
}

void Connection::confine() {
  ConnectionState& opened = state();
  // A second call keeps the folder from the first, since DuckDB is already restricted to it.
  if (opened.staging_folder) return;
  // Confined already by other means: DuckDB lets nobody change the allowed folders any more.
  if (query_value("SELECT current_setting('enable_external_access')") == Value{false}) return;
  auto folder = std::make_unique<TemporaryDirectory>("velora-staging-");
  // The trailing separator: DuckDB compares allowed directories as prefixes of a path.
  execute("SET allowed_directories = [" + sql::quote_literal((folder->path() / "").string()) + "]");
  // Must come after the folder has been allowed: once external access is off, DuckDB refuses
  // changes to the allowed folders.
  execute("SET enable_external_access = false");
  // Stored after both settings have succeeded, so is_confined tells the truth. If one of them
  // throws, the local pointer gives the folder up.
  opened.staging_folder = std::move(folder);
}

// False for a database confined in some other way, for which copy_to_file then writes straight to
// the given path.
bool Connection::is_confined() const { return is_open() && state_->staging_folder != nullptr; }

namespace {

// Moves a finished file onto `to`: a rename, or a copy when the two are on different file systems.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (!error) return;
  if (error != std::errc::cross_device_link) {
    throw std::filesystem::filesystem_error("cannot move file", from, to, error);
  }
  // Overwrites an existing target, as a rename on POSIX does. A failure to remove the source
  // afterwards is ignored, because the target is complete by then.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(from, error);
}

}  // namespace

void Connection::copy_to_file(std::string_view select_sql, const std::filesystem::path& path,
                              std::string_view options) {
  // The path is quoted, but the query and the options go into the statement as they are, so the
  // query must be one that can stand in parentheses.
  const std::string copy = "COPY (" + std::string(select_sql) + ") TO ";
  const std::string tail = " (" + std::string(options) + ")";
  if (!is_confined()) {
    execute(copy + sql::quote_literal(path.string()) + tail);
    return;
  }
  // A fresh name in the staging folder, which nothing else writes: DuckDB needs no temporary
  // file of its own there.
  const std::filesystem::path staged = state_->staging_folder->path() / ("copy-" + uuid4());
  // While confined, DuckDB may write into the staging folder alone, so the file is made there and
  // this process moves it to its place. A failed query therefore leaves the target as it was.
  try {
    execute(copy + sql::quote_literal(staged.string()) + tail);
    move_file(staged, path);
  } catch (...) {
    // The error code keeps a failed removal from throwing and hiding the error that led here.
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    throw;
  }
}

// The common gate for using the connection: it throws once the state is closed or has been moved
// away, so callers get a usable state.
ConnectionState& Connection::state() const {
  if (!is_open()) throw DuckDBError(CLOSED_MESSAGE);
  return *state_;
}

duckdb_connection Connection::raw() const { return state().connection; }

QueryResult Connection::query(std::string_view sql) {
  duckdb_result result;
  // DuckDB expects text that ends in a zero byte, which a string_view does not promise, so the SQL
  // is copied.
  const std::string text(sql);
  if (duckdb_query(state().connection, text.c_str(), &result) == ::DuckDBError) {
    std::string message = duckdb_result_error(&result);
    duckdb_destroy_result(&result);
    throw DuckDBError(message);
  }
  return QueryResult(state_, result);
}

QueryResult Connection::query(std::string_view sql, const std::vector<Value>& params) {
  // Without parameters the text goes to DuckDB as a whole and may hold several statements; a
  // prepared statement takes just one.
  if (params.empty()) return query(sql);
  PreparedStatement statement = prepare(sql);
  statement.bind_all(params);
  return statement.execute();
}

void Connection::execute(std::string_view sql) { query(sql); }

void Connection::execute(std::string_view sql, const std::vector<Value>& params) { query(sql, params); }

PreparedStatement Connection::prepare(std::string_view sql) {
  duckdb_prepared_statement statement = nullptr;
  const std::string text(sql);
  if (duckdb_prepare(state().connection, text.c_str(), &statement) == ::DuckDBError) {
    // A failed prepare still gives a handle, which holds the message and has to be destroyed after
    // it is copied.
    std::string message = duckdb_prepare_error(statement);
    duckdb_destroy_prepare(&statement);
    throw DuckDBError(message);
  }
  return PreparedStatement(state_, statement);
}

QueryResult Connection::query_streaming(std::string_view sql, const std::vector<Value>& params) {
  PreparedStatement statement = prepare(sql);
  statement.bind_all(params);
  return statement.execute_streaming();
}

DataFrame Connection::query_df(std::string_view sql, const std::vector<Value>& params) {
  PreparedStatement statement = prepare(sql);
  statement.bind_all(params);
  const std::vector<duckdb_type> types = statement.column_types();
  bool needs_text = false;
  // The kind can be unknown before the query runs, for instance when it depends on a parameter.
  // Such a column is left as it is instead of being cast on a guess.
  for (duckdb_type type : types) needs_text |= type != DUCKDB_TYPE_INVALID && !supported_result_type(type);
  if (!needs_text) return statement.execute(/*streaming=*/true).to_df();
  // Kinds a DataFrame cannot hold are read as text; the query is wrapped with those columns cast.
  std::string select = "SELECT ";
  const std::vector<std::string> names = statement.column_names();
  for (size_t c = 0; c < names.size(); ++c) {
    // Columns are named by position, so duplicate or unusual names in the query cause no trouble.
    // If the second column is a UUID, it becomes CAST(#2 AS VARCHAR) and gets its old name back.
    std::string column = "#";  // built in two steps: g++ 12 -O3 warns falsely on "#" + to_string
    column += std::to_string(c + 1);
    if (c) select += ", ";
    if (types[c] == DUCKDB_TYPE_INVALID || supported_result_type(types[c])) {
      select += column;
    } else {
      select += "CAST(" + column + " AS VARCHAR)";
    }
    select += " AS " + sql::quote_identifier(names[c]);
  }
  select += " FROM (" + std::string(sql) + ") AS _velora_query";
  // The placeholders are still inside the wrapped query, so the same parameters fit. The second
  // pass finds VARCHAR where the casts are and runs directly, so this goes one level deep.
  return query_df(select, params);
}

ArrowTable Connection::query_arrow(std::string_view sql, const std::vector<Value>& params) {
  PreparedStatement statement = prepare(sql);
  statement.bind_all(params);
  // No casts are needed as in query_df, because DuckDB converts its chunks to Arrow itself.
  return statement.execute(/*streaming=*/true).to_arrow();
}

Value Connection::query_value(std::string_view sql, const std::vector<Value>& params) {
  return query(sql, params).scalar();
}

// Runs nothing yet. The relation keeps the text and executes it anew each time it is asked for
// data.
Relation Connection::sql(std::string select_sql) { return Relation(*this, std::move(select_sql)); }

void Connection::register_frame(std::string_view name, const DataFrame& frame) {
  // Removes an earlier frame of this name together with its table, so the CREATE below does not
  // meet an existing one.
  unregister(name);
  const std::string table = hidden_frame_table(name);
  std::string create = "CREATE TEMP TABLE " + sql::quote_identifier(table) + " (";
  for (size_t c = 0; c < frame.num_columns(); ++c) {
    if (c) create += ", ";
    create += sql::quote_identifier(frame.column(c).name()) + " " + sql_type_name(frame.column(c).type());
  }
  create += ")";
  execute(create);
  // The catalog and schema are given so that the rows go to the temporary table even if another
  // schema has one of the same name. The view is made after the append, so the name does not
  // appear before its data.
  Appender(raw(), "temp", "main", table).append(frame);
  execute("CREATE OR REPLACE TEMP VIEW " + sql::quote_identifier(name) + " AS SELECT * FROM temp.main." +
          sql::quote_identifier(table));
}

void Connection::register_arrow(std::string_view name, const ArrowTable& table) {
  unregister(name);
  const std::string hidden = hidden_frame_table(name);
  const std::string scan = hidden + "_scan";
  ArrowArrayStream stream{};
  table.export_stream(&stream);
  // Releases the stream on each way out, including a throw. After a release the pointer is null,
  // which guards against doing it twice.
  struct StreamGuard {
    ArrowArrayStream* stream;
    ~StreamGuard() {
      if (stream->release) stream->release(stream);
    }
  } guard{&stream};
  // Creates a view named `scan` that reads from the stream. The view depends on this local
  // variable, so it must be gone before the function returns.
  if (duckdb_arrow_scan(raw(), scan.c_str(), reinterpret_cast<duckdb_arrow_stream>(&stream)) == ::DuckDBError) {
    throw DuckDBError("Could not scan Arrow table for " + std::string(name));
  }
  try {
    // The scan view can be read only once; copy it into a table that can be read any number of times.
    execute("CREATE TEMP TABLE " + sql::quote_identifier(hidden) + " AS SELECT * FROM " + sql::quote_identifier(scan));
  } catch (...) {
    // Drops the scan view before the stream it reads from is released, then passes on the error
    // from the copy.
    execute("DROP VIEW IF EXISTS " + sql::quote_identifier(scan));
    throw;
  }
  execute("DROP VIEW IF EXISTS " + sql::quote_identifier(scan));
  execute("CREATE OR REPLACE TEMP VIEW " + sql::quote_identifier(name) + " AS SELECT * FROM temp.main." +
          sql::quote_identifier(hidden));
}

void Connection::unregister(std::string_view name) {
  // The full temp.main name limits both drops to temporary objects, so a lasting table with the
  // same name is not touched. Names that do not exist are skipped.
  execute("DROP VIEW IF EXISTS temp.main." + sql::quote_identifier(name));
  execute("DROP TABLE IF EXISTS temp.main." + sql::quote_identifier(hidden_frame_table(name)));
}

void Connection::append_frame(std::string_view table, const DataFrame& frame) {
  // Without a catalog and schema DuckDB looks for the table in its default place. The table must
  // exist, and the frame's columns are matched to it by position, not by name.
  Appender(raw(), nullptr, nullptr, std::string(table)).append(frame);
}

namespace {

// Registers `name(parameters...) -> result` for the connection's database, computed by `body`
// with `callable` as its extra info; DuckDB owns the callable from here on and deletes it with
// the function's catalog entry.
// With `varargs`, the last parameter's type repeats any number of times and a NULL argument
// reaches `body` (rather than making the result NULL).
template <class Callable>
void register_function(duckdb_connection connection, const std::string& name,
                       std::initializer_list<duckdb_type> parameters, duckdb_type result, Callable callable,
                       duckdb_scalar_function_t body, bool varargs = false) {
  duckdb_scalar_function function = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(function, name.c_str());
  for (duckdb_type parameter : parameters) {
    LogicalType type(duckdb_create_logical_type(parameter));
    duckdb_scalar_function_add_parameter(function, type.type);
  }
  if (varargs) {
    // Takes the type of the last parameter, so the list must not be empty. For text_row_function
    // that is VARCHAR, giving a function of one or more text arguments.
    LogicalType type(duckdb_create_logical_type(*std::prev(parameters.end())));
    duckdb_scalar_function_set_varargs(function, type.type);
    duckdb_scalar_function_set_special_handling(function);
  }
  {
    LogicalType type(duckdb_create_logical_type(result));
    duckdb_scalar_function_set_return_type(function, type.type);
  }
  // The callable moves to the heap because DuckDB calls it long after this function has returned.
  // The deleter must cast to the same type that was allocated.
  duckdb_scalar_function_set_extra_info(function, new Callable(std::move(callable)),
                                        [](void* data) { delete static_cast<Callable*>(data); });
  duckdb_scalar_function_set_function(function, body);
  // The state is kept so that the function handle can be destroyed before the check throws. The
  // handle is a description and is not needed once registration has been tried.
  const duckdb_state state = duckdb_register_scalar_function(connection, function);
  duckdb_destroy_scalar_function(&function);
  if (state == ::DuckDBError) throw DuckDBError("Could not register scalar function " + name);
}

}  // namespace

// Registering a name that is taken would add to or replace the existing function without an
// error (DuckDB takes it as another overload), so a taken name is refused here.
void Connection::refuse_taken_function_name(std::string_view name) {
  // The list includes DuckDB's built-in functions, so their names are refused too.
  const Value taken =
      query_value("SELECT count(*) FROM duckdb_functions() WHERE function_name = ?", {Value{std::string(name)}});
  if (std::get<int64_t>(taken) > 0) throw DuckDBError("Could not register scalar function " + std::string(name));
}

void Connection::register_scalar_function(std::string_view name, TextPairFunction fn) {
  refuse_taken_function_name(name);
  // Two text arguments and a whole number as the result, which is the layout text_pair_function
  // reads and writes; the two must change together.
  register_function(raw(), std::string(name), {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_BIGINT,
                    std::move(fn), text_pair_function);
}

void Connection::register_text_column_function(std::string_view name, TextColumnFunction fn) {
  refuse_taken_function_name(name);
  // ANY lets the argument arrive in its own type without a cast to text, and text_column_function
  // then picks the column kind for it.
  register_function(raw(), std::string(name), {DUCKDB_TYPE_ANY}, DUCKDB_TYPE_VARCHAR, std::move(fn),
                    text_column_function);
}

void Connection::register_text_row_function(std::string_view name, TextRowFunction fn) {
  refuse_taken_function_name(name);
  // Varargs also turns on the null handling that text_row_function relies on to pass nulls as
  // empty optionals.
  register_function(raw(), std::string(name), {DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_VARCHAR, std::move(fn),
                    text_row_function, /*varargs=*/true);
}

// --- Relation --------------------------------------------------------------------------------

Relation::Relation(Connection connection, std::string select_sql)
    : connection_(std::move(connection)), sql_(std::move(select_sql)) {}

// The methods here are const but running a query is not, so they work on a copy of the connection,
// which shares the same state and database.
DataFrame Relation::to_df() const { return Connection(connection_).query_df(sql_); }

ArrowTable Relation::to_arrow() const { return Connection(connection_).query_arrow(sql_); }

std::vector<std::string> Relation::column_names() const {
  // LIMIT 0 makes DuckDB work out the columns without returning rows.
  return Connection(connection_).query("SELECT * FROM (" + sql_ + ") LIMIT 0").column_names();
}

void Relation::write_csv(const std::filesystem::path& path) const {
  Connection(connection_).copy_to_file(sql_, path, "FORMAT CSV, HEADER");
}

void Relation::write_parquet(const std::filesystem::path& path) const {
  Connection(connection_).copy_to_file(sql_, path, "FORMAT PARQUET");
}

void Relation::to_table(std::string_view name) const {
  // Fails if a table of this name exists, as the statement does not ask to replace it.
  Connection(connection_).execute("CREATE TABLE " + sql::quote_identifier(name) + " AS " + sql_);
}

DataFrame Relation::query(std::string_view view_name, std::string_view sql) const {
  Connection connection(connection_);
  // Makes this relation available to `sql` under `view_name`. The temporary view replaces an
  // earlier one of that name and stays on the connection after the query.
  connection.execute("CREATE OR REPLACE TEMP VIEW " + sql::quote_identifier(view_name) + " AS " + sql_);
  return connection.query_df(sql);
}

}  // namespace velora
