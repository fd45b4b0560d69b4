/*
 * Turns the settings JSON into typed rules and comparison names, throwing at the first entry of
 * the wrong shape. read_linkage_settings drives the parsing: rule_columns handles both kinds of
 * rules, and comparison_names runs for the probabilistic model alone. column_lists reduces parsed
 * rules to bare names, which require_groups_of compares with the rules that existing block groups
 * carry. Nothing is kept between calls.
 */
#include "velora/id_linker/linkage_settings.hpp"

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/id_linker/constants.hpp"

namespace velora::id_linker::detail {

void require_settings_mapping(const json& linkage_settings) {
  if (!linkage_settings.is_object()) {
    throw TypeError("Argument 'splink_config' has incorrect type (expected dict, got " +
                    display::type_name(linkage_settings) + ")");
  }
}

void throw_connection_not_initialized() { throw ValueError("DuckDB connection is not initialized."); }

std::vector<RuleColumns> rule_columns(const json& linkage_settings, const char* key) {
  std::vector<RuleColumns> rules;
  // On a value that is not an object, find also returns end(), so settings that skipped
  // require_settings_mapping would look like settings without rules instead of failing here.
  const auto found = linkage_settings.find(key);
  if (found == linkage_settings.end()) return rules;
  if (!found->is_array()) {
    throw TypeError("'" + std::string(key) + "' must be a list of rules, got " + display::type_name(*found));
  }
  for (const auto& rule : *found) {
    if (!rule.is_object()) {
      throw TypeError("Each of '" + std::string(key) + "' must be a dict with 'columns', got " +
                      display::type_name(rule));
    }
    const auto columns = rule.find("columns");
    if (columns == rule.end()) throw KeyError("'columns'");
    RuleColumns entry{*columns, {}};
    if (!columns->is_array()) {
      throw TypeError("'columns' of a rule must be a list of column names, got " + display::type_name(*columns));
    }
    // An empty list passes and gives a rule with no names. Order and duplicates are kept as
    // written.
    for (const auto& name : *columns) {
      if (!name.is_string()) {
        throw TypeError("'columns' of a rule must be a list of column names, got an item of type " +
                        display::type_name(name));
      }
      entry.names.push_back(name.get<std::string>());
    }
    rules.push_back(std::move(entry));
  }
  return rules;
}

std::vector<std::vector<std::string>> column_lists(const std::vector<RuleColumns>& rules) {
  std::vector<std::vector<std::string>> lists;
  for (const auto& rule : rules) lists.push_back(rule.names);
  return lists;
}

void require_groups_of(const linkage::BlockGroups& groups, const std::vector<RuleColumns>& rules) {
  // Vector comparison is sensitive to order, both of the rules and of the columns inside one:
  // {"a", "b"} does not match {"b", "a"}.
  if (groups.input_table() != constants::TEMP_TABLE_NAME || groups.rules() != column_lists(rules)) {
    throw AssertionError("The block groups were made for other rules or another table");
  }
}

namespace {

// The names listed under `comparisons`, read the way the host iterates a value: a list's items,
// a mapping's keys; a text yields single characters, which never name a comparison.
std::vector<std::string> comparison_names(const json& linkage_settings) {
  const auto listed = linkage_settings.find("comparisons");
  if (listed == linkage_settings.end()) throw KeyError("'comparisons'");
  std::vector<std::string> names;
  if (listed->is_array()) {
    for (const auto& item : *listed) {
      // Items that are not texts are skipped, not refused: ["email", 5] yields just "email".
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
  } else if (listed->is_object()) {
    for (const auto& item : listed->items()) names.push_back(item.key());
  } else if (!listed->is_string()) {
    throw TypeError("comparisons must be a list of column names, got " + display::repr(*listed));
  }
  return names;
}

}  // namespace

LinkageSettings read_linkage_settings(const json& linkage_settings) {
  LinkageSettings settings;
  const auto model = linkage_settings.find("linkage_model");
  // The match is exact, so "PROB" or a number leaves the deterministic default. The end() test has
  // to come first, because an end iterator must not be dereferenced.
  if (model != linkage_settings.end() && *model == "prob") settings.model = LinkageModel::Probabilistic;
  if (settings.probabilistic()) {
    settings.comparisons = comparison_names(linkage_settings);
    settings.matching_rules = rule_columns(linkage_settings, "matching_rules");
    // Catches an absent key and an empty list alike, since rule_columns returns no rules for both.
    if (settings.matching_rules.empty()) {
      throw ValueError(
          "The probabilistic model needs 'matching_rules' to estimate the prior: list at least one rule, such as "
          "{'columns': ['email']}, whose columns mark two records as the same person.");
    }
    // at() cannot throw here: a non-empty matching_rules proves that the key exists.
    settings.matching_rules_value = linkage_settings.at("matching_rules");
  }
  // Read for both models, and an empty result is accepted, unlike for the matching rules.
  settings.blocking_rules = rule_columns(linkage_settings, "blocking_rules");
  return settings;
}

}  // namespace velora::id_linker::detail
