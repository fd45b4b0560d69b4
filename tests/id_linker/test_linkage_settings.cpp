/*
 * Feeds JSON settings to `read_linkage_settings` and checks the model chosen, the comparison
 * columns, the two rule lists and the error raised for faulty input. The model decides first:
 * unless `linkage_model` is exactly `prob`, the other entries are not looked at and the
 * deterministic model results. For the probabilistic model, entries are checked in a fixed order,
 * and the first fault ends the reading.
 */
#include <gtest/gtest.h>

#include "velora/core/errors.hpp"
#include "velora/id_linker/linkage_settings.hpp"

namespace velora::id_linker::detail {
namespace {

using json = nlohmann::ordered_json;

// The braces build an array holding one object, `[{"columns": ["email"]}]`. With one level fewer
// it would be a bare object and not a list of rules.
const json ONE_RULE = {{{"columns", {"email"}}}};

TEST(LinkageSettings, OnlyTheProbabilisticModelReadsComparisonsAndMatchingRules) {
  struct Case {
    const char* name;
    json settings;
    LinkageModel model;
    std::vector<std::string> comparisons;
  };
  // In these initialisers a list of name and value pairs becomes a JSON object and a list of plain
  // texts an array, which is how `comparisons` is given in both forms. The number 3 in the list is
  // skipped without an error.
  const std::vector<Case> cases = {
      {"nothing given", json::object(), LinkageModel::Deterministic, {}},
      {"another model ignores faulty entries",
       {{"linkage_model", "Prob"}, {"comparisons", 3}, {"matching_rules", "email"}},
       LinkageModel::Deterministic,
       {}},
      {"a list gives its texts",
       {{"linkage_model", "prob"}, {"comparisons", {"email", 3, "first_name"}}, {"matching_rules", ONE_RULE}},
       LinkageModel::Probabilistic,
       {"email", "first_name"}},
      {"a mapping gives its keys",
       {{"linkage_model", "prob"}, {"comparisons", {{"birthdate", 1}, {"email", 2}}}, {"matching_rules", ONE_RULE}},
       LinkageModel::Probabilistic,
       {"birthdate", "email"}},
      {"a text gives nothing",
       {{"linkage_model", "prob"}, {"comparisons", "email"}, {"matching_rules", ONE_RULE}},
       LinkageModel::Probabilistic,
       {}},
  };
  for (const auto& c : cases) {
    const LinkageSettings settings = read_linkage_settings(c.settings);
    EXPECT_EQ(settings.model, c.model) << c.name;
    EXPECT_EQ(settings.comparisons, c.comparisons) << c.name;
    EXPECT_EQ(settings.matching_rules.size(), c.model == LinkageModel::Probabilistic ? 1u : 0u) << c.name;
    EXPECT_TRUE(settings.blocking_rules.empty()) << c.name;
  }
}

TEST(LinkageSettings, RulesKeepTheirColumnsAsGivenAndTheFirstFaultIsReported) {
  const json given = {{"linkage_model", "prob"},
                      {"comparisons", {"email"}},
                      {"blocking_rules", {{{"columns", {"first_name", "last_name"}}}, {{"columns", {"phone"}}}}},
                      {"matching_rules", {{{"columns", {"email"}}, {"note", "sure"}}}}};
  const LinkageSettings settings = read_linkage_settings(given);
  ASSERT_EQ(settings.blocking_rules.size(), 2u);
  EXPECT_EQ(settings.blocking_rules[0].value, json({"first_name", "last_name"}));
  EXPECT_EQ(column_lists(settings.blocking_rules),
            (std::vector<std::vector<std::string>>{{"first_name", "last_name"}, {"phone"}}));
  // The rules are also kept as the raw JSON, so extra keys such as `note` survive.
  EXPECT_EQ(settings.matching_rules_value, given["matching_rules"]);

  // Comparisons, then matching rules, then blocking rules.
  json faulty = {{"linkage_model", "prob"}, {"blocking_rules", 1}};
  // Each step repairs one fault and leaves the next: missing comparisons give a KeyError, missing
  // matching rules a ValueError, and the number given for `blocking_rules` a TypeError.
  EXPECT_THROW(read_linkage_settings(faulty), KeyError);
  faulty["comparisons"] = {"email"};
  EXPECT_THROW(read_linkage_settings(faulty), ValueError);
  faulty["matching_rules"] = ONE_RULE;
  EXPECT_THROW(read_linkage_settings(faulty), TypeError);
}

}  // namespace
}  // namespace velora::id_linker::detail
