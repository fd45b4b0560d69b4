/*
 * Runs assign_clusters on small staging tables and reads the result back from the person table it
 * creates. Records paired by blocking rules are either linked outright or, when the model is
 * "prob", scored against a threshold, and the links are then merged into clusters. The tests
 * follow both routes through the phase names left in the timings object and through the cluster
 * ids that clusters_of collects. Because a call creates the person table and refuses to replace
 * it, a test that needs a second successful run opens a fresh connection.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "id_linker/staging_fixture.hpp"
#include "velora/core/errors.hpp"
#include "velora/id_linker/cluster_assignment.hpp"

namespace velora::id_linker {
namespace {

using json = nlohmann::ordered_json;
using testing_support::StagedRecord;
namespace c = constants;

// source_id -> cluster_id of the person table.
std::map<std::string, std::string> clusters_of(Connection& connection) {
  // The map is keyed by source id alone, so records of different datasets must not share one, or
  // the later row would overwrite the earlier. That is why the generated people below use the
  // prefixes p, d and h.
  const DataFrame frame = connection.query_df(std::string("SELECT source_id, cluster_id FROM ") + c::PERSON_TABLE_NAME);
  std::map<std::string, std::string> clusters;
  for (size_t row = 0; row < frame.num_rows(); ++row) {
    // std::get throws if a value is not a string, so a record left without a cluster id fails the
    // test here.
    clusters[std::get<std::string>(frame.column(0).at(row))] = std::get<std::string>(frame.column(1).at(row));
  }
  return clusters;
}

// Records 1 and 2 share an email, 2 and 3 share a phone, and 1 and 3 share neither, so 1 and 3 can
// meet only through 2. Record 4 shares no value with the others.
const std::vector<StagedRecord> LINKED_THROUGH_TWO_RULES = {
    {"1", {{"first_name", "ann"}, {"email", "ann@example.com"}}},
    {"2", {{"first_name", "anne"}, {"email", "ann@example.com"}, {"phone", "+15550001"}}},
    {"3", {{"first_name", "annie"}, {"phone", "+15550001"}}},
    {"4", {{"first_name", "bob"}, {"email", "bob@example.com"}, {"phone", "+15550002"}}},
};

// The nested braces build an array of two objects, [{"columns": ["email"]}, {"columns":
// ["phone"]}]. A brace level more or less changes the JSON type that nlohmann deduces.
const json EMAIL_AND_PHONE_RULES = {{"blocking_rules", {{{"columns", {"email"}}}, {{"columns", {"phone"}}}}}};

TEST(ClusterAssignment, RecordsLinkTransitivelyAndLoneRecordsStayTheirOwnCluster) {
  Connection connection = testing_support::staging_connection(LINKED_THROUGH_TWO_RULES);
  PhaseTimings timings;
  // A phase from an earlier run. The exact comparison of phases below fails unless assign_clusters
  // discards it before recording its own.
  timings.set("left_over", 1.0);
  const json diagnostics = assign_clusters(connection, EMAIL_AND_PHONE_RULES, 0.7, timings);

  const auto clusters = clusters_of(connection);
  ASSERT_EQ(clusters.size(), 4u);
  // The shared cluster id is the unique id of record 1, "<source_dataset>__<source_id>"; a lone
  // record carries its own unique id.
  EXPECT_EQ(clusters.at("1"), "crm__1");
  EXPECT_EQ(clusters.at("2"), "crm__1");
  EXPECT_EQ(clusters.at("3"), "crm__1");
  EXPECT_EQ(clusters.at("4"), "crm__4");

  // The person table is the staging table plus cluster_id, nothing else.
  std::vector<std::string> expected = connection.sql(std::string("SELECT * FROM ") + c::TEMP_TABLE_NAME).column_names();
  expected.push_back(c::CLUSTER_ID_COLUMN_NAME);
  EXPECT_EQ(connection.sql(std::string("SELECT * FROM ") + c::PERSON_TABLE_NAME).column_names(), expected);
  EXPECT_EQ(timings.phases(), (std::vector<std::string>{"assign_clusters_deterministic_link", "assign_clusters_cluster_pairwise",
                                                        "assign_clusters_to_table"}));
  // Only shared values form blocks: records 1 and 2 for the email, 2 and 3 for the phone. Bob's
  // own email and phone count in neither rule.
  EXPECT_EQ(diagnostics, json::parse(R"([
      {"columns": ["email"], "blocks": 1, "largest_block": 2, "candidate_pairs": 1},
      {"columns": ["phone"], "blocks": 1, "largest_block": 2, "candidate_pairs": 1}])"));

  // The person table is created, never replaced.
  connection.execute(std::string("UPDATE ") + c::TEMP_TABLE_NAME + " SET email = NULL, phone = NULL");
  // With email and phone cleared, a fresh assignment would leave record 3 on its own. Still
  // finding it in crm__1 afterwards shows that the failed call left the first result in place.
  EXPECT_THROW(assign_clusters(connection, EMAIL_AND_PHONE_RULES, 0.7, timings), DuckDBError);
  EXPECT_EQ(clusters_of(connection).at("3"), "crm__1");
}

// The model name is matched exactly, so "Prob" with a capital, a number and a missing key all take
// the deterministic route.
TEST(ClusterAssignment, EveryModelButProbIsDeterministic) {
  const std::vector<json> models = {json(), json("det"), json("Prob"), json(3)};
  for (const auto& model : models) {
    Connection connection = testing_support::staging_connection(LINKED_THROUGH_TWO_RULES);
    json settings = EMAIL_AND_PHONE_RULES;
    // The null entry stands for settings that have no linkage_model key at all.
    if (!model.is_null()) settings["linkage_model"] = model;  // no comparisons: not needed here
    PhaseTimings timings;
    assign_clusters(connection, settings, 0.7, timings);
    EXPECT_EQ(timings.phases().front(), "assign_clusters_deterministic_link") << model.dump();
    EXPECT_EQ(clusters_of(connection).at("3"), "crm__1") << model.dump();
  }
}

// Without rules no pairs are formed, although these records do share values, so the four records
// end in four clusters.
TEST(ClusterAssignment, NoBlockingRulesMeansNoLinks) {
  Connection connection = testing_support::staging_connection(LINKED_THROUGH_TWO_RULES);
  PhaseTimings timings;
  EXPECT_EQ(assign_clusters(connection, json::object(), 0.7, timings), json::array());
  const auto clusters = clusters_of(connection);
  EXPECT_EQ(std::set<std::string>({clusters.at("1"), clusters.at("2"), clusters.at("3"), clusters.at("4")}).size(), 4u);
}

// Generated people: 40 persons; 20 of them again with one typo or a missing value (true
// duplicates); 10 household members who share a person's phone and last name but nothing else.
std::vector<StagedRecord> people_with_typos() {
  // Names are picked by index so that no two of the 40 persons share a full name, which would pair
  // them under the name rule.
  const std::vector<std::string> first = {"olivia", "liam", "emma", "noah", "amelia", "oliver", "sophia", "elijah",
                                          "charlotte", "james", "mia", "william", "harper", "benjamin", "evelyn",
                                          "lucas", "abigail", "henry", "emily", "alexander"};
  const std::vector<std::string> last = {"johnson", "williams", "brown", "jones", "garcia", "miller", "davis",
                                         "rodriguez", "martinez", "hernandez", "lopez", "gonzalez", "wilson",
                                         "anderson", "thomas", "taylor", "moore", "jackson", "martin", "lee"};
  // Takes the text by value and changes exactly one character. The position must lie inside the
  // text; an existing 'x' becomes 'y' so that the result differs in every case.
  auto typo = [](std::string text, size_t position) {
    text[position] = text[position] == 'x' ? 'y' : 'x';
    return text;
  };
  std::vector<StagedRecord> records;
  for (int i = 0; i < 40; ++i) {
    const std::string given = first[i % 20];
    // 7 and 20 have no common factor, so the first 20 persons get 20 different last names. Adding
    // i / 20 shifts the second half: persons 0 and 20 are both olivia, but one is johnson and the
    // other williams.
    const std::string family = last[(i * 7 + i / 20) % 20];
    const std::string email = given + "." + family + std::to_string(i) + "@example.com";
    // The offsets stay below 310000 for i up to 39, so each phone has the same length and is
    // unique.
    const std::string phone = "+1555" + std::to_string(1000000 + i * 7919);
    const std::string birthdate = std::to_string(1950 + i) + "-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
    records.push_back({"p" + std::to_string(i),
                       {{"first_name", given}, {"last_name", family}, {"email", email}, {"phone", phone}, {"birthdate", birthdate}}});
    if (i < 20) {
      StagedRecord duplicate = records.back();
      duplicate.source_id = "d" + std::to_string(i);
      duplicate.source_dataset = "shop";
      // Each kind of damage hits five duplicates; for i = 0, "olivia" becomes "olxvia". The phone
      // is never touched, so the phone rule still pairs every duplicate with its original.
      switch (i % 4) {
        case 0: duplicate.fields["first_name"] = typo(given, 2); break;
        case 1: duplicate.fields["email"] = typo(email, 3); break;
        case 2: duplicate.fields["last_name"] = typo(family, 1); break;
        case 3: duplicate.fields.erase("birthdate"); break;
      }
      records.push_back(duplicate);
    } else if (i < 30) {
      // The phone rule pairs this record with person i, and the name rule pairs it with another
      // one: h20 is noah williams, just like p3. Emails and birthdates differ from both, so the
      // score has to keep them apart.
      records.push_back({"h" + std::to_string(i),
                         {{"first_name", first[(i + 3) % 20]},
                          {"last_name", family},
                          {"email", first[(i + 3) % 20] + ".home" + std::to_string(i) + "@example.org"},
                          {"phone", phone},
                          {"birthdate", std::to_string(1990 + i % 9) + "-11-2" + std::to_string(i % 10)}}});
    }
  }
  return records;
}

const json PROBABILISTIC = json::parse(R"({
    "linkage_model": "prob",
    "comparisons": ["first_name", "last_name", "birthdate", "email", "phone"],
    "blocking_rules": [{"columns": ["phone"]}, {"columns": ["email"]}, {"columns": ["first_name", "last_name"]}],
    "matching_rules": [{"columns": ["email"]}]})");

TEST(ClusterAssignment, ProbabilisticModelLinksTrueDuplicatesAndNotStrangers) {
  Connection connection = testing_support::staging_connection(people_with_typos());
  PhaseTimings timings;
  assign_clusters(connection, PROBABILISTIC, 0.7, timings);
  EXPECT_EQ(timings.phases(),
            (std::vector<std::string>{"assign_clusters_predict", "assign_clusters_cluster_pairwise", "assign_clusters_to_table"}));

  const auto clusters = clusters_of(connection);
  // 40 persons, 20 duplicates and 10 household members.
  ASSERT_EQ(clusters.size(), 70u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(clusters.at("d" + std::to_string(i)), clusters.at("p" + std::to_string(i))) << "duplicate " << i;
  }
  for (int i = 20; i < 30; ++i) {
    EXPECT_NE(clusters.at("h" + std::to_string(i)), clusters.at("p" + std::to_string(i))) << "household " << i;
  }
  std::set<std::string> distinct;
  for (const auto& [record, cluster] : clusters) distinct.insert(cluster);
  // 40 persons plus 10 household members. This total also catches a wrong link between unrelated
  // people, which the two loops above do not look at.
  EXPECT_EQ(distinct.size(), 50u);

  // Repeatable: the same input gives the same clusters.
  Connection again = testing_support::staging_connection(people_with_typos());
  assign_clusters(again, PROBABILISTIC, 0.7, timings);
  EXPECT_EQ(clusters_of(again), clusters);

  // Without matching rules there is no prior to estimate: refused before anything is linked.
  Connection strict = testing_support::staging_connection(people_with_typos());
  json no_prior = PROBABILISTIC;
  no_prior.erase("matching_rules");
  EXPECT_THROW(assign_clusters(strict, no_prior, 0.7, timings), ValueError);
  // The system catalog is queried instead of the person table, since selecting from a table that
  // does not exist would throw.
  EXPECT_EQ(std::get<int64_t>(strict.query_value(
                "SELECT count(*) FROM duckdb_tables() WHERE table_name = '" + std::string(c::PERSON_TABLE_NAME) + "'")),
            0);
}

TEST(ClusterAssignment, ComparisonsApplyOnlyToKnownStagingColumns) {
  // No birthdate column: a comparison on it would fail to bind; it is skipped instead, as are
  // names without a comparison.
  Connection connection = io::connect_in_memory();
  // An explicit property list replaces the fixture's default one, so the table has neither a
  // birthdate nor a city column.
  testing_support::create_staging_table(connection, {"first_name", "email", "phone"});
  testing_support::stage(connection, {{"1", {{"first_name", "ann"}, {"email", "a@x.com"}, {"phone", "1"}}},
                                      {"2", {{"first_name", "ann"}, {"email", "a@x.com"}, {"phone", "1"}}}});
  // "Email" differs from the staged column in letter case only.
  const json settings = json::parse(R"({"linkage_model": "prob", "comparisons": ["birthdate", "phone", "city", "Email"],
                                        "blocking_rules": [{"columns": ["phone"]}], "matching_rules": [{"columns": ["email"]}]})");
  PhaseTimings timings;
  EXPECT_NO_THROW(assign_clusters(connection, settings, 0.7, timings));
  // With no comparison the score is the prior alone: 1 pair / 0.8 of 1 pair, capped at 1.
  EXPECT_EQ(clusters_of(connection).at("2"), "crm__1");
}

TEST(ClusterAssignment, SettingsErrors) {
  Connection connection = testing_support::staging_connection(LINKED_THROUGH_TWO_RULES);
  PhaseTimings timings;
  try {
    // The comparisons are required for this model even when the list of blocking rules is empty.
    // The quotes in the expected text belong to the message.
    assign_clusters(connection, json::parse(R"({"linkage_model": "prob", "blocking_rules": []})"), 0.7, timings);
    FAIL() << "expected KeyError";
  } catch (const KeyError& error) {
    EXPECT_STREQ(error.what(), "'comparisons'");
  }
  EXPECT_THROW(assign_clusters(connection, json::parse(R"({"blocking_rules": [{"cols": ["email"]}]})"), 0.7, timings),
               KeyError);
  try {
    // The settings are a JSON string here, not an object; the message names both types in Python
    // terms.
    assign_clusters(connection, json("det"), 0.7, timings);
    FAIL() << "expected TypeError";
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "Argument 'splink_config' has incorrect type (expected dict, got str)");
  }
  // None of the three refused calls may leave a person table behind.
  EXPECT_EQ(std::get<int64_t>(connection.query_value(
                "SELECT count(*) FROM duckdb_tables() WHERE table_name = '" + std::string(c::PERSON_TABLE_NAME) + "'")),
            0);

  connection.close();
  try {
    // The settings are valid, so the closed connection is the only cause of this error.
    assign_clusters(connection, EMAIL_AND_PHONE_RULES, 0.7, timings);
    FAIL() << "expected ValueError";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "DuckDB connection is not initialized.");
  }
}

}  // namespace
}  // namespace velora::id_linker
