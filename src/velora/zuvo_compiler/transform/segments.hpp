#pragma once
// The segment builder: `dim_zuvo_segment`, one row per profile of `id_graph` with one column per
// configured segment it can place, and the helpers that analyse and rewrite segment expressions.
//
// Three kinds of segment (the entry's `type`, compared after lower-casing):
//   - "source_based": TRUE for a profile with at least one identity-graph record from the dataset
//     of the named dimension source, FALSE otherwise;
//   - "filter_based": an SQL condition over the profile's demographic, metric and consent columns,
//     TRUE where it holds and FALSE otherwise (NULL counts as FALSE);
//   - "categorical_cohort": a text label from bucketing a numeric SQL expression at fixed
//     thresholds or at percentiles of the current profiles.
// A segment that can be placed but not built becomes a constant column (FALSE for a filter, NULL
// for a cohort) with a log record on "velora.zuvo_compiler.transform.segments"; so does one whose
// filter or source expression is refused as configured SQL (see configured_sql.hpp), and one
// whose item fails on any row of the joined profile data. Statements that hold configured SQL are
// prepared, so they only ever run as one statement.
//
// The step leaves its working objects in the connection: the views demographics, metrics, consent
// and joined_data, and the temporary tables all_profiles, source_segments and joined_data_rows (the
// joined rows with the columns the segments read).

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"
#include "velora/zuvo_compiler/types.hpp"

namespace velora::zuvo_compiler::transform {

// Lower-case words that an expression scan takes for SQL language rather than columns: keywords,
// DuckDB function names and date-part names (165 words).
extern const std::set<std::string, std::less<>> SQL_KEYWORDS;

// A set of column names, each lower-cased.
using ColumnSet = std::set<std::string>;

// The columns that segment expressions read from each profile view, in this order: demographics
// (dim_zuvo_demographic), metrics (dim_zuvo_metric), consent (fct_zuvo_consent).
struct TableReferenceMap {
  ColumnSet demographics;
  ColumnSet metrics;
  ColumnSet consent;
};

// Whether a cohort's source expression can be used; `message` says why not (empty when usable).
struct ExpressionCheck {
  bool usable = false;
  std::string message;
};

// One percentile cohort: its SELECT-list item and the text of the percentile query behind it.
struct PercentileCohortSql {
  std::string select_item;
  std::string percentile_query;
};

// The lower-cased column names of a table or view; empty on any failure (nothing is reported).
ColumnSet _get_column_set(Connection& con, std::string_view table_name);

// Which columns of the three profile tables the filter-based and categorical-cohort entries of
// `segments` (a list of segment mappings) name. Words inside string literals, function names, SQL
// keywords and type names are not columns. A name found in several tables is counted for the
// first of demographics, metrics, consent. TypeError when `segments` is not a list; a malformed
// entry fails as the host language would.
TableReferenceMap detect_table_references(Connection& con, const nlohmann::ordered_json& segments);

// The text of one common table expression keeping, per profile_id, the first row of `table_name`
// in the order `order_by` ("<column>" or "<column> <ASC|DESC>", further words ignored; one word
// orders descending). Its rows carry the table's columns followed by `rn`. The alias defaults to
// `table_name` + "_dedup". ValueError when `order_by` names no column or its direction is not ASC
// or DESC.
std::string build_most_recent_deduplication_sql(std::string_view table_name, std::string_view order_by,
                                                std::optional<std::string_view> alias = std::nullopt);

// The lower-cased names of metrics that look like dates: a measure containing "max(", or a name
// containing "date", "purchase", "year", "time" or "timestamp". Metrics without a name are left
// out. TypeError when `config` is not a mapping.
ColumnSet identify_date_columns(const CompilerConfig& config);

// The filter with every bare occurrence of a date column (any letter case, not part of a longer
// word, not inside a string literal) wrapped as CAST(<occurrence> AS DATE). A column that the
// filter already casts to DATE or TIMESTAMP is left alone everywhere. The segment builder passes
// only the date-like metrics whose column in dim_zuvo_metric the cast loses nothing of: DATEs,
// or text of dates without a time of day. A timestamp keeps its time of day.
std::string cast_date_columns_in_filter(std::string_view filter_expr, const ColumnSet& date_columns);

// Checks a cohort's source expression: it must be one expression over the run's own tables
// (ConfiguredSqlGuard), every column it names must be in `available_columns` (skipped when that
// set is empty), and a trial SELECT of it from `joined_data_view` must run. Never throws for a
// bad expression.
ExpressionCheck validate_source_expression(Connection& con, std::string_view source_expr,
                                           std::string_view joined_data_view, const ColumnSet& available_columns);

// "CASE WHEN (<e>) IS NULL THEN NULL WHEN (<e>) < t0 THEN 'l0' ... ELSE '<last label>' END AS
// <segment column>". `thresholds` and `labels` are lists; a threshold must be a number (or text
// spelling one), a label text. Throws on anything it cannot build.
std::string build_fixed_threshold_cohort_sql(std::string_view segment_name, std::string_view source_expr,
                                             const nlohmann::ordered_json& thresholds,
                                             const nlohmann::ordered_json& labels);

// Computes the percentiles of the expression over `joined_data_view` and buckets at them as the
// fixed form does. When they cannot be computed the item is "NULL AS <segment column>" with a
// warning; a percentile that is not a number, or lists of the wrong kind, throw.
PercentileCohortSql build_percentile_cohort_sql(Connection& con, std::string_view segment_name,
                                                std::string_view source_expr,
                                                const nlohmann::ordered_json& percentiles,
                                                const nlohmann::ordered_json& labels,
                                                std::string_view joined_data_view);

// Creates or replaces dim_zuvo_segment (profile_id, the source-based, filter-based and
// categorical-cohort columns, each group in configuration order, then computed_at) from id_graph
// and the three profile tables. `con` is confined for good before any configured SQL runs
// (Connection::confine). Throws TypeError when `config` is not a mapping; RuntimeError
// "Failed to execute DuckDB query in build_customer_segments (query_id: <id>). Error: <cause>.
// Check DEBUG logs for full query." when the final statement fails, and "Unexpected error in
// build_customer_segments transformation: <cause>" for any other failure, the cause chained.
void build_customer_segments(Connection& con, const CompilerConfig& config);

}  // namespace velora::zuvo_compiler::transform
