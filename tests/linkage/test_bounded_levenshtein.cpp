/*
 * Checks an edit distance over bytes that is exact up to a bound and gives bound + 1 for anything
 * farther, so the expected result is min(distance, bound + 1). Fixed cases come first, then
 * generated pairs are compared with a plain full-matrix computation, and last the function
 * registered in SQL is compared with DuckDB's own levenshtein. The direct comparisons also swap
 * the arguments in most places, since the distance is symmetric while the computation may treat
 * the shorter side differently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
  // kitten and sitting are 3 apart: bound 3 returns the true 3, while bound 2 also returns 3,
  // meaning more than 2. abc and xyz are 3 apart too, but bound 1 stops at 2. Equal strings give 0
  // even under a negative bound.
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
  // The shared start ends at byte 300 and the last bytes differ, so 301 bytes remain on each side,
  // well past 64, with two substitutions.
  EXPECT_EQ(bounded_levenshtein(long_a + "a", long_b + "b", 2), 2);
}

// The plain full-matrix distance over bytes, as the reference for every shortcut of the bounded one.
int64_t reference_levenshtein(std::string_view a, std::string_view b) {
  // Two rows are enough: previous[i] is the distance from the first i bytes of a to the part of b
  // handled so far. It starts as i, the cost against an empty b.
  std::vector<int64_t> previous(a.size() + 1);
  std::vector<int64_t> current(a.size() + 1);
  for (size_t i = 0; i <= a.size(); ++i) previous[i] = static_cast<int64_t>(i);
  for (size_t j = 1; j <= b.size(); ++j) {
    current[0] = static_cast<int64_t>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
      // The cheapest of a match or substitution, an insertion and a deletion.
      current[i] = std::min({previous[i - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), previous[i] + 1, current[i - 1] + 1});
    }
    std::swap(previous, current);
  }
  // The last swap put the finished row in previous. For an empty b no row was computed and this is
  // still a.size().
  return previous[a.size()];
}

// Pairs around the lengths where the computation changes form (a shorter side of 64 bytes or
// fewer, after shared ends are dropped, and longer), over few letters and multi-byte UTF-8 so that
// edits land anywhere, including inside a character.
TEST(BoundedLevenshtein, AgreesWithTheFullMatrixAtEveryLengthAndBound) {
  // The two escaped entries take two and three bytes, so a word of 64 pieces can be 64 to 192
  // bytes long.
  const std::vector<std::string> alphabet = {"a", "b", "c", "\xc3\xa9", "\xe2\x82\xac", "@"};
  // A fixed seed makes each run test the same pairs, so a failure can be repeated.
  uint64_t random = 7;
  auto next = [&random]() {
    random = random * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat in short cycles, and callers take small remainders,
    // so only the upper 31 bits are used.
    return random >> 33;
  };
  auto word = [&](size_t pieces) {
    std::string text;
    for (size_t i = 0; i < pieces; ++i) text += alphabet[next() % alphabet.size()];
    return text;
  };
  // The edit count is an upper limit: a removal or replacement drawn at the very end does nothing,
  // and a replacement may pick the same letter.
  auto edited = [&](std::string text, size_t edits) {
    for (size_t e = 0; e < edits; ++e) {
      const size_t at = text.empty() ? 0 : next() % (text.size() + 1);
      switch (next() % 3) {
        case 0: text.insert(at, 1, static_cast<char>('a' + next() % 3)); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = static_cast<char>('a' + next() % 3); break;
      }
    }
    return text;
  };
  int checked = 0;
  for (size_t pieces : {0, 1, 2, 5, 20, 40, 63, 64, 65, 100, 300}) {
    for (int trial = 0; trial < 40; ++trial) {
      const std::string a = word(pieces);
      // Every fourth pair is two independent words, often far apart; the others differ by at most
      // four edits, near the small bounds.
      const std::string b = trial % 4 == 0 ? word(pieces + next() % 3) : edited(a, next() % 5);
      const int64_t distance = reference_levenshtein(a, b);
      for (int64_t bound : {0, 1, 2, 3, 70}) {
        const int64_t expected = std::min(distance, bound + 1);
        ASSERT_EQ(bounded_levenshtein(a, b, bound), expected) << "'" << a << "' / '" << b << "' bound " << bound;
        ASSERT_EQ(bounded_levenshtein(b, a, bound), expected) << "swapped, bound " << bound;
        ++checked;
      }
    }
  }
  // Differences near both ends of strings of exactly 64 and 65 bytes, which no shared end removes.
  for (size_t length : {64, 65}) {
    const std::string a = "x" + std::string(length - 2, 'm') + "y";
    const std::string b = "z" + std::string(length - 2, 'm') + "w";
    EXPECT_EQ(bounded_levenshtein(a, b, 2), 2);
    // The added byte makes the distance 3. Bound 2 reports it as bound + 1 and bound 3 as the
    // exact value.
    EXPECT_EQ(bounded_levenshtein(a, b + "q", 2), 3);
    EXPECT_EQ(bounded_levenshtein(a, b + "q", 3), 3);
  }
  // 11 lengths, 40 trials and 5 bounds make 2200 checks, so this fails if the loops are cut down
  // unnoticed.
  EXPECT_GT(checked, 2000);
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
  // The groups are distances 0 to 3 and everything from 4 up, so each bound below meets pairs both
  // within and beyond it.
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
  // A null beside a column value gives null, as the constant call above does.
  EXPECT_TRUE(is_null(connection.query_value("SELECT " + name + "(b, NULL) FROM words LIMIT 1")));
  // A name already registered is refused, not replaced.
  EXPECT_THROW(connection.register_scalar_function(name, [](std::string_view, std::string_view) { return int64_t{0}; }),
               DuckDBError);
}

}  // namespace
}  // namespace velora::linkage
