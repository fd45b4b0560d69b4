// The demographic profile build at scale: 1,000,000 profiles, each with one record in each of 3
// dimension sources, 8 demographic fields (text, numbers, zoned and naive timestamp texts, native
// dates) under all three strategies, on 2 DuckDB threads in a process pinned to 2 CPUs. Target:
// under 10 s per build.
//
// Counters: seconds and cpu_seconds, one build (mean over the iterations; CPU time of the whole
// process); floor_seconds and floor_cpu_seconds, DuckDB alone doing the same on the same tables in
// the same run: one statement joining id_graph to the three sources and combining each field per
// profile.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "compiler_bench_support.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/demographics.hpp"

namespace {

using json = nlohmann::ordered_json;
using velora::Connection;

constexpr int PROFILES = 1'000'000;

void load_sources(Connection& con) {
  const std::string n = std::to_string(PROFILES);
  con.execute("SET threads = 2");
  con.execute(
      "CREATE TABLE id_graph AS "
      "SELECT 'p' || i AS profile_id, s.ds AS source_dataset, s.ds || '_' || i AS source_id "
      "FROM range(" +
      n + ") r(i), (VALUES ('crm'), ('web'), ('pos')) s(ds)");
  for (const std::string source : {"crm", "web", "pos"}) {
    // Some blanks and missing values, so that every strategy has something to choose between.
    con.execute("CREATE TABLE src_" + source +
                " AS SELECT "
                "'" +
                source +
                "_' || i AS id, "
                "CASE WHEN i % 7 = 0 THEN NULL ELSE 'user' || i || '@" +
                source +
                ".example' END AS email, "
                "CASE WHEN i % 11 = 0 THEN '  ' ELSE 'First' || (i % 5000) END AS first_name, "
                "'Last' || (i % 20000) AS last_name, "
                "'City' || (i % 900) AS city, "
                "CAST(i % 1000 AS BIGINT) AS order_total, "
                "strftime(TIMESTAMP '2020-01-01' + INTERVAL (i % 100000) MINUTE, '%Y-%m-%d %H:%M:%S') || "
                "  CASE WHEN i % 2 = 0 THEN '+0530' ELSE '' END AS last_seen_at, "
                "strftime(TIMESTAMP '2019-01-01' + INTERVAL (i % 5000) HOUR, '%Y-%m-%dT%H:%M:%SZ') AS signup_date, "
                "DATE '1950-01-01' + CAST(i % 20000 AS INTEGER) AS birth_day "
                "FROM range(" +
                n + ") r(i)");
  }
}

json bench_config() {
  json demographics = json::object();
  for (const char* field :
       {"email", "first_name", "last_name", "city", "order_total", "last_seen_at", "signup_date", "birth_day"}) {
    demographics[field] = field;
  }
  json config = json::object();
  for (const char* source : {"crm", "web", "pos"}) {
    config["sources"].push_back(
        {{"name", source}, {"type", "dimension"}, {"id_column", "id"}, {"demographics", demographics}});
  }
  config["precedence"] = json::parse(R"({
    "default": {"strategy": "coalesce", "sources": ["crm", "web", "pos"]},
    "order_total": {"strategy": "greatest", "sources": ["crm", "web", "pos"]},
    "last_seen_at": {"strategy": "greatest", "sources": ["pos", "web", "crm"]},
    "signup_date": {"strategy": "least", "sources": ["web", "crm", "pos"]},
    "birth_day": {"strategy": "least", "sources": ["crm", "pos"]}
  })");
  return config;
}

// The same profile table as plain SQL: the three sources joined to their identity rows, each
// field combined over a profile's rows by its strategy.
void build_floor(Connection& con) {
  auto three = [](const std::string& pattern) {
    std::string out;
    for (const char* alias : {"c", "w", "p"}) {
      std::string item = pattern;
      for (size_t at = item.find('@'); at != std::string::npos; at = item.find('@')) item.replace(at, 1, alias);
      out += (out.empty() ? "" : ", ") + item;
    }
    return out;
  };
  con.execute(
      "CREATE OR REPLACE TABLE floor_demographic AS SELECT ig.profile_id, "
      "COALESCE(" + three("MAX(@.email)") + ") AS email, "
      "COALESCE(" + three("MAX(NULLIF(TRIM(@.first_name), ''))") + ") AS first_name, "
      "COALESCE(" + three("MAX(@.last_name)") + ") AS last_name, "
      "COALESCE(" + three("MAX(@.city)") + ") AS city, "
      "GREATEST(" + three("MAX(@.order_total)") + ") AS order_total, "
      "GREATEST(" + three("MAX(TRY_CAST(@.last_seen_at AS TIMESTAMPTZ))") + ") AS last_seen_at, "
      "LEAST(" + three("MIN(TRY_CAST(@.signup_date AS TIMESTAMPTZ))") + ") AS signup_date, "
      "LEAST(MIN(c.birth_day), MIN(p.birth_day)) AS birth_day, CURRENT_TIMESTAMP AS computed_at "
      "FROM id_graph ig "
      "LEFT JOIN src_crm c ON c.id = ig.source_id LEFT JOIN src_web w ON w.id = ig.source_id "
      "LEFT JOIN src_pos p ON p.id = ig.source_id GROUP BY ig.profile_id");
}

void BM_BuildCustomerZuvo(benchmark::State& state) {
  velora::bench::pin_to_cores(2);
  Connection con = velora::io::connect_in_memory();
  load_sources(con);
  con.execute("LOAD icu");
  const json config = bench_config();
  velora::bench::measure_against_floor(
      state, [&] { velora::zuvo_compiler::transform::build_customer_zuvo(con, config); }, [&] { build_floor(con); });
  state.counters["target_seconds"] = 10;
  state.counters["profiles"] = PROFILES;
}

BENCHMARK(BM_BuildCustomerZuvo)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
