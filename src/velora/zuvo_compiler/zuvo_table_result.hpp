#pragma once
// One table of a compiler run's database as a result object: read as a frame, or written to a
// CSV or Parquet file or a warehouse table. It reads through the connection of the ZuvoResult
// that made it, so it works only while that result is open.

#include <filesystem>
#include <string>

#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/export.hpp"
#include "velora/io/table_file_io.hpp"

namespace velora::snowflake {
class Connection;
}

namespace velora::zuvo_compiler {

class VELORA_EXPORT ZuvoTableResult {
 public:
  ZuvoTableResult(Connection con, std::string table_name) : con_(std::move(con)), table_name_(std::move(table_name)) {}

  const std::string& table_name() const { return table_name_; }

  // The whole table; DuckDB's error when it is missing or the connection is closed.
  DataFrame to_df() const;
  // The whole table as a file at `path` (parent directories are created), replacing an existing
  // file only once the new one is complete. A run's database is confined: DuckDB writes the file
  // into its staging folder, from where it is moved to `path` (see Connection::copy_to_file).
  void to_csv(const std::filesystem::path& path) const;
  void to_parquet(const std::filesystem::path& path) const;
  // The whole table as a "csv" or "parquet" file staged in `files` for `path`: it replaces `path`
  // when `files` is committed, together with the other files of the set.
  void stage_file(velora::io::StagedFiles& files, const std::filesystem::path& path,
                  velora::io::FileSourceType type) const;
  // The whole table as the warehouse table database.schema.table, replacing an existing one.
  void to_snowflake(snowflake::Connection& con, const std::string& database, const std::string& schema,
                    const std::string& table) const;


 private:
  Connection con_;
  std::string table_name_;
};

}  // namespace velora::zuvo_compiler
