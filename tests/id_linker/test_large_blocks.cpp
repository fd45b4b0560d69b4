/*
 * Checks the search for blocks, the groups of staged records that agree on a blocking rule's
 * columns, that are larger than a limit. Most tests stage records in a DuckDB connection, build
 * the rules as JSON and pass both to a helper that runs two forms of the check and compares them.
 * The reports then show which groups count, in what order, and how missing values are treated. The
 * remaining tests cover the errors raised for bad input and the message built from the reports.
 */
#include <gtest/gtest.h>

#include "id_linker/staging_fixture.hpp"
#include "velora/core/errors.hpp"
#include "velora/id_linker/large_blocks.hpp"
#include "velora/id_linker/large_blocks_internal.hpp"
#include "velora/id_linker/linkage_settings.hpp"

namespace velora::id_linker {
namespace {

using json = nlohmann::ordered_json;
using testing_support::StagedRecord;

// `count` records, each with the given fields, numbered from `first`.
std::vector<StagedRecord> repeated(int first, int count, const std::map<std::string, std::string>& fields) {
  // Callers choose `first` so that ids do not collide: repeated(0, 150) gives r0 to r149, and
  // repeated(150, 300) carries on from r150 to r449.
  std::vector<StagedRecord> records;
  for (int i = 0; i < count; ++i) records.push_back({"r" + std::to_string(first + i), fields});
  return records;
}

void append(std::vector<StagedRecord>& into, const std::vector<StagedRecord>& more) {
  into.insert(into.end(), more.begin(), more.end());
}

// Each list becomes one rule, in the order given. Starting from json::array() keeps the value an
// array even when there are no lists.
json rules_on(std::initializer_list<json> column_lists) {
  json rules = json::array();
  for (const auto& columns : column_lists) rules.push_back({{"columns", columns}});
  return {{"blocking_rules", rules}};
}

// The check as a caller runs it, after asserting that the run's form of it (from the rules' groups,
// made once for the check, the linkage and the diagnostics) reports exactly the same.
std::vector<LargeBlockReport> checked(Connection& connection, const json& settings, int64_t max_block_size) {
  std::vector<LargeBlockReport> direct = check_for_large_blocks(connection, settings, max_block_size);
  const std::vector<detail::RuleColumns> rules = detail::rule_columns(settings, "blocking_rules");
  const linkage::BlockGroups groups(connection, constants::TEMP_TABLE_NAME, detail::column_lists(rules));
  const std::vector<LargeBlockReport> grouped = detail::check_for_large_blocks(connection, groups, rules, max_block_size);
  // EXPECT is used because gtest's ASSERT macros need a function that returns void. The test
  // therefore runs on after a mismatch, and the loop stops at the shorter list to stay in range.
  EXPECT_EQ(grouped.size(), direct.size());
  for (size_t i = 0; i < std::min(grouped.size(), direct.size()); ++i) {
    EXPECT_EQ(grouped[i].columns, direct[i].columns);
    EXPECT_EQ(grouped[i].blocks, direct[i].blocks);
    EXPECT_EQ(grouped[i].max_block_size, direct[i].max_block_size);
  }
  return direct;
}

TEST(LargeBlocks, OneColumnRuleReportsTheAddressButNeverTheMissingOnes) {
  std::vector<StagedRecord> records = repeated(0, 150, {{"email", "shared@example.com"}});
  append(records, repeated(150, 300, {}));
  Connection connection = testing_support::staging_connection(records);
  const json settings = rules_on({json{"email"}});

  // The 300 records without an address outnumber the 150 that share one and are also over the
  // limit of 100, so only the rule on missing keys keeps them out.
  const auto reports = checked(connection, settings, 100);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].columns, json({"email"}));
  EXPECT_EQ(reports[0].max_block_size, 100);
  ASSERT_EQ(reports[0].blocks.size(), 1u);
  // A block is its key values followed by its size. The size has to be an int64_t, since a Value
  // holding another type would not compare equal.
  EXPECT_EQ(reports[0].blocks[0], (std::vector<Value>{Value{std::string("shared@example.com")}, Value{int64_t{150}}}));
}

TEST(LargeBlocks, LimitIsExclusiveAndBlocksComeLargestFirst) {
  std::vector<StagedRecord> records = repeated(0, 5, {{"city", "oslo"}});
  append(records, repeated(5, 7, {{"city", "rome"}}));
  append(records, repeated(12, 6, {{"city", "lima"}}));
  Connection connection = testing_support::staging_connection(records);
  const json settings = rules_on({json{"city"}});

  // The groups hold 5, 7 and 6 records, and only those above 5 are reported. Ordering by name
  // would put lima before rome, so the checks below pin the order by size.
  const auto reports = checked(connection, settings, 5);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].blocks.size(), 2u);  // oslo holds exactly the limit
  EXPECT_EQ(reports[0].blocks[0][0], Value{std::string("rome")});
  EXPECT_EQ(reports[0].blocks[1][0], Value{std::string("lima")});
  // A rule with no block over the limit gives no report at all, rather than a report with an empty
  // list.
  EXPECT_TRUE(checked(connection, settings, 7).empty());
  // A negative limit reports every group whose key passes the NULL rule.
  EXPECT_EQ(checked(connection, settings, -1)[0].blocks.size(), 3u);
}

TEST(LargeBlocks, GroupsWithMissingKeysFollowTheTwoValueRule) {
  struct Case {
    const char* name;
    json columns;
    std::map<std::string, std::string> fields;
    bool reported;
  };
  // A rule on several columns needs at least two of them set. John and smith without a city make
  // two values, so the group is reported; john alone makes one, so it is not.
  const std::vector<Case> cases = {
      {"two columns, both set", {"first_name", "last_name"}, {{"first_name", "john"}, {"last_name", "smith"}}, true},
      {"two columns, one NULL", {"first_name", "last_name"}, {{"first_name", "john"}}, false},
      {"three columns, one NULL", {"first_name", "last_name", "city"}, {{"first_name", "john"}, {"last_name", "smith"}}, true},
      {"three columns, two NULL", {"first_name", "last_name", "city"}, {{"first_name", "john"}}, false},
  };
  for (const auto& c : cases) {
    // Four records against a limit of 3 are always enough, so the missing values alone decide each
    // case.
    Connection connection = testing_support::staging_connection(repeated(0, 4, c.fields));
    const auto reports = checked(connection, rules_on({c.columns}), 3);
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u) << c.name;
  }
}

TEST(LargeBlocks, RulesAreReadBeforeAnyQueryAndErrorsPassThrough) {
  Connection connection = testing_support::staging_connection(repeated(0, 3, {{"email", "a@b.c"}}));
  EXPECT_TRUE(check_for_large_blocks(connection, json::object()).empty());
  EXPECT_TRUE(check_for_large_blocks(connection, {{"blocking_rules", json::array()}}).empty());

  // The first rule names an unknown column and the second has no columns. Getting the KeyError,
  // not a DuckDBError, shows that every rule is read before the first query runs.
  const json missing_columns = {{"blocking_rules", {{{"columns", {"no_such_column"}}}, {{"name", "x"}}}}};
  try {
    check_for_large_blocks(connection, missing_columns);
    FAIL() << "expected KeyError";
  } catch (const KeyError& error) {
    EXPECT_STREQ(error.what(), "'columns'");
  }
  // Unknown columns and empty column lists are not caught while the rules are read; they surface
  // as DuckDB's own error.
  EXPECT_THROW(check_for_large_blocks(connection, rules_on({json{"no_such_column"}})), DuckDBError);
  EXPECT_THROW(check_for_large_blocks(connection, rules_on({json::array()})), DuckDBError);
  // These groups were made for one rule but are checked against two. Groups and rules belong
  // together, so a mismatch has to raise an error.
  const linkage::BlockGroups other_rules(connection, constants::TEMP_TABLE_NAME, {{"email"}});
  EXPECT_THROW(detail::check_for_large_blocks(
                   connection, other_rules,
                   detail::rule_columns(rules_on({json{"email"}, json{"phone"}}), "blocking_rules"), 100),
               AssertionError);

  try {
    check_for_large_blocks(connection, json::array());
    FAIL() << "expected TypeError";
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "Argument 'splink_config' has incorrect type (expected dict, got list)");
  }

  // The same settings raised a KeyError on the open connection, so the ValueError here shows that
  // the connection is checked before the rules are read.
  connection.close();
  try {
    check_for_large_blocks(connection, missing_columns);
    FAIL() << "expected ValueError";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "DuckDB connection is not initialized.");
  }
}

TEST(LargeBlocks, RefusalMessageListsEachRuleAndItsBlocks) {
  std::vector<StagedRecord> records = repeated(0, 250, {{"first_name", "john"}, {"last_name", "smith"}});
  append(records, repeated(250, 120, {{"first_name", "john"}, {"last_name", "o'neil"}, {"city", "boston"}}));
  Connection connection = testing_support::staging_connection(records);
  // The third rule names a state that no record has. The 120 Boston records still have two values
  // set and are reported; the 250 smiths have only a first name under that rule and are not.
  const json settings = rules_on({json{"first_name", "last_name"}, json{"city"}, json{"first_name", "state", "city"}});

  const auto reports = checked(connection, settings, 100);
  ASSERT_EQ(reports.size(), 3u);
  // A key of one column is printed bare, a longer one as a tuple with quoted text. A missing value
  // shows as None, and a name with an apostrophe switches to double quotes.
  EXPECT_EQ(large_block_refusal_message(reports),
            "Large blocks detected. Refine your blocking rules.\n"
            "Blocking rule on columns ['first_name', 'last_name']: 2 large blocks (max_block_size=100)\n"
            "    Block key: ('john', 'smith'), Block size: 250\n"
            "    Block key: ('john', \"o'neil\"), Block size: 120\n"
            "Blocking rule on columns ['city']: 1 large blocks (max_block_size=100)\n"
            "    Block key: boston, Block size: 120\n"
            "Blocking rule on columns ['first_name', 'state', 'city']: 1 large blocks (max_block_size=100)\n"
            "    Block key: ('john', None, 'boston'), Block size: 120");
}

TEST(LargeBlocks, RefusalMessageSkipsReportsWithoutBlocks) {
  // Built by hand, because the check itself leaves out rules that have no large block.
  LargeBlockReport empty{json{"email"}, {}, 100};
  LargeBlockReport one{json{"email"}, {{Value{std::string("x@y.z")}, Value{int64_t{101}}}}, 100};
  EXPECT_EQ(large_block_refusal_message({empty, one}),
            "Large blocks detected. Refine your blocking rules.\n"
            "Blocking rule on columns ['email']: 1 large blocks (max_block_size=100)\n"
            "    Block key: x@y.z, Block size: 101");
}

}  // namespace
}  // namespace velora::id_linker
