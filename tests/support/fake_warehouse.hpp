#pragma once
// A stand-in for the caller's warehouse connection, backed by a DuckDB database of its own.
//
// It runs what SQL it can on that database (after a light translation of the warehouse's type
// names and `identifier(?)` markers), serves scripted results and errors for given statements,
// and records every executed statement with its parameters, every cursor it opened and every
// close, and every bulk frame write. It also accepts the warehouse-only statements of an upload:
// USE DATABASE / USE SCHEMA (which create the database or schema on first use), CREATE FILE
// FORMAT and CREATE STAGE (remembered), PUT file://... @stage (the file is copied into the stage)
// and COPY INTO <table> FROM @stage (staged Parquet files are loaded by column name, without
// regard to case).
//
// Names follow the warehouse's rule: unquoted names are upper-cased, quoted names kept. The
// backing database starts with the database VELORA_DB and its schema PUBLIC as the current ones.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/core/value.hpp"
#include "velora/snowflake/connection.hpp"

namespace velora::testing_support {

struct ExecutedStatement {
  std::string sql;
  std::vector<Value> params;
  size_t cursor_id = 0;  // 1 for the first cursor opened, and so on
};

// One thing that happened on the connection, in order: a cursor opened, a statement executed on
// a cursor, a cursor closed, or a bulk write (cursor_id 0, detail = the table name).
struct WarehouseEvent {
  enum class Kind { Open, Execute, Close, Write };
  Kind kind;
  size_t cursor_id = 0;
  std::string detail;  // the statement text of an Execute
};

struct WritePandasCall {
  DataFrame frame;
  std::string table_name;
  snowflake::WritePandasOptions options;
};

// A result served for a scripted statement. Batches are handed out in order (fetch_pandas_batches
// yields each one, empty ones included); fetchone/fetchall/fetch_pandas_all read their rows.
// When `fetch_error` is set, fetching fails with it once the batches before it have been served.
struct ScriptedResult {
  std::optional<snowflake::Description> description;  // default: derived from the first batch
  std::vector<DataFrame> batches;
  std::optional<std::string> fetch_error;
};

class FakeWarehouse : public snowflake::Connection {
 public:
  explicit FakeWarehouse(std::string database = "VELORA_DB", std::string schema = "PUBLIC");
  ~FakeWarehouse() override;

  // --- setup ---------------------------------------------------------------------------------
  // The backing database (a shared handle), for creating and inspecting tables directly.
  velora::Connection duckdb() const;
  // Statements whose text equals `sql` (surrounding blanks and a trailing ';' ignored) get this
  // result instead of running.
  void script_result(const std::string& sql, ScriptedResult result);
  void script_result(const std::string& sql, const DataFrame& frame);
  // Statements whose text equals `sql` fail with DatabaseError(message).
  void script_error(const std::string& sql, const std::string& message);
  // Statements whose text contains `fragment` fail with DatabaseError(message).
  void fail_when_contains(const std::string& fragment, const std::string& message);
  // cursor() fails with DatabaseError(message) while set.
  void fail_cursor(std::optional<std::string> message);
  // Results of statements run on the backing database are cut into batches of this many rows
  // (0: one batch). Default 0.
  void set_batch_rows(size_t rows);
  // Whether cursors offer fetch_pandas_batches. Default true.
  void set_fetch_pandas_batches(bool supported);
  // The next bulk writes return `result` without writing anything.
  void script_write_result(snowflake::WriteResult result);
  // The next bulk writes fail with DatabaseError(message).
  void fail_writes(const std::string& message);

  // --- records -------------------------------------------------------------------------------
  std::vector<ExecutedStatement> statements() const;
  std::vector<WarehouseEvent> events() const;
  std::vector<std::string> statement_texts() const;
  size_t cursors_opened() const;
  // Cursors on which close() was called at least once.
  size_t cursors_closed() const;
  size_t open_cursors() const { return cursors_opened() - cursors_closed(); }
  std::vector<WritePandasCall> writes() const;
  bool has_stage(const std::string& name) const;
  // Copies of the files PUT into a stage, in upload order.
  std::vector<std::filesystem::path> staged_files(const std::string& stage) const;
  // The TYPE of a file format created earlier ("PARQUET"), or nullopt.
  std::optional<std::string> file_format_type(const std::string& name) const;
  std::string current_database() const;
  std::string current_schema() const;

  // --- snowflake::Connection -----------------------------------------------------------------
  std::unique_ptr<snowflake::Cursor> cursor() override;
  snowflake::WriteResult write_pandas(const DataFrame& frame, const std::string& table_name,
                                      const snowflake::WritePandasOptions& options) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A warehouse name as the warehouse stores it: a quoted name unquoted, a plain one upper-cased.
std::string warehouse_name(const std::string& written);

}  // namespace velora::testing_support
