/*
 * Checks the per-rule statistics that compute_blocking_diagnostics returns for hand-written
 * staging records. The result is a JSON list with one object per blocking rule, in rule order, so
 * whole lists are compared at once.
 */
#include <gtest/gtest.h>

#include "id_linker/staging_fixture.hpp"
#include "velora/core/errors.hpp"
#include "velora/id_linker/blocking_diagnostics.hpp"

namespace velora::id_linker {
namespace {

using json = nlohmann::ordered_json;

TEST(BlockingDiagnostics, CountsBlocksLargestBlockAndPairsPerRule) {
  Connection connection = testing_support::staging_connection({
      {"1", {{"email", "a@x.com"}, {"first_name", "ann"}, {"last_name", "lee"}}},
      {"2", {{"email", "a@x.com"}, {"first_name", "ann"}, {"last_name", "lee"}}},
      {"3", {{"email", "a@x.com"}, {"first_name", "ann"}}},  // no last name: never paired on names
      {"4", {{"email", "b@x.com"}, {"first_name", "bob"}, {"last_name", "roe"}}},
      {"5", {{"email", "b@x.com"}, {"first_name", "bob"}, {"last_name", "roe"}}},
      {"6", {{"email", "c@x.com"}}},
      {"7", {{"first_name", "ann"}}},
  });
  const json settings = json::parse(R"({"linkage_model": "prob",
      "blocking_rules": [{"columns": ["email"]}, {"columns": ["first_name", "last_name"]}, {"columns": ["phone"]}]})");
  EXPECT_EQ(compute_blocking_diagnostics(connection, settings), json::parse(R"([
      {"columns": ["email"], "blocks": 2, "largest_block": 3, "candidate_pairs": 4},
      {"columns": ["first_name", "last_name"], "blocks": 2, "largest_block": 2, "candidate_pairs": 2},
      {"columns": ["phone"], "blocks": 0, "largest_block": 0, "candidate_pairs": 0}])"));
}

TEST(BlockingDiagnostics, NoRulesGiveAnEmptyListAndBadInputFails) {
  Connection connection = testing_support::staging_connection();
  EXPECT_EQ(compute_blocking_diagnostics(connection, json::object()), json::array());
  EXPECT_EQ(compute_blocking_diagnostics(connection, {{"blocking_rules", json::array()}}), json::array());
  EXPECT_THROW(compute_blocking_diagnostics(connection, json::array()), TypeError);
  // A rule on a column the staging table lacks surfaces as a database error instead of being
  // skipped.
  EXPECT_THROW(compute_blocking_diagnostics(connection, {{"blocking_rules", {{{"columns", {"nope"}}}}}}), DuckDBError);
  connection.close();
  // The same empty settings gave an empty list above, so this error comes from the closed
  // connection alone. The check has to stay last, since nothing can be queried afterwards.
  EXPECT_THROW(compute_blocking_diagnostics(connection, json::object()), AssertionError);
}

}  // namespace
}  // namespace velora::id_linker
