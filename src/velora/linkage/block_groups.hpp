#pragma once
// Each blocking rule's groups over one table: the records that share the rule's values. One
// grouped count per rule, made once per run and read by everything that needs the rules' groups
// (the large-block check, the linker's block keys, the blocking diagnostics), instead of each
// running the same GROUP BY over the records again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/duckdb.hpp"

namespace velora::linkage {

class BlockGroups {
 public:
  // The count column of a group table.
  static constexpr const char* SIZE_COLUMN = "__velora_block_size";

  // One working table per rule (a list of column names of `input_table`), each made by one
  // GROUP BY over the whole table. The database's error when it rejects one (a column the table
  // lacks, a rule without columns); the tables made before it are dropped again.
  //
  // Block keys hash the rule's values; `key_hash_bits` (1 to 63) is how many bits of the hash a
  // key keeps. Only tests lower it, to make different values share a key.
  BlockGroups(Connection connection, std::string input_table, std::vector<std::vector<std::string>> rules,
              int key_hash_bits = 63);
  ~BlockGroups();  // drops the working tables; never throws
  BlockGroups(const BlockGroups&) = delete;
  BlockGroups& operator=(const BlockGroups&) = delete;

  const std::string& input_table() const { return input_table_; }
  const std::vector<std::vector<std::string>>& rules() const { return rules_; }

  // Rule k's groups: the rule's columns as "__velora_key_<i>" (i = 0, 1, ... in the rule's order,
  // with the input's column types), then SIZE_COLUMN; one row per distinct combination of the
  // values, missing values included.
  const std::string& table(size_t k) const { return tables_.at(k); }
  // "__velora_key_<i>" quoted.
  static std::string key_column(size_t i);

  // An integer expression over the input's columns under `alias` (its rowid included) that is
  // equal for two records exactly when rule k pairs them: all of the rule's columns hold a value
  // in both and the values are equal. It hashes the values when no two distinct combinations of
  // rule k share a hash (checked on the group table, so a key is never wrong), and otherwise
  // falls back to a window over the rule's columns. A record missing a value gets -1 - its rowid,
  // which no other record shares.
  std::string key_sql(size_t k, std::string_view alias) const;

  // The pairs rule k makes on its own: over the groups whose values are all present, the sum of
  // size * (size - 1) / 2.
  int64_t pair_count(size_t k) const;

 private:
  void drop_tables() noexcept;
  bool hashes_collide(size_t k) const;
  std::string hash_sql(const std::vector<std::string>& columns) const;

  mutable Connection connection_;  // a handle: querying through it changes nothing of ours
  std::string input_table_;
  std::vector<std::vector<std::string>> rules_;
  int key_hash_bits_;
  std::vector<std::string> tables_;
};

}  // namespace velora::linkage
