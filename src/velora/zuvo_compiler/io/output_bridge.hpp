#pragma once
// Writes one data frame into one warehouse table through a connection the caller owns.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/dataframe.hpp"
#include "velora/snowflake/connection.hpp"
#include "velora/zuvo_compiler/types.hpp"

namespace velora::zuvo_compiler::io {

// Column names that mark a date or time: these suffixes, or these texts anywhere in the name.
inline constexpr const char* DATETIME_COLUMN_SUFFIXES[] = {"_at", "_date", "_from", "_to"};
inline constexpr const char* DATETIME_COLUMN_SUBSTRINGS[] = {"birthdate", "event_time"};

// Whether the (lower-cased) name ends with a datetime suffix or holds a datetime text.
bool is_datetime_column_name(std::string_view col_name);

// (column name, warehouse type) per column, in order: TIMESTAMP_TZ, TIMESTAMP_NTZ, DATE,
// NUMBER(38,0), FLOAT, BOOLEAN or VARCHAR.
std::vector<std::pair<std::string, std::string>> snowflake_schema_from_df(const DataFrame& df);

// A copy of `df` in which every text column with a datetime name whose non-blank values all read
// as dates or timestamps becomes a timestamp column (zoned when every value carries an offset,
// naive when none does); blank values become NULL. A column holding any other value, or a mix of
// zoned and naive values, stays text as it was, so no value is lost. Other columns are unchanged.
DataFrame normalize_datetime_columns_for_snowflake(const DataFrame& df);

// Writes `df` to database.schema.table_name on `con`. Column names must be plain warehouse
// identifiers (a letter or underscore, then letters, digits, underscores or dollar signs), else
// ValueError before anything is sent. With `mode` "replace" the rows are loaded into a new
// table under a temporary name first, and only a complete load replaces the target, in one
// CREATE OR REPLACE statement; a failed load leaves the existing table as it was. Any other
// mode adds the rows, creating the table when it is missing. A frame with a zoned timestamp
// column gets a table with explicit column types; otherwise the bulk write creates it. Table
// names reach statements only as bound parameters. Cursors are closed on every path; the
// connection stays open. A load that reports failure raises ValueError "Failed to write data to
// Snowflake table <database>.<schema>.<table_name>".
void write_snowflake_with_connection(const DataFrame& df, snowflake::Connection& con, const std::string& database,
                                     const std::string& schema, const std::string& table_name,
                                     const WriteMode& mode = "replace");

// A frame loaded into a warehouse table under a temporary name, waiting to replace its target.
// commit() replaces the target with it in one statement and drops the load table; a staged table
// destroyed without commit() drops its load table and leaves the target as it was. Several staged
// tables committed one after another only after all of them were loaded replace a set of tables
// all or nothing, short of a failing replacement statement.
class StagedSnowflakeTable {
 public:
  StagedSnowflakeTable(StagedSnowflakeTable&& other) noexcept;
  StagedSnowflakeTable& operator=(StagedSnowflakeTable&& other) noexcept;
  StagedSnowflakeTable(const StagedSnowflakeTable&) = delete;
  StagedSnowflakeTable& operator=(const StagedSnowflakeTable&) = delete;
  ~StagedSnowflakeTable();

  // Replaces the target. ValueError when committed before.
  void commit();

 private:
  friend StagedSnowflakeTable stage_snowflake_with_connection(const DataFrame&, snowflake::Connection&,
                                                              const std::string&, const std::string&,
                                                              const std::string&);
  StagedSnowflakeTable(std::function<void()> commit, std::function<void()> discard);
  void discard() noexcept;

  std::function<void()> commit_;
  std::function<void()> discard_;
};

// The load step of a replacing write_snowflake_with_connection (same checks and errors); the
// connection must stay open until the staged table is committed or destroyed.
StagedSnowflakeTable stage_snowflake_with_connection(const DataFrame& df, snowflake::Connection& con,
                                                     const std::string& database, const std::string& schema,
                                                     const std::string& table_name);

}  // namespace velora::zuvo_compiler::io
