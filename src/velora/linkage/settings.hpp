#pragma once
// The settings of one linkage model.

#include <string>
#include <vector>

#include "velora/linkage/blocking.hpp"
#include "velora/linkage/comparison.hpp"

namespace velora::linkage {

struct SettingsCreator {
  // Only "dedupe_only": all input records form one set and any two of them may link.
  std::string link_type = "dedupe_only";
  std::vector<Comparison> comparisons{};
  std::string unique_id_column_name = "unique_id";
  // Candidate pairs are the pairs that satisfy at least one rule; none without rules.
  std::vector<BlockingRule> blocking_rules_to_generate_predictions{};
  // Whether the pairs relation shows the compared columns' values of both records.
  bool retain_matching_columns = false;
  // Whether the pairs table keeps each comparison's level ("gamma_<column>").
  bool retain_intermediate_calculation_columns = false;
  // Kept for completeness: no expectation-maximisation runs, so nothing reads it.
  double em_convergence = 0.01;
};

}  // namespace velora::linkage
