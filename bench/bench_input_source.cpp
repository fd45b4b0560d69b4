// Loading 1,000,000 customer rows: from a CSV file and from a DataFrame through InputSource,
// against DuckDB's own CREATE TABLE AS SELECT * FROM read_csv_auto(...) on the same file. The
// target is at most 1.5x DuckDB's time; the ratios are printed after the run.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>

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

void BM_DuckDBCreateTableAsReadCsvAuto(benchmark::State& state) {
  const std::string path = velora::sql::quote_literal(data().csv.string());
  for (auto _ : state) {
    velora::Connection con = velora::io::connect_in_memory();
    con.execute("CREATE TABLE customers AS SELECT * FROM read_csv_auto(" + path + ")");
    benchmark::DoNotOptimize(con);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_InputSourceCsv(benchmark::State& state) {
  const auto source = velora::io::InputSource::from_csv(data().csv);
  for (auto _ : state) {
    velora::Connection con = velora::io::connect_in_memory();
    source.load_into(con, "customers", {"customer_id", "email"});
    benchmark::DoNotOptimize(con);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_InputSourceDataFrame(benchmark::State& state) {
  const auto source = velora::io::InputSource::from_df(data().frame);
  for (auto _ : state) {
    velora::Connection con = velora::io::connect_in_memory();
    source.load_into(con, "customers", {"customer_id", "email"});
    benchmark::DoNotOptimize(con);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}

BENCHMARK(BM_DuckDBCreateTableAsReadCsvAuto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InputSourceCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InputSourceDataFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Prints each load's time relative to DuckDB's own load once all benchmarks have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto base = times_.find("BM_DuckDBCreateTableAsReadCsvAuto");
    if (base == times_.end() || base->second <= 0) return;
    for (const auto& [name, time] : times_) {
      if (name == base->first) continue;
      std::cout << name << ": " << time / base->second << "x DuckDB's read_csv_auto load (target <= 1.5x)\n";
    }
  }

 private:
  std::map<std::string, double> times_;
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
