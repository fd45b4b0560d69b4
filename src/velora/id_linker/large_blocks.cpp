/*
 * Finds blocking keys shared by more staged records than a limit and words the refusal that lists
 * them. One check counts the groups itself with a GROUP BY over the staging table; the other reads
 * group tables counted earlier in the run. Both put the key values first and the count last in
 * each row, the layout that report_of and the message builder rely on. SQL applies the size limit,
 * report_of then drops groups with too few key values, and a rule left without blocks gives no
 * report.
 */
#include "velora/id_linker/large_blocks.hpp"

#include "velora/core/host_display.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/large_blocks_internal.hpp"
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
  // Only text differs from plain_text: quoting it keeps a text key "1" apart from the number 1
  // inside a tuple.
  if (const auto* text = std::get_if<std::string>(&value)) return display::repr(std::string_view(*text));
  return plain_text(value);
}

// The report of one rule from its groups of more than `max_block_size` records (key values, then
// the count), largest first: a group counts when at least two of its key values are present, or
// for a one-column rule when its value is.
LargeBlockReport report_of(const detail::RuleColumns& rule, const DataFrame& rows, int64_t max_block_size) {
  LargeBlockReport report{rule.value, {}, max_block_size};
  // The count must be the last column of the query, since every column before it is taken as a
  // key.
  const size_t keys = rows.num_columns() - 1;
  for (size_t row = 0; row < rows.num_rows(); ++row) {
    std::vector<Value> block;
    size_t present = 0;
    for (size_t c = 0; c < rows.num_columns(); ++c) {
      block.push_back(rows.column(c).at(row));
      if (c < keys && !is_null(block.back())) ++present;
    }
    // With two key columns, ("Ann", NULL, 150) has one value present and is dropped, while ("Ann",
    // "Lee", 150) is kept. A rule of three columns also needs just two values.
    if (keys == 1 ? present == 1 : present >= 2) report.blocks.push_back(std::move(block));
  }
  return report;
}

}  // namespace

std::vector<LargeBlockReport> check_for_large_blocks(Connection& connection,
                                                     const nlohmann::ordered_json& linkage_settings,
                                                     int64_t max_block_size) {
  // The settings are checked before the connection, so settings of the wrong shape are reported
  // even when the connection is closed.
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
    // GROUP BY gathers NULL keys into groups of their own, so they do come back here and report_of
    // has to filter them. The limit itself is allowed: with 100, a group of 100 records passes and
    // one of 101 is returned. The alias block_key names just the last key column, which does no
    // harm because the rows are read by position.
    const std::string sql = "SELECT " + columns + " AS block_key, COUNT(*) AS block_size FROM " +
                            std::string(constants::TEMP_TABLE_NAME) + " GROUP BY " + columns +
                            " HAVING COUNT(*) > " + std::to_string(max_block_size) + " ORDER BY block_size DESC";
    LargeBlockReport report = report_of(rule, connection.query_df(sql), max_block_size);
    if (!report.blocks.empty()) reports.push_back(std::move(report));
  }
  return reports;
}

// An empty list still yields the headline, so callers test for reports before raising this text.
std::string large_block_refusal_message(const std::vector<LargeBlockReport>& reports) {
  std::vector<std::string> lines;
  for (const auto& report : reports) {
    if (report.blocks.empty()) continue;
    lines.push_back("Blocking rule on columns " + display::repr(report.columns) + ": " +
                    std::to_string(report.blocks.size()) + " large blocks (max_block_size=" +
                    std::to_string(report.max_block_size) + ")");
    for (const auto& block : report.blocks) {
      std::string key;
      // Two entries mean one key value and the count, so {"Ann", 150} reads "Block key: Ann, Block
      // size: 150". Longer blocks show their keys as a tuple in parentheses, without the count.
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

namespace detail {

std::vector<LargeBlockReport> check_for_large_blocks(Connection& connection, const linkage::BlockGroups& groups,
                                                     const std::vector<RuleColumns>& rules, int64_t max_block_size) {
  if (!connection.is_open()) throw_connection_not_initialized();
  // Rules and group tables are paired by position below, so groups made for other rules would put
  // the wrong columns on a report.
  require_groups_of(groups, rules);

  std::vector<LargeBlockReport> reports;
  for (size_t k = 0; k < rules.size(); ++k) {
    std::string columns;
    // Each key column brings its own trailing comma, so the size column can follow directly in the
    // SELECT.
    for (size_t i = 0; i < rules[k].names.size(); ++i) columns += linkage::BlockGroups::key_column(i) + ", ";
    const std::string size = sql::quote_identifier(linkage::BlockGroups::SIZE_COLUMN);
    // The groups hold their counts already, so a plain WHERE with the same strict comparison
    // replaces the grouping.
    const std::string sql = "SELECT " + columns + size + " FROM " + sql::quote_identifier(groups.table(k)) + " WHERE " +
                            size + " > " + std::to_string(max_block_size) + " ORDER BY " + size + " DESC";
    LargeBlockReport report = report_of(rules[k], connection.query_df(sql), max_block_size);
    if (!report.blocks.empty()) reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace detail

}  // namespace velora::id_linker
