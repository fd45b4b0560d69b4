/*
 * Groups the input once per rule in the constructor, then answers later questions from the
 * resulting count tables instead of the records. key_sql first asks hashes_collide whether the
 * rule's complete value combinations hash apart, and builds its key from hash_sql or from a window
 * accordingly. tables_ and rules_ share the index k. The answers describe the input as it was when
 * grouped, so its rows must not change between construction and the use of a key.
 */
#include "velora/linkage/block_groups.hpp"

#include "velora/core/any_insertion_order.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/linkage/duckdb_api.hpp"

namespace velora::linkage {

namespace {

std::string q(std::string_view name) { return sql::quote_identifier(name); }

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

std::vector<std::string> qualified(const std::vector<std::string>& columns, std::string_view alias) {
  std::vector<std::string> out;
  for (const auto& column : columns) out.push_back(std::string(alias) + "." + q(column));
  return out;
}

std::string any_missing(const std::vector<std::string>& expressions) {
  std::vector<std::string> tests;
  for (const auto& expression : expressions) tests.push_back(expression + " IS NULL");
  return joined(tests, " OR ");
}

}  // namespace

BlockGroups::BlockGroups(Connection connection, std::string input_table, std::vector<std::vector<std::string>> rules,
                         int key_hash_bits)
    : connection_(std::move(connection)),
      input_table_(std::move(input_table)),
      rules_(std::move(rules)),
      key_hash_bits_(key_hash_bits) {
  if (key_hash_bits_ < 1 || key_hash_bits_ > 63) throw ValueError("key_hash_bits must be 1 to 63");
  try {
    // Groups are read by key and summed, never by position: written in order, the rows of a
    // grouping would be written by one thread.
    const AnyInsertionOrder any_order(connection_);
    for (const auto& columns : rules_) {
      std::vector<std::string> keys;
      for (size_t i = 0; i < columns.size(); ++i) keys.push_back(q(columns[i]) + " AS " + key_column(i));
      std::string table = DuckDBAPI::working_table_name("groups");
      // Qualifying the grouped names with the input table ties them to its columns, not to an
      // alias of the SELECT list.
      connection_.execute("CREATE TEMP TABLE " + q(table) + " AS SELECT " + joined(keys, ", ") +
                          (keys.empty() ? "" : ", ") + "count(*) AS " + q(SIZE_COLUMN) + " FROM " + q(input_table_) +
                          " GROUP BY " + joined(qualified(columns, q(input_table_)), ", "));
      tables_.push_back(std::move(table));
    }
  } catch (...) {
    // A constructor that throws never reaches the destructor, so the tables made so far are
    // dropped here.
    drop_tables();
    throw;
  }
}

BlockGroups::~BlockGroups() { drop_tables(); }

void BlockGroups::drop_tables() noexcept {
  for (const auto& table : tables_) {
    try {
      connection_.execute("DROP TABLE IF EXISTS " + q(table));
    } catch (...) {
      // A closed connection has taken its tables with it.
    }
  }
  tables_.clear();
}

std::string BlockGroups::key_column(size_t i) { return q("__velora_key_" + std::to_string(i)); }

std::string BlockGroups::hash_sql(const std::vector<std::string>& expressions) const {
  // The shift keeps the top bits. At 63 bits it shifts by 1, so the result is below 2^63: it fits
  // a BIGINT and is never negative.
  return "CAST(hash(" + joined(expressions, ", ") + ") >> " + std::to_string(64 - key_hash_bits_) + " AS BIGINT)";
}

bool BlockGroups::hashes_collide(size_t k) const {
  std::vector<std::string> keys;
  for (size_t i = 0; i < rules_.at(k).size(); ++i) keys.push_back(key_column(i));
  // Keys of records missing a value are never compared, so only complete combinations count.
  std::vector<std::string> present;
  for (const auto& key : keys) present.push_back(key + " IS NOT NULL");
  // Each row is already a distinct combination, so two rows in one hash group are two different
  // combinations with the same key.
  const DataFrame shared = connection_.query_df("SELECT 1 FROM " + q(tables_.at(k)) + " WHERE " +
                                                joined(present, " AND ") + " GROUP BY " + hash_sql(keys) +
                                                " HAVING count(*) > 1 LIMIT 1");
  return shared.num_rows() > 0;
}

int64_t BlockGroups::pair_count(size_t k) const {
  const std::string size = q(SIZE_COLUMN);
  std::string present = size + " > 1";
  for (size_t i = 0; i < rules_.at(k).size(); ++i) present += " AND " + key_column(i) + " IS NOT NULL";
  // A group of 4 gives 4 * 3 // 2 = 6 pairs. Without any qualifying group the sum is NULL, which
  // COALESCE turns into 0.
  return std::get<int64_t>(connection_.query_value("SELECT CAST(COALESCE(sum(" + size + " * (" + size + " - 1) // 2), 0) AS BIGINT) FROM " +
                                                   q(tables_.at(k)) + " WHERE " + present));
}

std::string BlockGroups::key_sql(size_t k, std::string_view alias) const {
  const std::vector<std::string> values = qualified(rules_.at(k), alias);
  const std::string rowid = std::string(alias) + ".rowid";
  const std::string shared_key = hashes_collide(k)
                                     ? "min(" + rowid + ") OVER (PARTITION BY " + joined(values, ", ") + ")"
                                     : hash_sql(values);
  // Missing values are tested first, so they never reach the shared key. Row id 0 gives -1 and row
  // id 7 gives -8: always negative, while hashes and the window's smallest row id are not, so the
  // two ranges cannot meet.
  return "CASE WHEN " + any_missing(values) + " THEN -1 - " + rowid + " ELSE " + shared_key + " END";
}

}  // namespace velora::linkage
