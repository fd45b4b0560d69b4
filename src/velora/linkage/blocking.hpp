#pragma once
// Blocking rules: which record pairs are compared at all. A rule pairs two records when every one
// of its columns holds a value in both and the values are equal (NULL never equals anything).

#include <string>
#include <string_view>
#include <vector>

namespace velora::linkage {

class BlockingRule {
 public:
  explicit BlockingRule(std::vector<std::string> columns);

  const std::vector<std::string>& columns() const { return columns_; }
  // The rule as a SQL condition on two aliases of the record table, e.g. l."email" = r."email".
  std::string sql_condition(std::string_view left_alias, std::string_view right_alias) const;

 private:
  std::vector<std::string> columns_;
};

// A rule on the given columns, in the given order; ValueError when there are none.
BlockingRule block_on(std::vector<std::string> columns);

}  // namespace velora::linkage
