// A later identity run fed the earlier graph, with overrides, gives the same graph whenever it is
// run again on the same input, on one thread or on many.

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include <optional>
#include <string>
#include <vector>

#include "velora/core/datetime.hpp"
#include "velora/id_linker/id_linker.hpp"

namespace velora::id_linker {
namespace {

using json = nlohmann::ordered_json;
using testing_support::Cell;
using testing_support::text_frame;

// Earlier profiles, two records each, fed back as two graphs: profiles [0, PROFILES / 2) before
// the other records of the run, the rest after them.
constexpr int64_t PROFILES = 6'200;
// Records staged between the two graphs, so that the second one starts in the second of
// DuckDB's row groups (122,880 rows each), which another thread reads.
constexpr int64_t BETWEEN = 120'000;
// New records that each link profile k of the first graph to profile PROFILES - 1 - k of the
// second; profiles [BRIDGES, PROFILES - BRIDGES) stay unlinked.
constexpr int64_t BRIDGES = 3'000;

const std::vector<std::string> PROPERTIES = {"first_name", "email", "zip_code"};
const json BY_EMAIL_OR_ZIP = {{"blocking_rules", {{{"columns", {"email"}}}, {{"columns", {"zip_code"}}}}}};

std::string profile_id(int64_t k) { return "P" + std::to_string(1'000'000 + k); }

// Profiles [first, last) of the earlier run: every record of it made at one time. Profile k's two
// records (source ids 2k and 2k + 1) share an e-mail address and a zip code of their own.
DataFrame earlier_graph(int64_t first, int64_t last) {
  std::vector<Column> columns;
  for (const char* name : {"source_dataset", "source_id", "profile_id", "first_name", "email", "zip_code"}) {
    columns.emplace_back(name, ColumnType::String);
  }
  for (int64_t k = first; k < last; ++k) {
    for (int64_t copy = 0; copy < 2; ++copy) {
      const std::string n = std::to_string(k);
      const std::string row[] = {"graph", std::to_string(2 * k + copy), profile_id(k), "name" + n, "e" + n + "@x.io",
                                 "z" + n};
      for (size_t c = 0; c < columns.size(); ++c) columns[c].push_back(Value{row[c]});
    }
  }
  const TimestampTz made{datetime::parse_timestamp("2024-01-01 00:00:00Z")->micros};
  for (const char* name : {"created_date", "modified_date"}) {
    columns.emplace_back(name, ColumnType::TimestampTz);
    for (int64_t row = 0; row < 2 * (last - first); ++row) columns.back().push_back(Value{made});
  }
  return DataFrame(std::move(columns));
}

// Records that give nothing to link on (their one registered column is empty).
DataFrame records_between() {
  Column id("id", ColumnType::String);
  Column first("first", ColumnType::String);
  for (int64_t k = 0; k < BETWEEN; ++k) {
    id.push_back(Value{"w" + std::to_string(k)});
    first.push_null();
  }
  return DataFrame({std::move(id), std::move(first)});
}

// Each bridge shares the e-mail address of profile k and the zip code of profile PROFILES - 1 - k,
// whose ids tie on their created date; a few records of new people come with them.
DataFrame new_records() {
  std::vector<std::vector<Cell>> rows;
  for (int64_t k = 0; k < BRIDGES; ++k) {
    const std::string n = std::to_string(k);
    rows.push_back({"b" + n, "Bridge" + n, "e" + n + "@x.io", "z" + std::to_string(PROFILES - 1 - k)});
  }
  for (int64_t k = 0; k < 20; ++k) rows.push_back({"n" + std::to_string(k), "New", std::nullopt, "new" + std::to_string(k)});
  return text_frame({"id", "first", "mail", "zip"}, rows);
}

DataFrame overrides_frame(const std::vector<std::vector<Cell>>& rows) {
  return text_frame({"source_id", "source_dataset", "forced_profile_id", "override_type", "timestamp", "notes"}, rows);
}

// Merges of earlier profiles, splits and assigns, as a user edits them between runs; the merge
// times are written as a person types them, the later one sorting first as text.
Overrides run_overrides() {
  Overrides overrides;
  overrides.add_overrides_df(overrides_frame({
      // Unlinked profile 3,005 merged into unlinked profile 3,006; a new person merged onto
      // profile 7.
      {"6010", "graph", profile_id(3'006), "merge", "2024-2-1 09:30:00", std::nullopt},
      {"6011", "graph", profile_id(3'006), "merge", "2024-10-01 09:30:00", std::nullopt},
      {"n0", "crm", profile_id(7), "merge", "2024-03-01 00:00:00", std::nullopt},
      // A linked profile and an unlinked one each lose a record; a new person is split off.
      {"4", "graph", "S-2", "split", "2024-02-01 00:00:00", std::nullopt},
      {"6101", "graph", "S-3050", "split", "2024-06-01 00:00:00", std::nullopt},
      {"n1", "crm", "S-NEW", "split", "2024-05-01 00:00:00", std::nullopt},
      // A record of a linked profile and one of an unlinked profile moved to other profiles.
      {"2", "graph", profile_id(9), "assign", "2024-04-01 00:00:00", std::nullopt},
      {"6201", "graph", profile_id(3'001), "assign", "2024-04-02 00:00:00", std::nullopt},
  }));
  return overrides;
}

struct RunInput {
  DataFrame first_graph = earlier_graph(0, PROFILES / 2);
  DataFrame between = records_between();
  DataFrame second_graph = earlier_graph(PROFILES / 2, PROFILES);
  DataFrame fresh = new_records();
  Overrides overrides = run_overrides();
};

// The graph of one run, one line per record in record order: a profile id made in the run shows
// as the first record that carries it, a date from the run as "now".
std::vector<std::string> run_graph(int threads, const RunInput& input) {
  IDLinker linker({.id_graph_properties = PROPERTIES});
  linker.connection().execute("SET threads = " + std::to_string(threads));
  linker.add(io::InputSource::from_df(input.first_graph), "graph", "source_id");
  linker.add(io::InputSource::from_df(input.between), "web", "id",
             FieldRegistry{{"first", FieldMetadata(FieldType::Text, "first_name")}});
  linker.add(io::InputSource::from_df(input.second_graph), "graph", "source_id");
  linker.add(io::InputSource::from_df(input.fresh), "crm", "id",
             FieldRegistry{{"first", FieldMetadata(FieldType::Text, "first_name")},
                           {"mail", FieldMetadata(FieldType::Email, "email")},
                           {"zip", FieldMetadata(FieldType::Text, "zip_code")}});
  const int64_t start = std::get<int64_t>(linker.connection().query_value("SELECT epoch_us(now())"));
  const LinkageResult result = linker.process(BY_EMAIL_OR_ZIP, {.overrides = &input.overrides});
  const std::string run_time = " >= " + std::to_string(start) + " THEN 'now' ELSE coalesce(CAST(";
  const DataFrame lines = result.to_duckdb_relation().query(
      "g",
      "SELECT source_dataset || '/' || source_id || ' | ' || CASE WHEN regexp_full_match(profile_id, "
      "'[0-9a-f]{8}-[0-9a-f]{4}-7.*') THEN 'new id of ' || min(source_dataset || '/' || source_id) OVER (PARTITION BY "
      "profile_id) ELSE coalesce(profile_id, 'NULL') END || ' | ' || CASE WHEN epoch_us(created_date)" + run_time +
          "created_date AS VARCHAR), 'NULL') END || ' | ' || CASE WHEN epoch_us(modified_date)" + run_time +
          "modified_date AS VARCHAR), 'NULL') END AS line FROM g ORDER BY source_dataset, source_id");
  return lines.column("line").strings();
}

// The line of one record.
std::string line_of(const std::vector<std::string>& lines, const std::string& record) {
  for (const auto& line : lines) {
    if (line.rfind(record + " | ", 0) == 0) return line;
  }
  return "<no record " + record + ">";
}

TEST(IDLinkerRerun, SameInputGivesTheSameGraphOnOneAndOnManyThreads) {
  const RunInput input;
  const std::vector<std::string> reference = run_graph(1, input);
  ASSERT_EQ(reference.size(), static_cast<size_t>(2 * PROFILES + BETWEEN + BRIDGES + 20));
  for (const int threads : {8, 8}) {
    const std::vector<std::string> again = run_graph(threads, input);
    ASSERT_EQ(again.size(), reference.size());
    size_t differing = 0;
    for (size_t row = 0; row < again.size(); ++row) {
      if (again[row] == reference[row]) continue;
      if (differing++ < 3) ADD_FAILURE() << threads << " threads: " << again[row] << " against " << reference[row];
    }
    EXPECT_EQ(differing, 0u) << threads << " threads";
  }

  // A bridge links two equally old profiles: the smaller id is its cluster's, whose records the
  // bridge modifies; the other keeps its own id and date, as every id does in a run with splits.
  EXPECT_EQ(line_of(reference, "graph/0"), "graph/0 | P1000000 | 2024-01-01 00:00:00+00 | now");
  EXPECT_EQ(line_of(reference, "graph/12398"), "graph/12398 | P1006199 | 2024-01-01 00:00:00+00 | 2024-01-01 00:00:00+00");
  EXPECT_EQ(line_of(reference, "crm/b0"), "crm/b0 | new id of crm/b0 | now | NULL");
  // Both profiles left behind by the split of graph/4 take its time.
  EXPECT_EQ(line_of(reference, "graph/5"), "graph/5 | P1000002 | 2024-01-01 00:00:00+00 | 2024-02-01 00:00:00+00");
  EXPECT_EQ(line_of(reference, "graph/12394"), "graph/12394 | P1006197 | 2024-01-01 00:00:00+00 | 2024-02-01 00:00:00+00");
  // Profile 3,005 merged into 3,006 at the later of its two merge times.
  for (const char* record : {"graph/6010", "graph/6013"}) {
    EXPECT_EQ(line_of(reference, record),
              std::string(record) + " | P1003006 | 2024-01-01 00:00:00+00 | 2024-10-01 09:30:00+00");
  }
  // The new person split off on its own is a profile with both dates.
  EXPECT_EQ(line_of(reference, "crm/n1"), "crm/n1 | S-NEW | 2024-05-01 00:00:00+00 | 2024-05-01 00:00:00+00");
}

}  // namespace
}  // namespace velora::id_linker
