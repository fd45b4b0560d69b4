// LinkageResult::to_snowflake: the graph goes to the warehouse as one Parquet file, staged with
// PUT and bulk-loaded with COPY INTO, never row by row through statements.

#include <exception>

#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/core/text.hpp"
#include "velora/core/uuid.hpp"
#include "velora/id_linker/linkage_result.hpp"
#include "velora/id_linker/linkage_result_upload.hpp"
#include "velora/snowflake/connection.hpp"
#include "velora/snowflake/object_name.hpp"

namespace velora::id_linker {

namespace detail {

namespace {
bool is_ascii_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

std::string snowflake_column_type(std::string_view duckdb_type) {
  std::string type(duckdb_type);
  for (char& c : type) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // DuckDB renders a zoned timestamp as "TIMESTAMP WITH TIME ZONE" (DESCRIBE, typeof) but accepts
  // and sometimes prints the short alias; both must keep the warehouse column zoned.
  if (type == "TIMESTAMPTZ" || type == "TIMESTAMP WITH TIME ZONE") return "TIMESTAMP_TZ";
  return "VARCHAR";
}

std::string upload_file_name(std::string_view table_name) {
  std::string name;
  for (const char c : table_name) {
    // One "_" per character: the continuation bytes of a multi-byte UTF-8 sequence add nothing.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    name += is_ascii_word_char(c) ? c : '_';
  }
  return name + ".parquet";
}

}  // namespace detail

namespace {

// A name for a temporary warehouse object, unique per call: "lnk_" and a random UUID with its
// dashes turned into underscores, so it needs no quoting.
std::string temporary_object_name() {
  std::string name = "lnk_" + uuid4();
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::string quoted_upper(const std::string& column) { return sql::quote_identifier(text::to_upper(column)); }

}  // namespace

void LinkageResult::to_snowflake(snowflake::Connection& con, const std::string& database, const std::string& schema,
                                 const std::string& table_name) const {
  const TemporaryDirectory directory;
  const std::filesystem::path parquet_path = directory.path() / detail::upload_file_name(table_name);
  result_.write_parquet(parquet_path);  // DuckDB's default Parquet options compress with Snappy
  const std::string temp_stage_name = temporary_object_name();
  const std::string temp_file_format_name = temporary_object_name();
  const std::string table = sql::quote_identifier(table_name);

  try {
    snowflake::ScopedCursor cursor(con);
    cursor->execute("USE DATABASE " + snowflake::quote_object_name(database));
    cursor->execute("USE SCHEMA " + snowflake::quote_object_name(schema));
    cursor->execute("CREATE OR REPLACE TEMP FILE FORMAT " + temp_file_format_name +
                    " TYPE = 'PARQUET' COMPRESSION = 'SNAPPY'");
    cursor->execute("CREATE OR REPLACE TEMP STAGE " + temp_stage_name + " FILE_FORMAT = " + temp_file_format_name);
    // Quoted: the temporary-file folder may hold blanks or quotes.
    cursor->execute("PUT " + sql::quote_literal("file://" + parquet_path.string()) + " @" + temp_stage_name +
                    "/ AUTO_COMPRESS = FALSE");

    const DataFrame described = Connection(result_.connection()).query_df("DESCRIBE " + result_.sql_text());
    const Column& names = described.column("column_name");
    const Column& types = described.column("column_type");
    std::string definitions;
    for (size_t row = 0; row < described.num_rows(); ++row) {
      if (row) definitions += ", ";
      definitions += quoted_upper(std::string(names.string_at(row).value_or(""))) + " " +
                     detail::snowflake_column_type(types.string_at(row).value_or("")) + " DEFAULT NULL";
    }
    cursor->execute("CREATE OR REPLACE TABLE " + table + " (" + definitions + ")");
    // ABORT_STATEMENT: a row the warehouse cannot load fails the whole load, instead of being
    // skipped without a word while the upload reports success.
    cursor->execute("COPY INTO " + table + " FROM @" + temp_stage_name + " FILE_FORMAT = (FORMAT_NAME = '" +
                    temp_file_format_name + "') MATCH_BY_COLUMN_NAME = CASE_INSENSITIVE ON_ERROR = 'ABORT_STATEMENT'");
    cursor.close();
  } catch (const std::exception& error) {
    throw_chained(RuntimeError(std::string("Failed to save linkage result to Snowflake: ") + error.what()));
  }
}

}  // namespace velora::id_linker
