#include "velora/id_linker/blocking_diagnostics.hpp"

#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/linkage_settings.hpp"

namespace velora::id_linker {

nlohmann::ordered_json compute_blocking_diagnostics(Connection& connection, const nlohmann::ordered_json& linkage_settings) {
  detail::require_settings_mapping(linkage_settings);
  if (!connection.is_open()) throw AssertionError("");
  nlohmann::ordered_json diagnostics = nlohmann::ordered_json::array();
  for (const auto& rule : detail::rule_columns(linkage_settings, "blocking_rules")) {
    std::string present;
    std::string group;
    for (const auto& name : rule.names) {
      if (!group.empty()) {
        present += " AND ";
        group += ", ";
      }
      present += sql::quote_identifier(name) + " IS NOT NULL";
      group += sql::quote_identifier(name);
    }
    if (group.empty()) throw ValueError("A blocking rule needs at least one column");
    const DataFrame row = connection.query_df(
        "SELECT CAST(count(*) AS BIGINT) AS blocks, CAST(COALESCE(max(n), 0) AS BIGINT) AS largest_block, "
        "CAST(COALESCE(sum(n * (n - 1) // 2), 0) AS BIGINT) AS candidate_pairs FROM (SELECT count(*) AS n FROM " +
        std::string(constants::TEMP_TABLE_NAME) + " WHERE " + present + " GROUP BY " + group +
        " HAVING count(*) > 1)");
    nlohmann::ordered_json entry;
    entry["columns"] = rule.value;
    entry["blocks"] = std::get<int64_t>(row.column(0).at(0));
    entry["largest_block"] = std::get<int64_t>(row.column(1).at(0));
    entry["candidate_pairs"] = std::get<int64_t>(row.column(2).at(0));
    diagnostics.push_back(std::move(entry));
  }
  return diagnostics;
}

}  // namespace velora::id_linker
