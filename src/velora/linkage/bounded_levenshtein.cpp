#include "velora/linkage/bounded_levenshtein.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace velora::linkage {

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

  // Two rows of the distance matrix over `a`; only cells within `bound` of the diagonal can stay
  // within the bound, and every cell outside that band reads as `over`.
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
