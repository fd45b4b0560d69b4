/*
 * Exports one named table by handing its name and a database handle to a query or a file writer.
 * File output goes from the table to the writer, while warehouse output first passes through
 * to_df. No rows are kept between calls.
 */
#include "velora/zuvo_compiler/zuvo_table_result.hpp"

#include "velora/core/sql_text.hpp"
#include "velora/io/table_file_io.hpp"
#include "velora/zuvo_compiler/io/output_bridge.hpp"

namespace velora::zuvo_compiler {

DataFrame ZuvoTableResult::to_df() const {
  // Quoting keeps a name such as order or my table one identifier.
  return Connection(con_).query_df("SELECT * FROM " + sql::quote_identifier(table_name_));
}

void ZuvoTableResult::to_csv(const std::filesystem::path& path) const {
  Connection con(con_);
  velora::io::write_table_to_file(con, table_name_, path, "csv");
}

void ZuvoTableResult::to_parquet(const std::filesystem::path& path) const {
  Connection con(con_);
  velora::io::write_table_to_file(con, table_name_, path, "parquet");
}

void ZuvoTableResult::stage_file(velora::io::StagedFiles& files, const std::filesystem::path& path,
                                 velora::io::FileSourceType type) const {
  Connection con(con_);
  velora::io::stage_table_file(con, table_name_, files, path, type);
}

void ZuvoTableResult::to_snowflake(snowflake::Connection& con, const std::string& database, const std::string& schema,
                                   const std::string& table) const {
  // The whole table is in memory as a frame before the upload starts.
  io::write_snowflake_with_connection(to_df(), con, database, schema, table, "replace");
}

}  // namespace velora::zuvo_compiler

