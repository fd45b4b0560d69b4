#pragma once
// Internal helpers of LinkageResult::to_snowflake, exposed for tests.

#include <string>
#include <string_view>

namespace velora::id_linker::detail {

// The warehouse column type for a DuckDB type as DuckDB renders it: a zoned timestamp (in either
// spelling, "TIMESTAMPTZ" or "TIMESTAMP WITH TIME ZONE") becomes TIMESTAMP_TZ, everything else
// VARCHAR. Compared without regard to case.
std::string snowflake_column_type(std::string_view duckdb_type);

// The local Parquet file name for an upload to `table_name`: every character other than an ASCII
// letter, digit or underscore becomes "_", then ".parquet". The name can never leave the
// directory it is placed in.
std::string upload_file_name(std::string_view table_name);

}  // namespace velora::id_linker::detail
