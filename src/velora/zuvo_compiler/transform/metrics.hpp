#pragma once
// The metrics table builder: dim_zuvo_metric, one row per profile of id_graph with one column per
// configured metric (in configuration order) and computed_at.
//
// A base metric (its `source` names a fact source) evaluates its `measure`, an SQL aggregate over
// the fact source's columns, over that profile's fact rows: the rows whose `id_column` value is
// the `source_id` of one of the profile's identity-graph records from the fact source's
// `dim_source` dataset (the same link the fact enrichment uses). Its `window` keeps the rows whose
// `date_column` falls on or after the build time minus 6 or 12 months ("6_months", "12_months");
// "lifetime" keeps every row, dated or not. A profile without rows gets the measure's value over
// no rows: COUNT gives 0, while SUM, AVG, MIN and MAX give NULL (wrap a measure in COALESCE for
// another default).
//
// A derived metric (`source` "derived") evaluates its `expression` over the base metric columns of
// the same profile.
//
// A metric that cannot be built (its fact table is not loaded, a column it needs is missing, its
// measure or expression is refused as configured SQL (see configured_sql.hpp) or fails to
// compile) becomes a NULL DOUBLE column with a warning, so that
// segment filters naming it still find the column; it is recorded as degraded (degradations.hpp),
// and so is a derived metric that reads it. A metric that was built and is NULL for every
// profile although rows feed it gets a warning only: its measure ran and found nothing to count
// (no recent order, no refund yet). The profiles of the table stay in the connection as the
// temporary table __velora_metric_profiles. Entries without a name, duplicate names
// (compared without regard to letter case, as DuckDB compares column names) and the reserved names
// profile_id and computed_at are skipped with a warning.

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::transform {

// Creates or replaces dim_zuvo_metric on `con`, also when no metric is configured. `con` is
// confined first, for good (Connection::confine): configured SQL runs on it. Throws
// TypeError when `config` is not a mapping; RuntimeError "Failed to execute DuckDB query in
// build_customer_metrics (query_id: <id>). Error: <cause>. Check DEBUG logs for full query." when
// the final statement fails (a value that a measure cannot read: <cause> is then "metrics[<i>]
// '<name>' (source '<source>') failed: <DuckDB's message>" for the first metric that fails on its
// own, DuckDB's message alone when none does), RuntimeError when the table does not hold exactly one
// row for each profile (see profile_rows.hpp), and "Unexpected error in build_customer_metrics transformation:
// <cause>" for any other failure, the cause chained in both. Logs on
// "velora.zuvo_compiler.transform.metrics".
void build_customer_metrics(Connection& con, const nlohmann::ordered_json& config);

}  // namespace velora::zuvo_compiler::transform
