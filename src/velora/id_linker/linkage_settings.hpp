#pragma once
// Reading the linkage settings mapping: the checks and rule lists that the large-block check,
// the clustering step and the blocking diagnostics share.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/linkage/block_groups.hpp"

namespace velora::id_linker::detail {

using json = nlohmann::ordered_json;

// TypeError "Argument 'splink_config' has incorrect type (expected dict, got ...)" unless the
// settings are a mapping.
void require_settings_mapping(const json& linkage_settings);

// Whether the settings select the probabilistic model (`linkage_model` "prob").
bool is_probabilistic(const json& linkage_settings);

// The probabilistic model estimates its prior from the matching rules; without one the prior is 0
// and nothing links. ValueError "The probabilistic model needs 'matching_rules' to estimate the
// prior: ..." when the settings select that model and list no matching rule.
void require_matching_rules_for_prior(const json& linkage_settings);

// ValueError "DuckDB connection is not initialized.".
[[noreturn]] void throw_connection_not_initialized();

struct RuleColumns {
  json value;                      // the rule's `columns` entry as given
  std::vector<std::string> names;  // the column names it lists
};

// The `columns` of every rule of settings[key], in order; an absent key means no rules. Every
// rule is read before the caller runs anything: KeyError "'columns'" for a rule without it.
std::vector<RuleColumns> rule_columns(const json& linkage_settings, const char* key);

// The blocking rules' column lists, in order.
std::vector<std::vector<std::string>> column_lists(const std::vector<RuleColumns>& rules);

// AssertionError unless `groups` were made over the staging table for exactly these rules.
void require_groups_of(const linkage::BlockGroups& groups, const std::vector<RuleColumns>& rules);

}  // namespace velora::id_linker::detail
