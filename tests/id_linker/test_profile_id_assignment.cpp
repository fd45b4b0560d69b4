#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/profile_binding_sql.hpp"
#include "velora/id_linker/profile_id_assignment.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora::id_linker {
namespace {

// --- fixture: the person table as clustering leaves it --------------------------------------

struct PersonRow {
  std::string dataset;
  std::string id;
  std::string cluster;
  std::optional<std::string> profile_id = std::nullopt;
  std::optional<std::string> created = std::nullopt;  // zoned timestamp text
  std::optional<std::string> modified = std::nullopt;
};

Value text_or_null(const std::optional<std::string>& text) { return text ? Value{*text} : Value{}; }

// The staging columns (two identity properties stand in for the full list), then cluster_id.
// `extra` adds a table constraint, for tests that need a statement to fail.
void create_person_table(Connection& con, const std::vector<PersonRow>& rows, const std::string& extra = "") {
  const std::string table = constants::PERSON_TABLE_NAME;
  con.execute("CREATE TABLE " + table +
              " (record_uid VARCHAR, source_dataset VARCHAR, source_id VARCHAR, profile_id VARCHAR,"
              " created_date TIMESTAMPTZ, modified_date TIMESTAMPTZ, first_name VARCHAR, email VARCHAR,"
              " cluster_id VARCHAR" + extra + ")");
  for (const auto& row : rows) {
    con.execute("INSERT INTO " + table +
                    " VALUES (?, ?, ?, ?, CAST(? AS TIMESTAMPTZ), CAST(? AS TIMESTAMPTZ), ?, ?, ?)",
                {Value{row.dataset + "__" + row.id}, Value{row.dataset}, Value{row.id}, text_or_null(row.profile_id),
                 text_or_null(row.created), text_or_null(row.modified), Value{"ann"}, Value{"ann@example.com"},
                 Value{row.cluster}});
  }
}

struct Stored {
  std::optional<std::string> profile_id;
  std::optional<std::string> created;  // as DuckDB prints it in UTC: "2023-01-01 00:00:00+00"
  std::optional<std::string> modified;
  std::optional<int64_t> created_us;
  std::optional<int64_t> modified_us;
};

std::optional<std::string> text_cell(const DataFrame& frame, const char* column, size_t row) {
  const auto text = frame.column(column).string_at(row);
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

std::optional<int64_t> int_cell(const DataFrame& frame, const char* column, size_t row) {
  const Value value = frame.column(column).at(row);
  return is_null(value) ? std::nullopt : std::optional<int64_t>(std::get<int64_t>(value));
}

// Every record of the person table, keyed by "dataset/id".
std::map<std::string, Stored> read_person_table(Connection& con) {
  const DataFrame frame = con.query_df(
      std::string("SELECT source_dataset || '/' || source_id AS record_key, profile_id,"
                  " CAST(created_date AS VARCHAR) AS created, CAST(modified_date AS VARCHAR) AS modified,"
                  " epoch_us(created_date) AS created_us, epoch_us(modified_date) AS modified_us FROM ") +
      constants::PERSON_TABLE_NAME);
  std::map<std::string, Stored> records;
  for (size_t row = 0; row < frame.num_rows(); ++row) {
    records[*text_cell(frame, "record_key", row)] =
        Stored{text_cell(frame, "profile_id", row), text_cell(frame, "created", row), text_cell(frame, "modified", row),
               int_cell(frame, "created_us", row), int_cell(frame, "modified_us", row)};
  }
  return records;
}

int64_t now_us(Connection& con) { return std::get<int64_t>(con.query_value("SELECT epoch_us(now())")); }

bool has_table(Connection& con, const std::string& name) {
  return std::get<int64_t>(con.query_value("SELECT count(*) FROM duckdb_tables() WHERE table_name = ?", {Value{name}})) > 0;
}

bool has_view(Connection& con, const std::string& name) {
  return std::get<int64_t>(con.query_value("SELECT count(*) FROM duckdb_views() WHERE view_name = ?", {Value{name}})) > 0;
}

bool is_uuid_v7(const std::optional<std::string>& text) {
  static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return text && std::regex_match(*text, pattern);
}

// --- fixture: override frames as the overrides store hands them out -------------------------

struct OverrideRow {
  std::string dataset;
  std::string id;
  std::string forced_profile_id;
  std::string timestamp;
};

DataFrame override_frame(const std::string& type, const std::vector<OverrideRow>& rows) {
  Column source_id("source_id", ColumnType::String);
  Column source_dataset("source_dataset", ColumnType::String);
  Column forced("forced_profile_id", ColumnType::String);
  Column override_type("override_type", ColumnType::String);
  Column timestamp("timestamp", ColumnType::String);
  Column notes("notes", ColumnType::String);
  for (const auto& row : rows) {
    source_id.push_back(Value{row.id});
    source_dataset.push_back(Value{row.dataset});
    forced.push_back(Value{row.forced_profile_id});
    override_type.push_back(Value{type});
    timestamp.push_back(Value{row.timestamp});
    notes.push_back(Value{});
  }
  return DataFrame({source_id, source_dataset, forced, override_type, timestamp, notes});
}

// The same frame with `timestamp` as zoned date-times, as a frame built by the caller may carry them.
DataFrame with_zoned_timestamps(DataFrame frame) {
  Column zoned("timestamp", ColumnType::TimestampTz);
  const Column& text = frame.column("timestamp");
  for (size_t row = 0; row < text.size(); ++row) {
    zoned.push_back(Value{TimestampTz{datetime::parse_timestamp(*text.string_at(row))->micros}});
  }
  frame.set_column(zoned);
  return frame;
}

const char* const SCRATCH_TABLES[] = {"update_values", "assign_profile_info", "assign_cluster_impact"};

class ProfileIdAssignment : public ::testing::Test {
 protected:
  Connection con = io::connect_in_memory();
};

// --- the sequence ---------------------------------------------------------------------------

TEST_F(ProfileIdAssignment, FirstRunGivesEveryClusterItsOwnUuidV7) {
  create_person_table(con, {{"crm", "1", "c1"}, {"crm", "2", "c1"}, {"shop", "1", "c1"}, {"shop", "2", "c2"},
                            {"web", "9", "c3"}});
  const int64_t before = now_us(con);

  assign_profile_ids(con);

  auto records = read_person_table(con);
  ASSERT_EQ(records.size(), 5u);
  const auto c1 = records["crm/1"].profile_id;
  EXPECT_EQ(records["crm/2"].profile_id, c1);
  EXPECT_EQ(records["shop/1"].profile_id, c1);
  const std::set<std::optional<std::string>> ids = {c1, records["shop/2"].profile_id, records["web/9"].profile_id};
  EXPECT_EQ(ids.size(), 3u) << "each cluster has an id of its own";
  for (const auto& [key, record] : records) {
    EXPECT_TRUE(is_uuid_v7(record.profile_id)) << key << ": " << record.profile_id.value_or("NULL");
    // Every record is dated by the one update statement.
    EXPECT_EQ(record.created_us, records["crm/1"].created_us) << key;
    EXPECT_GE(record.created_us.value_or(0), before) << key;
    EXPECT_EQ(record.modified, std::nullopt) << key;
  }
  for (const char* table : SCRATCH_TABLES) EXPECT_FALSE(has_table(con, table)) << table;
  for (const char* table : {"modified_clusters", "resolved_clusters", "final_profile_state"}) {
    EXPECT_TRUE(has_table(con, table)) << table;
  }
  for (const char* view : {"splits_df_for_cluster_detection", "merges_df_for_modified", "splits_df_for_timestamps",
                           "assigns_df_for_final_update"}) {
    EXPECT_FALSE(has_view(con, view)) << view;
  }
}

TEST_F(ProfileIdAssignment, SecondRunKeepsStoredIdsAndDates) {
  create_person_table(con, {
      // An earlier profile joined by a new record.
      {"crm", "10", "c1"},
      {"graph", "1", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"graph", "2", "c1", "A", "2023-01-05 00:00:00+00"},
      // An earlier profile re-added without change.
      {"graph", "3", "c2", "B", "2023-03-01 00:00:00+00", "2023-04-01 00:00:00+00"},
      {"graph", "4", "c2", "B", "2023-03-01 00:00:00+00", "2023-04-15 00:00:00+00"},
      // New records only.
      {"crm", "11", "c3"},
      // Two earlier profiles linked into one cluster: the older one wins.
      {"graph", "6", "c4", "D", "2022-03-01 00:00:00+00", "2022-09-01 00:00:00+00"},
      {"graph", "5", "c4", "C", "2022-01-01 00:00:00+00", "2022-06-01 00:00:00+00"},
  });
  const int64_t before = now_us(con);

  assign_profile_ids(con);

  auto records = read_person_table(con);
  // c1: the new record joins A, which is modified now; the stored created dates stay.
  for (const char* key : {"graph/1", "graph/2", "crm/10"}) EXPECT_EQ(records[key].profile_id, "A") << key;
  EXPECT_EQ(records["graph/1"].created, "2023-01-01 00:00:00+00");
  EXPECT_EQ(records["graph/2"].created, "2023-01-05 00:00:00+00");
  const auto joined_at = records["crm/10"].created_us;
  EXPECT_GE(joined_at.value_or(0), before);
  for (const char* key : {"graph/1", "graph/2", "crm/10"}) EXPECT_EQ(records[key].modified_us, joined_at) << key;
  // c2: nothing changed, so every record carries the profile's latest stored modified date.
  for (const char* key : {"graph/3", "graph/4"}) {
    EXPECT_EQ(records[key].profile_id, "B") << key;
    EXPECT_EQ(records[key].created, "2023-03-01 00:00:00+00") << key;
    EXPECT_EQ(records[key].modified, "2023-04-15 00:00:00+00") << key;
  }
  // c3: a new profile.
  EXPECT_TRUE(is_uuid_v7(records["crm/11"].profile_id));
  EXPECT_GE(records["crm/11"].created_us.value_or(0), before);
  EXPECT_EQ(records["crm/11"].modified, std::nullopt);
  // c4: both records take C; created dates stay; the modified date is C's latest.
  EXPECT_EQ(records["graph/5"].profile_id, "C");
  EXPECT_EQ(records["graph/6"].profile_id, "C");
  EXPECT_EQ(records["graph/5"].created, "2022-01-01 00:00:00+00");
  EXPECT_EQ(records["graph/6"].created, "2022-03-01 00:00:00+00");
  EXPECT_EQ(records["graph/5"].modified, "2022-06-01 00:00:00+00");
  EXPECT_EQ(records["graph/6"].modified, "2022-06-01 00:00:00+00");
}

// A record that carries a profile id must be chosen before one without, whatever their created
// dates; otherwise the cluster's stored or forced id is replaced by a new UUID.
TEST_F(ProfileIdAssignment, ClusterKeepsTheIdThatOneOfItsRecordsCarries) {
  struct Case {
    const char* label;
    std::vector<PersonRow> rows;
    bool forced_by_merge;
  };
  const std::vector<Case> cases = {
      {"stored id against an older record without id",
       {{"crm", "1", "c1", std::nullopt, "2020-01-01 00:00:00+00"},
        {"graph", "2", "c1", "KEEP", "2023-01-01 00:00:00+00", "2023-01-01 00:00:00+00"}},
       false},
      {"stored id without created date against a dated record without id",
       {{"crm", "1", "c1", std::nullopt, "2020-01-01 00:00:00+00"}, {"graph", "2", "c1", "KEEP"}},
       false},
      {"merge-forced id against a dated record without id",
       {{"crm", "1", "c1", std::nullopt, "2020-01-01 00:00:00+00"}, {"shop", "2", "c1", "KEEP"}},
       true},
      {"merge-forced id, no created dates anywhere",
       {{"crm", "1", "c1"}, {"crm", "3", "c1"}, {"shop", "2", "c1", "KEEP"}},
       true},
  };
  for (const auto& test_case : cases) {
    Connection case_con = io::connect_in_memory();
    create_person_table(case_con, test_case.rows);
    std::optional<DataFrame> merges;
    if (test_case.forced_by_merge) merges = override_frame("merge", {{"shop", "2", "KEEP", "2024-01-01 00:00:00"}});

    assign_profile_ids(case_con, merges);

    for (const auto& [key, record] : read_person_table(case_con)) {
      EXPECT_EQ(record.profile_id, "KEEP") << test_case.label << ": " << key;
    }
  }
}

TEST_F(ProfileIdAssignment, MergeDatesTheMergedProfileByItsLatestOverride) {
  // Before clustering the merge overrides wrote their forced ids onto the named records.
  create_person_table(con, {
      {"crm", "1", "c1", "M"},
      {"shop", "7", "c1", "M"},
      {"web", "3", "c2"},
      // A merged record joined by a new record: the cluster is modified, which outranks the merge time.
      {"crm", "2", "c3", "N"},
      {"crm", "5", "c3"},
  });
  const DataFrame merges = override_frame("merge", {{"crm", "1", "M", "2024-01-05 00:00:00"},
                                                    {"shop", "7", "M", "2024-03-01 00:00:00"},
                                                    {"crm", "2", "N", "2024-02-01 00:00:00"}});
  const int64_t before = now_us(con);

  assign_profile_ids(con, merges);

  const DataFrame tracked = con.query_df(
      "SELECT cluster_id, CAST(merge_timestamp AS VARCHAR) AS merge_timestamp FROM merge_modified_clusters "
      "ORDER BY cluster_id");
  ASSERT_EQ(tracked.num_rows(), 2u);
  EXPECT_EQ(tracked.column("cluster_id").at(0), Value{"c1"});
  EXPECT_EQ(tracked.column("merge_timestamp").at(0), Value{"2024-03-01 00:00:00+00"});
  EXPECT_TRUE(has_view(con, "merges_df_for_modified"));

  auto records = read_person_table(con);
  for (const char* key : {"crm/1", "shop/7"}) {
    EXPECT_EQ(records[key].profile_id, "M") << key;
    EXPECT_EQ(records[key].created, "2024-03-01 00:00:00+00") << key;
    EXPECT_EQ(records[key].modified, "2024-03-01 00:00:00+00") << key;
  }
  EXPECT_TRUE(is_uuid_v7(records["web/3"].profile_id));
  EXPECT_EQ(records["web/3"].modified, std::nullopt);
  for (const char* key : {"crm/2", "crm/5"}) {
    EXPECT_EQ(records[key].profile_id, "N") << key;
    EXPECT_GE(records[key].modified_us.value_or(0), before) << key;
    EXPECT_EQ(records[key].created_us, records[key].modified_us) << key;
  }
}

TEST_F(ProfileIdAssignment, SplitKeepsEveryStoredIdAndDatesTheSplit) {
  create_person_table(con, {
      // Profile P loses a record, which the split forced to Q before clustering.
      {"graph", "1", "c1", "P", "2023-01-01 00:00:00+00", "2023-06-01 00:00:00+00"},
      {"graph", "2", "c1", "P", "2023-01-01 00:00:00+00", "2023-06-01 00:00:00+00"},
      {"crm", "3", "c1", "Q"},
      // Two earlier profiles and two new records in one cluster that holds no split record.
      {"graph", "4", "c2", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"graph", "5", "c2", "B", "2023-06-01 00:00:00+00", "2023-07-01 00:00:00+00"},
      {"crm", "6", "c2"},
      {"crm", "7", "c2"},
      // New records only.
      {"crm", "8", "c3"},
  });
  const DataFrame splits = override_frame("split", {{"crm", "3", "Q", "2024-02-01 00:00:00"}});
  const int64_t before = now_us(con);

  assign_profile_ids(con, std::nullopt, splits);

  auto records = read_person_table(con);
  // c1: both profiles stay apart; P and the split record are dated by the split.
  for (const char* key : {"graph/1", "graph/2"}) {
    EXPECT_EQ(records[key].profile_id, "P") << key;
    EXPECT_EQ(records[key].created, "2023-01-01 00:00:00+00") << key;
    EXPECT_EQ(records[key].modified, "2024-02-01 00:00:00+00") << key;
  }
  EXPECT_EQ(records["crm/3"].profile_id, "Q");
  EXPECT_EQ(records["crm/3"].modified, "2024-02-01 00:00:00+00");
  // c2: A (the older) is the cluster's profile and is modified now; B keeps its id and dates;
  // each new record gets a profile of its own with no modified date.
  EXPECT_EQ(records["graph/4"].profile_id, "A");
  EXPECT_GE(records["graph/4"].modified_us.value_or(0), before);
  EXPECT_EQ(records["graph/5"].profile_id, "B");
  EXPECT_EQ(records["graph/5"].created, "2023-06-01 00:00:00+00");
  EXPECT_EQ(records["graph/5"].modified, "2023-07-01 00:00:00+00");
  EXPECT_TRUE(is_uuid_v7(records["crm/6"].profile_id));
  EXPECT_TRUE(is_uuid_v7(records["crm/7"].profile_id));
  EXPECT_NE(records["crm/6"].profile_id, records["crm/7"].profile_id);
  for (const char* key : {"crm/6", "crm/7"}) {
    EXPECT_EQ(records[key].created_us, records["graph/4"].modified_us) << key;
    EXPECT_EQ(records[key].modified, std::nullopt) << key;
  }
  // c3: untouched by the split.
  EXPECT_TRUE(is_uuid_v7(records["crm/8"].profile_id));
  EXPECT_GE(records["crm/8"].created_us.value_or(0), before);
  EXPECT_EQ(records["crm/8"].modified, std::nullopt);

  EXPECT_TRUE(has_view(con, "splits_df_for_cluster_detection"));
  EXPECT_TRUE(has_view(con, "splits_df_for_timestamps"));
  EXPECT_FALSE(has_table(con, "update_values"));
  EXPECT_TRUE(has_table(con, "split_source_profiles"));
}

// Each profile a split leaves behind is modified by that split, whether or not its id is the one
// its cluster resolves to; a record without a created date gets one in a split-aware run as in
// any other.
TEST_F(ProfileIdAssignment, EachSplitDatesItsOwnProfiles) {
  create_person_table(con, {
      // All of one earlier run: the split-off record is as old as the profile it leaves, and its
      // forced id is the smaller one in k1, the larger one in k2.
      {"graph", "1", "k1", "P", "2023-01-01 00:00:00+00"},
      {"graph", "2", "k1", "P", "2023-01-01 00:00:00+00"},
      {"graph", "3", "k1", "A-SPLIT", "2023-01-01 00:00:00+00"},
      {"graph", "4", "k2", "R", "2023-01-01 00:00:00+00"},
      {"graph", "5", "k2", "R", "2023-01-01 00:00:00+00"},
      {"graph", "6", "k2", "S-SPLIT", "2023-01-01 00:00:00+00"},
      // A raw record split off on its own.
      {"crm", "7", "k3", "T-SPLIT"},
      // A raw record merged onto a profile, joined by a new record.
      {"crm", "8", "k4", "M"},
      {"crm", "9", "k4"},
  });
  const DataFrame splits = override_frame("split", {{"graph", "3", "A-SPLIT", "2024-01-01 00:00:00"},
                                                    {"graph", "6", "S-SPLIT", "2024-06-01 00:00:00"},
                                                    {"crm", "7", "T-SPLIT", "2024-03-01 00:00:00"}});
  const DataFrame merges = override_frame("merge", {{"crm", "8", "M", "2024-04-01 00:00:00"}});
  const int64_t before = now_us(con);

  assign_profile_ids(con, merges, splits);

  auto records = read_person_table(con);
  for (const char* key : {"graph/1", "graph/2", "graph/3"}) {
    EXPECT_EQ(records[key].created, "2023-01-01 00:00:00+00") << key;
    EXPECT_EQ(records[key].modified, "2024-01-01 00:00:00+00") << key;
  }
  for (const char* key : {"graph/4", "graph/5", "graph/6"}) {
    EXPECT_EQ(records[key].created, "2023-01-01 00:00:00+00") << key;
    EXPECT_EQ(records[key].modified, "2024-06-01 00:00:00+00") << key;
  }
  EXPECT_EQ(records["graph/1"].profile_id, "P");
  EXPECT_EQ(records["graph/3"].profile_id, "A-SPLIT");
  EXPECT_EQ(records["graph/4"].profile_id, "R");
  EXPECT_EQ(records["graph/6"].profile_id, "S-SPLIT");
  // The new profile of the raw split record is made by its split.
  EXPECT_EQ(records["crm/7"].profile_id, "T-SPLIT");
  EXPECT_EQ(records["crm/7"].created, "2024-03-01 00:00:00+00");
  EXPECT_EQ(records["crm/7"].modified, "2024-03-01 00:00:00+00");
  // The merged record and the one that joined it are dated by this run.
  for (const char* key : {"crm/8", "crm/9"}) {
    EXPECT_EQ(records[key].profile_id, "M") << key;
    EXPECT_GE(records[key].created_us.value_or(0), before) << key;
  }
}

// Override times are points in time: "2024-2-1 09:30:00" is eight months before
// "2024-10-01 09:30:00", although it sorts after it as text.
TEST_F(ProfileIdAssignment, OverrideTimesAreComparedAsTimes) {
  const DataFrame merges = override_frame("merge", {{"crm", "1", "M", "2024-10-01 09:30:00"},
                                                    {"shop", "2", "M", "2024-2-1 09:30:00"}});
  const DataFrame splits = override_frame("split", {{"graph", "4", "X", "2024-10-01 09:30:00"},
                                                    {"graph", "5", "Y", "2024-2-1 09:30:00"}});
  for (const bool with_splits : {false, true}) {
    SCOPED_TRACE(with_splits ? "with splits" : "merges only");
    Connection case_con = io::connect_in_memory();
    create_person_table(case_con, {
        {"crm", "1", "c1", "M", "2023-01-01 00:00:00+00", "2023-01-01 00:00:00+00"},
        {"shop", "2", "c1", "M", "2023-01-01 00:00:00+00", "2023-01-01 00:00:00+00"},
        {"graph", "3", "c2", "P", "2023-01-01 00:00:00+00", "2023-01-01 00:00:00+00"},
        {"graph", "4", "c2", with_splits ? "X" : "P", "2023-01-01 00:00:00+00", "2023-01-01 00:00:00+00"},
        {"graph", "5", "c2", with_splits ? "Y" : "P", "2023-01-01 00:00:00+00", "2023-01-01 00:00:00+00"},
    });
    assign_profile_ids(case_con, merges, with_splits ? std::optional<DataFrame>(splits) : std::nullopt);
    auto records = read_person_table(case_con);
    for (const char* key : {"crm/1", "shop/2"}) EXPECT_EQ(records[key].modified, "2024-10-01 09:30:00+00") << key;
    if (with_splits) {
      EXPECT_EQ(records["graph/3"].modified, "2024-10-01 09:30:00+00");
    }
  }
}

TEST_F(ProfileIdAssignment, AssignMovesRecordsAndRedatesBothProfiles) {
  create_person_table(con, {
      {"graph", "1", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"graph", "2", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"graph", "3", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"graph", "4", "c2", "B", "2023-05-01 00:00:00+00", "2024-06-01 00:00:00+00"},
      // A modified cluster: its moved record is dated by the assign statement itself.
      {"graph", "5", "c3", "C", "2023-01-01 00:00:00+00", "2023-01-10 00:00:00+00"},
      {"crm", "6", "c3"},
  });
  const DataFrame assigns = with_zoned_timestamps(override_frame(
      "assign", {{"graph", "2", "B", "2024-03-01 00:00:00"},
                 {"graph", "5", "Z", "2024-04-01 00:00:00"},
                 {"ghost", "99", "B", "2024-05-01 00:00:00"}}));
  const int64_t before = now_us(con);

  assign_profile_ids(con, std::nullopt, std::nullopt, assigns);

  auto records = read_person_table(con);
  // graph/2 moves to B, whose later stored date wins over the assign time, for the moved record,
  // the rest of its old cluster and the records already in B.
  EXPECT_EQ(records["graph/2"].profile_id, "B");
  EXPECT_EQ(records["graph/2"].created, "2023-01-01 00:00:00+00");
  for (const char* key : {"graph/1", "graph/2", "graph/3", "graph/4"}) {
    EXPECT_EQ(records[key].modified, "2024-06-01 00:00:00+00") << key;
  }
  EXPECT_EQ(records["graph/1"].profile_id, "A");
  EXPECT_EQ(records["graph/3"].profile_id, "A");
  EXPECT_EQ(records["graph/4"].profile_id, "B");
  EXPECT_EQ(records["graph/4"].created, "2023-05-01 00:00:00+00");
  // graph/5 moves to a profile nobody carries yet; its cluster was modified in this run.
  EXPECT_EQ(records["graph/5"].profile_id, "Z");
  EXPECT_EQ(records["graph/5"].created, "2023-01-01 00:00:00+00");
  EXPECT_GE(records["graph/5"].modified_us.value_or(0), before);
  EXPECT_EQ(records["crm/6"].profile_id, "C");
  EXPECT_EQ(records["crm/6"].modified_us, records["graph/5"].modified_us);
  // The override for a record that is not staged changes nothing.
  EXPECT_EQ(records.count("ghost/99"), 0u);

  EXPECT_FALSE(has_table(con, "assign_profile_info"));
  EXPECT_FALSE(has_table(con, "assign_cluster_impact"));
  EXPECT_TRUE(has_view(con, "assigns_df_for_final_update"));
}

TEST_F(ProfileIdAssignment, AssignToNewProfileTakesTheAssignTime) {
  create_person_table(con, {{"graph", "1", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
                            {"graph", "2", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"}});
  assign_profile_ids(con, std::nullopt, std::nullopt,
                     override_frame("assign", {{"graph", "2", "Z", "2024-04-01 00:00:00"}}));

  auto records = read_person_table(con);
  EXPECT_EQ(records["graph/1"].profile_id, "A");
  EXPECT_EQ(records["graph/2"].profile_id, "Z");
  for (const char* key : {"graph/1", "graph/2"}) {
    EXPECT_EQ(records[key].created, "2023-01-01 00:00:00+00") << key;
    EXPECT_EQ(records[key].modified, "2024-04-01 00:00:00+00") << key;
  }
}

TEST_F(ProfileIdAssignment, AssignTellsMovedRecordsApartByDatasetAndId) {
  // Every record here has the source id "2"; only crm/2 moves.
  create_person_table(con, {
      {"crm", "2", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"shop", "2", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"web", "2", "c2", "B", "2023-05-01 00:00:00+00", "2023-06-01 00:00:00+00"},
      {"app", "2", "c3", "C", "2023-01-01 00:00:00+00", "2023-01-10 00:00:00+00"},
  });
  assign_profile_ids(con, std::nullopt, std::nullopt,
                     override_frame("assign", {{"crm", "2", "B", "2024-03-01 00:00:00"}}));

  auto records = read_person_table(con);
  EXPECT_EQ(records["crm/2"].profile_id, "B");
  // The rest of the source cluster and the destination profile are dated by the move.
  for (const char* key : {"crm/2", "shop/2", "web/2"}) {
    EXPECT_EQ(records[key].modified, "2024-03-01 00:00:00+00") << key;
  }
  EXPECT_EQ(records["shop/2"].profile_id, "A");
  EXPECT_EQ(records["app/2"].modified, "2023-01-10 00:00:00+00") << "untouched by the move";
}

// Where several moves touch one record, the latest of their dates holds, not whichever the
// database meets first.
TEST_F(ProfileIdAssignment, RecordsTouchedBySeveralAssignsTakeTheLatestDate) {
  const std::vector<PersonRow> rows = {
      // Two records of c1 move to two profiles; the third stays behind.
      {"graph", "1", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"graph", "2", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"graph", "3", "c1", "A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      // Two records of c2 move to one profile under two timestamps.
      {"graph", "4", "c2", "D", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"graph", "5", "c2", "D", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"graph", "6", "c2", "D", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
      {"graph", "7", "c3", "E", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
  };
  const DataFrame assigns = override_frame("assign", {{"graph", "1", "B", "2024-05-01 00:00:00"},
                                                      {"graph", "2", "C", "2024-03-01 00:00:00"},
                                                      {"graph", "4", "E", "2024-07-01 00:00:00"},
                                                      {"graph", "5", "E", "2024-02-01 00:00:00"}});
  for (const bool reversed : {false, true}) {
    Connection case_con = io::connect_in_memory();
    create_person_table(case_con, reversed ? std::vector<PersonRow>(rows.rbegin(), rows.rend()) : rows);
    assign_profile_ids(case_con, std::nullopt, std::nullopt, assigns);
    auto records = read_person_table(case_con);
    EXPECT_EQ(records["graph/1"].profile_id, "B");
    EXPECT_EQ(records["graph/1"].modified, "2024-05-01 00:00:00+00");
    EXPECT_EQ(records["graph/2"].profile_id, "C");
    EXPECT_EQ(records["graph/2"].modified, "2024-03-01 00:00:00+00");
    EXPECT_EQ(records["graph/3"].modified, "2024-05-01 00:00:00+00") << "reversed=" << reversed;
    for (const char* key : {"graph/4", "graph/5", "graph/6", "graph/7"}) {
      EXPECT_EQ(records[key].modified, "2024-07-01 00:00:00+00") << key << ", reversed=" << reversed;
    }
    EXPECT_EQ(records["graph/5"].profile_id, "E");
  }
}

TEST_F(ProfileIdAssignment, LinkedRecordsMergedOntoTwoIdsAreRefusedBeforeAnyWrite) {
  const std::vector<PersonRow> rows = {{"crm", "1", "c1", "M"}, {"shop", "7", "c1", "N"}, {"web", "3", "c1"},
                                       {"crm", "4", "c2", "M"}, {"crm", "5", "c3", "S"}};
  const DataFrame merges = override_frame("merge", {{"crm", "1", "M", "2024-01-05 00:00:00"},
                                                    {"shop", "7", "N", "2024-03-01 00:00:00"},
                                                    {"crm", "4", "M", "2024-03-01 00:00:00"}});
  // A split of an unrelated record makes the run split-aware; the linked cluster would still end
  // on two profiles, so it is refused all the same.
  for (const bool split_elsewhere : {false, true}) {
    SCOPED_TRACE(split_elsewhere ? "with a split elsewhere" : "without splits");
    Connection case_con = io::connect_in_memory();
    create_person_table(case_con, rows);
    std::optional<DataFrame> splits;
    if (split_elsewhere) splits = override_frame("split", {{"crm", "5", "S", "2024-03-01 00:00:00"}});
    try {
      assign_profile_ids(case_con, merges, splits);
      FAIL() << "expected the forced ids to be refused";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(),
                   "Merge overrides force linked records onto different profile ids, so the profile id of their "
                   "cluster is not determined: (1, crm) -> M, (7, shop) -> N. Give them one forced profile id, or "
                   "split one of them off.");
    }
    for (const char* table : {"clusters_with_splits", "modified_clusters", "merge_modified_clusters", "resolved_clusters"}) {
      EXPECT_FALSE(has_table(case_con, table)) << table;
    }
    EXPECT_EQ(read_person_table(case_con)["web/3"].profile_id, std::nullopt);
  }
}

// --- the write of the ids --------------------------------------------------------------------

// The profile statements run one after another exactly as written, the profile update as the
// UPDATE of the person table that the statements give: what the step must leave behind.
void run_statements_with_update(Connection& con, const std::optional<DataFrame>& merges,
                                const std::optional<DataFrame>& splits) {
  const ProfileBindingSQLBuilder builder(splits.has_value(), merges.has_value());
  if (splits) {
    con.register_frame("splits_df_for_cluster_detection", *splits);
    const auto [clusters_with_splits, split_affected_clusters] = builder.build_split_detection_queries();
    con.execute(clusters_with_splits);
    con.execute(split_affected_clusters);
  }
  con.execute(builder.build_modified_clusters_query(splits.has_value()));
  if (merges) {
    con.register_frame("merges_df_for_modified", *merges);
    con.execute(builder.build_merge_tracking_query());
  }
  if (splits) {
    con.register_frame("splits_df_for_timestamps", *splits);
    const auto [split_record_timestamps, split_source_profiles] = builder.build_split_timestamp_queries();
    con.execute(split_record_timestamps);
    con.execute(split_source_profiles);
  }
  con.execute(builder.build_resolved_clusters_query());
  con.execute(builder.build_final_profile_state_query());
  con.execute(builder.build_profile_update_query());
  if (splits) con.execute(builder.build_update_values_apply_query());
}

// Every record as "key: profile | created | modified", comparable across runs: a profile id made
// in the run shows as the first record key that carries it, a date from the run as "now".
std::vector<std::string> outcome(Connection& con, int64_t run_start_us) {
  const auto records = read_person_table(con);
  std::map<std::string, std::string> first_holder;
  for (const auto& [key, record] : records) {
    if (record.profile_id && is_uuid_v7(record.profile_id)) first_holder.emplace(*record.profile_id, key);
  }
  const auto date = [&](const std::optional<std::string>& text, const std::optional<int64_t>& micros) {
    if (!text) return std::string("NULL");
    return *micros >= run_start_us ? std::string("now") : *text;
  };
  std::vector<std::string> lines;
  for (const auto& [key, record] : records) {
    const std::string profile = !record.profile_id            ? "NULL"
                                : is_uuid_v7(record.profile_id) ? "new id of " + first_holder[*record.profile_id]
                                                                : *record.profile_id;
    lines.push_back(key + ": " + profile + " | " + date(record.created, record.created_us) + " | " +
                    date(record.modified, record.modified_us));
  }
  return lines;
}

// Column names and types of the person table, in order.
std::vector<std::string> person_columns(Connection& con) {
  const DataFrame columns = con.query_df(std::string("SELECT column_name || ' ' || data_type FROM duckdb_columns() "
                                                     "WHERE table_name = '") +
                                         constants::PERSON_TABLE_NAME + "' ORDER BY column_index");
  std::vector<std::string> out;
  for (size_t row = 0; row < columns.num_rows(); ++row) out.push_back(*text_cell(columns, columns.column_names()[0].c_str(), row));
  return out;
}

// Clusters of an earlier graph, with and without new records, clusters of new records only, and
// clusters that link two earlier profiles: 36 clusters of 1 to 4 records.
std::vector<PersonRow> mixed_person_rows() {
  std::vector<PersonRow> rows;
  for (int cluster = 0; cluster < 30; ++cluster) {
    const std::string c = "c" + std::to_string(cluster);
    const int kind = cluster % 5;
    for (int member = 0; member <= cluster % 4; ++member) {
      const std::string id = std::to_string(cluster * 10 + member);
      const bool stored = kind == 1 || kind == 3 || (kind == 2 && member > 0) || (kind == 4 && member > 0);
      if (!stored) {
        rows.push_back({"crm", id, c});
        continue;
      }
      const std::string profile = kind == 3 && member % 2 ? "Q" + std::to_string(cluster) : "P" + std::to_string(cluster);
      const std::string day = std::to_string(10 + member);
      rows.push_back({"graph", id, c, profile, "2023-01-" + day + " 00:00:00+00", "2023-03-" + day + " 00:00:00+00"});
    }
  }
  // Records of another dataset that share a source id with records of the graph.
  rows.push_back({"shop", "31", "c20"});
  rows.push_back({"shop", "71", "c31", "P31", "2023-02-01 00:00:00+00", "2023-02-02 00:00:00+00"});
  // Profiles whose records carry no created date: a dated record's id comes before an undated
  // one's, and an undated id still comes before a new record without an id.
  rows.push_back({"graph", "81", "c32", "R32"});
  rows.push_back({"graph", "82", "c32", "S32", "2023-04-01 00:00:00+00", "2023-04-02 00:00:00+00"});
  rows.push_back({"crm", "83", "c32"});
  rows.push_back({"crm", "91", "c33"});
  rows.push_back({"graph", "92", "c33", "T33"});
  // Profiles of one earlier run linked by a later one: equally old, or equally undated.
  rows.push_back({"graph", "301", "c34", "V34", "2023-05-01 00:00:00+00", "2023-05-02 00:00:00+00"});
  rows.push_back({"graph", "302", "c34", "U34", "2023-05-01 00:00:00+00", "2023-05-03 00:00:00+00"});
  rows.push_back({"crm", "303", "c34"});
  rows.push_back({"graph", "311", "c35", "X35"});
  rows.push_back({"graph", "312", "c35", "W35"});
  return rows;
}

// The ids are written without updating the person table row by row, whose cost depends on the
// order its rows happen to be in; the outcome must be exactly the statements' own, for a person
// table in cluster order and for one whose rows are shuffled.
TEST_F(ProfileIdAssignment, WrittenIdsAreTheStatementsOwnInAnyRowOrder) {
  struct Case {
    const char* label;
    std::optional<DataFrame> merges;
    std::optional<DataFrame> splits;
  };
  const std::vector<Case> cases = {
      {"no overrides", std::nullopt, std::nullopt},
      {"merges", override_frame("merge", {{"graph", "11", "P1", "2024-01-05 00:00:00"}, {"crm", "40", "P4", "2024-02-01 00:00:00"}}),
       std::nullopt},
      // Graph record 31 carries Q3 beside an older record of P3: its merge decides the cluster's id.
      {"a merge of a younger record", override_frame("merge", {{"graph", "31", "Q3", "2024-01-05 00:00:00"}}), std::nullopt},
      {"splits", std::nullopt,
       override_frame("split", {{"graph", "31", "Q3", "2024-02-01 00:00:00"}, {"graph", "71", "Q7", "2024-03-01 00:00:00"}})},
      {"a record split twice", std::nullopt,
       override_frame("split", {{"graph", "31", "Q3", "2024-02-01 00:00:00"}, {"graph", "31", "Q3", "2024-02-01 00:00:00"}})},
  };
  const std::string table = constants::PERSON_TABLE_NAME;
  for (const auto& test_case : cases) {
    Connection reference = io::connect_in_memory();
    create_person_table(reference, mixed_person_rows());
    const int64_t reference_start = now_us(reference);
    run_statements_with_update(reference, test_case.merges, test_case.splits);
    const std::vector<std::string> expected = outcome(reference, reference_start);

    for (const bool shuffled : {false, true}) {
      Connection run = io::connect_in_memory();
      create_person_table(run, mixed_person_rows());
      if (shuffled) run.execute("CREATE OR REPLACE TABLE " + table + " AS SELECT * FROM " + table + " ORDER BY hash(record_uid)");
      const std::vector<std::string> columns = person_columns(run);
      const int64_t start = now_us(run);

      assign_profile_ids(run, test_case.merges, test_case.splits);

      const std::string label = std::string(test_case.label) + (shuffled ? ", shuffled" : ", in order");
      const std::vector<std::string> written = outcome(run, start);
      ASSERT_EQ(written.size(), expected.size()) << label;
      for (size_t row = 0; row < written.size(); ++row) EXPECT_EQ(written[row], expected[row]) << label;
      EXPECT_EQ(std::get<int64_t>(run.query_value("SELECT count(*) FROM " + table)),
                static_cast<int64_t>(mixed_person_rows().size()))
          << label;
      EXPECT_EQ(person_columns(run), columns) << label;
      EXPECT_EQ(std::get<int64_t>(run.query_value("SELECT count(*) FROM duckdb_tables() WHERE NOT internal")),
                std::get<int64_t>(reference.query_value("SELECT count(*) FROM duckdb_tables() WHERE NOT internal")) -
                    (test_case.splits ? 1 : 0))
          << label << ": only the tables the statements make, update_values dropped";
    }
  }
}

// Every record of one earlier run carries the same created date, so when a later run links two
// earlier profiles the oldest record is a tie; the smallest profile id breaks it, whatever order
// the records come in, in the builder's statement and in the one-statement write alike.
TEST_F(ProfileIdAssignment, EquallyOldProfilesResolveToTheSmallestId) {
  struct Case {
    const char* label;
    std::vector<PersonRow> rows;
  };
  const std::vector<Case> cases = {
      {"two profiles of one earlier run, joined by a new record",
       {{"graph", "1", "c1", "P-B", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
        {"graph", "2", "c1", "P-A", "2023-01-01 00:00:00+00", "2023-02-01 00:00:00+00"},
        {"crm", "3", "c1"}}},
      {"two profiles of one earlier run, nothing new",
       {{"graph", "1", "c1", "P-B", "2023-01-01 00:00:00+00"}, {"graph", "2", "c1", "P-A", "2023-01-01 00:00:00+00"}}},
      {"two undated profiles", {{"graph", "1", "c1", "P-B"}, {"graph", "2", "c1", "P-A"}, {"crm", "3", "c1"}}},
  };
  for (const auto& test_case : cases) {
    for (const bool builder_text : {true, false}) {
      Connection case_con = io::connect_in_memory();
      create_person_table(case_con, test_case.rows);
      if (builder_text) run_statements_with_update(case_con, std::nullopt, std::nullopt);
      else assign_profile_ids(case_con);
      for (const auto& [key, record] : read_person_table(case_con)) {
        EXPECT_EQ(record.profile_id, "P-A") << test_case.label << (builder_text ? ", builder text: " : ", write: ")
                                            << key;
      }
    }
  }
}

// --- the same input on one and on many threads ----------------------------------------------

// `clusters` clusters of three records, laid out so that DuckDB reads each cluster's records from
// far-apart parts of the table: a record of Q<k> in the first row group, a new record that links
// it to P<k>, and the record of P<k> in the second row group (from row 122,880). Q<k> and P<k>
// were made by one earlier run, so their created dates tie.
void create_tied_person_table(Connection& con, int64_t clusters) {
  con.execute(std::string("CREATE TABLE ") + constants::PERSON_TABLE_NAME +
              " AS SELECT ds || '__' || id AS record_uid, ds AS source_dataset, id AS source_id,"
              " CASE part WHEN 0 THEN 'Q' || k WHEN 2 THEN 'P' || k END AS profile_id,"
              " CASE WHEN part <> 1 THEN TIMESTAMPTZ '2023-01-01 00:00:00+00' END AS created_date,"
              " CASE WHEN part <> 1 THEN TIMESTAMPTZ '2023-02-01 00:00:00+00' END AS modified_date,"
              " 'ann' AS first_name, 'ann@example.com' AS email, 'c' || k AS cluster_id"
              " FROM (SELECT k, part, CASE WHEN part <> 1 THEN 'graph' ELSE 'crm' END AS ds,"
              "       CAST(part * " + std::to_string(clusters) + " + k AS VARCHAR) AS id"
              "       FROM range(" + std::to_string(clusters) + ") AS r(k), range(3) AS s(part) ORDER BY part, k)");
}

// Every cluster takes the smaller of its two equally old ids, P<k>, on one thread and on many, run
// after run (the whole identity run, with overrides and splits, is compared run against run in
// test_id_linker_rerun.cpp).
TEST(ProfileIdAssignmentOnThreads, TiesResolveAlikeOnOneAndOnManyThreads) {
  constexpr int64_t CLUSTERS = 62'000;
  for (const int threads : {1, 8, 8, 8}) {
    Connection con = io::connect_in_memory(std::nullopt, std::nullopt, threads);
    create_tied_person_table(con, CLUSTERS);
    assign_profile_ids(con);
    EXPECT_EQ(con.query_value("SELECT count(*) FROM " + std::string(constants::PERSON_TABLE_NAME) +
                              " WHERE profile_id IS DISTINCT FROM 'P' || substr(cluster_id, 2)"),
              Value{int64_t{0}})
        << threads << " threads";
  }
}

TEST_F(ProfileIdAssignment, FailingUpdateStillDropsUpdateValues) {
  // Another table refers to the person table's records, so the database refuses to write the
  // person table anew once update_values has been made.
  create_person_table(con,
                      {{"graph", "1", "c1", "P", "2023-01-01 00:00:00+00", "2023-06-01 00:00:00+00"},
                       {"crm", "2", "c1", "Q"}},
                      ", UNIQUE (record_uid)");
  con.execute(std::string("CREATE TABLE refers_to_person (record_uid VARCHAR REFERENCES ") + constants::PERSON_TABLE_NAME +
              " (record_uid))");
  const DataFrame splits = override_frame("split", {{"crm", "2", "Q", "2024-01-01 00:00:00"}});

  try {
    assign_profile_ids(con, std::nullopt, splits);
    FAIL() << "expected the write of the profile ids to fail";
  } catch (const DuckDBError& error) {
    EXPECT_NE(std::string(error.what()).find("refers_to_person"), std::string::npos) << error.what();
  }

  EXPECT_FALSE(has_table(con, "update_values"));
  EXPECT_TRUE(has_table(con, "final_profile_state")) << "earlier statements keep their effect";
  EXPECT_EQ(read_person_table(con)["graph/1"].modified, "2023-06-01 00:00:00+00");
}

TEST_F(ProfileIdAssignment, FailingAssignStatementStillDropsAssignTables) {
  create_person_table(con, {{"graph", "1", "c1", "A", "2023-01-01 00:00:00+00"}, {"graph", "2", "c2", "B"}});
  // The impact statement cannot read this as a point in time.
  const DataFrame assigns = override_frame("assign", {{"graph", "1", "B", "not a time"}});

  try {
    assign_profile_ids(con, std::nullopt, std::nullopt, assigns);
    FAIL() << "expected the impact statement to fail";
  } catch (const DuckDBError& error) {
    EXPECT_NE(std::string(error.what()).find("not a time"), std::string::npos) << error.what();
  }

  EXPECT_FALSE(has_table(con, "assign_profile_info"));
  EXPECT_FALSE(has_table(con, "assign_cluster_impact"));
  // The profile update before the assigns stays done.
  EXPECT_EQ(read_person_table(con)["graph/1"].profile_id, "A");
}

TEST_F(ProfileIdAssignment, ClosedConnectionIsRefused) {
  create_person_table(con, {{"crm", "1", "c1"}});
  con.close();
  try {
    assign_profile_ids(con);
    FAIL() << "expected ValueError";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "DuckDB connection is not initialized.");
  }
}

// --- tracking statements on their own -------------------------------------------------------

TEST_F(ProfileIdAssignment, ModifiedClustersLeaveOutSplitClustersOnlyWhenAsked) {
  const std::vector<PersonRow> rows = {
      {"crm", "1", "k1", "X"}, {"crm", "2", "k1"},                 // split record joined by a new one
      {"graph", "3", "k2", "A"}, {"graph", "4", "k2", "A"},        // all profiled
      {"crm", "5", "k3"}, {"crm", "6", "k3"},                      // all new
      {"graph", "7", "k4", "B"}, {"crm", "8", "k4"},               // a profile joined by a new record
      {"graph", "9", "k5", "C"}, {"graph", "10", "k5", "D"},       // two earlier profiles, no split record
  };
  const DataFrame splits = override_frame("split", {{"crm", "1", "X", "2024-01-01 00:00:00"}});
  for (const bool exclude : {false, true}) {
    Connection case_con = io::connect_in_memory();
    create_person_table(case_con, rows);
    case_con.register_frame("splits_df_for_cluster_detection", splits);
    const ProfileBindingSQLBuilder builder(true, false);
    const auto [clusters_with_splits, split_affected] = builder.build_split_detection_queries();
    case_con.execute(clusters_with_splits);
    case_con.execute(split_affected);
    case_con.execute(builder.build_modified_clusters_query(exclude));

    const DataFrame modified = case_con.query_df("SELECT cluster_id FROM modified_clusters ORDER BY cluster_id");
    const std::vector<std::string> expected =
        exclude ? std::vector<std::string>{"k4"} : std::vector<std::string>{"k1", "k4"};
    EXPECT_EQ(modified.column("cluster_id").strings(), expected) << "exclude=" << exclude;
    const DataFrame affected = case_con.query_df("SELECT cluster_id, num_profiles FROM split_affected_clusters");
    ASSERT_EQ(affected.num_rows(), 1u);
    EXPECT_EQ(affected.column("cluster_id").at(0), Value{"k5"});
    EXPECT_EQ(affected.column("num_profiles").at(0), Value{int64_t{2}});
  }
}

TEST_F(ProfileIdAssignment, ProfilesLeftBehindCarryTheirOwnClustersSplit) {
  create_person_table(con, {
      {"graph", "1", "k1", "P"}, {"crm", "2", "k1", "Q"},  // split at t1
      {"graph", "3", "k2", "R"}, {"crm", "4", "k2", "S"},  // split at t2
      {"crm", "5", "k3", "T"},                              // a cluster of split records only
      // Split twice, the later split written in a form that sorts first as text.
      {"graph", "6", "k4", "U"}, {"crm", "7", "k4", "V"}, {"crm", "8", "k4", "W"},
  });
  con.register_frame("splits_df_for_timestamps",
                     override_frame("split", {{"crm", "2", "Q", "2024-01-01 00:00:00"},
                                              {"crm", "4", "S", "2024-05-01 00:00:00"},
                                              {"crm", "5", "T", "2024-03-01 00:00:00"},
                                              {"crm", "7", "V", "2024-10-01 00:00:00"},
                                              {"crm", "8", "W", "2024-2-1 00:00:00"}}));
  const auto [record_timestamps, source_profiles] = ProfileBindingSQLBuilder(true).build_split_timestamp_queries();
  con.execute(record_timestamps);
  con.execute(source_profiles);

  EXPECT_EQ(std::get<int64_t>(con.query_value("SELECT count(*) FROM split_record_timestamps")), 5);
  const DataFrame left_behind = con.query_df(
      "SELECT profile_id, CAST(split_timestamp AS VARCHAR) AS split_time FROM split_source_profiles ORDER BY profile_id");
  EXPECT_EQ(left_behind.column("profile_id").strings(), (std::vector<std::string>{"P", "R", "U"}));
  EXPECT_EQ(left_behind.column("split_time").strings(),
            (std::vector<std::string>{"2024-01-01 00:00:00+00", "2024-05-01 00:00:00+00", "2024-10-01 00:00:00+00"}));
}

}  // namespace
}  // namespace velora::id_linker
