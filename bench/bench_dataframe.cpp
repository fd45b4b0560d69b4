// Columnar movement between DataFrame and DuckDB: 1,000,000 rows of six mixed columns, on one
// DuckDB thread. Target: at least 5 million rows/s each way. The floors, measured in the same run,
// are DuckDB copying the same table with bare SQL (CREATE TABLE AS SELECT) and materialising a
// SELECT * of it in its own result format.
//
// glibc hands large freed blocks back to the kernel, so every iteration would otherwise pay for
// faulting ~50 MB of fresh pages (slow in sandboxed kernels); the benchmark keeps freed memory in
// the process so that it measures the conversion itself. The first-touch cost is reported
// separately by BM_DuckDBToDataFrameColdMemory.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <random>

#include "velora/core/duckdb.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace {

constexpr size_t ROWS = 1'000'000;

velora::DataFrame make_frame() {
  std::mt19937_64 random(42);
  velora::Column ids("id", velora::ColumnType::Int64);
  velora::Column names("name", velora::ColumnType::String);
  velora::Column scores("score", velora::ColumnType::Double);
  velora::Column active("active", velora::ColumnType::Bool);
  velora::Column seen("seen", velora::ColumnType::TimestampTz);
  velora::Column born("born", velora::ColumnType::Date);
  for (velora::Column* column : {&ids, &names, &scores, &active, &seen, &born}) column->resize(ROWS);
  for (size_t i = 0; i < ROWS; ++i) {
    const bool null_row = random() % 20 == 0;
    ids.ints()[i] = static_cast<int64_t>(i);
    ids.validity()[i] = 1;
    names.strings()[i] = "customer_" + std::to_string(random() % 100000);
    names.validity()[i] = !null_row;
    scores.doubles()[i] = static_cast<double>(random() % 10000) / 7.0;
    scores.validity()[i] = 1;
    active.ints()[i] = random() % 2;
    active.validity()[i] = 1;
    seen.ints()[i] = 1'600'000'000'000'000 + static_cast<int64_t>(random() % 100'000'000'000'000);
    seen.validity()[i] = !null_row;
    born.ints()[i] = static_cast<int64_t>(random() % 30000) - 10000;
    born.validity()[i] = 1;
  }
  return velora::DataFrame({ids, names, scores, active, seen, born});
}

velora::Connection single_thread_connection() {
  velora::Connection con = velora::io::connect_in_memory();
  con.execute("SET threads=1");
  return con;
}

void BM_DataFrameToDuckDB(benchmark::State& state) {
  const velora::DataFrame frame = make_frame();
  velora::Connection con = single_thread_connection();
  for (auto _ : state) {
    con.register_frame("frame", frame);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * ROWS), benchmark::Counter::kIsRate);
}

void BM_DuckDBToDataFrame(benchmark::State& state) {
  velora::Connection con = single_thread_connection();
  con.register_frame("frame", make_frame());
  for (auto _ : state) {
    velora::DataFrame back = con.query_df("SELECT * FROM frame");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * ROWS), benchmark::Counter::kIsRate);
}

void BM_DuckDBCopyTableFloor(benchmark::State& state) {
  velora::Connection con = single_thread_connection();
  con.register_frame("frame", make_frame());
  for (auto _ : state) {
    con.execute("CREATE OR REPLACE TABLE frame_copy AS SELECT * FROM frame");
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * ROWS), benchmark::Counter::kIsRate);
}

void BM_DuckDBMaterialiseFloor(benchmark::State& state) {
  velora::Connection con = single_thread_connection();
  con.register_frame("frame", make_frame());
  for (auto _ : state) {
    velora::QueryResult result = con.query("SELECT * FROM frame");
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * ROWS), benchmark::Counter::kIsRate);
}

void BM_DuckDBToDataFrameColdMemory(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  BM_DuckDBToDataFrame(state);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

BENCHMARK(BM_DataFrameToDuckDB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DuckDBToDataFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DuckDBCopyTableFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DuckDBMaterialiseFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DuckDBToDataFrameColdMemory)->Unit(benchmark::kMillisecond)->MinTime(1.0);
