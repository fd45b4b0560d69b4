/*
 * Measures each blocking rule with one aggregate query over that rule's table in
 * linkage::BlockGroups. The public overload checks the settings and reads the rules from them,
 * then hands over to the detail overload, which works on the caller's groups or makes its own for
 * the length of the call.
 */
#include "velora/id_linker/blocking_diagnostics.hpp"

#include <optional>

#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/linkage_settings.hpp"

namespace velora::id_linker {

nlohmann::ordered_json compute_blocking_diagnostics(Connection& connection, const nlohmann::ordered_json& linkage_settings) {
  detail::require_settings_mapping(linkage_settings);
  if (!connection.is_open()) throw AssertionError("");
  return detail::compute_blocking_diagnostics(connection, detail::rule_columns(linkage_settings, "blocking_rules"));
}

namespace detail {

nlohmann::ordered_json compute_blocking_diagnostics(Connection& connection, const std::vector<RuleColumns>& rules,
                                                    const linkage::BlockGroups* groups) {
  if (!connection.is_open()) throw AssertionError("");
  std::optional<linkage::BlockGroups> own_groups;
  // own_groups keeps groups made here alive until the function returns; groups passed in stay the
  // caller's.
  if (groups == nullptr) groups = &own_groups.emplace(connection, constants::TEMP_TABLE_NAME, column_lists(rules));
  // Rules and group tables are matched by position k below, so the groups must belong to exactly
  // these rules.
  require_groups_of(*groups, rules);
  nlohmann::ordered_json diagnostics = nlohmann::ordered_json::array();
  const std::string size = sql::quote_identifier(linkage::BlockGroups::SIZE_COLUMN);
  for (size_t k = 0; k < rules.size(); ++k) {
    // A record missing one of the rule's values is never paired by it.
    std::string paired = size + " > 1";
    for (size_t i = 0; i < rules[k].names.size(); ++i) paired += " AND " + linkage::BlockGroups::key_column(i) + " IS NOT NULL";
    // Blocks of 3 and 2 records give blocks 2, largest_block 3 and candidate_pairs 3 + 1 = 4. With
    // no block left, max and sum are NULL, and COALESCE makes them 0 so that the int64_t reads
    // below hold.
    const DataFrame row = connection.query_df(
        "SELECT CAST(count(*) AS BIGINT) AS blocks, CAST(COALESCE(max(" + size + "), 0) AS BIGINT) AS largest_block, " +
        "CAST(COALESCE(sum(" + size + " * (" + size + " - 1) // 2), 0) AS BIGINT) AS candidate_pairs FROM " +
        sql::quote_identifier(groups->table(k)) + " WHERE " + paired);
    nlohmann::ordered_json entry;
    entry["columns"] = rules[k].value;
    entry["blocks"] = std::get<int64_t>(row.column(0).at(0));
    entry["largest_block"] = std::get<int64_t>(row.column(1).at(0));
    entry["candidate_pairs"] = std::get<int64_t>(row.column(2).at(0));
    diagnostics.push_back(std::move(entry));
  }
  return diagnostics;
}

}  // namespace detail

}  // namespace velora::id_linker
