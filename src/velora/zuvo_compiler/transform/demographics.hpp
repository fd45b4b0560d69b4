#pragma once
// The demographic profile builder: `dim_zuvo_demographic`, one row per profile, one column per
// configured demographic field, each field's value chosen across the dimension sources by the
// field's precedence rule ("coalesce", "greatest" or "least").

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::transform {

// Name endings of fields that hold dates or times (compared after lower-casing the name).
inline constexpr std::array<std::string_view, 4> DATETIME_PATTERNS = {"_at", "_date", "_from", "_to"};

// Whether the field's lower-cased name ends with one of DATETIME_PATTERNS. A suffix test, so that
// names such as home_town, order_total or preferred_topic are not taken for dates.
bool is_datetime_field(std::string_view field_name);

// The DuckDB type name of column `physical_col` (looked up lower-cased) of table `table_name`
// (compared exactly), or "" when it cannot be found. Never throws: a failed lookup, a closed
// connection included, gives "".
std::string get_duckdb_column_type(Connection& con, std::string_view table_name, std::string_view physical_col);

// Whether a DuckDB type name contains TIMESTAMP, DATE, TIME or INTERVAL (upper-cased first).
bool is_datetime_type(std::string_view duckdb_type);

// Builds (CREATE OR REPLACE) `dim_zuvo_demographic` in `con` from `id_graph` and the dimension
// source tables named by `config`, in one statement. Throws:
//  - TypeError when `config` is not a mapping;
//  - RuntimeError "No demographic fields found in dimension sources", "precedence.default is
//    required and must be { strategy, sources }", "No valid dimension sources found" or "No
//    sources available for FROM clause" when nothing usable is configured;
//  - RuntimeError "Failed to execute DuckDB query in build_customer_zuvo (query_id: <id>).
//    Error: <cause>. Check DEBUG logs for full query." when the statement fails;
//  - RuntimeError "Unexpected error in build_customer_zuvo transformation: <cause>" otherwise.
// The cause is chained in the last two cases. A failed build leaves an earlier table unchanged.
void build_customer_zuvo(Connection& con, const nlohmann::ordered_json& config);

}  // namespace velora::zuvo_compiler::transform
