#pragma once
// Reading the linkage settings mapping: an identity run reads and checks it once, into the typed
// value that the large-block check, the clustering step and the blocking diagnostics share.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/linkage/block_groups.hpp"

namespace velora::id_linker::detail {

using json = nlohmann::ordered_json;

// TypeError "Argument 'splink_config' has incorrect type (expected dict, got ...)" unless the
// settings are a mapping.
void require_settings_mapping(const json& linkage_settings);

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

enum class LinkageModel { Deterministic, Probabilistic };

// What an identity run links by. The comparisons and matching rules belong to the probabilistic
// model alone: for the deterministic one they are neither read nor checked.
struct LinkageSettings {
  LinkageModel model = LinkageModel::Deterministic;
  std::vector<RuleColumns> blocking_rules;
  std::vector<std::string> comparisons;    // the names listed under `comparisons`
  std::vector<RuleColumns> matching_rules;  // at least one
  json matching_rules_value;                // `matching_rules` as given, for messages

  bool probabilistic() const { return model == LinkageModel::Probabilistic; }
};

// Reads a settings mapping (see require_settings_mapping) whole, before the caller runs anything:
//   `linkage_model`  "prob" selects the probabilistic model; anything else, or none, deterministic;
//   `comparisons`    "prob" only: KeyError "'comparisons'" when absent; a list gives its texts, a
//                    mapping its keys, a text nothing (its characters never name a comparison);
//                    anything else TypeError "comparisons must be a list of column names, got ...";
//   `matching_rules` "prob" only, read as rule_columns reads rules; without one the prior is 0
//                    and nothing links: ValueError "The probabilistic model needs 'matching_rules'
//                    to estimate the prior: ...";
//   `blocking_rules` read as rule_columns reads rules.
// The errors come in this order.
LinkageSettings read_linkage_settings(const json& linkage_settings);

}  // namespace velora::id_linker::detail
