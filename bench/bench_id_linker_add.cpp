// IDLinker::add of generated raw customer records (default 1,000,000; the first argument sets
// another count) with six registered fields, among them an e-mail and a phone column. Reports
// records per second and the peak resident memory of the add (BM_Add), against the cleaning alone
// on the same frame (BM_CleaningAlone, the floor). Target: the whole add within 2x the cleaning time, since everything beyond the
// cleaning is columnar movement into and out of DuckDB.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "velora/core/duckdb.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace {

using velora::DataFrame;
using velora::id_linker::FieldMetadata;
using velora::id_linker::FieldRegistry;
using velora::id_linker::FieldType;

// Messy customer rows: names with stray blanks, accents and mixed case, e-mail addresses with
// alias tags and upper case, phones written several ways, and a few blanks.
DataFrame generate(int64_t records) {
  velora::Connection con = velora::io::connect_in_memory();
  return con.query_df(R"sql(
    SELECT
      i AS "Customer_ID",
      (['  Anna', 'Bob ', 'Chloé', 'DAVID', 'eve', 'Frank', 'Grace', 'Héctor'])[1 + i % 8] AS "First_Name",
      (['Smith', 'JOHNSON', ' Williams', 'brown', 'Jones', 'García', 'Miller', 'Davis'])[1 + (i // 8) % 8] AS "Last_Name",
      CASE WHEN i % 50 = 0 THEN NULL
           WHEN i % 3 = 0 THEN 'User.' || i || '+promo@GMail.com'
           ELSE 'user' || i || '@Example.org' END AS "Email",
      CASE WHEN i % 40 = 0 THEN NULL
           WHEN i % 2 = 0 THEN '(' || (['212', '415', '312', '617', '206'])[1 + i % 5] || ') ' ||
                               (200 + i % 700) || '-' || lpad((i % 10000)::VARCHAR, 4, '0')
           ELSE '+1 ' || (['212', '415', '312', '617', '206'])[1 + i % 5] || ' ' ||
                (200 + i % 700) || ' ' || lpad((i % 10000)::VARCHAR, 4, '0') END AS "Phone",
      (['Springfield', ' Riverton', 'LAKEVIEW', 'Fairview'])[1 + i % 4] AS "City",
      (['OR', 'ca', 'Ny ', 'TX'])[1 + i % 4] AS "State"
    FROM range()sql" + std::to_string(records) + ") t(i)");
}

FieldRegistry registry() {
  return FieldRegistry{{"First_Name", FieldMetadata(FieldType::Text, "first_name")},
                       {"Last_Name", FieldMetadata(FieldType::Text, "last_name")},
                       {"Email", FieldMetadata(FieldType::Email, "email")},
                       {"Phone", FieldMetadata(FieldType::Phonenumber, "phone")},
                       {"City", FieldMetadata(FieldType::Text, "city")},
                       {"State", FieldMetadata(FieldType::Text, "state")}};
}

// Resets the kernel's peak-RSS mark, so the next reading covers only what follows.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Peak resident memory since the last reset, in MiB (VmHWM).
double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0.0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int64_t record_count = 1'000'000;  // set once from the command line before any benchmark runs

const DataFrame& frame() {
  static const DataFrame generated = generate(record_count);
  return generated;
}

// The cleaning alone, on the frame as add() gets it back from DuckDB (lower-cased names): the floor.
void BM_CleaningAlone(benchmark::State& state) {
  const FieldRegistry fields = registry();
  const std::vector<std::string>& properties = velora::id_linker::IDLinker::DEFAULT_ID_GRAPH_PROPERTIES;
  double seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    DataFrame copy = frame();
    FieldRegistry lower;
    for (const auto& [name, metadata] : fields) {
      std::string lowered = name;
      for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      lower.set(lowered, metadata);
      copy.rename_column(name, lowered);
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    DataFrame cleaned = velora::id_linker::scrub_dataframe(std::move(copy), &lower, properties);
    seconds += seconds_since(start);
    benchmark::DoNotOptimize(cleaned);
  }
  state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
  state.counters["records_per_s"] = static_cast<double>(record_count) * static_cast<double>(state.iterations()) / seconds;
}

void BM_Add(benchmark::State& state) {
  const FieldRegistry fields = registry();
  double seconds = 0.0;
  double peak = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    velora::id_linker::IDLinker linker;
    const velora::io::InputSource source = velora::io::InputSource::from_df(frame());
    reset_peak_memory();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    linker.add(source, "crm", "Customer_ID", fields);
    seconds += seconds_since(start);
    state.PauseTiming();
    peak = std::max(peak, peak_memory_mib());
    const int64_t staged = std::get<int64_t>(linker.connection().query_value(
        std::string("SELECT COUNT(*) FROM ") + velora::id_linker::constants::TEMP_TABLE_NAME));
    if (staged != record_count) state.SkipWithError("not every record was staged");
    state.ResumeTiming();
  }
  state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
  state.counters["records_per_s"] = static_cast<double>(record_count) * static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_mib"] = peak;
}

BENCHMARK(BM_CleaningAlone)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Add)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) record_count = std::atoll(argv[1]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
