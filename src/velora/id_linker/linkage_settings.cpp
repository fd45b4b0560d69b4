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

bool is_probabilistic(const json& linkage_settings) {
  const auto model = linkage_settings.find("linkage_model");
  return model != linkage_settings.end() && *model == "prob";
}

void require_matching_rules_for_prior(const json& linkage_settings) {
  if (!is_probabilistic(linkage_settings) || !rule_columns(linkage_settings, "matching_rules").empty()) return;
  throw ValueError(
      "The probabilistic model needs 'matching_rules' to estimate the prior: list at least one rule, such as "
      "{'columns': ['email']}, whose columns mark two records as the same person.");
}

void throw_connection_not_initialized() { throw ValueError("DuckDB connection is not initialized."); }

std::vector<RuleColumns> rule_columns(const json& linkage_settings, const char* key) {
  std::vector<RuleColumns> rules;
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
  if (groups.input_table() != constants::TEMP_TABLE_NAME || groups.rules() != column_lists(rules)) {
    throw AssertionError("The block groups were made for other rules or another table");
  }
}

}  // namespace velora::id_linker::detail
