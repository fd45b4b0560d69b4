#pragma once
// Comparisons: how similar two records are on one column, as one of a few ordered levels. Each
// level carries an m probability (how often true matches show it) and a u probability (how often
// random pairs show it); their ratio is the level's Bayes factor in the match weight.
//
// Levels of every comparison, in order: a null level (either value missing: no evidence, weight
// 0), "exact match", one level per threshold in the order given, and "all other comparisons".
//
// Default m probabilities (no training of m takes place, so these are the model's m):
//   - exact-only comparison: exact 0.90, all other 0.10 (re-keyed or mistyped values);
//   - with thresholds: exact 0.80, all other 0.05, and the threshold levels share the remaining
//     0.15, each level half of the one before it ([0.9, 0.7] or [1, 2] give 0.10 and 0.05).
// u probabilities start uniform over the non-null levels until estimated from random pairs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velora::linkage {

enum class ComparisonKind { JaroWinkler, Levenshtein, Exact };

struct ComparisonLevel {
  std::string label;
  // The level's value in the comparison vector: 0 for "all other comparisons", higher for closer
  // agreement. The null level has no entry; it is -1 in SQL.
  int gamma = 0;
  double m_probability = 0.0;
  double u_probability = 0.0;
};

class Comparison {
 public:
  Comparison(ComparisonKind kind, std::string column_name, std::vector<double> thresholds);

  ComparisonKind kind() const { return kind_; }
  const std::string& column_name() const { return column_name_; }
  const std::vector<double>& thresholds() const { return thresholds_; }
  // The non-null levels, closest first: exact, each threshold, all other.
  const std::vector<ComparisonLevel>& levels() const { return levels_; }
  std::vector<ComparisonLevel>& levels() { return levels_; }

  // The largest distance a Levenshtein comparison asks about (0 without thresholds).
  int64_t max_distance() const;

  // SQL for the raw measure of a pair from the column's two values, NULL when either is NULL:
  // the bounded edit distance (through `levenshtein_function`, 0 for equal values), the
  // Jaro-Winkler similarity (2 for equal values), or for an exact-only comparison whether the
  // values are equal.
  std::string measure_sql(std::string_view left, std::string_view right,
                          std::string_view levenshtein_function) const;
  // SQL mapping a measure to one SQL value per level: `null_value` for the null level and
  // `level_values[i]` for levels()[i].
  std::string level_case_sql(std::string_view measure, std::string_view null_value,
                             const std::vector<std::string>& level_values) const;

 private:
  bool measures_similarity() const;

  ComparisonKind kind_;
  std::string column_name_;
  std::vector<double> thresholds_;
  std::vector<ComparisonLevel> levels_;
};

// Levels at Jaro-Winkler similarity >= each threshold (DuckDB's jaro_winkler_similarity).
Comparison JaroWinklerAtThresholds(std::string column_name, std::vector<double> thresholds);
// Levels at edit distance <= each threshold.
Comparison LevenshteinAtThresholds(std::string column_name, std::vector<int64_t> thresholds);
// Exact equality or not.
Comparison ExactMatch(std::string column_name);

}  // namespace velora::linkage
