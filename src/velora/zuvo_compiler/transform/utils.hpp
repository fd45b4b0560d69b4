#pragma once
// SQL text helpers shared by the compiler's table builders, its output checks and its source
// loading. Everything here only produces text (and one debug record): nothing touches a database.
//
// Every name that comes from the configuration, from data or from a caller reaches SQL through
// one of these functions, so that no configured text can change what a statement does.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velora::zuvo_compiler::transform {

// The identity graph column that holds the dataset name each record was linked from.
inline constexpr const char* ID_GRAPH_SOURCE_DATASET_COLUMN = "source_dataset";
// Every source table name starts with this, so that no source can take the name of a fixed
// working table or view (id_graph, the profile tables, demographics, consent, ...).
inline constexpr const char* SOURCE_TABLE_PREFIX = "src_";

// A double-quoted identifier (inner quotes doubled) that denotes exactly `name`, letter case and
// every character kept. The same name always gives the same text.
std::string sanitize_sql_identifier(std::string_view name);

// The DuckDB table name of a configured source. The result holds only lower-case letters,
// digits and underscores and starts with SOURCE_TABLE_PREFIX, so it can be written bare inside
// longer names. The rule:
//   - a name made of lower-case ASCII letters and digits in runs joined by single underscores
//     ("crm", "web_events", "2024_orders") becomes "src_" + name;
//   - any other name (upper case, blanks, other characters, doubled or edge underscores, a name
//     ending in "_dedup", the empty name) becomes "src_" + a readable lower-case form + "__" +
//     the hexadecimal bytes of the name, e.g. "CRM" -> "src_crm__43524d".
// Distinct names give distinct table names, also when DuckDB compares them without regard to
// letter case, and no table name equals another table name followed by "_dedup".
std::string sanitize_table_name(std::string_view name);

// An SQL condition on id_graph columns, true exactly for the rows that came from the dataset(s)
// of the source. The source's `dataset_pattern` (one LIKE pattern or a list of them, as the
// identity-graph load filter reads it) selects rows whose source_dataset matches a pattern,
// without regard to letter case; without patterns, rows whose source_dataset equals the source
// name, without regard to letter case. `source_config` may be null (an unknown source): the name
// rule applies. Columns are written `alias` + "." + name; an empty alias leaves them bare.
// Configured texts enter only as literals, and never contain the text "ig." (callers re-qualify
// the condition by replacing "ig."). Throws TypeError when `source_config` is neither null nor a
// mapping.
std::string build_source_dataset_match(std::string_view source_name, const nlohmann::ordered_json& source_config,
                                       std::string_view alias = "ig");

// A complete SQL string literal: single quotes around, inner single quotes doubled.
std::string escape_sql_string_literal(std::string_view text);

// A short id of a statement (12 lower-case hex digits), the same for the same text.
std::string generate_query_id(std::string_view sql);

// One DEBUG record on the logger "velora.zuvo_compiler.transform.utils" holding the label, the
// query id and the full statement.
void log_query_debug(std::string_view sql, std::string_view query_id, std::string_view label);

// One SELECT-list item: `hash_fn` over the values of `columns` (SQL expressions) in order, then
// " AS " and the quoted alias. Each value enters as its text prefixed by its length in bytes, and
// NULL as a marker that no text can produce, so the key is never NULL and distinct value lists
// give distinct inputs. Throws ValueError for an empty column list or a hash function name that
// is not a plain SQL function name.
std::string build_deterministic_hash_expr(const std::vector<std::string>& columns, std::string_view alias = "hash_id",
                                          std::string_view hash_fn = "sha256");

// A text expression over the column expression `expr` that TRY_CAST to TIMESTAMPTZ or TIMESTAMP
// accepts wherever the column holds timestamp text: the value as text, trimmed, with blanks
// between the time and a trailing UTC offset or "Z" removed ("2024-03-01 10:15:00 +05:30").
// Blank text gives NULL.
std::string sql_normalize_timestamp_varchar(std::string_view expr);

// The value of `expr` as text with the blanks at either end removed (what DuckDB's trim removes:
// Unicode space separators, not tabs), NULL when nothing is left: NULLIF(TRIM(...), ''). Trimming
// copies the text, which costs a grouping more than anything else it does per value; a value that
// begins and ends with printable ASCII other than a blank, nearly every value, is taken as it is.
std::string sql_trim_blanks(std::string_view expr);

}  // namespace velora::zuvo_compiler::transform
