#pragma once
// The one RAII layer over DuckDB's C API. No other file calls duckdb_* directly.
//
// A Connection is a shared handle: copies refer to the same open connection, and close() on any
// copy closes it for all of them, after which every use throws DuckDBError. That lets a result
// object keep reading through the connection of the object that made it, and fail clearly
// (instead of touching freed memory) once that owner has closed it.

#include <duckdb.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/dataframe.hpp"
#include "velora/core/value.hpp"
#include "velora/export.hpp"

namespace velora {

class ArrowTable;
class Relation;
// The open database and connection that a Connection and what it hands out share; opaque.
struct ConnectionState;

// The DuckDB column type a DataFrame column kind is stored as ("BIGINT", "TIMESTAMP WITH TIME ZONE", ...).
VELORA_EXPORT const char* sql_type_name(ColumnType type);

// The DataFrame column kind a DuckDB type is read into; nullopt for the types that are read as
// their text (UUID, TIME, INTERVAL, lists, ...).
VELORA_EXPORT std::optional<ColumnType> frame_column_type(duckdb_type type);

struct VELORA_EXPORT DatabaseOptions {
  std::optional<std::string> memory_limit;      // e.g. "2GB"
  std::optional<std::string> temp_directory;    // where larger-than-memory work spills
  std::optional<std::string> threads;           // worker threads DuckDB may use
};

// One chunk of a query result; valid until the next fetch of its result.
class VELORA_EXPORT DataChunk {
 public:
  explicit DataChunk(duckdb_data_chunk chunk) : chunk_(chunk) {}
  DataChunk(DataChunk&& other) noexcept : chunk_(other.chunk_) { other.chunk_ = nullptr; }
  DataChunk& operator=(DataChunk&& other) noexcept;
  DataChunk(const DataChunk&) = delete;
  DataChunk& operator=(const DataChunk&) = delete;
  ~DataChunk();

  size_t size() const;
  size_t column_count() const;
  duckdb_data_chunk raw() const { return chunk_; }

  // Typed read access for tight loops over streamed results: the values of a BIGINT column
  // (AssertionError for any other type), and whether a row of a column holds a value.
  const int64_t* int64_data(size_t column) const;
  bool is_valid(size_t column, size_t row) const;

 private:
  duckdb_data_chunk chunk_;
};

class VELORA_EXPORT QueryResult {
 public:
  QueryResult(std::shared_ptr<ConnectionState> state, duckdb_result result);
  QueryResult(QueryResult&& other) noexcept;
  QueryResult& operator=(QueryResult&&) = delete;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;
  ~QueryResult();

  size_t column_count();
  std::string column_name(size_t index);
  duckdb_type column_type(size_t index);
  std::vector<std::string> column_names();
  // Rows inserted, updated or deleted by the statement.
  size_t rows_changed();
  // The next chunk, or nullopt when the result is exhausted.
  std::optional<DataChunk> fetch_chunk();
  // Reads every remaining chunk into a DataFrame, column by column.
  DataFrame to_df();
  // Reads every remaining chunk into an Arrow table.
  ArrowTable to_arrow();
  // First column of the first row (null when there are no rows).
  Value scalar();

 private:
  std::shared_ptr<ConnectionState> state_;
  duckdb_result result_;
  bool moved_ = false;
};

class VELORA_EXPORT PreparedStatement {
 public:
  PreparedStatement(std::shared_ptr<ConnectionState> state, duckdb_prepared_statement statement);
  PreparedStatement(PreparedStatement&& other) noexcept;
  PreparedStatement& operator=(PreparedStatement&&) = delete;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;
  ~PreparedStatement();

  size_t parameter_count() const;
  // Binds parameter `index` (1-based, as in SQL's $1).
  void bind(size_t index, const Value& value);
  void bind_all(const std::vector<Value>& values);
  std::vector<duckdb_type> column_types() const;
  std::vector<std::string> column_names() const;
  // A streaming result must be read to its end (or dropped) before the connection runs anything
  // else; it avoids materialising the whole result first.
  QueryResult execute(bool streaming = false);
  // Runs the statement and hands its rows out chunk by chunk as DuckDB produces them, instead of
  // holding the whole result in memory. No other statement may run on the connection until the
  // result has been read to its end or destroyed.
  QueryResult execute_streaming();

 private:
  std::shared_ptr<ConnectionState> state_;
  duckdb_prepared_statement statement_;
};

class VELORA_EXPORT Connection {
 public:
  Connection() = default;  // a handle to nothing; every use throws
  // A new, empty in-memory database with one connection to it. It never installs or loads an
  // extension on its own: only the extensions built into DuckDB are there.
  static Connection open_in_memory(const DatabaseOptions& options = {});

  bool is_open() const;
  // Closes the connection and its database for every handle. Idempotent; never throws.
  void close() noexcept;

  // Runs one or more statements and discards their results.
  void execute(std::string_view sql);
  void execute(std::string_view sql, const std::vector<Value>& params);
  QueryResult query(std::string_view sql);
  QueryResult query(std::string_view sql, const std::vector<Value>& params);
  PreparedStatement prepare(std::string_view sql);
  // A query whose result streams (see PreparedStatement::execute_streaming); for results too
  // large to hold in memory, read with QueryResult::fetch_chunk.
  QueryResult query_streaming(std::string_view sql, const std::vector<Value>& params = {});

  // A SELECT read into a DataFrame. Columns of kinds a DataFrame has no form for (UUID, TIME,
  // INTERVAL, lists, ...) come back as their text.
  DataFrame query_df(std::string_view sql, const std::vector<Value>& params = {});
  ArrowTable query_arrow(std::string_view sql, const std::vector<Value>& params = {});
  Value query_value(std::string_view sql, const std::vector<Value>& params = {});
  Relation sql(std::string select_sql);

  // Exposes the frame as a temporary view `name` that any number of statements may read until
  // unregister(name). Registering a name again replaces it. The data is copied in column-wise.
  void register_frame(std::string_view name, const DataFrame& frame);
  void register_arrow(std::string_view name, const ArrowTable& table);
  void unregister(std::string_view name);

  // Appends the frame's rows to an existing table whose columns match it by position.
  void append_frame(std::string_view table, const DataFrame& frame);

  // Registers `name(VARCHAR, VARCHAR) -> BIGINT` for the whole database, computed per row by `fn`
  // on DuckDB's own worker threads (so `fn` must be safe to call concurrently). A NULL argument
  // gives NULL without a call. DuckDBError when a function of that name already exists.
  using TextPairFunction = std::function<int64_t(std::string_view, std::string_view)>;
  void register_scalar_function(std::string_view name, TextPairFunction fn);

  // Registers `name(value) -> VARCHAR` for the whole database, for an argument of any type that
  // frame_column_type reads (cast others to VARCHAR in the SQL, as query_df does). DuckDB calls
  // `fn` on its own worker threads, several at once, each call with one chunk of the argument read
  // into `values` exactly as query_df would read it; `fn` fills `out`, a text column of the same
  // length whose rows start null. State that is not safe to share belongs inside the call. An
  // exception from `fn` becomes the query's error. DuckDBError when the name is taken.
  using TextColumnFunction = std::function<void(const Column& values, Column& out)>;
  void register_text_column_function(std::string_view name, TextColumnFunction fn);

  // Registers `name(VARCHAR, ...) -> VARCHAR`, taking one or more text arguments, for the whole
  // database. DuckDB calls `fn` on its own worker threads, several at once, once per row with
  // that row's arguments (nullopt for a NULL, which is passed on rather than giving NULL); `fn`
  // writes the row's text into `out`, which it finds empty. An exception from `fn` becomes the
  // query's error. DuckDBError when the name is taken.
  using TextRowFunction =
      std::function<void(std::span<const std::optional<std::string_view>> arguments, std::string& out)>;
  void register_text_row_function(std::string_view name, TextRowFunction fn);

  // Confines the database for good: from then on no statement on it reads or writes a file,
  // by whatever route (a table function, a file named as a table, COPY, ATTACH, a scalar function
  // that plans SQL written in a string), except inside a private staging folder made here and
  // removed when the database closes. DuckDB refuses to lift it while the database runs;
  // spilling to its temporary directory under a memory limit still works. Done before configured
  // SQL runs, so that no expression of a configuration can reach a file. Idempotent.
  void confine();
  bool is_confined() const;

  // Writes what `select_sql` returns as a file at `path` with COPY and the given `options`
  // ("FORMAT PARQUET", ...). A confined database writes into its staging folder, and the file is
  // then moved to `path` (copied when `path` is on another file system).
  void copy_to_file(std::string_view select_sql, const std::filesystem::path& path, std::string_view options);

  duckdb_connection raw() const;
  bool same_as(const Connection& other) const { return state_ == other.state_; }

 private:
  explicit Connection(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}
  ConnectionState& state() const;
  void refuse_taken_function_name(std::string_view name);

  std::shared_ptr<ConnectionState> state_;
};

// A SELECT bound to a connection, read or written on demand.
class VELORA_EXPORT Relation {
 public:
  Relation(Connection connection, std::string select_sql);

  const std::string& sql_text() const { return sql_; }
  const Connection& connection() const { return connection_; }
  DataFrame to_df() const;
  ArrowTable to_arrow() const;
  std::vector<std::string> column_names() const;
  void write_csv(const std::filesystem::path& path) const;
  void write_parquet(const std::filesystem::path& path) const;
  // CREATE TABLE name AS the relation.
  void to_table(std::string_view name) const;
  // Runs `sql` with this relation visible under `view_name`.
  DataFrame query(std::string_view view_name, std::string_view sql) const;

 private:
  Connection connection_;
  std::string sql_;
};

}  // namespace velora
