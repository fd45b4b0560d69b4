// The segment table builder on 1,000,000 profiles (1,200,000 identity records from two datasets)
// with demographic, metric and consent tables of the usual shapes (two consent rows per profile),
// and six segments: two source-based, two filters (one on consent), a fixed and a percentile
// cohort, on two DuckDB threads in a process pinned to 2 CPUs. The expressions are bound without
// reading rows; the joined rows are read once, with the columns the segments read.
//
// Counters: seconds and cpu_seconds, one build (mean over the iterations; CPU time of the whole
// process); floor_seconds and floor_cpu_seconds, DuckDB alone doing the same on the same tables in
// the same run: one statement with the same filter and CASE expressions over the profile tables.

#include <benchmark/benchmark.h>

#include "compiler_bench_support.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/segments.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr int64_t PROFILES = 1'000'000;
constexpr int64_t RECORDS = 1'200'000;

velora::Connection make_database() {
  velora::Connection con = velora::io::connect_in_memory();
  con.execute("SET threads=2");
  const std::string profiles = std::to_string(PROFILES);
  // Every profile has one CRM record; every fifth profile also a web record.
  con.execute("CREATE TABLE id_graph AS SELECT 'P' || (i % " + profiles +
              ") AS profile_id, CASE WHEN i < " + profiles +
              " THEN 'crm' ELSE 'web' END AS source_dataset, CAST(i AS VARCHAR) AS source_id "
              "FROM range(" + std::to_string(RECORDS) + ") t(i)");
  con.execute("CREATE TABLE dim_zuvo_demographic AS SELECT 'P' || i AS profile_id, "
              "CAST(18 + hash(i) % 70 AS INTEGER) AS age, "
              "['CA', 'NY', 'TX', 'WA'][1 + CAST(hash(i * 3) % 4 AS INTEGER)] AS state, "
              "CURRENT_TIMESTAMP AS computed_at FROM range(" + profiles + ") t(i)");
  con.execute("CREATE TABLE dim_zuvo_metric AS SELECT 'P' || i AS profile_id, "
              "CAST(hash(i * 7) % 500000 AS DOUBLE) / 100 AS total_spend, "
              "CAST(hash(i * 11) % 40 AS BIGINT) AS total_orders, "
              "CAST(CURRENT_DATE - INTERVAL (CAST(hash(i * 13) % 730 AS INTEGER)) DAY AS DATE) AS last_order_date, "
              "CURRENT_TIMESTAMP AS computed_at FROM range(" + profiles + ") t(i)");
  con.execute("CREATE TABLE fct_zuvo_consent AS SELECT 'h' || i || m AS hash_id, 'P' || i AS profile_id, "
              "'crm' AS consent_source, m AS consent_medium, 'promotional' AS consent_purpose, "
              "CASE WHEN hash(i, m) % 3 = 0 THEN 'denied' ELSE 'granted' END AS consent_state, "
              "TIMESTAMP '2024-01-01' + INTERVAL (CAST(hash(i * 17, m) % 365 AS INTEGER)) DAY AS consent_effective_at, "
              "CURRENT_TIMESTAMP AS computed_at FROM range(" + profiles + ") t(i), (VALUES ('email'), ('sms')) v(m)");
  return con;
}

json config() {
  return json::parse(R"J({
    "sources": [
      {"name": "crm", "type": "dimension", "dataset": "crm.csv", "id_column": "id"},
      {"name": "web", "type": "dimension", "dataset": "web.csv", "id_column": "id"}
    ],
    "metrics": [
      {"name": "last_order_date", "source": "orders", "measure": "MAX(order_date)", "window": "lifetime"}
    ],
    "segments": [
      {"name": "crm_customer", "type": "source_based", "source": "crm"},
      {"name": "web_customer", "type": "source_based", "source": "web"},
      {"name": "west_big_spender", "type": "filter_based",
       "filter": "state IN ('CA', 'WA') AND total_spend > 2000 AND last_order_date >= '2025-01-01'"},
      {"name": "email_granted", "type": "filter_based", "filter": "consent_state = 'granted' AND age > 30"},
      {"name": "spend_band", "type": "categorical_cohort", "source_expression": "total_spend",
       "boundaries": {"type": "fixed_thresholds", "thresholds": [500, 2500], "labels": ["low", "mid", "high"]}},
      {"name": "order_quartile", "type": "categorical_cohort", "source_expression": "total_orders",
       "boundaries": {"type": "percentile_thresholds", "percentiles": [0.25, 0.5, 0.75],
                      "labels": ["q1", "q2", "q3", "q4"]}}
    ]
  })J");
}

// The same segment table as plain SQL: the source flags from the identity graph, the latest
// consent row per profile, the percentile bounds, then the filters and cohorts in one statement.
void build_floor(velora::Connection& con) {
  con.execute(
      "CREATE OR REPLACE TABLE floor_segment AS "
      "WITH p AS (SELECT profile_id, bool_or(source_dataset = 'crm') AS crm_customer, "
      "  bool_or(source_dataset = 'web') AS web_customer FROM id_graph GROUP BY profile_id), "
      "c AS (SELECT profile_id, consent_state FROM fct_zuvo_consent "
      "  QUALIFY ROW_NUMBER() OVER (PARTITION BY profile_id ORDER BY consent_effective_at DESC) = 1), "
      "b AS (SELECT quantile_cont(total_orders, [0.25, 0.5, 0.75]) AS q FROM dim_zuvo_metric "
      "  WHERE total_orders IS NOT NULL) "
      "SELECT p.profile_id, crm_customer, web_customer, "
      "COALESCE(state IN ('CA', 'WA') AND total_spend > 2000 AND CAST(last_order_date AS DATE) >= '2025-01-01', "
      "  FALSE) AS west_big_spender, "
      "COALESCE(consent_state = 'granted' AND age > 30, FALSE) AS email_granted, "
      "CASE WHEN total_spend IS NULL THEN NULL WHEN total_spend < 500 THEN 'low' WHEN total_spend < 2500 THEN 'mid' "
      "  ELSE 'high' END AS spend_band, "
      "CASE WHEN total_orders IS NULL THEN NULL WHEN total_orders < b.q[1] THEN 'q1' WHEN total_orders < b.q[2] "
      "  THEN 'q2' WHEN total_orders < b.q[3] THEN 'q3' ELSE 'q4' END AS order_quartile, "
      "CURRENT_TIMESTAMP AS computed_at "
      "FROM p LEFT JOIN dim_zuvo_demographic d USING (profile_id) LEFT JOIN dim_zuvo_metric m USING (profile_id) "
      "LEFT JOIN c USING (profile_id), b");
}

void BM_BuildCustomerSegments(benchmark::State& state) {
  velora::bench::pin_to_cores(2);
  velora::Connection con = make_database();
  const json document = config();
  velora::bench::measure_against_floor(
      state, [&] { velora::zuvo_compiler::transform::build_customer_segments(con, document); }, [&] { build_floor(con); });
  state.counters["profiles"] = static_cast<double>(
      std::get<int64_t>(con.query_value("SELECT COUNT(*) FROM dim_zuvo_segment")));
}

}  // namespace

BENCHMARK(BM_BuildCustomerSegments)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
