/*
 * Runs the linker end to end on small staged text frames and checks what each run leaves behind:
 * profile ids, phase timings, blocking diagnostics, log warnings and DuckDB tables. Most tests
 * take the same six staged records, call process with JSON settings and perhaps overrides, then
 * read the graph into a map keyed by dataset and source id. A run refused before the person table
 * exists can be repeated on the same linker, while one that got as far as creating it cannot.
 * Tests that need several complete runs therefore build a new linker for each. Results read their
 * rows from the linker's database, so the linker must stay open while they are used.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_helpers.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "velora/core/errors.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/blocking_diagnostics.hpp"
#include "velora/id_linker/id_linker.hpp"

namespace velora::id_linker {
namespace {

using json = nlohmann::ordered_json;
namespace c = constants;
using testing_support::Cell;
using testing_support::error_of;

using testing_support::text_frame;

// The ground-truth column is carried as a graph property next to the real ones, so verify_results
// can compare it with the profile ids, and one test can even block on it.
const std::vector<std::string> PROPERTIES = {"first_name", "email", "phone", c::TRUE_UNIQUE_ID_COLUMN_NAME};

const FieldRegistry REGISTRY{{"name", FieldMetadata(FieldType::Text, "first_name")},
                             {"mail", FieldMetadata(FieldType::Email, "email")},
                             {"tel", FieldMetadata(FieldType::Phonenumber, "phone")},
                             {"truth", FieldMetadata(FieldType::Text, c::TRUE_UNIQUE_ID_COLUMN_NAME)}};

// The brace depth decides the JSON shape: the inner pairs become objects and the list around them
// an array, giving two separate rules. Records link when they agree on e-mail or on phone; they
// need not agree on both.
const json EMAIL_AND_PHONE = {{"blocking_rules", {{{"columns", {"email"}}}, {{"columns", {"phone"}}}}}};

// Ann appears three times (linked through her e-mail, then her phone), Bob twice, Cy once.
IDLinker staged_linker() {
  IDLinker linker({.id_graph_properties = PROPERTIES});
  // Both datasets use the ids 1 to 3, so a source id alone never identifies a record here. Cy's
  // missing phone and Ann's missing phone must not link the two.
  linker.add(io::InputSource::from_df(text_frame({"id", "name", "mail", "tel", "truth"},
                                                 {{"1", "Ann", "ann@x.io", std::nullopt, "ann"},
                                                  {"2", "Bob", "bob@x.io", "415 555 0101", "bob"},
                                                  {"3", "Cy", "cy@x.io", std::nullopt, "cy"}})),
             "crm", "id", REGISTRY);
  // Anne shares an e-mail with crm 1 and a phone with Annie, so she is the bridge between them.
  // Robert reaches Bob by phone alone, 4155550101 against 415 555 0101.
  linker.add(io::InputSource::from_df(text_frame({"id", "name", "mail", "tel", "truth"},
                                                 {{"1", "Anne", "ANN@x.io", "(212) 555-0199", "ann"},
                                                  {"2", "Annie", std::nullopt, "+1 212 555 0199", "ann"},
                                                  {"3", "Robert", std::nullopt, "4155550101", "bob"}})),
             "shop", "id", REGISTRY);
  return linker;
}

// Fixes the column order for override rows: record id, dataset, forced profile id, type,
// timestamp, notes. Each row must list its six cells in that order, with std::nullopt for empty
// notes.
DataFrame overrides_frame(const std::vector<std::vector<Cell>>& rows) {
  return text_frame({"source_id", "source_dataset", "forced_profile_id", "override_type", "timestamp", "notes"}, rows);
}

// unique id -> profile id of the graph.
std::map<std::string, std::string> profiles(const DataFrame& frame) {
  std::map<std::string, std::string> out;
  for (size_t row = 0; row < frame.num_rows(); ++row) {
    // Dataset and id together form the key, for example crm__1. A repeated key would overwrite the
    // earlier row, so a map of size 6 proves six distinct records. strings() needs text columns,
    // so ids forced as integers must come back as text.
    out[frame.column("source_dataset").strings()[row] + "__" + frame.column("source_id").strings()[row]] =
        frame.column("profile_id").strings()[row];
  }
  return out;
}

// Copies the ids out through to_df, which queries the database, so the linker behind the result
// must still be open at this point. The returned map no longer depends on it.
std::map<std::string, std::string> profiles(const LinkageResult& result) { return profiles(result.to_df()); }

std::vector<std::string> keys_of(const PhaseTimings& timings) { return timings.phases(); }

// The working tables that hold the blocking rules' groups during a run.
int64_t group_tables(IDLinker& linker) {
  // The count is a BIGINT, which is why int64_t is the alternative taken from the value; another
  // type would throw. Zero after a run means its group tables were dropped.
  return std::get<int64_t>(linker.connection().query_value(
      "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__velora_linkage_%groups'"));
}

TEST(IDLinkerProcess, LinksRecordsAndPublishesTimingsInOrder) {
  IDLinker linker = staged_linker();
  PhaseTimings caller;
  // A leftover entry from an earlier use must not survive: the comparison with the published
  // timings below would fail if "stale" were still there.
  caller.set("stale", 1.0);
  const LinkageResult result = linker.process(EMAIL_AND_PHONE, {.phase_timings_sec = &caller});

  // crm 1 and shop 2 have no e-mail or phone in common and meet only through shop 1, so equal ids
  // for all three show that links are followed transitively.
  const auto ids = profiles(result);
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids.at("crm__1"), ids.at("shop__1"));
  EXPECT_EQ(ids.at("crm__1"), ids.at("shop__2"));
  EXPECT_EQ(ids.at("crm__2"), ids.at("shop__3"));
  // One id per person: Ann, Bob and Cy stay apart although Ann's and Cy's crm records both lack a
  // phone, so missing values do not count as a match.
  EXPECT_EQ(std::set<std::string>({ids.at("crm__1"), ids.at("crm__2"), ids.at("crm__3")}).size(), 3u);
  EXPECT_TRUE(result.verify_results().is_one_to_one);

  // The order is part of the check, since phases() is compared as a list. No override step
  // appears, because this run has no overrides.
  const std::vector<std::string> expected = {"check_large_blocks",
                                             "assign_clusters",
                                             "assign_clusters_deterministic_link",
                                             "assign_clusters_cluster_pairwise",
                                             "assign_clusters_to_table",
                                             "assign_profile_ids",
                                             "build_linkage_result"};
  const auto published = linker.last_process_phase_timings_sec();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(keys_of(*published), expected);
  EXPECT_EQ(caller.entries(), published->entries());
  for (const auto& [phase, seconds] : caller.entries()) EXPECT_GE(seconds, 0.0) << phase;
  // One diagnostics entry per blocking rule, in the order of the settings.
  ASSERT_EQ(linker.blocking_diagnostics().size(), 2u);
  EXPECT_EQ(linker.blocking_diagnostics()[0]["columns"], json({"email"}));
  // The run reads the diagnostics from the groups it made for its large-block check: the same
  // values as counting the staged records afresh, and no group table is left behind.
  Connection connection = linker.connection();
  EXPECT_EQ(linker.blocking_diagnostics(), compute_blocking_diagnostics(connection, EMAIL_AND_PHONE));
  EXPECT_EQ(group_tables(linker), 0);

  // The person table is never replaced: a second run fails with DuckDB's error.
  EXPECT_THROW(linker.process(EMAIL_AND_PHONE, {.phase_timings_sec = &caller}), DuckDBError);
  // A failed run clears both the caller's timings and the linker's own, so figures from the
  // successful run cannot be mistaken for those of the failed one.
  EXPECT_TRUE(caller.empty());
  EXPECT_FALSE(linker.last_process_phase_timings_sec().has_value());
  // The earlier result still reads the person table.
  EXPECT_EQ(result.to_df().num_rows(), 6u);

  // Closing the linker ends the life of its results too: to_df worked just above and now throws.
  linker.close();
  EXPECT_THROW(result.to_df(), DuckDBError);
  EXPECT_EQ(error_of<ValueError>([&] { linker.process(EMAIL_AND_PHONE); }), "DuckDB connection is not initialized.");
  // Settings that are an array, not an object, are refused by type, even on a linker that has no
  // records staged.
  EXPECT_THROW(IDLinker().process(json::array()), TypeError);
}

TEST(IDLinkerProcess, ForcedOverridesAndTheManyToOneCheck) {
  IDLinker linker = staged_linker();
  Overrides overrides;
  // Cy is forced onto Bob's profile; Ann's second shop record is split off her profile.
  overrides.add_overrides_df(overrides_frame({
      {"3", "crm", "P-BOB", "merge", "2024-01-01 00:00:00", std::nullopt},
      {"2", "crm", "P-BOB", "merge", "2024-01-01 00:00:00", std::nullopt},
      {"2", "shop", "P-SPLIT", "split", "2024-01-02 00:00:00", "moved"},
  }));
  // Merges and splits are held apart by type; the third row alone fills the split frame.
  ASSERT_TRUE(overrides.splits_df().has_value());

  PhaseTimings caller;
  const LinkageResult result =
      linker.process(EMAIL_AND_PHONE, {.overrides = &overrides, .phase_timings_sec = &caller});
  // Overrides are applied before blocks are checked, merges first and then splits.
  EXPECT_EQ(keys_of(caller).at(0), "apply_merge_overrides");
  EXPECT_EQ(keys_of(caller).at(1), "apply_split_overrides");
  EXPECT_EQ(keys_of(caller).at(2), "check_large_blocks");

  const auto ids = profiles(result);
  EXPECT_EQ(ids.at("crm__3"), "P-BOB");
  EXPECT_EQ(ids.at("shop__2"), "P-SPLIT");

  // Cy and Bob now share one profile: two ground-truth ids under one profile id.
  const OneToOneCheck check = result.verify_results();
  // P-BOB holds Bob's two records and Cy's, so it covers the truths "bob" and "cy" and counts 2.
  // Ann is now spread over two profiles, but this list holds profiles with several truths, so she
  // adds no entry to it.
  EXPECT_FALSE(check.is_one_to_one);
  ASSERT_EQ(check.profile_id_count.size(), 1u);
  EXPECT_EQ(check.profile_id_count[0].first, "P-BOB");
  EXPECT_EQ(check.profile_id_count[0].second, 2);
}

TEST(IDLinkerProcess, OverridesWithIntegerIdsReachTheirRecords) {
  // A frame (or warehouse table) with integer id columns, as a caller's tools often produce.
  DataFrame frame({Column("source_id", ColumnType::Int64), Column("source_dataset", ColumnType::String),
                   Column("forced_profile_id", ColumnType::Int64), Column("override_type", ColumnType::String),
                   Column("timestamp", ColumnType::String)});
  // Bob and Cy are merged onto 500. Shop 2 leaves Ann's cluster for 600, and shop 3, though linked
  // to Bob by phone, goes to 700 through its own assign row.
  const struct {
    int64_t id;
    const char* dataset;
    int64_t forced;
    const char* type;
  } rows[] = {{3, "crm", 500, "merge"}, {2, "crm", 500, "merge"}, {2, "shop", 600, "split"}, {3, "shop", 700, "assign"}};
  // Each pass appends one cell to every column, in the order they were declared, which keeps the
  // columns equally long.
  for (const auto& row : rows) {
    frame.column(0).push_back(row.id);
    frame.column(1).push_back(std::string(row.dataset));
    frame.column(2).push_back(row.forced);
    frame.column(3).push_back(std::string(row.type));
    frame.column(4).push_back(std::string("2024-01-01 00:00:00"));
  }
  Overrides overrides;
  overrides.add_overrides_df(frame);

  IDLinker linker = staged_linker();
  const auto ids = profiles(linker.process(EMAIL_AND_PHONE, {.overrides = &overrides}));
  // The integer 500 comes back as the text "500", since profile ids in the graph are strings.
  EXPECT_EQ(ids.at("crm__3"), "500");
  EXPECT_EQ(ids.at("crm__2"), "500");
  EXPECT_EQ(ids.at("shop__2"), "600");
  EXPECT_EQ(ids.at("shop__3"), "700");
}

TEST(IDLinkerProcess, LinkedRecordsForcedOntoTwoProfilesAreRefusedBeforeAnyIdIsWritten) {
  // Ann's crm and shop records link by e-mail, but the merges give them different profiles:
  // whichever won would depend on the order DuckDB happens to read them in.
  Overrides overrides;
  overrides.add_overrides_df(overrides_frame({{"1", "crm", "P-A", "merge", "2024-01-01 00:00:00", std::nullopt},
                                              {"1", "shop", "P-B", "merge", "2024-01-01 00:00:00", std::nullopt},
                                              {"2", "crm", "P-C", "merge", "2024-01-01 00:00:00", std::nullopt}}));
  IDLinker linker = staged_linker();
  // Bob's merge onto P-C is absent from the message: his cluster has just one forced id, so
  // nothing about it is undecided.
  EXPECT_EQ(error_of<ValueError>([&] { linker.process(EMAIL_AND_PHONE, {.overrides = &overrides}); }),
            "Merge overrides force linked records onto different profile ids, so the profile id of their cluster "
            "is not determined: (1, crm) -> P-A, (1, shop) -> P-B. Give them one forced profile id, or split one "
            "of them off.");
  // The person table exists by the time the conflict is found, unlike after a refused setting or a
  // large block. Three of the six records carry forced ids, crm 1, crm 2 and shop 1, which leaves
  // three unset.
  const DataFrame person = linker.connection().query_df(std::string("SELECT count(*) FILTER (profile_id IS NULL) AS "
                                                                    "unset, count(*) AS total FROM ") +
                                                        c::PERSON_TABLE_NAME);
  EXPECT_EQ(person.column("unset").at(0), Value{int64_t{3}}) << "only the forced ids are written";
  EXPECT_FALSE(linker.last_process_phase_timings_sec().has_value());

  // A split of Cy, who is linked to neither, changes nothing about Ann's two profiles.
  overrides.add_overrides_df(overrides_frame({{"3", "crm", "P-CY", "split", "2024-01-02 00:00:00", std::nullopt}}));
  // A new linker is needed because the refused run left its person table behind. The overrides
  // object still holds the three merges, with the split added to them.
  IDLinker with_split = staged_linker();
  EXPECT_NE(error_of<ValueError>([&] { with_split.process(EMAIL_AND_PHONE, {.overrides = &overrides}); })
                .find("(1, crm) -> P-A, (1, shop) -> P-B."),
            std::string::npos);
  EXPECT_FALSE(with_split.last_process_phase_timings_sec().has_value());
}

// An override that names no staged record does nothing; the run says so, with the rows, and
// points at a record that differs only in letter case or blanks.
TEST(IDLinkerProcess, OverridesThatMatchNoStagedRecordAreWarnedAbout) {
  // Every case includes the merge of crm 3, which does match, so each run can also show that valid
  // rows still take effect beside ignored ones. The expected text lists merges, then assigns, then
  // splits, whatever the order of the rows, and names at most five records: 7 unmatched rows give
  // five names "and 2 more".
  const struct {
    const char* name;
    std::vector<std::vector<Cell>> rows;
    std::string warning;  // empty: none
  } cases[] = {
      {"every row matches",
       {{"3", "crm", "P-BOB", "merge", "2024-01-01 00:00:00", std::nullopt},
        {"2", "shop", "P-SPLIT", "split", "2024-01-02 00:00:00", std::nullopt}},
       ""},
      {"unknown id, dataset in another case, id with a trailing blank",
       {{"3", "crm", "P-BOB", "merge", "2024-01-01 00:00:00", std::nullopt},
        {"1", "CRM", "P-ANN", "merge", "2024-01-01 00:00:00", std::nullopt},
        {"2 ", "shop", "P-SPLIT", "split", "2024-01-02 00:00:00", std::nullopt},
        {"99", "crm", "P-X", "assign", "2024-01-03 00:00:00", std::nullopt}},
       "3 of 4 override rows name no staged record and change nothing (source_dataset, source_id): merge "
       "('CRM', '1'), which differs from the staged record ('crm', '1') only in letter case or blanks; assign "
       "('crm', '99'); split ('shop', '2 '), which differs from the staged record ('shop', '2') only in letter "
       "case or blanks"},
      {"more than five",
       {{"3", "crm", "P-BOB", "merge", "2024-01-01 00:00:00", std::nullopt},
        {"91", "crm", "P-X", "assign", "2024-01-03 00:00:00", std::nullopt},
        {"92", "crm", "P-X", "assign", "2024-01-03 00:00:00", std::nullopt},
        {"93", "crm", "P-X", "assign", "2024-01-03 00:00:00", std::nullopt},
        {"94", "crm", "P-X", "assign", "2024-01-03 00:00:00", std::nullopt},
        {"95", "crm", "P-X", "assign", "2024-01-03 00:00:00", std::nullopt},
        {"96", "crm", "P-X", "assign", "2024-01-03 00:00:00", std::nullopt},
        {"97", "crm", "P-X", "assign", "2024-01-03 00:00:00", std::nullopt}},
       "7 of 8 override rows name no staged record and change nothing (source_dataset, source_id): assign "
       "('crm', '91'); assign ('crm', '92'); assign ('crm', '93'); assign ('crm', '94'); assign ('crm', '95'); "
       "and 2 more"},
  };
  // Within this loop c is the current case and hides the constants alias of the same name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Overrides overrides;
    overrides.add_overrides_df(overrides_frame(c.rows));
    IDLinker linker = staged_linker();
    // The capture has to exist before process is called, or the warning would be missed.
    testing::LogCapture logs;
    const auto ids = profiles(linker.process(EMAIL_AND_PHONE, {.overrides = &overrides}));
    EXPECT_EQ(ids.at("crm__3"), "P-BOB");
    std::vector<std::string> warnings;
    for (const auto& record : logs.records()) {
      if (record.level == spdlog::level::warn) warnings.push_back(record.message);
    }
    // Comparing the whole list also rules out extra warnings: one combined message is expected for
    // all unmatched rows, or none.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

// A merge override forces its records onto one profile id, and every record linked to one of them
// goes with it, whether the run starts from nothing or from an earlier graph whose ids the merge
// replaces: A2, linked to A by e-mail, follows A onto the forced id in both. With a split in the
// run, every record that carries a stored id keeps it instead, A2 included.
TEST(IDLinkerProcess, AMergeHoldsForTheWholeClusterInFirstRunsAndReruns) {
  // B has the truth "ann" but an e-mail of its own, so the rule never links it to A; only the
  // merge can bring them together. C stands alone throughout.
  const DataFrame records = text_frame({"id", "name", "mail", "tel", "truth"},
                                       {{"A", "Ann", "ann@x.io", std::nullopt, "ann"},
                                        {"A2", "Annie", "ann@x.io", std::nullopt, "ann"},
                                        {"B", "Bob", "bob@x.io", std::nullopt, "ann"},
                                        {"C", "Cy", "cy@x.io", std::nullopt, "cy"}});
  const json by_email = {{"blocking_rules", {{{"columns", {"email"}}}}}};
  Overrides merges;
  merges.add_overrides_df(overrides_frame({{"A", "crm", "prof-M", "merge", "2024-01-01 00:00:00", std::nullopt},
                                           {"B", "crm", "prof-M", "merge", "2024-01-01 00:00:00", std::nullopt}}));
  // Works on a copy, so the split added next does not reach the merge-only overrides that later
  // runs use.
  Overrides merges_and_a_split = merges;
  merges_and_a_split.add_overrides_df(
      overrides_frame({{"C", "crm", "prof-C", "split", "2024-01-02 00:00:00", std::nullopt}}));

  IDLinker first({.id_graph_properties = PROPERTIES});
  first.add(io::InputSource::from_df(records), "crm", "id", REGISTRY);
  const auto first_ids = profiles(first.process(by_email, {.overrides = &merges}));
  EXPECT_EQ(first_ids.at("crm__A"), "prof-M");
  EXPECT_EQ(first_ids.at("crm__A2"), "prof-M");
  EXPECT_EQ(first_ids.at("crm__B"), "prof-M");

  // The graph of a run without overrides, fed back: A and A2 on one profile, B and C on others.
  IDLinker plain({.id_graph_properties = PROPERTIES});
  plain.add(io::InputSource::from_df(records), "crm", "id", REGISTRY);
  const DataFrame graph = plain.process(by_email).to_df();
  const auto stored = profiles(graph);
  // Preconditions for the reruns: the stored ids must already join A with A2 and separate B,
  // otherwise the checks below would prove nothing about the merge.
  ASSERT_EQ(stored.at("crm__A"), stored.at("crm__A2"));
  ASSERT_NE(stored.at("crm__A"), stored.at("crm__B"));
  // Each rerun stages the finished graph in a fresh linker, with no field registry. Records keep
  // their original dataset, so they are still found under crm__ keys although the source is added
  // as "graph". The map is built before the local linker is destroyed.
  const auto rerun = [&](const Overrides& overrides) {
    IDLinker later({.id_graph_properties = PROPERTIES});
    later.add(io::InputSource::from_df(graph), "graph", "source_id");
    return profiles(later.process(by_email, {.overrides = &overrides}));
  };

  const auto merged = rerun(merges);
  EXPECT_EQ(merged.at("crm__A"), "prof-M");
  EXPECT_EQ(merged.at("crm__A2"), "prof-M");
  EXPECT_EQ(merged.at("crm__B"), "prof-M");
  // No override touches C, so it keeps the id it was stored with.
  EXPECT_EQ(merged.at("crm__C"), stored.at("crm__C"));

  const auto split = rerun(merges_and_a_split);
  EXPECT_EQ(split.at("crm__A"), "prof-M");
  // With the split of C in the run, A moves to the forced id while A2 stays on its stored one, so
  // the two linked records end up apart.
  EXPECT_EQ(split.at("crm__A2"), stored.at("crm__A2"));
  EXPECT_EQ(split.at("crm__B"), "prof-M");
  EXPECT_EQ(split.at("crm__C"), "prof-C");
}

TEST(IDLinkerProcess, SplitsAloneRecordOnlyTheirOwnStep) {
  IDLinker linker = staged_linker();
  Overrides overrides;
  overrides.add_overrides_df(overrides_frame({{"1", "shop", "P-NEW", "split", "2024-01-02 00:00:00", std::nullopt}}));
  PhaseTimings caller;
  const LinkageResult result =
      linker.process(EMAIL_AND_PHONE, {.overrides = &overrides, .phase_timings_sec = &caller});
  // The step is left out of the timings altogether when there are no merges, not recorded with a
  // zero duration.
  EXPECT_FALSE(caller.contains("apply_merge_overrides"));
  EXPECT_TRUE(caller.contains("apply_split_overrides"));
  EXPECT_EQ(profiles(result).at("shop__1"), "P-NEW");
}

TEST(IDLinkerProcess, LargeBlocksRefuseTheRunUntilTheRulesChange) {
  IDLinker linker = staged_linker();
  // The third rule never shows up in the error: Ann and Anne share an e-mail but not a first name,
  // so each of its blocks holds a single record.
  const json by_name_and_truth = {
      {"blocking_rules",
       {{{"columns", {"email"}}}, {{"columns", {c::TRUE_UNIQUE_ID_COLUMN_NAME}}}, {{"columns", {"first_name", "email"}}}}}};
  PhaseTimings caller;
  caller.set("stale", 1.0);
  EXPECT_EQ(error_of<RuntimeError>([&] {
              linker.process(by_name_and_truth, {.max_block_size = 1, .phase_timings_sec = &caller});
            }),
            "Large blocks detected. Refine your blocking rules.\n"
            "Blocking rule on columns ['email']: 1 large blocks (max_block_size=1)\n"
            "    Block key: ann@x.io, Block size: 2\n"
            "Blocking rule on columns ['true_unique_id']: 2 large blocks (max_block_size=1)\n"
            "    Block key: ann, Block size: 3\n"
            "    Block key: bob, Block size: 2");
  EXPECT_TRUE(caller.empty());
  EXPECT_FALSE(linker.last_process_phase_timings_sec().has_value());
  EXPECT_TRUE(linker.blocking_diagnostics().empty());
  // The refusal comes before the person table is created, which is what lets this linker run again
  // below.
  EXPECT_EQ(std::get<int64_t>(linker.connection().query_value(
                std::string("SELECT COUNT(*) FROM duckdb_tables() WHERE table_name = '") + c::PERSON_TABLE_NAME + "'")),
            0);
  EXPECT_EQ(group_tables(linker), 0);

  // With the limit met, the same linker runs.
  EXPECT_EQ(linker.process(by_name_and_truth, {.max_block_size = 3}).to_df().num_rows(), 6u);
}

// The settings are read whole when the run starts: a fault in any of them is refused before an
// override is forced or a block is counted, even where the rules would also meet a large block.
TEST(IDLinkerProcess, FaultySettingsAreRefusedBeforeAnythingIsWritten) {
  using Capture = std::string (*)(const std::function<void()>&);
  // A complete probabilistic configuration; the faulty variants are copies of it with just the
  // comparisons removed or replaced, so no other setting can cause their errors.
  const json prob = {{"linkage_model", "prob"},
                     {"comparisons", {"first_name", "email"}},
                     {"blocking_rules", EMAIL_AND_PHONE["blocking_rules"]},
                     {"matching_rules", {{{"columns", {"email"}}}}}};
  json without_comparisons = prob;
  without_comparisons.erase("comparisons");
  json comparisons_a_number = prob;
  comparisons_a_number["comparisons"] = 3;
  struct Case {
    json settings;
    Capture error;
    std::string message;
  };
  // Each case names the error_of instance for the exception type it expects. In the first, a valid
  // rule precedes the faulty one, so the whole list must be read. In the second, one brace level
  // fewer turns the list into a single object, reported as a dict.
  const std::vector<Case> cases = {
      {{{"blocking_rules", {{{"columns", {"email"}}}, {{"name", "x"}}}}}, &error_of<KeyError>, "'columns'"},
      {{{"blocking_rules", {{"columns", {"email"}}}}},
       &error_of<TypeError>,
       "'blocking_rules' must be a list of rules, got dict"},
      {without_comparisons, &error_of<KeyError>, "'comparisons'"},
      {comparisons_a_number, &error_of<TypeError>, "comparisons must be a list of column names, got 3"},
  };
  for (const auto& [settings, error, message] : cases) {
    SCOPED_TRACE(settings.dump());
    IDLinker linker = staged_linker();
    Overrides overrides;
    overrides.add_overrides_df(overrides_frame({{"3", "crm", "P-FORCED", "merge", "2024-01-01 00:00:00", std::nullopt}}));
    // Each run also has a merge to apply and a limit of 1 that Ann's e-mail block of 2 would
    // break, so getting the settings error shows that the settings are checked first.
    EXPECT_EQ(error([&] { linker.process(settings, {.overrides = &overrides, .max_block_size = 1}); }), message);
    EXPECT_FALSE(linker.last_process_phase_timings_sec().has_value());
    // COUNT of a column skips nulls, so 0 means the merge of crm 3 has not written its id to the
    // staged records.
    EXPECT_EQ(std::get<int64_t>(linker.connection().query_value(std::string("SELECT COUNT(profile_id) FROM ") +
                                                                c::TEMP_TABLE_NAME)),
              0);
    EXPECT_EQ(group_tables(linker), 0);
  }
}

// The probabilistic model takes its prior from the matching rules; without one the prior is 0
// and not even exact duplicates link. Refused before anything is written, so the caller can
// add rules and run the same linker again.
TEST(IDLinkerProcess, ProbabilisticRunWithoutMatchingRulesIsRefusedBeforeLinkage) {
  IDLinker linker = staged_linker();
  Overrides overrides;
  overrides.add_overrides_df(overrides_frame({{"3", "crm", "P-FORCED", "merge", "2024-01-01 00:00:00", std::nullopt}}));
  json settings = {{"linkage_model", "prob"}, {"comparisons", {"first_name", "email"}}};
  settings["blocking_rules"] = EMAIL_AND_PHONE["blocking_rules"];
  // The null value stands for an absent key and the empty array for a key with no rules; both must
  // give the same error. Erasing on the first pass is harmless, as the key has not been set yet.
  for (const json& matching_rules : {json(), json::array()}) {
    SCOPED_TRACE(matching_rules.dump());
    if (matching_rules.is_null()) settings.erase("matching_rules");
    else settings["matching_rules"] = matching_rules;
    EXPECT_EQ(error_of<ValueError>([&] { linker.process(settings, {.overrides = &overrides}); }),
              "The probabilistic model needs 'matching_rules' to estimate the prior: list at least one rule, "
              "such as {'columns': ['email']}, whose columns mark two records as the same person.");
    EXPECT_FALSE(linker.last_process_phase_timings_sec().has_value());
    EXPECT_EQ(std::get<int64_t>(linker.connection().query_value(
                  std::string("SELECT COUNT(*) FROM duckdb_tables() WHERE table_name = '") + c::PERSON_TABLE_NAME + "'")),
              0);
    EXPECT_EQ(std::get<int64_t>(linker.connection().query_value(std::string("SELECT COUNT(profile_id) FROM ") +
                                                                c::TEMP_TABLE_NAME)),
              0);
  }

  settings["matching_rules"] = {{{"columns", {"email"}}}};
  // The refused runs left no trace, so the same linker now completes, and the merge it had held
  // back is applied.
  const auto ids = profiles(linker.process(settings, {.overrides = &overrides}));
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids.at("crm__3"), "P-FORCED");
}

// Rules that no two staged records satisfy give a prior of 0 just the same: refused before
// linkage, naming the rules; the same linker runs once the rules find pairs.
TEST(IDLinkerProcess, ProbabilisticRunWhoseMatchingRulesMatchNoPairIsRefused) {
  IDLinker linker = staged_linker();
  json settings = {{"linkage_model", "prob"}, {"comparisons", {"first_name", "email"}}};
  settings["blocking_rules"] = EMAIL_AND_PHONE["blocking_rules"];
  // All six first names differ (Ann, Bob, Cy, Anne, Annie, Robert), so the first rule finds no
  // pair, and the second, which demands the e-mail as well, cannot find one either.
  settings["matching_rules"] = {{{"columns", {"first_name"}}}, {{"columns", {"first_name", "email"}}}};
  EXPECT_EQ(error_of<ValueError>([&] { linker.process(settings); }),
            "The probabilistic model's 'matching_rules' match no pair of the 6 staged records, so the prior they "
            "estimate is 0 and no two records could link: [{'columns': ['first_name']}, {'columns': ['first_name', "
            "'email']}]. List a rule whose columns two records of one person share, such as {'columns': ['email']}.");
  EXPECT_FALSE(linker.last_process_phase_timings_sec().has_value());
  EXPECT_EQ(std::get<int64_t>(linker.connection().query_value(
                std::string("SELECT COUNT(*) FROM duckdb_tables() WHERE table_name = '") + c::PERSON_TABLE_NAME + "'")),
            0);

  // Phone numbers pair shop 1 with shop 2 and crm 2 with shop 3, so the prior is no longer 0. The
  // two rules without matches may stay in the list; one productive rule is enough.
  settings["matching_rules"].push_back({{"columns", {"phone"}}});
  EXPECT_EQ(profiles(linker.process(settings)).size(), 6u);
}

}  // namespace
}  // namespace velora::id_linker
