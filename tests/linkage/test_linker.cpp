/*
 * Runs the record linker on small in-memory tables and compares its results with hand-worked
 * answers or with a brute-force SQL join over the same rows. A typical test loads a "people"
 * table, builds settings, and lets a Linker turn blocking rules into candidate pairs, score them
 * and join them into clusters; helpers flatten the resulting tables into sorted text lines that
 * compare as plain lists. Where match weights are checked, training runs first, because scoring
 * reads the u probabilities and the prior held by the linker. A linker, its block groups and the
 * check queries work on the same connection, so the input table must exist before the linker is
 * built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/linkage/linkage.hpp"

namespace velora::linkage {
namespace {

using Row = std::vector<std::optional<std::string>>;

// A table "people" (id, first_name, last_name, email, phone, city) holding `rows`.
Connection people(const std::vector<Row>& rows) {
  Connection connection = io::connect_in_memory();
  // The columns are VARCHAR, ids included, so ids compare as text: '10' comes before '9'. Tests
  // that need numeric order pad the ids with zeros or cast them.
  connection.execute(
      "CREATE TABLE people (id VARCHAR, first_name VARCHAR, last_name VARCHAR, email VARCHAR, phone VARCHAR, city VARCHAR)");
  std::vector<Column> columns;
  for (const char* name : {"id", "first_name", "last_name", "email", "phone", "city"}) columns.emplace_back(name, ColumnType::String);
  for (const auto& row : rows) {
    // Cells are taken by position, so a row must hold six of them in the column order above. A
    // nullopt cell becomes an empty Value, which is stored as SQL NULL.
    for (size_t c = 0; c < columns.size(); ++c) columns[c].push_back(row[c] ? Value{*row[c]} : Value{});
  }
  // The registered frame is only a staging step. Its rows are copied into the real table, which
  // tests can later insert into and delete from, and the temporary name is then removed. SELECT *
  // matches columns by position, so the frame must keep the order of the CREATE TABLE.
  connection.register_frame("people_rows", DataFrame(std::move(columns)));
  connection.execute("INSERT INTO people SELECT * FROM people_rows");
  connection.unregister("people_rows");
  return connection;
}

// Takes both lists by value and moves them into the settings. Leaving out the comparisons gives
// settings that can still block and link, but have no evidence to score.
SettingsCreator settings_with(std::vector<BlockingRule> rules, std::vector<Comparison> comparisons = {}) {
  return SettingsCreator{.link_type = "dedupe_only",
                         .comparisons = std::move(comparisons),
                         .unique_id_column_name = "id",
                         .blocking_rules_to_generate_predictions = std::move(rules)};
}

// Sorted "left|right|match_key" lines of a pairs table.
std::vector<std::string> pair_lines(const PairsTable& pairs) {
  // Rows of a pairs table come in no promised order, so the lines are sorted before they are
  // compared. The match key is the index of the first rule that joins the pair: "a|c|1" says that
  // a and c were joined by the second rule and not by the first.
  const DataFrame frame = pairs.as_duckdbpyrelation().to_df();
  std::vector<std::string> lines;
  for (size_t row = 0; row < frame.num_rows(); ++row) {
    lines.push_back(to_display(frame.column("id_l").at(row)) + "|" + to_display(frame.column("id_r").at(row)) + "|" +
                    to_display(frame.column("match_key").at(row)));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Sorted "id:cluster" lines, one per record.
std::vector<std::string> cluster_lines(const ClusterResult& clusters) {
  // A line such as "b:a" says that record b belongs to the cluster named a. A record without any
  // link still has a line, with its own id on both sides.
  const DataFrame frame = clusters.as_duckdbpyrelation().to_df();
  std::vector<std::string> lines;
  for (size_t row = 0; row < frame.num_rows(); ++row) {
    lines.push_back(to_display(frame.column("id").at(row)) + ":" + to_display(frame.column(CLUSTER_ID_COLUMN).at(row)));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Several tests have numbers worked out from these rows, so a changed cell changes their answers.
// The five records make 10 possible pairs: one shares an e-mail (a-b), three share a phone (a-b,
// a-c, b-c), and the same three share the last name lee.
const std::vector<Row> HOUSEHOLD = {
    {"a", "ann", "lee", "ann@x.com", "111", "oslo"},
    {"b", "ann", "lee", "ann@x.com", "111", "oslo"},   // same e-mail and phone as a
    {"c", "bob", "lee", std::nullopt, "111", std::nullopt},        // same phone as a and b
    {"d", "dan", "roe", std::nullopt, std::nullopt, "rome"},       // shares nothing that blocks
    {"e", "eve", "fox", "eve@x.com", std::nullopt, std::nullopt},  // shares nothing
};

TEST(Linker, CandidatePairsAreUniqueAcrossRulesAndNullsNeverPair) {
  Connection connection = people(HOUSEHOLD);
  // The e-mail rule claims a-b, so the phone rule adds just a-c and b-c with key 1. The third rule
  // is implied by either of the first two and must add nothing. Records d and e both lack a phone,
  // and two missing values must not count as equal.
  Linker linker("people", settings_with({block_on({"email"}), block_on({"phone"}), block_on({"email", "phone"})}),
                DuckDBAPI(connection));
  EXPECT_EQ(linker.record_count(), 5);
  const PairsTable links = linker.inference().deterministic_link();
  EXPECT_FALSE(links.has_match_probability());
  EXPECT_EQ(pair_lines(links), (std::vector<std::string>{"a|b|0", "a|c|1", "b|c|1"}));
  // Working tables are written in any order, but the caller's setting comes back unchanged.
  EXPECT_EQ(connection.query_value("SELECT current_setting('preserve_insertion_order')"), Value{true});

  // Without blocking rules there are no pairs, yet clustering an empty pairs table must still
  // return each record as a cluster of its own.
  Linker without_rules("people", settings_with({}), DuckDBAPI(connection));
  const PairsTable none = without_rules.inference().deterministic_link();
  EXPECT_EQ(none.row_count(), 0);
  const ClusterResult singletons = without_rules.clustering().cluster_pairwise_predictions_at_threshold(none);
  EXPECT_EQ(singletons.cluster_count(), 5);
  EXPECT_EQ(cluster_lines(singletons), (std::vector<std::string>{"a:a", "b:b", "c:c", "d:d", "e:e"}));
}

// Every pair that some rule joins, with the first such rule, by brute force over all record pairs,
// on values with many repeats and missing values: the pairs must not depend on how blocking is
// carried out (keys per rule, rules over several columns, a rule repeated in another order, records
// laid out block by block).
TEST(Linker, CandidatePairsMatchABruteForceOverAllPairs) {
  std::vector<Row> rows;
  for (int i = 0; i < 120; ++i) {
    // A column is missing in one row out of nine, and otherwise cycles through `modulo` values.
    // For i = 2 the first name is "f" + 22 % 13 = "f9" and the phone is "p" + 22 % 4 = "p2". For i
    // = 1 both are missing, since 5 + 13 = 18 and 5 + 4 = 9 divide by 9.
    auto maybe = [i](int modulo, const std::string& prefix) -> std::optional<std::string> {
      if ((i * 5 + modulo) % 9 == 0) return std::nullopt;
      return prefix + std::to_string((i * 11) % modulo);
    };
    char id[8];
    // Zero padding makes text order agree with row order (r009 before r010). The longest id,
    // "r119", fits the buffer with its terminator.
    std::snprintf(id, sizeof id, "r%03d", i);
    rows.push_back({id, maybe(13, "f"), maybe(6, "l"), maybe(23, "e"), maybe(4, "p"), std::nullopt});
  }
  Connection connection = people(rows);
  const std::vector<std::vector<std::string>> rules = {{"email"}, {"last_name", "phone"}, {"first_name"}, {"phone", "last_name"}};
  std::vector<BlockingRule> blocking;
  for (const auto& columns : rules) blocking.push_back(block_on(columns));
  Linker linker("people", settings_with(blocking), DuckDBAPI(connection));
  // Builds a CASE that returns the index of the first rule a pair satisfies. A comparison with
  // NULL is not true, so it falls through to the next WHEN; a pair that no rule joins reaches END
  // without an ELSE and becomes NULL, which the query filters out. Rule 3 repeats rule 1 with its
  // columns swapped, so key 3 can never appear.
  std::string first_rule = "CASE";
  for (size_t k = 0; k < rules.size(); ++k) {
    first_rule += " WHEN";
    for (size_t c = 0; c < rules[k].size(); ++c) {
      first_rule += std::string(c ? " AND" : "") + " l." + rules[k][c] + " = r." + rules[k][c];
    }
    first_rule += " THEN " + std::to_string(k);
  }
  first_rule += " END";
  const DataFrame expected = connection.query_df("SELECT l.id || '|' || r.id || '|' || (" + first_rule +
                                                 ") AS line FROM people l JOIN people r ON l.id < r.id WHERE (" + first_rule +
                                                 ") IS NOT NULL ORDER BY line");
  std::vector<std::string> expected_lines;
  for (size_t row = 0; row < expected.num_rows(); ++row) expected_lines.push_back(std::get<std::string>(expected.column(0).at(row)));
  // Guards the test itself: with few or no expected pairs, the comparisons below would prove
  // little.
  ASSERT_GT(expected_lines.size(), 300u);
  EXPECT_EQ(pair_lines(linker.inference().deterministic_link()), expected_lines);
  // The settings hold no comparisons and no threshold is given, so predictions must contain the
  // same pairs and keys as the links.
  EXPECT_EQ(pair_lines(linker.inference().predict()), expected_lines);

  // Block keys hash the rules' values; where different values share a hash (forced here by
  // keeping one bit of it), the keys must still pair exactly the records with equal values.
  for (const int bits : {1, 63}) {
    // With one bit kept there are just two possible hashes, so unequal values are sure to collide;
    // with 63 bits the hash keeps nearly its full width. The pairs must be the same in both cases.
    const BlockGroups groups(connection, "people", rules, bits);
    // Blocks this big make the linker lay the records out by the first_name blocks.
    EXPECT_GT(groups.pair_count(2), 2 * 120);
    // The linker receives the groups by pointer. They are declared before it and so are destroyed
    // after it, which keeps the pointer valid for as long as the linker exists.
    Linker reusing("people", settings_with(blocking), DuckDBAPI(connection), &groups);
    EXPECT_EQ(pair_lines(reusing.inference().deterministic_link()), expected_lines) << bits << " bits";
  }
}

TEST(Linker, BlockGroupsHoldEachRulesGroupsAndMustMatchTheRules) {
  Connection connection = people(HOUSEHOLD);
  const BlockGroups groups(connection, "people", {{"phone"}, {"last_name", "city"}});
  // NULLS FIRST puts the group of missing phones in row 0, with d and e (size 2). Row 1 is phone
  // 111 with a, b and c (size 3).
  const DataFrame phones = connection.query_df("SELECT " + BlockGroups::key_column(0) + ", " + BlockGroups::SIZE_COLUMN +
                                               " FROM " + sql::quote_identifier(groups.table(0)) + " ORDER BY 1 NULLS FIRST");
  EXPECT_EQ(phones.column(0).at(0), Value{});  // missing values form a group too
  EXPECT_EQ(phones.column(1).at(0), Value{int64_t{2}});
  EXPECT_EQ(phones.column(1).at(1), Value{int64_t{3}});
  // The four groups are lee/oslo (a, b), lee/NULL (c), roe/rome (d) and fox/NULL (e). A missing
  // city separates c from a and b although the last name is the same.
  EXPECT_EQ(std::get<int64_t>(connection.query_value("SELECT count(*) FROM " + sql::quote_identifier(groups.table(1)))), 4);

  // Prepared groups belong to a list of rules by position. A linker with fewer rules, or with the
  // same two rules in the other order, would read the wrong table for a rule, so both are refused.
  EXPECT_THROW(Linker("people", settings_with({block_on({"phone"})}), DuckDBAPI(connection), &groups), ValueError);
  EXPECT_THROW(Linker("people", settings_with({block_on({"last_name", "city"}), block_on({"phone"})}),
                      DuckDBAPI(connection), &groups),
               ValueError);
  // A rule the table cannot answer fails with the database's error, and leaves no working table.
  const auto working_tables = [&] {
    return std::get<int64_t>(
        connection.query_value("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__velora_linkage_%groups'"));
  };
  // The groups object above is still alive and its tables are counted too, so the checks compare
  // with this starting count rather than with zero.
  const int64_t before = working_tables();
  // The good rule comes first on purpose: if tables are built in rule order, one already exists
  // when the second rule fails, and it has to be removed on the way out.
  EXPECT_THROW(BlockGroups(connection, "people", {{"phone"}, {"no_such_column"}}), DuckDBError);
  EXPECT_EQ(working_tables(), before);
  { const BlockGroups dropped(connection, "people", {{"phone"}}); }
  // The braces above ended the life of the object, so its table must be gone by now.
  EXPECT_EQ(working_tables(), before);
}

TEST(Linker, ClustersAreConnectedComponentsWithEveryRecordPresent) {
  // Listed out of id order: a cluster is named by its first id, whatever the insertion order.
  Connection connection = people({HOUSEHOLD[4], HOUSEHOLD[2], HOUSEHOLD[0], HOUSEHOLD[3], HOUSEHOLD[1]});
  // The e-mail joins a-b and the phone joins a, b and c, so the components are {a, b, c}, {d} and
  // {e}. Record a is inserted third, which shows that the name comes from the order of ids and not
  // of rows.
  Linker linker("people", settings_with({block_on({"email"}), block_on({"phone"})}), DuckDBAPI(connection));
  const ClusterResult clusters =
      linker.clustering().cluster_pairwise_predictions_at_threshold(linker.inference().deterministic_link());
  EXPECT_EQ(clusters.cluster_count(), 3);
  EXPECT_EQ(cluster_lines(clusters), (std::vector<std::string>{"a:a", "b:a", "c:a", "d:d", "e:e"}));

  const Relation relation = clusters.as_duckdbpyrelation();
  // The relation shows the input columns in their own order, with the cluster id appended last.
  EXPECT_EQ(relation.column_names(),
            (std::vector<std::string>{"id", "first_name", "last_name", "email", "phone", "city", "cluster_id"}));
  // Writing the relation to a table lets plain SQL check that the cluster id sits beside the right
  // input row: d is the one record from rome.
  relation.to_table("clustered");
  EXPECT_EQ(std::get<int64_t>(connection.query_value("SELECT count(*) FROM clustered WHERE city = 'rome' AND cluster_id = 'd'")), 1);

  // Rows deleted from the input leave gaps in its row numbers; every row keeps its own cluster.
  connection.execute("INSERT INTO people VALUES ('f', 'fay', 'fox', 'eve@x.com', NULL, NULL), ('g', NULL, NULL, NULL, '111', NULL)");
  connection.execute("DELETE FROM people WHERE id IN ('c', 'd')");
  // A new linker reads the changed table. The rows left are e, a, b, f and g: f joins e by e-mail,
  // and g joins a and b by phone.
  Linker after_deletes("people", settings_with({block_on({"email"}), block_on({"phone"})}), DuckDBAPI(connection));
  const ClusterResult reclustered =
      after_deletes.clustering().cluster_pairwise_predictions_at_threshold(after_deletes.inference().deterministic_link());
  EXPECT_EQ(cluster_lines(reclustered), (std::vector<std::string>{"a:a", "b:a", "e:e", "f:e", "g:a"}));
}

// Uses integer ids, listed out of order, to check that cluster ids are not turned into text. Rows
// 30 and 10 share an e-mail, so both get cluster 10, while 20 stays alone.
TEST(Linker, ClusterIdsKeepTheTypeOfTheUniqueIds) {
  Connection connection = io::connect_in_memory();
  connection.execute("CREATE TABLE numbered AS SELECT * FROM (VALUES (30, 'x'), (10, 'x'), (20, 'y')) t(id, email)");
  Linker linker("numbered", settings_with({block_on({"email"})}), DuckDBAPI(connection));
  const ClusterResult clusters =
      linker.clustering().cluster_pairwise_predictions_at_threshold(linker.inference().deterministic_link());
  clusters.as_duckdbpyrelation().to_table("clustered");
  EXPECT_EQ(connection.query_value("SELECT typeof(cluster_id) FROM clustered LIMIT 1"), Value{std::string("INTEGER")});
  EXPECT_EQ(connection.query_value("SELECT string_agg(id || ':' || cluster_id, ' ' ORDER BY id) FROM clustered"),
            Value{std::string("10:10 20:20 30:10")});
}

TEST(Linker, EveryRowGetsItsOwnClusterAtScaleOnSeveralThreads) {
  // Many chunks of rows on four threads, inserted out of id order and with gaps from deleted rows:
  // the names written beside the input must stay with their rows.
  Connection connection = io::connect_in_memory(std::nullopt, std::nullopt, 4);
  // i // 3 gives three neighbouring rows the same e-mail, and one row in four has none. Rows 0 to
  // 2 leave r000001 and r000002 sharing e0, while rows 9 to 11 share e3. ORDER BY hash(i) shuffles
  // the insertion order, and the padded ids keep text order equal to number order.
  connection.execute(
      "CREATE TABLE people AS SELECT 'r' || lpad(CAST(i AS VARCHAR), 6, '0') AS id, "
      "CASE WHEN i % 4 = 0 THEN NULL ELSE 'e' || CAST(i // 3 AS VARCHAR) END AS email "
      "FROM range(60000) t(i) ORDER BY hash(i)");
  // Removes roughly one row in seven, scattered over the table, so row numbers no longer run
  // without gaps.
  connection.execute("DELETE FROM people WHERE hash(id) % 7 = 0");
  Linker linker("people", settings_with({block_on({"email"})}), DuckDBAPI(connection));
  const ClusterResult clusters =
      linker.clustering().cluster_pairwise_predictions_at_threshold(linker.inference().deterministic_link());
  clusters.as_duckdbpyrelation().to_table("clustered");

  const auto count = [&](const std::string& sql) { return std::get<int64_t>(connection.query_value(sql)); };
  EXPECT_EQ(count("SELECT count(*) FROM clustered"), count("SELECT count(*) FROM people"));
  // With a single rule on e-mail, a cluster is exactly the group of rows with that e-mail, named
  // by its smallest id; a row without an e-mail is its own cluster. IS DISTINCT FROM also counts a
  // NULL cluster id as a mismatch, which <> would silently skip.
  EXPECT_EQ(count("SELECT count(*) FROM (SELECT cluster_id, CASE WHEN email IS NULL THEN id ELSE min(id) OVER "
                  "(PARTITION BY email) END AS expected FROM clustered) WHERE cluster_id IS DISTINCT FROM expected"),
            0);
  EXPECT_EQ(clusters.cluster_count(), count("SELECT count(DISTINCT cluster_id) FROM clustered"));
}

// Pairs are tied to the linker that made them: a second linker refuses them even though its table,
// settings and connection are the same. A threshold needs scores, and deterministic links have
// none.
TEST(Linker, ClusteringRefusesForeignPairsAndThresholdsWithoutScores) {
  Connection connection = people(HOUSEHOLD);
  Linker first("people", settings_with({block_on({"email"})}), DuckDBAPI(connection));
  Linker second("people", settings_with({block_on({"email"})}), DuckDBAPI(connection));
  const PairsTable links = first.inference().deterministic_link();
  EXPECT_THROW(second.clustering().cluster_pairwise_predictions_at_threshold(links), ValueError);
  EXPECT_THROW(first.clustering().cluster_pairwise_predictions_at_threshold(links, 0.5), ValueError);
  // Settings are checked at construction: a link type of link_only is refused there, and block_on
  // refuses an empty column list, which would otherwise make a rule without a condition.
  EXPECT_THROW(Linker("people", SettingsCreator{.link_type = "link_only"}, DuckDBAPI(connection)), ValueError);
  EXPECT_THROW(block_on({}), ValueError);
}

TEST(Linker, ComparisonLevelsFollowTheThresholds) {
  Connection connection = people({
      {"1", "martha", "x", "john@x.com", "p1", std::nullopt},
      {"2", "martha", "x", "john@x.com", "p1", std::nullopt},  // exact on both
      {"3", "martha", "x", "jon@x.com", "p2", std::nullopt},
      {"4", "marhta", "x", "john@x.com", "p2", std::nullopt},  // Jaro-Winkler 0.961; one edit
      {"5", "dwayne", "x", "jonh@x.com", "p3", std::nullopt},
      {"6", "duane", "x", "john@x.com", "p3", std::nullopt},  // Jaro-Winkler 0.84; a swap is two edits
      {"7", "abc", "x", "ann@y.org", "p4", std::nullopt},
      {"8", "xyz", "x", "bob@z.net", "p4", std::nullopt},  // nothing alike
      {"9", std::nullopt, "x", "a@b.c", "p5", std::nullopt},
      {"10", "ann", "x", std::nullopt, "p5", std::nullopt},  // missing values
  });
  // The phone rule pairs each record with its neighbour alone (1-2, 3-4 and so on), so one output
  // row tests one level of both comparisons.
  SettingsCreator settings = settings_with(
      {block_on({"phone"})}, {JaroWinklerAtThresholds("first_name", {0.9, 0.7}), LevenshteinAtThresholds("email", {1, 2})});
  // Both flags are set because the checks below read the gamma columns and the compared values of
  // either side, such as first_name_l and email_r.
  settings.retain_intermediate_calculation_columns = true;
  settings.retain_matching_columns = true;
  Linker linker("people", std::move(settings), DuckDBAPI(connection));
  // The cast orders the pairs by number. As text '10' is less than '9', but whichever of the two
  // stands on the left, that pair still sorts last.
  const DataFrame frame = connection.query_df("SELECT * FROM (" + linker.inference().predict().as_duckdbpyrelation().sql_text() +
                                              ") ORDER BY CAST(id_l AS INTEGER)");
  ASSERT_EQ(frame.num_rows(), 5u);
  // Levels count down from the strictest: 3 is an exact match, 2 meets the first threshold, 1 the
  // second, 0 none of them, and -1 means that a value is missing. The e-mails jonh and john differ
  // by a swap, which costs two edits and so lands on level 1.
  const std::vector<int64_t> first = {3, 2, 1, 0, -1};
  const std::vector<int64_t> email = {3, 2, 1, 0, -1};
  for (size_t row = 0; row < 5; ++row) {
    EXPECT_EQ(frame.column("gamma_first_name").at(row), Value{first[row]}) << row;
    EXPECT_EQ(frame.column("gamma_email").at(row), Value{email[row]}) << row;
  }
  EXPECT_EQ(frame.column("first_name_l").at(2), Value{std::string("dwayne")});
  EXPECT_EQ(frame.column("email_r").at(2), Value{std::string("john@x.com")});
}

// Predictions and links of the same rules are the same pairs, shown with the same column types,
// and cluster alike when every prediction counts as a link, however each table stores them.
TEST(Linker, PredictionsShowThePairsAndTypesOfLinks) {
  Connection connection = people({
      {"1", "ann", "lee", "ann@x.com", "p1", std::nullopt},
      {"2", "anne", "lee", "ann@x.com", "p2", std::nullopt},
      {"3", "bob", "ray", "bob@x.com", "p2", std::nullopt},
      {"4", "cy", "fox", "cy@x.com", "p3", std::nullopt},
      {"5", "dee", "oak", "dee@x.com", std::nullopt, std::nullopt},
  });
  // Record 2 shares its e-mail with 1 and its phone with 3, so each rule contributes one pair.
  // Records 4 and 5 match nobody.
  Linker linker("people", settings_with({block_on({"email"}), block_on({"phone"})},
                                        {JaroWinklerAtThresholds("first_name", {0.9, 0.7}), ExactMatch("last_name")}),
                DuckDBAPI(connection));
  const PairsTable predictions = linker.inference().predict();
  const PairsTable links = linker.inference().deterministic_link();
  EXPECT_EQ(pair_lines(predictions), (std::vector<std::string>{"1|2|0", "2|3|1"}));
  EXPECT_EQ(pair_lines(predictions), pair_lines(links));
  auto types = [&](const PairsTable& pairs) {
    // DESCRIBE returns the column types without looking at the values. Sorting by column name
    // lines up the three rows of both tables for the comparison below.
    return connection.query_df("SELECT column_name, column_type FROM (DESCRIBE " + pairs.as_duckdbpyrelation().sql_text() +
                               ") WHERE column_name IN ('id_l', 'id_r', 'match_key') ORDER BY column_name");
  };
  const DataFrame predicted = types(predictions);
  const DataFrame linked = types(links);
  ASSERT_EQ(predicted.num_rows(), 3u);
  for (size_t row = 0; row < 3; ++row) EXPECT_EQ(predicted.column(1).at(row), linked.column(1).at(row)) << row;
  // A threshold of 0.0 keeps each prediction whatever its score, so scored pairs and plain links
  // must lead to the same clusters.
  EXPECT_EQ(cluster_lines(linker.clustering().cluster_pairwise_predictions_at_threshold(predictions, 0.0)),
            cluster_lines(linker.clustering().cluster_pairwise_predictions_at_threshold(links)));
}

// Two thresholds give four levels: exact, one for each threshold, and everything else. Missing
// values have no entry here. The shares of a comparison add up to 1, and the tests that compute
// match weights rely on these defaults.
TEST(Linker, DefaultMProbabilitiesAreDocumentedValues) {
  const Comparison jaro = JaroWinklerAtThresholds("first_name", {0.9, 0.7});
  const Comparison edits = LevenshteinAtThresholds("email", {1, 2});
  const Comparison exact = ExactMatch("birthdate");
  for (const Comparison* comparison : {&jaro, &edits}) {
    ASSERT_EQ(comparison->levels().size(), 4u);
    const std::vector<double> expected = {0.80, 0.10, 0.05, 0.05};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(comparison->levels()[i].m_probability, expected[i], 1e-12);
  }
  ASSERT_EQ(exact.levels().size(), 2u);
  EXPECT_NEAR(exact.levels()[0].m_probability, 0.90, 1e-12);
  EXPECT_NEAR(exact.levels()[1].m_probability, 0.10, 1e-12);
  EXPECT_EQ(edits.levels()[1].label, "Levenshtein distance <= 1");
  EXPECT_EQ(jaro.levels()[2].label, "Jaro-Winkler similarity >= 0.7");
}

TEST(Linker, UProbabilitiesAreSmoothedCountsOverEveryPairOfASmallInput) {
  // Six pairs: three have a missing city; of the other three one is exact and two differ.
  Connection connection = people({{"1", "x", "x", std::nullopt, std::nullopt, "oslo"},
                                   {"2", "x", "x", std::nullopt, std::nullopt, "oslo"},
                                   {"3", "x", "x", std::nullopt, std::nullopt, "rome"},
                                   {"4", "x", "x", std::nullopt, std::nullopt, std::nullopt}});
  Linker linker("people", settings_with({}, {ExactMatch("city"), ExactMatch("first_name")}), DuckDBAPI(connection));
  // The limit of 10000 is far above the six possible pairs, so they are all counted and the result
  // is exact, without sampling.
  linker.training().estimate_u_using_random_sampling(10000);
  const auto& city = linker.comparisons()[0].levels();
  // Half a count is added to each level. City has 1 exact and 2 differing pairs, which gives (1 +
  // 0.5) / (3 + 2 * 0.5) = 1.5 / 4. Pairs with a missing city stay out of both the count and the
  // total.
  EXPECT_DOUBLE_EQ(city[0].u_probability, 1.5 / 4.0);
  EXPECT_DOUBLE_EQ(city[1].u_probability, 2.5 / 4.0);
  // Every pair agrees on first_name: the unseen level keeps a smoothed share, never zero.
  const auto& first = linker.comparisons()[1].levels();
  // All six pairs are exact: (6 + 0.5) / (6 + 1) = 6.5 / 7, which leaves 0.5 / 7 for the level not
  // seen. A share of zero there would make the Bayes factor m / u infinite.
  EXPECT_DOUBLE_EQ(first[0].u_probability, 6.5 / 7.0);
  EXPECT_DOUBLE_EQ(first[1].u_probability, 0.5 / 7.0);
  EXPECT_THROW(linker.training().estimate_u_using_random_sampling(0), ValueError);
}

TEST(Linker, SampledUProbabilitiesRepeatForASeed) {
  std::vector<Row> rows;
  for (int i = 0; i < 400; ++i) {
    rows.push_back({"r" + std::to_string(i), "name" + std::to_string(i % 13), "x", std::nullopt, std::nullopt,
                    i % 5 == 0 ? std::optional<std::string>() : "city" + std::to_string(i % 3)});
  }
  Connection connection = people(rows);
  auto estimate = [&](uint64_t seed) {
    Linker linker("people", settings_with({}, {ExactMatch("city"), JaroWinklerAtThresholds("first_name", {0.9, 0.7})}),
                  DuckDBAPI(connection));
    // 400 records make 79800 pairs, far more than the 2000 asked for, so here the pairs really are
    // sampled and the seed matters.
    linker.training().estimate_u_using_random_sampling(2000, seed);
    std::vector<double> u;
    for (const auto& comparison : linker.comparisons()) {
      double total = 0.0;
      for (const auto& level : comparison.levels()) {
        u.push_back(level.u_probability);
        total += level.u_probability;
      }
      EXPECT_NEAR(total, 1.0, 1e-12);
    }
    return u;
  };
  const std::vector<double> first = estimate(DEFAULT_SAMPLING_SEED);
  // Compares the doubles exactly: the same seed must draw the same pairs. The other seed must give
  // a different result, which shows that the seed reaches the sampling.
  EXPECT_EQ(estimate(DEFAULT_SAMPLING_SEED), first);
  EXPECT_NE(estimate(7), first);
  // About a third of the non-null city pairs agree.
  EXPECT_NEAR(first[0], 1.0 / 3.0, 0.05);
}

TEST(Linker, PriorCountsPairsOfAnyRuleOnce) {
  std::vector<Row> rows;
  for (int i = 0; i < 80; ++i) {
    auto maybe = [&](int modulo, const char* prefix) -> std::optional<std::string> {
      if ((i * 7 + modulo) % 11 == 0) return std::nullopt;
      return prefix + std::to_string((i * 13) % modulo);
    };
    rows.push_back({"r" + std::to_string(i), maybe(5, "f"), maybe(7, "l"), maybe(17, "e"), maybe(3, "p"), std::nullopt});
  }
  Connection connection = people(rows);
  Linker linker("people", settings_with({}), DuckDBAPI(connection));
  const std::vector<BlockingRule> rules = {block_on({"first_name"}), block_on({"last_name", "phone"}), block_on({"email"}),
                                           block_on({"phone", "last_name"})};
  // The prior is the number of distinct pairs matched by at least one rule, divided by the recall
  // and by the number of possible pairs, 80 * 79 / 2 = 3160. The last rule repeats the second in
  // another order and must not add to the count, so the SQL below leaves it out.
  linker.training().estimate_probability_two_random_records_match(rules, 0.8);
  const Value brute_force = connection.query_value(
      "SELECT count(*) FROM people l JOIN people r ON l.id < r.id WHERE l.first_name = r.first_name "
      "OR (l.last_name = r.last_name AND l.phone = r.phone) OR l.email = r.email");
  const double expected = static_cast<double>(std::get<int64_t>(brute_force)) / 0.8 / (80.0 * 79.0 / 2.0);
  EXPECT_GT(expected, 0.0);
  EXPECT_DOUBLE_EQ(linker.probability_two_random_records_match(), expected);
}

// Many rules, some implied by others, some repeated in another order: each pair that satisfies
// any of them counts once, as a brute force over all pairs counts it.
TEST(Linker, PriorOfManyRulesCountsEachMatchingPairOnce) {
  std::vector<Row> rows;
  for (int i = 0; i < 150; ++i) {
    auto maybe = [&](int modulo, const char* prefix) -> std::optional<std::string> {
      if ((i * 3 + modulo) % 13 == 0) return std::nullopt;
      return prefix + std::to_string((i * 7) % modulo);
    };
    rows.push_back({"r" + std::to_string(i), maybe(11, "f"), maybe(9, "l"), maybe(31, "e"), maybe(5, "p"), maybe(4, "c")});
  }
  Connection connection = people(rows);
  const std::vector<std::string> columns = {"first_name", "last_name", "email", "phone", "city"};
  // Every non-empty set of the five columns (31 rules), widest first, then two repeats.
  std::vector<std::vector<std::string>> rule_columns;
  // A set bit c of the mask picks columns[c]; mask 5, for example, is first_name with email. The
  // outer loop keeps the masks with `size` bits, which gives 1 + 5 + 10 + 10 + 5 = 31 rules from
  // widest to narrowest.
  for (unsigned size = 5; size >= 1; --size) {
    for (unsigned mask = 1; mask < 32; ++mask) {
      if (static_cast<unsigned>(__builtin_popcount(mask)) != size) continue;
      std::vector<std::string> rule;
      for (size_t c = 0; c < columns.size(); ++c) {
        if (mask & (1u << c)) rule.push_back(columns[c]);
      }
      rule_columns.push_back(rule);
    }
  }
  rule_columns.push_back({"phone", "first_name"});
  rule_columns.push_back({"email"});
  ASSERT_EQ(rule_columns.size(), 33u);

  // The last three rules are city, phone with first_name, and email. Twelve rules add the other
  // single columns and some pairs of columns, and the full list holds wide rules that the narrow
  // ones already imply.
  for (const size_t count : {size_t{3}, size_t{12}, rule_columns.size()}) {
    SCOPED_TRACE(count);
    // The last `count` rules: narrow ones and their repeats, then ever wider ones.
    const std::vector<std::vector<std::string>> chosen(rule_columns.end() - static_cast<std::ptrdiff_t>(count),
                                                       rule_columns.end());
    std::vector<BlockingRule> rules;
    std::string any_rule;
    for (const auto& rule : chosen) {
      rules.push_back(block_on(rule));
      std::string all_columns;
      for (const auto& column : rule) all_columns += std::string(all_columns.empty() ? "" : " AND ") + "l." + column + " = r." + column;
      any_rule += std::string(any_rule.empty() ? "" : " OR ") + "(" + all_columns + ")";
    }
    Linker linker("people", settings_with({}), DuckDBAPI(connection));
    // A recall of 1.0 leaves the count unscaled, so the prior is just the matching pairs over 150
    // * 149 / 2 = 11175.
    linker.training().estimate_probability_two_random_records_match(rules, 1.0);
    const int64_t brute_force = std::get<int64_t>(
        connection.query_value("SELECT count(*) FROM people l JOIN people r ON l.id < r.id WHERE " + any_rule));
    ASSERT_GT(brute_force, 0);
    EXPECT_DOUBLE_EQ(linker.probability_two_random_records_match(), static_cast<double>(brute_force) / (150.0 * 149.0 / 2.0));
  }
}

TEST(Linker, PriorIsZeroWithoutMatchesAndNeverAboveOne) {
  Connection connection = people(HOUSEHOLD);
  Linker linker("people", settings_with({}), DuckDBAPI(connection));
  EXPECT_DOUBLE_EQ(linker.probability_two_random_records_match(), DEFAULT_PROBABILITY_TWO_RANDOM_RECORDS_MATCH);
  // Ids are unique, so this rule matches no pair and the prior becomes zero, replacing the
  // default. An empty rule list gives the same answer.
  linker.training().estimate_probability_two_random_records_match({block_on({"id"})}, 0.8);
  EXPECT_EQ(linker.probability_two_random_records_match(), 0.0);
  linker.training().estimate_probability_two_random_records_match({}, 0.8);
  EXPECT_EQ(linker.probability_two_random_records_match(), 0.0);
  // Last name and phone match the same three pairs, which count once: 3 / 0.5 / 10 = 0.6. With a
  // recall of 0.1 the formula gives 3, which is capped at 1.
  linker.training().estimate_probability_two_random_records_match({block_on({"last_name"}), block_on({"phone"})}, 0.5);
  EXPECT_DOUBLE_EQ(linker.probability_two_random_records_match(), 6.0 / 10.0);
  linker.training().estimate_probability_two_random_records_match({block_on({"last_name"}), block_on({"phone"})}, 0.1);
  EXPECT_EQ(linker.probability_two_random_records_match(), 1.0);
  EXPECT_THROW(linker.training().estimate_probability_two_random_records_match({block_on({"phone"})}, 0.0), ValueError);

  // One record has no pairs at all, so the prior must come out as 0 and not as the undefined 0 /
  // 0.
  Connection lonely = people({HOUSEHOLD[0]});
  Linker single("people", settings_with({}), DuckDBAPI(lonely));
  single.training().estimate_probability_two_random_records_match({block_on({"phone"})}, 0.8);
  EXPECT_EQ(single.probability_two_random_records_match(), 0.0);
}

TEST(Linker, MatchWeightIsPriorOddsPlusLevelBayesFactors) {
  Connection connection = people(HOUSEHOLD);
  Linker linker("people", settings_with({block_on({"phone"})}, {ExactMatch("first_name"), ExactMatch("email")}),
                DuckDBAPI(connection));
  // Training must come before predict, which uses the values the linker holds at that moment. Of
  // the 10 pairs one agrees on the first name, so u is 1.5 / 11; of the three pairs that have both
  // e-mails one agrees, so u is 1.5 / 4.
  linker.training().estimate_u_using_random_sampling(10000);
  linker.training().estimate_probability_two_random_records_match({block_on({"email"})}, 0.8);
  const double prior = linker.probability_two_random_records_match();
  EXPECT_DOUBLE_EQ(prior, 1.0 / 0.8 / 10.0);
  const auto& first = linker.comparisons()[0].levels();
  const auto& email = linker.comparisons()[1].levels();
  auto bayes = [](const ComparisonLevel& level) { return std::log2(level.m_probability / level.u_probability); };
  // Weights add up in log2. With a prior of 0.125 the odds are 1 / 7, about -2.81. For a-b the
  // Bayes factors are 0.9 / (1.5 / 11) = 6.6 and 0.9 / 0.375 = 2.4, so its odds are 15.84 / 7,
  // about 2.26, and its probability is about 0.69.
  const double prior_odds = std::log2(prior / (1.0 - prior));

  const DataFrame frame = connection.query_df(
      "SELECT id_l, id_r, match_weight, match_probability FROM (" +
      linker.inference().predict().as_duckdbpyrelation().sql_text() + ") ORDER BY id_l, id_r");
  ASSERT_EQ(frame.num_rows(), 3u);
  // a-b: both exact; a-c and b-c: first name differs, e-mail missing on c (no evidence).
  const std::vector<double> expected = {prior_odds + bayes(first[0]) + bayes(email[0]), prior_odds + bayes(first[1]),
                                        prior_odds + bayes(first[1])};
  for (size_t row = 0; row < 3; ++row) {
    const double weight = std::get<double>(frame.column("match_weight").at(row));
    EXPECT_NEAR(weight, expected[row], 1e-9) << row;
    EXPECT_NEAR(std::get<double>(frame.column("match_probability").at(row)), std::exp2(weight) / (1.0 + std::exp2(weight)),
                1e-12);
  }

  // A prior of zero scores every pair 0: nothing links, and nothing is NaN.
  linker.training().estimate_probability_two_random_records_match({block_on({"id"})}, 0.8);
  const PairsTable zero = linker.inference().predict();
  const DataFrame scores = connection.query_df("SELECT match_probability FROM (" + zero.as_duckdbpyrelation().sql_text() + ")");
  for (size_t row = 0; row < scores.num_rows(); ++row) EXPECT_EQ(scores.column(0).at(row), Value{0.0});
  const ClusterResult clusters = linker.clustering().cluster_pairwise_predictions_at_threshold(zero, 0.0);
  EXPECT_EQ(clusters.cluster_count(), 3);  // a threshold of 0 keeps every scored pair
  // The threshold is inclusive: 0 keeps pairs scored exactly 0, while the smallest step above it
  // drops them and leaves the five records apart.
  EXPECT_EQ(linker.clustering().cluster_pairwise_predictions_at_threshold(zero, 1e-300).cluster_count(), 5);
}

// The first three calls build {3, 5, 6, 7}, whose representative moves from 5 to 3 when 3 joins.
// Uniting 2 with 7 then merges the whole set with {1, 2}, so 5 answers 1 although the last call
// did not name it. Member 4 was never united and represents itself.
TEST(Linker, DisjointSetsKeepTheSmallestMemberAsRepresentative) {
  DisjointSets sets(8);
  sets.unite(7, 5);
  sets.unite(5, 6);
  sets.unite(3, 6);
  sets.unite(1, 2);
  EXPECT_EQ(sets.find(7), 3u);
  EXPECT_EQ(sets.find(6), 3u);
  EXPECT_EQ(sets.find(2), 1u);
  EXPECT_EQ(sets.find(4), 4u);
  sets.unite(2, 7);
  EXPECT_EQ(sets.find(5), 1u);
}

}  // namespace
}  // namespace velora::linkage
