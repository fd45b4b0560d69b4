#include <gtest/gtest.h>

#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/linkage/bounded_levenshtein.hpp"

namespace velora::linkage {
namespace {

TEST(BoundedLevenshtein, DistancesUpToTheBoundAndOneBeyondIt) {
  struct Case {
    const char* a;
    const char* b;
    int64_t bound;
    int64_t expected;
  };
  const Case cases[] = {
      {"", "", 2, 0},
      {"", "ab", 2, 2},
      {"", "abc", 2, 3},
      {"john@example.com", "john@example.com", 2, 0},
      {"john@example.com", "jonh@example.com", 2, 2},  // a transposition is two edits
      {"john@example.com", "jon@example.com", 2, 1},
      {"john@example.com", "joan@exampel.com", 2, 3},
      {"kitten", "sitting", 3, 3},
      {"kitten", "sitting", 2, 3},
      {"abc", "xyz", 1, 2},
      {"abc", "abd", 0, 1},
      {"abc", "abc", -4, 0},
      {"abcdef", "a", 10, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_levenshtein(c.a, c.b, c.bound), c.expected) << c.a << " / " << c.b << " bound " << c.bound;
    EXPECT_EQ(bounded_levenshtein(c.b, c.a, c.bound), c.expected) << "swapped " << c.a << " / " << c.b;
  }
  const std::string long_a(600, 'x');
  std::string long_b = long_a;
  long_b[300] = 'y';
  EXPECT_EQ(bounded_levenshtein(long_a + "a", long_b + "b", 2), 2);
}

TEST(BoundedLevenshtein, SqlFunctionAgreesWithDuckDBsLevenshtein) {
  Connection connection = io::connect_in_memory();
  // Short strings over three letters: many pairs within a few edits, and every kind of edit.
  connection.execute(
      "CREATE TABLE words AS SELECT "
      "translate(substr(md5(i::VARCHAR), 1, CAST(hash(i) % 8 AS BIGINT)), '0123456789abcdef', 'abcabcabcabcabca') AS a, "
      "translate(substr(md5((i + 1)::VARCHAR), 1, CAST(hash(i + 5) % 8 AS BIGINT)), '0123456789abcdef', 'abcabcabcabcabca') AS b "
      "FROM range(3000) t(i)");
  // The pairs spread over every distance the bounds ask about.
  const DataFrame spread = connection.query_df(
      "SELECT least(levenshtein(a, b), 4) AS d, count(*) AS n FROM words GROUP BY d HAVING n >= 30");
  ASSERT_EQ(spread.num_rows(), 5u);
  for (int64_t bound : {0, 1, 2, 3}) {
    const std::string name = ensure_bounded_levenshtein_function(connection, bound);
    EXPECT_EQ(ensure_bounded_levenshtein_function(connection, bound), name);  // second call reuses it
    const Value mismatches = connection.query_value("SELECT count(*) FROM words WHERE " + name +
                                                    "(a, b) <> least(levenshtein(a, b), " + std::to_string(bound + 1) + ")");
    EXPECT_EQ(std::get<int64_t>(mismatches), 0) << "bound " << bound;
  }
  const std::string name = ensure_bounded_levenshtein_function(connection, 2);
  EXPECT_TRUE(is_null(connection.query_value("SELECT " + name + "(NULL, 'a')")));
  EXPECT_TRUE(is_null(connection.query_value("SELECT " + name + "(b, NULL) FROM words LIMIT 1")));
  EXPECT_THROW(connection.register_scalar_function(name, [](std::string_view, std::string_view) { return int64_t{0}; }),
               DuckDBError);
}

}  // namespace
}  // namespace velora::linkage
