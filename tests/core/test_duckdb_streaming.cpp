/*
 * Checks two routes between DuckDB and C++: results pulled chunk by chunk, and C++ callbacks run
 * from SQL. The callbacks take plain text views, fill a whole output column, or append one row's
 * text to a string, and they differ in how NULL reaches them. An exception thrown in a callback
 * must surface as a DuckDBError holding its message. Each test opens its own in-memory connection,
 * so function names registered in one do not clash with another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/test_helpers.hpp"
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
  // The column pointers are fetched again for each chunk, and validity is tested before a doubled
  // value is read, since a NULL slot holds no meaningful number.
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
    // Column 2 is text and column 3 is past the end; both are refused rather than read as
    // integers.
    EXPECT_THROW(chunk->int64_data(2), AssertionError);
    EXPECT_THROW(chunk->int64_data(3), AssertionError);
  }
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(rows, 100000);
  // The int64_t factor keeps the product, 9,999,900,000, from overflowing a 32-bit int.
  EXPECT_EQ(sum, int64_t{100000} * 99999 / 2);
  // Multiples of 3 from 0 to 99999: 33333 plus the zero.
  EXPECT_EQ(nulls, 33334);
  // A missing table fails at the call itself, before any fetch.
  EXPECT_THROW(connection.query_streaming("SELECT * FROM no_such_table"), DuckDBError);
}

TEST(DuckDBStreaming, ScalarFunctionRunsPerRowAndReportsItsErrors) {
  Connection connection = io::connect_in_memory();
  connection.register_scalar_function("byte_gap", [](std::string_view a, std::string_view b) {
    if (a == "boom") throw std::runtime_error("cannot compare boom");
    // Sizes are made signed before subtracting: row 0 compares an empty text with 'abc' and must
    // give -3, not a wrapped unsigned number.
    return static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size());
  });
  const DataFrame frame = connection.query_df(
      "SELECT byte_gap(repeat('a', i::INTEGER), 'abc') AS gap, byte_gap(NULL, 'a') AS missing FROM range(5000) t(i) ORDER BY i");
  ASSERT_EQ(frame.num_rows(), 5000u);
  EXPECT_EQ(frame.column("gap").at(4999), Value{int64_t{4996}});
  // A string_view cannot express NULL, so a NULL argument makes the result NULL.
  EXPECT_TRUE(frame.column("missing").is_null(17));
  try {
    connection.execute("SELECT byte_gap('boom', 'x')");
    FAIL() << "expected DuckDBError";
  } catch (const DuckDBError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot compare boom"), std::string::npos);
  }
}

// The argument's kind and display text, as a frame would hold the value.
void describe(const Column& values, Column& out) {
  // Skipped rows stay as they were in `out`, which is how a NULL argument ends up as a NULL
  // result.
  for (size_t row = 0; row < values.size(); ++row) {
    if (values.is_null(row)) continue;
    if (values.type() == ColumnType::String && values.strings()[row] == "boom") {
      throw std::runtime_error("cannot describe boom");
    }
    out.set(row, Value{std::string(column_type_name(values.type())) + " " + to_display(values.at(row))});
  }
}

TEST(DuckDBStreaming, TextColumnFunctionReadsItsArgumentAsAFrameWould) {
  Connection connection = io::connect_in_memory();
  connection.register_text_column_function("kind_and_text", describe);
  const char* const expressions[] = {
      "'Ann'", "42::TINYINT", "42::INTEGER", "4000000000::UBIGINT", "1.50::DECIMAL(4,2)",
      "123456789012.345::DECIMAL(18,3)", "2.5::FLOAT", "1e300::DOUBLE", "'-inf'::DOUBLE", "true",
      "DATE '2024-03-05'", "TIMESTAMP '2024-03-05 10:11:12.5'", "TIMESTAMP_NS '1960-01-01 00:00:00.0000015'",
      "TIMESTAMPTZ '2024-03-05 10:11:12+02'", "170141183460469231731687303715884105727::HUGEINT",
      "NULL::VARCHAR", "NULL"};
  // The same describe runs twice, on the column query_df returns and inside DuckDB, so a
  // difference means the two convert the value differently.
  for (const char* expression : expressions) {
    const DataFrame read = connection.query_df(std::string("SELECT ") + expression + " AS v");
    Column expected("", ColumnType::String);
    // describe sets rows by index and never appends, so the row must exist first.
    expected.resize(1);
    describe(read.column(0), expected);
    const Value described = connection.query_value(std::string("SELECT kind_and_text(") + expression + ")");
    EXPECT_EQ(described, expected.at(0)) << expression;
  }

  // Many chunks on several threads, nulls among them, and the rows in their places.
  connection.execute("SET threads=4");
  // DuckDB scans tables in row groups of 122,880 rows by default, so 600,000 rows span five groups
  // that threads can share.
  connection.execute(
      "CREATE TABLE numbers AS SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE i END AS v FROM range(600000) t(i)");
  const DataFrame described = connection.query_df("SELECT i, kind_and_text(v) AS d FROM numbers ORDER BY i");
  ASSERT_EQ(described.num_rows(), 600000u);
  size_t wrong = 0;
  for (size_t row = 0; row < described.num_rows(); ++row) {
    const Column& d = described.column("d");
    // ORDER BY makes the frame row equal i: row 7 must be NULL and row 8 "int64 8".
    const bool ok = row % 7 == 0 ? d.is_null(row) : d.strings()[row] == "int64 " + std::to_string(row);
    wrong += ok ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0u);

  try {
    connection.execute("SELECT kind_and_text(v) FROM (VALUES ('a'), ('boom')) t(v)");
    FAIL() << "expected DuckDBError";
  } catch (const DuckDBError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot describe boom"), std::string::npos);
  }
  // A name already registered is refused, not replaced.
  EXPECT_THROW(connection.register_text_column_function("kind_and_text", describe), DuckDBError);
}

// The arguments as one text: each as given or "-" for NULL, joined by "|".
void join_arguments(std::span<const std::optional<std::string_view>> arguments, std::string& out) {
  // Text is appended without clearing `out`, so the expected results need an empty string at the
  // start of each row. An empty argument adds nothing, which keeps it distinct from NULL's "-".
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += '|';
    if (arguments[i] && *arguments[i] == "boom") throw std::runtime_error("cannot join boom");
    out += arguments[i] ? std::string(*arguments[i]) : "-";
  }
}

TEST(DuckDBStreaming, TextRowFunctionSeesEveryArgumentOfItsRowNullsIncluded) {
  Connection connection = io::connect_in_memory();
  connection.register_text_row_function("joined", join_arguments);
  // One registration serves one, two and three arguments. The long text matters because DuckDB
  // stores strings of up to 12 bytes inline and longer ones behind a pointer.
  const std::pair<const char*, const char*> cases[] = {
      {"'a'", "a"},
      {"NULL", "-"},
      {"'a', NULL, 'c'", "a|-|c"},
      {"'', 'long enough to live outside the inline string: 0123456789'",
       "|long enough to live outside the inline string: 0123456789"},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(connection.query_value(std::string("SELECT joined(") + arguments + ")"), Value{std::string(expected)})
        << arguments;
  }

  // Many chunks on several threads, and the rows in their places.
  connection.execute("SET threads=4");
  const DataFrame joined = connection.query_df(
      "SELECT i, joined(CAST(i AS VARCHAR), CASE WHEN i % 5 = 0 THEN NULL ELSE 'x' END) AS j "
      "FROM range(300000) t(i) ORDER BY i");
  ASSERT_EQ(joined.num_rows(), 300000u);
  size_t wrong = 0;
  for (size_t row = 0; row < joined.num_rows(); ++row) {
    // The comparison binds tighter than the outer ?:, so a match adds 0 and a mismatch 1. Row 5
    // expects "5|-" and row 6 "6|x".
    wrong += joined.column("j").strings()[row] == std::to_string(row) + (row % 5 == 0 ? "|-" : "|x") ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0u);

  // The row 'a' is fine by itself, but the error on 'boom' fails the whole statement.
  const std::string failure = testing_support::error_of<DuckDBError>(
      [&] { connection.execute("SELECT joined(v) FROM (VALUES ('a'), ('boom')) t(v)"); });
  EXPECT_NE(failure.find("cannot join boom"), std::string::npos) << failure;
  EXPECT_THROW(connection.register_text_row_function("joined", join_arguments), DuckDBError);
}

}  // namespace
}  // namespace velora
