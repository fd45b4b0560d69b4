// A whole identity run on generated customers: three raw datasets of together 1,000,000 records
// (the first argument sets another count) from 400,000 made-up people, added with their fields
// cleaned, then linked deterministically on e-mail and phone, with per-record times of each phase
// (BM_AddAndProcess), beside the cleaning alone plus DuckDB's bare pair join (BM_BareFloor). DuckDB gets
// two worker threads (the second argument sets another number), as on a two-core machine.
// Target: add + process under 60 s, and no phase growing faster than the records (run it at two
// sizes and compare the per-record times of each phase).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "velora/core/duckdb.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace {

using velora::DataFrame;
using velora::id_linker::FieldMetadata;
using velora::id_linker::FieldRegistry;
using velora::id_linker::FieldType;

// Records `first` .. `first + count - 1` of the generated population: record r belongs to person
// (r * 7919) mod people, so each person recurs about records/people times across the datasets,
// with upper-case and tagged e-mail addresses, phones written in two ways, typos in first names
// and some values missing. E-mail and phone are unique per person.
DataFrame generate(int64_t first, int64_t count, int64_t people) {
  velora::Connection con = velora::io::connect_in_memory();
  return con.query_df(R"sql(
    WITH r AS (SELECT i AS rec, (i * 7919) % $3 AS p FROM range($1, $1 + $2) t(i))
    SELECT
      'R' || rec AS record_id,
      CASE WHEN rec % 11 = 0 THEN (['Ana', 'Bobb', 'Cloe', 'Dvid'])[1 + p % 4]
           ELSE (['Anna', 'Bob', 'Chloé', 'David', 'Eve', 'Frank', 'Grace', 'Héctor'])[1 + p % 8] END AS first_name,
      (['Smith', 'Johnson', 'Williams', 'Brown', 'Jones', 'García', 'Miller', 'Davis'])[1 + (p // 8) % 8] AS last_name,
      CASE WHEN rec % 17 = 0 THEN NULL
           WHEN rec % 3 = 0 THEN 'Customer.' || p || '+shop@Example.com'
           ELSE 'customer.' || p || '@example.com' END AS email,
      CASE WHEN rec % 13 = 0 THEN NULL ELSE
        (CASE WHEN rec % 2 = 0 THEN '(' ELSE '+1 ' END) || (['212', '415', '312', '617', '206', '503', '404', '303'])[1 + p % 8] ||
        (CASE WHEN rec % 2 = 0 THEN ') ' ELSE ' ' END) ||
        (200 + 2 * ((p // 10000) % 400)) ||  -- an even exchange is never a service code (N11)
        '-' || lpad((p % 10000)::VARCHAR, 4, '0') END AS phone,
      lpad((10000 + p % 89999)::VARCHAR, 5, '0') AS zip
    FROM r)sql",
                      {velora::Value{first}, velora::Value{count}, velora::Value{people}});
}

const FieldRegistry& registry() {
  static const FieldRegistry fields{{"first_name", FieldMetadata(FieldType::Text, "first_name")},
                                    {"last_name", FieldMetadata(FieldType::Text, "last_name")},
                                    {"email", FieldMetadata(FieldType::Email, "email")},
                                    {"phone", FieldMetadata(FieldType::Phonenumber, "phone")},
                                    {"zip", FieldMetadata(FieldType::Text, "zip_code")}};
  return fields;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int64_t record_count = 1'000'000;  // set once from the command line before any benchmark runs
int64_t thread_count = 2;

const char* const DATASET_NAMES[3] = {"crm", "webshop", "newsletter"};

// Three datasets: half, three tenths and a fifth of the records, from 2/5 as many people.
std::vector<DataFrame> datasets() {
  const int64_t people = record_count * 2 / 5;
  const int64_t sizes[3] = {record_count / 2, record_count * 3 / 10,
                            record_count - record_count / 2 - record_count * 3 / 10};
  std::vector<DataFrame> frames;
  for (int64_t d = 0, first = 0; d < 3; first += sizes[d], ++d) frames.push_back(generate(first, sizes[d], people));
  return frames;
}

void BM_AddAndProcess(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<DataFrame> frames = datasets();
    velora::id_linker::IDLinker linker;
    linker.connection().execute("SET threads = " + std::to_string(thread_count));
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    for (int d = 0; d < 3; ++d) {
      linker.add(velora::io::InputSource::from_df(std::move(frames[d])), DATASET_NAMES[d], "record_id", registry());
    }
    const double add_seconds = seconds_since(start);

    const nlohmann::ordered_json settings = {
        {"linkage_model", "det"}, {"blocking_rules", {{{"columns", {"email"}}}, {{"columns", {"phone"}}}}}};
    velora::PhaseTimings timings;
    const auto process_start = std::chrono::steady_clock::now();
    const velora::id_linker::LinkageResult result = linker.process(settings, {.phase_timings_sec = &timings});
    const double process_seconds = seconds_since(process_start);

    state.PauseTiming();
    const DataFrame totals =
        result.to_duckdb_relation().query("g", "SELECT COUNT(*), COUNT(DISTINCT profile_id) FROM g");
    if (std::get<int64_t>(totals.column(0).at(0)) != record_count) state.SkipWithError("records lost");
    state.counters["profiles"] = static_cast<double>(std::get<int64_t>(totals.column(1).at(0)));
    state.counters["add_seconds"] = add_seconds;
    state.counters["process_seconds"] = process_seconds;
    state.counters["seconds"] = add_seconds + process_seconds;
    // Per-record microseconds of each phase: compare two sizes to see that none grows faster.
    for (const auto& [phase, seconds] : timings.entries()) {
      state.counters[phase + "_us_per_record"] = seconds / static_cast<double>(record_count) * 1e6;
    }
    state.ResumeTiming();
  }
}

// The floor: the cleaning alone on the same three datasets, then DuckDB's bare SQL loading the
// cleaned records into one table and writing the pairs that share an e-mail or a phone.
void BM_BareFloor(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<DataFrame> frames = datasets();
    velora::Connection con = velora::io::connect_in_memory();
    con.execute("SET threads = " + std::to_string(thread_count));
    const std::vector<std::string>& properties = velora::id_linker::IDLinker::DEFAULT_ID_GRAPH_PROPERTIES;
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    for (int d = 0; d < 3; ++d) {
      DataFrame cleaned = velora::id_linker::scrub_dataframe(std::move(frames[d]), &registry(), properties);
      const std::string view = std::string("cleaned_") + DATASET_NAMES[d];
      con.register_frame(view, cleaned);
    }
    con.execute(
        "CREATE TABLE records AS "
        "SELECT 'crm-' || record_id AS uid, email, phone FROM cleaned_crm UNION ALL "
        "SELECT 'webshop-' || record_id, email, phone FROM cleaned_webshop UNION ALL "
        "SELECT 'newsletter-' || record_id, email, phone FROM cleaned_newsletter");
    con.execute(
        "CREATE TABLE pairs AS "
        "SELECT l.uid AS uid_l, r.uid AS uid_r FROM records l JOIN records r ON l.email = r.email AND l.uid < r.uid "
        "UNION "
        "SELECT l.uid, r.uid FROM records l JOIN records r ON l.phone = r.phone AND l.uid < r.uid");
    state.counters["seconds"] = seconds_since(start);
  }
}

BENCHMARK(BM_AddAndProcess)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BareFloor)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) record_count = std::atoll(argv[1]);
  if (argc > 2) thread_count = std::atoll(argv[2]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
