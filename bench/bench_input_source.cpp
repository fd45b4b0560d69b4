// Loading 1,000,000 customer rows: from a CSV file and from a DataFrame through InputSource,
// against DuckDB's own CREATE TABLE AS SELECT * FROM read_csv_auto(...) on the same file. The
// targets are at most 1.2x DuckDB's time for the CSV file (one detection of the file per load)
// and 1.5x for the DataFrame; the ratios of wall and of CPU time are printed after the run.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "compiler_bench_support.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/input_source.hpp"

namespace {

constexpr int64_t ROWS = 1'000'000;

struct Data {
  std::filesystem::path dir;
  std::filesystem::path csv;
  std::shared_ptr<const velora::DataFrame> frame;

  Data() {
    dir = std::filesystem::temp_directory_path() / ("velora-bench-input-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    csv = dir / "customers.csv";
    velora::Connection con = velora::io::connect_in_memory();
    con.execute(
        "COPY (SELECT range AS \"Customer_ID\", 'first' || (range % 5000) AS \"First_Name\", "
        "'user' || range || '@example.com' AS \"Email\", 'city' || (range % 300) AS \"City\", "
        "(range % 10000) / 100.0 AS \"Amount\", TIMESTAMP '2020-01-01' + INTERVAL (range) SECOND AS \"Signup_At\" "
        "FROM range(" + std::to_string(ROWS) + ")) TO " + velora::sql::quote_literal(csv.string()) +
        " (FORMAT CSV, HEADER)");
    frame = std::make_shared<const velora::DataFrame>(
        con.query_df("SELECT * FROM read_csv_auto(" + velora::sql::quote_literal(csv.string()) + ", header=true)"));
  }
  ~Data() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Data& data() {
  static Data instance;
  return instance;
}

// Rows per second, and the CPU seconds of every thread per load: the figure to trust on a shared
// machine, where other processes stretch the wall time.
void report(benchmark::State& state, const velora::bench::Stopwatch& watch) {
  state.SetItemsProcessed(state.iterations() * ROWS);
  state.counters["cpu_seconds"] = watch.elapsed().cpu / static_cast<double>(state.iterations());
}

void BM_DuckDBCreateTableAsReadCsvAuto(benchmark::State& state) {
  const std::string path = velora::sql::quote_literal(data().csv.string());
  const velora::bench::Stopwatch watch;
  for (auto _ : state) {
    velora::Connection con = velora::io::connect_in_memory();
    con.execute("CREATE TABLE customers AS SELECT * FROM read_csv_auto(" + path + ")");
    benchmark::DoNotOptimize(con);
  }
  report(state, watch);
}

void BM_InputSourceCsv(benchmark::State& state) {
  const auto source = velora::io::InputSource::from_csv(data().csv);
  const velora::bench::Stopwatch watch;
  for (auto _ : state) {
    velora::Connection con = velora::io::connect_in_memory();
    source.load_into(con, "customers", {"customer_id", "email"});
    benchmark::DoNotOptimize(con);
  }
  report(state, watch);
}

void BM_InputSourceDataFrame(benchmark::State& state) {
  const auto source = velora::io::InputSource::from_df(data().frame);
  const velora::bench::Stopwatch watch;
  for (auto _ : state) {
    velora::Connection con = velora::io::connect_in_memory();
    source.load_into(con, "customers", {"customer_id", "email"});
    benchmark::DoNotOptimize(con);
  }
  report(state, watch);
}

BENCHMARK(BM_DuckDBCreateTableAsReadCsvAuto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InputSourceCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InputSourceDataFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Prints each load's time relative to DuckDB's own load once all benchmarks have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      const auto cpu = run.counters.find("cpu_seconds");
      if (cpu != run.counters.end()) cpu_[run.run_name.function_name] = cpu->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto base = times_.find("BM_DuckDBCreateTableAsReadCsvAuto");
    if (base == times_.end() || base->second <= 0) return;
    for (const auto& [name, time] : times_) {
      if (name == base->first) continue;
      const char* target = name == "BM_InputSourceCsv" ? "1.2x" : "1.5x";
      std::cout << name << ": " << time / base->second << "x DuckDB's read_csv_auto load (target <= " << target
                << "); CPU time " << cpu_[name] / cpu_[base->first] << "x\n";
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
