#include "velora/id_linker/large_blocks.hpp"

#include "velora/core/host_display.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/linkage_settings.hpp"

namespace velora::id_linker {

namespace {

// A key value as the host's str() shows it.
std::string plain_text(const Value& value) {
  if (is_null(value)) return "None";
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "True" : "False";
  if (const auto* number = std::get_if<double>(&value)) return display::float_repr(*number);
  return to_display(value);
}

// A key value as the host's repr() shows it inside a tuple.
std::string repr_text(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return display::repr(std::string_view(*text));
  return plain_text(value);
}

}  // namespace

std::vector<LargeBlockReport> check_for_large_blocks(Connection& connection,
                                                     const nlohmann::ordered_json& linkage_settings,
                                                     int64_t max_block_size) {
  detail::require_settings_mapping(linkage_settings);
  if (!connection.is_open()) detail::throw_connection_not_initialized();
  const std::vector<detail::RuleColumns> rules = detail::rule_columns(linkage_settings, "blocking_rules");

  std::vector<LargeBlockReport> reports;
  for (const auto& rule : rules) {
    std::string columns;
    for (const auto& name : rule.names) {
      if (!columns.empty()) columns += ", ";
      columns += sql::quote_identifier(name);
    }
    const std::string sql = "SELECT " + columns + " AS block_key, COUNT(*) AS block_size FROM " +
                            std::string(constants::TEMP_TABLE_NAME) + " GROUP BY " + columns +
                            " HAVING COUNT(*) > " + std::to_string(max_block_size) + " ORDER BY block_size DESC";
    const DataFrame rows = connection.query_df(sql);
    LargeBlockReport report{rule.value, {}, max_block_size};
    const size_t keys = rows.num_columns() - 1;
    for (size_t row = 0; row < rows.num_rows(); ++row) {
      std::vector<Value> block;
      size_t present = 0;
      for (size_t c = 0; c < rows.num_columns(); ++c) {
        block.push_back(rows.column(c).at(row));
        if (c < keys && !is_null(block.back())) ++present;
      }
      if (keys == 1 ? present == 1 : present >= 2) report.blocks.push_back(std::move(block));
    }
    if (!report.blocks.empty()) reports.push_back(std::move(report));
  }
  return reports;
}

std::string large_block_refusal_message(const std::vector<LargeBlockReport>& reports) {
  std::vector<std::string> lines;
  for (const auto& report : reports) {
    if (report.blocks.empty()) continue;
    lines.push_back("Blocking rule on columns " + display::repr(report.columns) + ": " +
                    std::to_string(report.blocks.size()) + " large blocks (max_block_size=" +
                    std::to_string(report.max_block_size) + ")");
    for (const auto& block : report.blocks) {
      std::string key;
      if (block.size() == 2) {
        key = plain_text(block.front());
      } else {
        for (size_t i = 0; i + 1 < block.size(); ++i) {
          if (i) key += ", ";
          key += repr_text(block[i]);
        }
        key = "(" + key + ")";
      }
      const Value& size = block.back();
      const std::string size_text = std::holds_alternative<int64_t>(size) ? std::to_string(std::get<int64_t>(size))
                                                                           : plain_text(size);
      lines.push_back("    Block key: " + key + ", Block size: " + size_text);
    }
  }
  return "Large blocks detected. Refine your blocking rules.\n" + display::join(lines, "\n");
}

}  // namespace velora::id_linker
