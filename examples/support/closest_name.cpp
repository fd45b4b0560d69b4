/*
 * Measures how far two names are apart and uses that to suggest a correction for a misspelt one.
 * did_you_mean asks closest_name, which runs edit_distance against every valid name and drops
 * those too far off. The suggestion is appended straight to an error message, so it is empty text
 * when nothing is near.
 */
#include "closest_name.hpp"

#include <algorithm>

namespace velora::examples {

size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the table suffice: a swap looks two rows back.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      // Two swapped neighbours cost one edit: "ab" against "ba" is 1, where substitutions alone
      // would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows without copying; the oldest becomes scratch space for the next pass.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string> closest_name(std::string_view given, const std::vector<std::string>& valid) {
  const auto starts_with_other = [&](std::string_view name) {
    const std::string_view shorter = name.size() < given.size() ? name : given;
    const std::string_view longer = name.size() < given.size() ? given : name;
    return shorter.size() >= 3 && longer.starts_with(shorter);
  };
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const std::string& name : valid) {
    const size_t distance = edit_distance(given, name);
    // "prob" and "probabilistic" are 9 apart with 13 / 3 = 4 allowed, so only the prefix test lets
    // them match.
    const size_t allowed = std::max<size_t>(1, std::max(given.size(), name.size()) / 3);
    if (distance > allowed && !starts_with_other(name)) continue;
    // Strictly smaller, so a tie keeps the earlier name.
    if (!best || distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

std::string did_you_mean(std::string_view given, const std::vector<std::string>& valid) {
  const std::optional<std::string> closest = closest_name(given, valid);
  return closest ? "; did you mean '" + *closest + "'?" : "";
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace velora::examples
