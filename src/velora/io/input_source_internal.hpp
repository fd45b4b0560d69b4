#pragma once
// The loading steps behind InputSource::load_into, shared with the other loaders and the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/arrow_table.hpp"
#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/io/input_source.hpp"
#include "velora/snowflake/connection.hpp"

namespace velora::io::detail {

// The name a frame or Arrow table is registered under for the one insert that reads it.
inline constexpr std::string_view INGEST_VIEW = "_velora_source_chunk";

// Whether a base table of that name exists in any schema or database, compared without regard
// to letter case (temporary tables count, views do not).
bool table_exists(Connection& con, std::string_view table_name);
// Creates the table from `columns` unless one of that name exists; ValueError "Cannot create
// table without column definitions" when it must create it from nothing.
void ensure_table(Connection& con, std::string_view table_name, const std::vector<ColumnDefinition>& columns);
// INSERT INTO table (cols) SELECT cols FROM select_sql; nothing for no columns.
void append_named_select(Connection& con, std::string_view table_name, std::string_view select_sql,
                         const std::vector<std::string>& columns);
std::string column_list_sql(const std::vector<std::string>& columns);

// DataFrame column kind (other than timestamps) -> DuckDB type.
std::string pandas_dtype_to_duckdb(ColumnType type);
// Arrow format string -> DuckDB type; a dictionary-encoded column is text.
std::string arrow_format_to_duckdb(std::string_view format, bool dictionary);

void append_dataframe(Connection& con, std::string_view table_name, const DataFrame& df);
// `text_columns` (compared without regard to letter case) of a decimal or unsigned 64-bit integer
// type are loaded as the text of their exact digits, which a DOUBLE or BIGINT would not keep.
void append_arrow(Connection& con, std::string_view table_name, const ArrowTable& table,
                  const std::vector<std::string>& text_columns = {});

// Whether `name` is one of `text_columns`, compared without regard to letter case.
bool is_text_column(const std::vector<std::string>& text_columns, std::string_view name);
// Whether a value of the DuckDB type has digits that a DOUBLE (or BIGINT) would not keep:
// decimals, HUGEINT, UHUGEINT and UBIGINT.
bool is_exact_number_type(std::string_view type_name);

// The cursor's whole result as at most one frame with lower-cased column names, fetched with
// fetchall() when first asked for.
snowflake::FrameBatches fetchall_batches(snowflake::Cursor& cursor);
std::vector<ColumnDefinition> description_to_duckdb_columns(const snowflake::Description& description);
std::string snowflake_description_type_name(const snowflake::TypeField& type);
// Warehouse type name -> DuckDB type, compared after upper-casing, cutting at "(" and trimming.
// A FIXED column with a non-zero scale (given, or read from "FIXED(p,s)") is DOUBLE.
std::string snowflake_type_to_duckdb(std::string_view type_name, std::optional<int64_t> scale = std::nullopt);

}  // namespace velora::io::detail
