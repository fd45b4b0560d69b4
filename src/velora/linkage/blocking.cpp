/*
 * Turns a list of column names into a SQL equality test between two aliases, one term per column
 * in the given order.
 */
#include "velora/linkage/blocking.hpp"

#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"

namespace velora::linkage {

BlockingRule::BlockingRule(std::vector<std::string> columns) : columns_(std::move(columns)) {
  // Checked here so that sql_condition never returns an empty string, which could not stand as a
  // join condition.
  if (columns_.empty()) throw ValueError("A blocking rule needs at least one column");
}

std::string BlockingRule::sql_condition(std::string_view left_alias, std::string_view right_alias) const {
  std::string condition;
  for (const auto& column : columns_) {
    if (!condition.empty()) condition += " AND ";
    const std::string name = sql::quote_identifier(column);
    condition += std::string(left_alias) + "." + name + " = " + std::string(right_alias) + "." + name;
  }
  return condition;
}

BlockingRule block_on(std::vector<std::string> columns) { return BlockingRule(std::move(columns)); }

}  // namespace velora::linkage
