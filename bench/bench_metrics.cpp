// The metrics table builder on 1,000,000 profiles (1,200,000 identity records) and 10,000,000
// order rows spread over two years, with 4 base metrics (two windows) and 2 derived metrics, on
// two DuckDB threads in a process pinned to 2 CPUs. Target: under 15 s per build.
//
// Counters: seconds and cpu_seconds, one build (mean over the iterations; CPU time of the whole
// process); floor_seconds and floor_cpu_seconds, DuckDB alone doing the same on the same tables in
// the same run: one GROUP BY over the orders joined to id_graph, every profile kept.

#include <benchmark/benchmark.h>

#include "compiler_bench_support.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/metrics.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr int64_t PROFILES = 1'000'000;
constexpr int64_t RECORDS = 1'200'000;
constexpr int64_t ORDERS = 10'000'000;

velora::Connection make_database() {
  velora::Connection con = velora::io::connect_in_memory();
  con.execute("SET threads=2");
  // Every profile has one CRM record; every fifth profile a second one.
  con.execute("CREATE TABLE id_graph AS SELECT 'P' || (i % " + std::to_string(PROFILES) +
              ") AS profile_id, 'crm' AS source_dataset, CAST(i AS VARCHAR) AS source_id "
              "FROM range(" + std::to_string(RECORDS) + ") t(i)");
  con.execute("CREATE TABLE src_orders AS SELECT 'O' || i AS order_id, "
              "CAST(hash(i) % " + std::to_string(RECORDS) + " AS BIGINT) AS customer_id, "
              "CAST(hash(i * 7) % 50000 AS DOUBLE) / 100 AS amount, "
              "CAST(CURRENT_DATE - INTERVAL (CAST(hash(i * 13) % 730 AS INTEGER)) DAY AS DATE) AS order_date "
              "FROM range(" + std::to_string(ORDERS) + ") t(i)");
  return con;
}

json config() {
  return json::parse(R"J({
    "sources": [
      {"name": "crm", "type": "dimension", "dataset": "crm.csv", "id_column": "id"},
      {"name": "orders", "type": "fact", "dataset": "orders.csv", "id_column": "customer_id",
       "dim_source": "crm", "date_column": "order_date"}
    ],
    "metrics": [
      {"name": "revenue_6m", "source": "orders", "measure": "SUM(amount)", "window": "6_months"},
      {"name": "orders_6m", "source": "orders", "measure": "COUNT(*)", "window": "6_months"},
      {"name": "revenue_12m", "source": "orders", "measure": "SUM(amount)", "window": "12_months"},
      {"name": "lifetime_orders", "source": "orders", "measure": "COUNT(DISTINCT order_id)", "window": "lifetime"},
      {"name": "avg_order_6m", "source": "derived", "expression": "revenue_6m / NULLIF(orders_6m, 0)"},
      {"name": "recent_share", "source": "derived", "expression": "revenue_6m / NULLIF(revenue_12m, 0)"}
    ]
  })J");
}

// The same metric table as plain SQL.
void build_floor(velora::Connection& con) {
  con.execute(
      "CREATE OR REPLACE TABLE floor_metric AS "
      "WITH m AS (SELECT ig.profile_id, "
      "  SUM(amount) FILTER (WHERE order_date >= CURRENT_TIMESTAMP - INTERVAL 6 MONTH) AS revenue_6m, "
      "  COUNT(*) FILTER (WHERE order_date >= CURRENT_TIMESTAMP - INTERVAL 6 MONTH) AS orders_6m, "
      "  SUM(amount) FILTER (WHERE order_date >= CURRENT_TIMESTAMP - INTERVAL 12 MONTH) AS revenue_12m, "
      "  COUNT(DISTINCT order_id) AS lifetime_orders "
      "  FROM src_orders o JOIN id_graph ig ON ig.source_id = CAST(o.customer_id AS VARCHAR) GROUP BY ig.profile_id) "
      "SELECT p.profile_id, revenue_6m, COALESCE(orders_6m, 0) AS orders_6m, revenue_12m, "
      "COALESCE(lifetime_orders, 0) AS lifetime_orders, revenue_6m / NULLIF(orders_6m, 0) AS avg_order_6m, "
      "revenue_6m / NULLIF(revenue_12m, 0) AS recent_share, CURRENT_TIMESTAMP AS computed_at "
      "FROM (SELECT DISTINCT profile_id FROM id_graph) p LEFT JOIN m USING (profile_id)");
}

void BM_BuildCustomerMetrics(benchmark::State& state) {
  velora::bench::pin_to_cores(2);
  velora::Connection con = make_database();
  const json document = config();
  velora::bench::measure_against_floor(
      state, [&] { velora::zuvo_compiler::transform::build_customer_metrics(con, document); }, [&] { build_floor(con); });
  state.counters["target_seconds"] = 15;
  state.counters["profiles"] = static_cast<double>(
      std::get<int64_t>(con.query_value("SELECT COUNT(*) FROM dim_zuvo_metric")));
}

}  // namespace

BENCHMARK(BM_BuildCustomerMetrics)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
