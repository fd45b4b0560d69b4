// The profile-id step over a generated person table: clusters of three records, where two
// thirds of the clusters come from an earlier graph (stored ids and dates) and one in ten of
// those is joined by a new record, with a few hundred merge, split and assign overrides each.
// The table's rows are shuffled, as clustering leaves them when the input files are not in
// person order: a step whose cost depends on row order shows it here.
//
// Each run is measured beside its floor, taken in the same run on the same table: one CREATE
// TABLE AS writing the person table with every cluster's id and dates (floor_seconds). Target:
// the plain step within 1.5x of it.
//
// Overrides are made by people, so there are few of them. The statement that redates the
// clusters and profiles touched by assigns matches records to assigns with an OR of two
// conditions, which the engine evaluates for every pair: its cost grows with records x assigns.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "compiler_bench_support.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/profile_id_assignment.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace {

using velora::Connection;
using velora::DataFrame;
using velora::bench::Stopwatch;

const std::string PERSON = velora::id_linker::constants::PERSON_TABLE_NAME;

void build_person_table(Connection& con, int64_t records) {
  con.execute("CREATE TABLE " + PERSON + R"sql( AS
SELECT
    'ds__' || i::VARCHAR AS record_uid,
    'ds' AS source_dataset,
    i::VARCHAR AS source_id,
    CASE WHEN (i // 3) % 3 = 0 OR (i % 30 = 2) THEN NULL ELSE 'p' || (i // 3)::VARCHAR END AS profile_id,
    CASE WHEN (i // 3) % 3 = 0 OR (i % 30 = 2) THEN NULL
         ELSE TIMESTAMPTZ '2023-01-01 00:00:00+00' + to_days((i % 300)::INTEGER) END AS created_date,
    CASE WHEN (i // 3) % 3 = 0 OR (i % 30 = 2) THEN NULL
         ELSE TIMESTAMPTZ '2023-06-01 00:00:00+00' + to_days((i % 90)::INTEGER) END AS modified_date,
    'name' || (i % 1000)::VARCHAR AS first_name,
    'e' || i::VARCHAR || '@example.com' AS email,
    'c' || (i // 3)::VARCHAR AS cluster_id
FROM range()sql" + std::to_string(records) + ") t(i) ORDER BY hash(i)");
}

// One statement writing what the plain step writes: each cluster's id from its oldest record
// that has one (else a new UUID), created dates kept (else now), the profile's latest modified
// date.
void write_floor_table(Connection& con) {
  con.execute("CREATE TABLE floor_person AS SELECT p.* REPLACE (c.id AS profile_id, "
              "COALESCE(p.created_date, now()) AS created_date, c.modified AS modified_date) FROM " + PERSON +
              " p JOIN (SELECT cluster_id, COALESCE(arg_min(profile_id, created_date), uuidv7()::VARCHAR) AS id, "
              "max(modified_date) AS modified FROM " + PERSON + " GROUP BY cluster_id) c USING (cluster_id)");
}

constexpr int64_t OVERRIDES_PER_KIND = 300;

DataFrame overrides(Connection& con, const char* type, int64_t offset) {
  return con.query_df(
      "SELECT (i * 97 + ?)::VARCHAR AS source_id, 'ds' AS source_dataset, 'forced_' || i::VARCHAR AS forced_profile_id,"
      " ? AS override_type, '2024-02-01 00:00:00' AS timestamp, NULL::VARCHAR AS notes"
      " FROM range(?) t(i)",
      {velora::Value{offset}, velora::Value{std::string(type)}, velora::Value{OVERRIDES_PER_KIND}});
}

void BM_AssignProfileIds(benchmark::State& state, bool with_overrides) {
  const int64_t records = state.range(0);
  double seconds = 0.0;
  double floor_seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    Connection con = velora::io::connect_in_memory();
    build_person_table(con, records);
    std::optional<DataFrame> merges, splits, assigns;
    if (with_overrides) {
      merges = overrides(con, "merge", 1);
      splits = overrides(con, "split", 4);
      assigns = overrides(con, "assign", 7);
    }
    Stopwatch floor_watch;
    write_floor_table(con);
    floor_seconds += floor_watch.elapsed().wall;
    con.execute("DROP TABLE floor_person");
    state.ResumeTiming();

    const Stopwatch watch;
    velora::id_linker::assign_profile_ids(con, merges, splits, assigns);
    seconds += watch.elapsed().wall;

    state.PauseTiming();
    con.close();
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["seconds"] = seconds / iterations;
  state.counters["floor_seconds"] = floor_seconds / iterations;
  state.SetItemsProcessed(state.iterations() * records);
}

BENCHMARK_CAPTURE(BM_AssignProfileIds, plain, false)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AssignProfileIds, with_overrides, true)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
