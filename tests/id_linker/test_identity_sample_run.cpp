// Whole identity runs on the sample that ships with the example program (examples/data), read
// through its own job file, so the sample and the job stay a working pair.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "velora/core/sql_text.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"

namespace velora::id_linker {
namespace {

using json = nlohmann::ordered_json;
namespace c = constants;
namespace fs = std::filesystem;

// The path comes from a build macro, so the tests read the sample in the source tree itself. The
// job's dataset paths are taken relative to this directory.
const fs::path SAMPLE_DIR = fs::path(VELORA_SOURCE_DIR) / "examples" / "data";

json job() { return zuvo_compiler::io::load_config((SAMPLE_DIR / "link_job.yml").string()); }

// The job is const, and the const form of operator[] does not insert a missing key, so
// "id_graph_properties" has to be present in the job.
std::vector<std::string> properties_of(const json& job) { return job["id_graph_properties"].get<std::vector<std::string>>(); }

// Adds the job's three raw datasets.
void add_sample(IDLinker& linker, const json& job) {
  // A dataset's name and the value in its key column together name a record in the graph: C1015 of
  // the dataset called crm is the "crm__C1015" that the tests look up.
  for (const auto& dataset : job["datasets"]) {
    const FieldRegistry fields(dataset["fields"]);
    linker.add(io::InputSource::from_csv(SAMPLE_DIR / dataset["path"].get<std::string>()),
               dataset["name"].get<std::string>(), dataset["key"].get<std::string>(), fields);
  }
}

// Callers keep the returned object in a local variable, because process() is handed its address
// and not a copy.
Overrides sample_overrides() {
  Overrides overrides;
  overrides.add_overrides_csv(SAMPLE_DIR / "overrides.csv");
  return overrides;
}

struct GraphRow {
  std::string profile_id;
  std::string created_date;
  std::string truth;
};

// "<source_dataset>__<source_id>" -> the record's profile id, created date and ground truth.
std::map<std::string, GraphRow> graph_rows(const LinkageResult& result) {
  // The date is cast to text so that it can be read with strings() and compared exactly between
  // two runs.
  const DataFrame frame = result.to_duckdb_relation().query(
      "g", "SELECT source_dataset || '__' || source_id, profile_id, created_date::VARCHAR, true_unique_id FROM g");
  std::map<std::string, GraphRow> rows;
  for (size_t row = 0; row < frame.num_rows(); ++row) {
    // Rows are stored by record, so a record listed twice would fill one entry. The sizes checked
    // by the tests therefore count distinct records, not rows.
    rows[frame.column(0).strings()[row]] = {frame.column(1).strings()[row], frame.column(2).strings()[row],
                                            frame.column(3).strings()[row]};
  }
  return rows;
}

TEST(IdentitySampleRun, ResolvesTheSampleOneToOne) {
  const json settings = job();
  IDLinker linker({.id_graph_properties = properties_of(settings)});
  add_sample(linker, settings);
  const Overrides overrides = sample_overrides();
  const LinkageResult result =
      linker.process(settings["linkage"], {.match_threshold = settings["match_threshold"].get<double>(),
                                           .overrides = &overrides});

  const auto rows = graph_rows(result);
  // The sample's 145 records fall into 90 profiles, so a rule that links too much lowers the
  // second number and one that links too little raises it.
  EXPECT_EQ(rows.size(), 145u);
  std::set<std::string> profiles;
  for (const auto& [id, row] : rows) profiles.insert(row.profile_id);
  EXPECT_EQ(profiles.size(), 90u);
  // The one person no rule can link is joined by the merge override.
  EXPECT_EQ(rows.at("crm__C1015").profile_id, "profile-moved-0016");
  // Both records have to show the forced id; checking one alone would not prove that they were
  // joined.
  EXPECT_EQ(rows.at("newsletter__N-900").profile_id, "profile-moved-0016");

  // The right number of profiles could still hold the wrong records, so the grouping is also held
  // against the true_unique_id column.
  const OneToOneCheck check = result.verify_results();
  EXPECT_TRUE(check.is_one_to_one);
  EXPECT_TRUE(check.profile_id_count.empty());
  EXPECT_TRUE(check.true_unique_id_count.empty());
  EXPECT_TRUE(linker.last_process_phase_timings_sec()->contains("apply_merge_overrides"));
}

// The job documents the probabilistic model's keys beside the deterministic default: switched on,
// they resolve the sample too.
TEST(IdentitySampleRun, TheJobsProbabilisticSettingsResolveTheSample) {
  const json settings = job();
  // A copy is edited because the loaded settings are const; the threshold and block size below
  // still come from the job as it stands.
  json linkage = settings["linkage"];
  // These stop the test before the run if the job loses either key, so the failure names the
  // missing key and not some later effect of it.
  ASSERT_TRUE(linkage.contains("comparisons"));
  ASSERT_TRUE(linkage.contains("matching_rules"));
  linkage["linkage_model"] = "prob";
  IDLinker linker({.id_graph_properties = properties_of(settings)});
  add_sample(linker, settings);
  const Overrides overrides = sample_overrides();
  const LinkageResult result =
      linker.process(linkage, {.match_threshold = settings["match_threshold"].get<double>(),
                               .overrides = &overrides,
                               .max_block_size = settings["max_block_size"].get<int64_t>()});
  EXPECT_EQ(graph_rows(result).size(), 145u);
  EXPECT_TRUE(result.verify_results().is_one_to_one);
  // The default model also gives 145 records and a one-to-one result in the test above, so those
  // two checks cannot tell the models apart. The phase name is the evidence that a prediction step
  // ran.
  EXPECT_TRUE(linker.last_process_phase_timings_sec()->contains("assign_clusters_predict"));
}

TEST(IdentitySampleRun, ExportsAgreeWithEachOther) {
  const json settings = job();
  IDLinker linker({.id_graph_properties = properties_of(settings)});
  add_sample(linker, settings);
  // No overrides are passed, yet 145 rows are still expected below: the graph has one row per
  // record, however the records are grouped.
  const LinkageResult result = linker.process(settings["linkage"]);

  // Declared before the checking connection, so it is destroyed after it and the exported files
  // outlive every query that reads them.
  TemporaryDirectory dir;
  const fs::path csv = dir.path() / "graph.csv";
  const fs::path parquet = dir.path() / "graph.parquet";
  result.to_csv(csv.string());
  result.to_parquet(parquet.string());
  const DataFrame frame = result.to_df();
  EXPECT_EQ(frame.num_rows(), 145u);
  // The linker's working columns must not leak into what a user exports.
  EXPECT_FALSE(frame.has_column(c::CLUSTER_ID_COLUMN_NAME));
  EXPECT_FALSE(frame.has_column(c::UNIQUE_ID_COLUMN_NAME));

  Connection check = io::connect_in_memory();
  check.register_frame("from_df", frame);
  check.register_arrow("from_arrow", result.to_arrow());
  // Counts the rows found on one side only, in both directions. ALL keeps duplicates in play: a
  // row held twice by a and once by b counts 1, where a plain EXCEPT would count 0.
  const auto differing = [&](const std::string& a, const std::string& b) {
    return std::get<int64_t>(check.query_value("SELECT COUNT(*) FROM ((SELECT * FROM " + a + " EXCEPT ALL SELECT * FROM " +
                                               b + ") UNION ALL (SELECT * FROM " + b + " EXCEPT ALL SELECT * FROM " + a +
                                               "))"));
  };
  EXPECT_EQ(differing("from_df", "from_arrow"), 0);
  EXPECT_EQ(differing("from_df", "read_parquet(" + sql::quote_literal(parquet.string()) + ")"), 0);
  // CSV holds text: compare the text forms, column by column in the same order.
  EXPECT_EQ(differing("(SELECT COLUMNS(*)::VARCHAR FROM from_df)",
                      "read_csv(" + sql::quote_literal(csv.string()) + ", all_varchar = true)"),
            0);
  // EXCEPT pairs columns by position and ignores their names, so swapped or renamed headers need
  // this check of their own.
  EXPECT_EQ(check.query_df("SELECT * FROM read_parquet(" + sql::quote_literal(parquet.string()) + ")").column_names(),
            frame.column_names());
}

TEST(IdentitySampleRun, SecondRunFedTheFirstGraphKeepsEveryProfileId) {
  const json settings = job();
  const Overrides overrides = sample_overrides();
  TemporaryDirectory dir;
  const fs::path first_graph = dir.path() / "first.csv";
  std::map<std::string, GraphRow> first;
  {
    // The first linker lives only in this block, so nothing but the CSV file and the map of
    // expected rows reaches the second run.
    IDLinker linker({.id_graph_properties = properties_of(settings)});
    add_sample(linker, settings);
    const LinkageResult result = linker.process(settings["linkage"], {.overrides = &overrides});
    first = graph_rows(result);
    result.to_csv(first_graph.string());
  }

  // A later delivery: one more record of a known customer (same e-mail as her CRM record) and
  // one of someone new.
  const fs::path later = dir.path() / "later.csv";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the linker reads it. L1's address is in capitals, so it joins her profile only if e-mail case
  // is ignored.
  std::ofstream(later) << "id,first,mail,truth\n"
                          "L1,Amelia,AMELIA.KING1@mail.example.org,P0001\n"
                          "L2,Newton,newton@example.net,P9999\n";
  const FieldRegistry later_fields{{"first", FieldMetadata(FieldType::Text, "first_name")},
                                   {"mail", FieldMetadata(FieldType::Email, "email")},
                                   {"truth", FieldMetadata(FieldType::Text, c::TRUE_UNIQUE_ID_COLUMN_NAME)}};

  IDLinker linker({.id_graph_properties = properties_of(settings)});
  linker.add(io::InputSource::from_csv(first_graph), "graph", "source_id");
  add_sample(linker, settings);  // already staged: nothing replaced
  linker.add(io::InputSource::from_csv(later), "later", "id", later_fields);
  const LinkageResult result = linker.process(settings["linkage"], {.overrides = &overrides});
  const auto second = graph_rows(result);

  // The two extra rows are L1 and L2. Earlier records must come back under their original dataset
  // names and not under "graph", or at(id) below would throw.
  ASSERT_EQ(second.size(), first.size() + 2);
  for (const auto& [id, row] : first) {
    SCOPED_TRACE(id);
    EXPECT_EQ(second.at(id).profile_id, row.profile_id);
    EXPECT_EQ(second.at(id).created_date, row.created_date);
  }
  EXPECT_EQ(second.at("later__L1").profile_id, first.at("crm__C1000").profile_id);
  // L2 shares no e-mail with the sample, so its profile id has to be one that the first run did
  // not give out.
  std::set<std::string> known;
  for (const auto& [id, row] : first) known.insert(row.profile_id);
  EXPECT_EQ(known.count(second.at("later__L2").profile_id), 0u);
  EXPECT_TRUE(result.verify_results().is_one_to_one);
}

}  // namespace
}  // namespace velora::id_linker
