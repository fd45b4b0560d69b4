#pragma once
// The warehouse connection as the library sees it: the few operations of the caller's Snowflake
// connector that velora calls, as an abstract interface. The caller creates, owns and closes the
// connection; velora only opens cursors on it (always closing them again) and hands it frames to
// bulk-write. A real connector binding and the test stand-in both implement it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velora/core/dataframe.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/value.hpp"
#include "velora/export.hpp"

namespace velora::snowflake {

// A failure reported by the warehouse (a statement it refused, a failed fetch or upload). Code
// that talks to the warehouse lets it pass unchanged unless its own contract says otherwise.
class VELORA_EXPORT DatabaseError : public velora::Error {
 public:
  using velora::Error::Error;
  const char* kind() const noexcept override { return "DatabaseError"; }
};

// The type field of one result column: a connector type code (see FIELD_ID_TO_NAME in
// type_codes.hpp) or a type name such as "NUMBER(38,2)".
using TypeField = std::variant<int64_t, std::string>;

// One entry of a cursor's description, in result-column order.
struct VELORA_EXPORT ColumnDescription {
  std::string name;
  TypeField type = int64_t{2};  // TEXT
  std::optional<int64_t> precision;
  std::optional<int64_t> scale;  // digits after the point of a FIXED column
  std::optional<bool> is_nullable;
};
using Description = std::vector<ColumnDescription>;

using Row = std::vector<Value>;

// A result taken frame by frame: next() gives the following batch, or nullopt at the end.
class VELORA_EXPORT FrameBatches {
 public:
  using Next = std::function<std::optional<DataFrame>()>;
  explicit FrameBatches(Next next) : next_(std::move(next)) {}
  std::optional<DataFrame> next() { return next_(); }

 private:
  Next next_;
};

class VELORA_EXPORT Cursor {
 public:
  virtual ~Cursor() = default;

  // Runs one statement. `params` are bound to its `?` markers in order (qmark style) and never
  // become part of the statement text. Returns the cursor, for chained fetches.
  virtual Cursor& execute(std::string_view sql) = 0;
  virtual Cursor& execute(std::string_view sql, const std::vector<Value>& params) = 0;

  // The result columns of the last statement; nullopt (or empty) when it yields none.
  virtual std::optional<Description> description() const = 0;

  // The next row, or nullopt when the result is exhausted.
  virtual std::optional<Row> fetchone() = 0;
  // Every remaining row.
  virtual std::vector<Row> fetchall() = 0;
  // Every remaining row as one frame, with the column names the warehouse reports.
  virtual DataFrame fetch_pandas_all() = 0;

  // Whether this cursor can hand the result out in frame batches (fetch_pandas_batches).
  virtual bool has_fetch_pandas_batches() const { return false; }
  // The remaining result as a sequence of frames, one per batch. A cursor without the operation
  // throws AttributeError.
  virtual FrameBatches fetch_pandas_batches();

  // Releases the cursor. Idempotent.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
};

// Options of the connector's bulk frame write (write_pandas).
struct VELORA_EXPORT WritePandasOptions {
  std::optional<std::string> database;
  std::optional<std::string> schema;
  bool auto_create_table = false;
  bool overwrite = false;
  // false: names are sent unquoted, so the warehouse upper-cases them.
  bool quote_identifiers = true;
  // Date-time columns are written as the warehouse's own timestamp types.
  bool use_logical_type = false;
};

// What the bulk write reports back: the success flag, then chunk and row counts and the
// warehouse's own output of the load.
struct VELORA_EXPORT WriteResult {
  bool success = false;
  int64_t num_chunks = 0;
  int64_t num_rows = 0;
  std::string output;
};

class VELORA_EXPORT Connection {
 public:
  virtual ~Connection() = default;

  // A new cursor on this connection. Callers close it on every path (see ScopedCursor).
  virtual std::unique_ptr<Cursor> cursor() = 0;

  // Writes every row of `frame` into the table `table_name` (in options.database/schema when
  // given, else the connection's current ones).
  virtual WriteResult write_pandas(const DataFrame& frame, const std::string& table_name,
                                   const WritePandasOptions& options) = 0;
};

// A cursor used as a scoped resource: opened on construction, closed when the scope ends, on
// success and on failure alike. A failure to close at scope end is swallowed so that it never
// hides the error that ended the scope; close() called explicitly lets it through.
class VELORA_EXPORT ScopedCursor {
 public:
  explicit ScopedCursor(Connection& connection);
  ~ScopedCursor();
  ScopedCursor(const ScopedCursor&) = delete;
  ScopedCursor& operator=(const ScopedCursor&) = delete;

  Cursor* operator->() { return cursor_.get(); }
  Cursor& operator*() { return *cursor_; }
  void close();

 private:
  std::unique_ptr<Cursor> cursor_;
};

}  // namespace velora::snowflake
