#include <gtest/gtest.h>

#include "velora/core/duckdb.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora {
namespace {

TEST(DuckDBStreaming, StreamedChunksGiveTypedColumnsAndValidity) {
  Connection connection = io::connect_in_memory();
  QueryResult result = connection.query_streaming(
      "SELECT i AS id, CASE WHEN i % 3 = 0 THEN NULL ELSE i * 2 END AS doubled, 'x' AS text FROM range(?) t(i)",
      {Value{int64_t{100000}}});
  int64_t rows = 0;
  int64_t sum = 0;
  int64_t nulls = 0;
  size_t chunks = 0;
  while (auto chunk = result.fetch_chunk()) {
    ++chunks;
    const int64_t* ids = chunk->int64_data(0);
    const int64_t* doubled = chunk->int64_data(1);
    for (size_t row = 0; row < chunk->size(); ++row) {
      EXPECT_TRUE(chunk->is_valid(0, row));
      if (chunk->is_valid(1, row)) {
        EXPECT_EQ(doubled[row], ids[row] * 2);
      } else {
        ++nulls;
        EXPECT_EQ(ids[row] % 3, 0);
      }
      sum += ids[row];
      ++rows;
    }
    EXPECT_THROW(chunk->int64_data(2), AssertionError);
    EXPECT_THROW(chunk->int64_data(3), AssertionError);
  }
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(rows, 100000);
  EXPECT_EQ(sum, int64_t{100000} * 99999 / 2);
  EXPECT_EQ(nulls, 33334);
  EXPECT_THROW(connection.query_streaming("SELECT * FROM no_such_table"), DuckDBError);
}

TEST(DuckDBStreaming, ScalarFunctionRunsPerRowAndReportsItsErrors) {
  Connection connection = io::connect_in_memory();
  connection.register_scalar_function("byte_gap", [](std::string_view a, std::string_view b) {
    if (a == "boom") throw std::runtime_error("cannot compare boom");
    return static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size());
  });
  const DataFrame frame = connection.query_df(
      "SELECT byte_gap(repeat('a', i::INTEGER), 'abc') AS gap, byte_gap(NULL, 'a') AS missing FROM range(5000) t(i) ORDER BY i");
  ASSERT_EQ(frame.num_rows(), 5000u);
  EXPECT_EQ(frame.column("gap").at(4999), Value{int64_t{4996}});
  EXPECT_TRUE(frame.column("missing").is_null(17));
  try {
    connection.execute("SELECT byte_gap('boom', 'x')");
    FAIL() << "expected DuckDBError";
  } catch (const DuckDBError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot compare boom"), std::string::npos);
  }
}

}  // namespace
}  // namespace velora
