#include "velora/linkage/bounded_levenshtein.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace velora::linkage {

namespace {

// Edit distance by the bit-parallel algorithm of Myers in Hyyrö's form: the column of the distance
// matrix over `a` is held as two bit vectors of +1 and -1 vertical steps, so each byte of `b` costs
// a handful of word operations instead of a band of cells. Needs 1 <= a.size() <= 64. Gives the
// exact distance when it is at most `bound`, else `bound + 1`.
int64_t bit_parallel_levenshtein(std::string_view a, std::string_view b, int64_t bound) {
  const int64_t over = bound + 1;
  // Per byte value: the positions of `a` that hold it. Only the entries of bytes that occur in
  // either value are ever read, so only those are cleared (cheaper than all 256 for short values).
  std::array<uint64_t, 256> equal;
  for (const char c : a) equal[static_cast<unsigned char>(c)] = 0;
  for (const char c : b) equal[static_cast<unsigned char>(c)] = 0;
  for (size_t i = 0; i < a.size(); ++i) equal[static_cast<unsigned char>(a[i])] |= uint64_t{1} << i;
  const uint64_t last = uint64_t{1} << (a.size() - 1);
  uint64_t plus = ~uint64_t{0};  // vertical +1 steps
  uint64_t minus = 0;            // vertical -1 steps
  int64_t score = static_cast<int64_t>(a.size());
  const int64_t m = static_cast<int64_t>(b.size());
  for (int64_t j = 0; j < m; ++j) {
    const uint64_t eq = equal[static_cast<unsigned char>(b[static_cast<size_t>(j)])];
    const uint64_t xv = eq | minus;
    const uint64_t xh = (((eq & plus) + plus) ^ plus) | eq;
    uint64_t horizontal_plus = minus | ~(xh | plus);
    uint64_t horizontal_minus = plus & xh;
    if (horizontal_plus & last) ++score;
    else if (horizontal_minus & last) --score;
    // The first row of the matrix grows by one per column: a +1 step enters at the top.
    horizontal_plus = (horizontal_plus << 1) | 1;
    horizontal_minus <<= 1;
    plus = horizontal_minus | ~(xv | horizontal_plus);
    minus = horizontal_plus & xv;
    // The last row falls by at most one per remaining column.
    if (score - (m - 1 - j) > bound) return over;
  }
  return std::min(score, over);
}

// The same by two rows of the distance matrix, for a shorter side of any length: only cells
// within `bound` of the diagonal can stay within the bound, and every cell outside that band reads
// as `over`. Needs 1 <= a.size() <= b.size().
int64_t banded_levenshtein(std::string_view a, std::string_view b, int64_t bound) {
  const int64_t over = bound + 1;
  const int64_t n = static_cast<int64_t>(a.size());
  const int64_t m = static_cast<int64_t>(b.size());
  constexpr size_t STACK_CELLS = 256;
  std::array<int64_t, 2 * STACK_CELLS> stack_cells;
  std::vector<int64_t> heap_cells;
  int64_t* cells = stack_cells.data();
  const size_t width = static_cast<size_t>(n) + 1;
  if (width > STACK_CELLS) {
    heap_cells.resize(2 * width);
    cells = heap_cells.data();
  }
  int64_t* previous = cells;
  int64_t* current = cells + width;
  for (int64_t i = 0; i <= n; ++i) previous[i] = i <= bound ? i : over;

  for (int64_t j = 1; j <= m; ++j) {
    const int64_t low = std::max<int64_t>(1, j - bound);
    const int64_t high = std::min<int64_t>(n, j + bound);
    current[low - 1] = (low == 1 && j <= bound) ? j : over;
    int64_t row_min = current[low - 1];
    const char bj = b[static_cast<size_t>(j - 1)];
    for (int64_t i = low; i <= high; ++i) {
      const int64_t substitute = previous[i - 1] + (a[static_cast<size_t>(i - 1)] == bj ? 0 : 1);
      const int64_t value = std::min({substitute, previous[i] + 1, current[i - 1] + 1, over});
      current[i] = value;
      row_min = std::min(row_min, value);
    }
    if (high < n) current[high + 1] = over;
    // Every alignment passes through this row, so the distance is at least its minimum.
    if (row_min > bound) return over;
    std::swap(previous, current);
  }
  return std::min(previous[n], over);
}

}  // namespace

int64_t bounded_levenshtein(std::string_view a, std::string_view b, int64_t max_distance) {
  const int64_t bound = std::max<int64_t>(max_distance, 0);
  const int64_t over = bound + 1;
  // Shared prefixes and suffixes never cost an edit.
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  if (a.size() > b.size()) std::swap(a, b);
  const int64_t n = static_cast<int64_t>(a.size());
  const int64_t m = static_cast<int64_t>(b.size());
  if (m - n > bound) return over;
  if (n == 0) return m;
  if (n <= 64) return bit_parallel_levenshtein(a, b, bound);
  return banded_levenshtein(a, b, bound);
}

std::string ensure_bounded_levenshtein_function(Connection& connection, int64_t max_distance) {
  const int64_t bound = std::max<int64_t>(max_distance, 0);
  const std::string name = "velora_levenshtein_within_" + std::to_string(bound);
  const Value existing = connection.query_value(
      "SELECT count(*) FROM duckdb_functions() WHERE function_name = ?", {Value{name}});
  if (std::get<int64_t>(existing) == 0) {
    connection.register_scalar_function(
        name, [bound](std::string_view a, std::string_view b) { return bounded_levenshtein(a, b, bound); });
  }
  return name;
}

}  // namespace velora::linkage
