/*
 * Builds the ordered levels of a column comparison and the SQL that sorts a pair into one of them.
 * The work is split in two: measure_sql yields one raw value per pair, and level_case_sql maps
 * that value to a level, so one measure can serve several mappings. Both choose their form by kind
 * and thresholds and must agree on it, for instance on the marker for equal values. Levels,
 * thresholds and level values are matched by position, with threshold i at level i + 1.
 */
#include "velora/linkage/comparison.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "velora/core/host_display.hpp"

namespace velora::linkage {

namespace {

constexpr double EXACT_ONLY_M = 0.90;
constexpr double EXACT_M = 0.80;
constexpr double OTHER_M = 0.05;
// The measure of two equal values in a Jaro-Winkler comparison: above any similarity.
constexpr double EQUAL_SIMILARITY = 2.0;

std::string threshold_text(ComparisonKind kind, double threshold) {
  if (kind == ComparisonKind::Levenshtein) return std::to_string(static_cast<int64_t>(threshold));
  return display::float_repr(threshold);
}

std::string sql_number(double value) {
  char buffer[64];
  // Seventeen significant digits are enough to restore the same double, and the cast keeps DuckDB
  // from reading the literal as a DECIMAL.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return std::string("CAST(") + buffer + " AS DOUBLE)";
}

}  // namespace

Comparison::Comparison(ComparisonKind kind, std::string column_name, std::vector<double> thresholds)
    : kind_(kind), column_name_(std::move(column_name)), thresholds_(std::move(thresholds)) {
  const size_t count = thresholds_.size() + 2;
  std::vector<double> m(count);
  if (thresholds_.empty()) {
    m = {EXACT_ONLY_M, 1.0 - EXACT_ONLY_M};
  } else {
    m.front() = EXACT_M;
    m.back() = OTHER_M;
    double share = 0.0;
    // The weights are 1, 1/2, 1/4 and so on. Three thresholds give a share of 1.75, so 0.15 is
    // split into about 0.086, 0.043 and 0.021.
    for (size_t i = 0; i < thresholds_.size(); ++i) share += std::ldexp(1.0, -static_cast<int>(i));
    const double remaining = 1.0 - EXACT_M - OTHER_M;
    for (size_t i = 0; i < thresholds_.size(); ++i) {
      m[i + 1] = remaining * std::ldexp(1.0, -static_cast<int>(i)) / share;
    }
  }
  const double uniform_u = 1.0 / static_cast<double>(count);
  const char* measure = kind_ == ComparisonKind::JaroWinkler ? "Jaro-Winkler similarity >= " : "Levenshtein distance <= ";
  for (size_t i = 0; i < count; ++i) {
    ComparisonLevel level;
    if (i == 0) {
      level.label = "Exact match";
    } else if (i + 1 == count) {
      level.label = "All other comparisons";
    } else {
      level.label = measure + threshold_text(kind_, thresholds_[i - 1]);
    }
    // Counts down to 0 for the last level: two thresholds make four levels with gammas 3, 2, 1 and
    // 0.
    level.gamma = static_cast<int>(count - 1 - i);
    level.m_probability = m[i];
    level.u_probability = uniform_u;
    levels_.push_back(std::move(level));
  }
}

int64_t Comparison::max_distance() const {
  int64_t bound = 0;
  for (double threshold : thresholds_) bound = std::max(bound, static_cast<int64_t>(threshold));
  return bound;
}

bool Comparison::measures_similarity() const { return kind_ == ComparisonKind::JaroWinkler && !thresholds_.empty(); }

std::string Comparison::measure_sql(std::string_view left, std::string_view right,
                                    std::string_view levenshtein_function) const {
  const std::string l(left);
  const std::string r(right);
  // Each form is NULL when either value is NULL, which selects the null level.
  if (kind_ == ComparisonKind::Levenshtein) return std::string(levenshtein_function) + "(" + l + ", " + r + ")";
  if (!measures_similarity()) return "(" + l + " = " + r + ")";
  // Below the lowest threshold the similarity only has to be known to be lower: the cutoff lets
  // DuckDB stop early and return 0.
  const double cutoff = *std::min_element(thresholds_.begin(), thresholds_.end());
  return "CASE WHEN " + l + " = " + r + " THEN " + sql_number(EQUAL_SIMILARITY) + " ELSE jaro_winkler_similarity(" + l +
         ", " + r + ", " + sql_number(cutoff) + ") END";
}

std::string Comparison::level_case_sql(std::string_view measure, std::string_view null_value,
                                       const std::vector<std::string>& level_values) const {
  const std::string m(measure);
  // NULL is tested first, as it would otherwise fail every later test and end up in ELSE.
  std::string sql = "CASE WHEN " + m + " IS NULL THEN " + std::string(null_value) + " WHEN ";
  if (kind_ == ComparisonKind::Levenshtein) {
    sql += m + " = 0";  // no edit: the values are equal
  } else if (measures_similarity()) {
    sql += m + " = " + sql_number(EQUAL_SIMILARITY);
  } else {
    sql += m;
  }
  sql += " THEN " + level_values.front();
  // CASE takes the first test that holds, so the order of the thresholds matters. With distances
  // [1, 2] a distance of 1 gets the first threshold level; with [2, 1] it would get the level for
  // 2, and the level for 1 would never be reached.
  for (size_t i = 0; i < thresholds_.size() && kind_ != ComparisonKind::Exact; ++i) {
    const char* op = kind_ == ComparisonKind::Levenshtein ? " <= " : " >= ";
    sql += " WHEN " + m + op + sql_number(thresholds_[i]) + " THEN " + level_values[i + 1];
  }
  return sql + " ELSE " + level_values.back() + " END";
}

Comparison JaroWinklerAtThresholds(std::string column_name, std::vector<double> thresholds) {
  return Comparison(ComparisonKind::JaroWinkler, std::move(column_name), std::move(thresholds));
}

Comparison LevenshteinAtThresholds(std::string column_name, std::vector<int64_t> thresholds) {
  std::vector<double> as_doubles(thresholds.begin(), thresholds.end());
  return Comparison(ComparisonKind::Levenshtein, std::move(column_name), std::move(as_doubles));
}

Comparison ExactMatch(std::string column_name) {
  return Comparison(ComparisonKind::Exact, std::move(column_name), {});
}

}  // namespace velora::linkage
