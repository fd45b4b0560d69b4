/*
 * Runs ZuvoResult and collect_input_summary against small in-memory DuckDB databases built by
 * hand. finished_run() makes the tables of a finished run, run_config() and run_checks() supply
 * the settings and check outcomes that go with them, and each test reads the result back as text,
 * frames, relations or counts. What the result gathers at construction (input summary, map of fact
 * tables) still answers after close(), whereas table contents and output counts are queried on
 * demand and then throw. The expected numbers follow from the row counts in finished_run(), so a
 * change there has to be carried through the tests.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/fake_warehouse.hpp"
#include "support/log_capture.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/facts.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"
#include "velora/zuvo_compiler/zuvo_result.hpp"

namespace velora::zuvo_compiler {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;
using transform::sanitize_sql_identifier;
using transform::sanitize_table_name;

// The name goes through the same sanitizers the compiler uses, then is quoted, so the lookup by
// source name finds the table. With rows = 0, range(0) still creates the table with its id column,
// which gives a source that exists but is empty.
void create_source(Connection& con, const std::string& name, int rows) {
  con.execute("CREATE TABLE " + sanitize_sql_identifier(sanitize_table_name(name)) +
              " AS SELECT i AS id FROM range(" + std::to_string(rows) + ") t(i)");
}

// A finished run: 1,234 graph rows over 1,001 profiles; a dimension source zeta, an empty one,
// a fact source alpha with its enriched table, and a fact source visits whose table was skipped.
Connection finished_run() {
  Connection con = io::connect_in_memory();
  // i % 1001 over 1,234 rows yields P0 to P1000, so 233 profiles get a second graph row. SELECT
  // DISTINCT brings the demographic table back to 1,001 rows, and the metric and segment tables
  // are selected from it and share that count.
  con.execute(R"(
    CREATE TABLE id_graph AS
      SELECT 'P' || (i % 1001) AS profile_id, 'crm' AS source_dataset, CAST(i AS VARCHAR) AS source_id
      FROM range(1234) t(i);
    CREATE TABLE dim_zuvo_demographic AS SELECT DISTINCT profile_id, 'x' AS first_name FROM id_graph;
    CREATE TABLE dim_zuvo_metric AS SELECT profile_id, 1 AS revenue FROM dim_zuvo_demographic;
    CREATE TABLE fct_zuvo_consent (hash_id VARCHAR, profile_id VARCHAR);
    CREATE TABLE dim_zuvo_segment AS SELECT profile_id, TRUE AS vip FROM dim_zuvo_demographic;
    CREATE TABLE fct_zuvo_alpha AS SELECT i AS id, 'P1' AS profile_id FROM range(1500) t(i);
  )");
  // No source table and no fct_zuvo_visits is made for visits, although run_config() lists it;
  // that gap is what triggers the skipped-table warning.
  create_source(con, "zeta", 2);
  create_source(con, "alpha", 1500);
  create_source(con, "empty", 0);
  return con;
}

// Only dimensions has an output name, so the other tables must fall back to their own names. Tests
// index into sources by position (alpha is entry 2), so the order matters.
json run_config() {
  return json::parse(R"J({
    "id_graph": {"dataset": "g.csv", "profile_id_column": "profile_id", "source_dataset_column": "source_dataset",
                 "source_id_column": "source_id"},
    "sources": [
      {"name": "zeta", "type": "dimension", "id_column": "id"},
      {"name": "empty", "type": "dimension", "id_column": "id"},
      {"name": "alpha", "type": "fact", "id_column": "id", "dim_source": "zeta"},
      {"name": "visits", "type": "fact", "id_column": "id", "dim_source": "zeta"}
    ],
    "output_names": {"dimensions": "customers"}
  })J");
}

ValidationChecks run_checks() { return ValidationChecks{{"a_check", true}, {"b_check", false}, {"c_check", true}}; }

const char* const RULE = "================================================================================";

TEST(ZuvoResult, PrintsTheRunSummary) {
  velora::testing::LogCapture logs;
  // The log capture has to exist before this line, because the warning about visits is emitted
  // while the result is being constructed.
  ZuvoResult result(finished_run(), run_config(), run_checks());
  EXPECT_TRUE(logs.contains(level_enum::warn,
                            "Fact table 'fct_zuvo_visits' of fact source 'visits' was not built; it is left out of the result"));
  std::ostringstream out;
  result.print_summary(out);
  // The source named empty has no line because it holds zero rows, and visits none because it was
  // not built. Under Input Data the alpha line counts the source table, under Output Data its
  // enriched table; both hold 1,500 rows here. A zero output count, as for fct_zuvo_consent, is
  // still printed.
  const std::string expected = std::string("\n") + RULE + "\n" +
                               "Zuvo Compiler - Processing Summary\n" + RULE + "\n"
                               "\nInput Data:\n"
                               "  ID Graph rows: 1,234\n"
                               "  ID Graph unique profile_ids: 1,001\n"
                               "  zeta rows: 2\n"
                               "  alpha rows: 1,500\n"
                               "\nOutput Data:\n"
                               "  customers rows: 1,001\n"
                               "  dim_zuvo_metric rows: 1,001\n"
                               "  fct_zuvo_consent rows: 0\n"
                               "  dim_zuvo_segment rows: 1,001\n"
                               "  alpha rows: 1,500\n"
                               "\nValidation Results:\n"
                               "  Checks passed: 2/3\n"
                               "\n  Failed checks:\n"
                               "    - b_check: FAILED\n"
                               "\n" + RULE + "\n";
  EXPECT_EQ(out.str(), expected);

  // With no checks at all, 0 of 0 counts as everything passed, so the success line is printed
  // rather than an empty failure list.
  ZuvoResult no_checks(finished_run(), run_config(), ValidationChecks{});
  std::ostringstream quiet;
  no_checks.print_summary(quiet);
  EXPECT_NE(quiet.str().find("  Checks passed: 0/0\n  All checks passed!\n"), std::string::npos);
}

TEST(ZuvoResult, GroupedNumbers) {
  // 999 and 1000 sit on either side of the first separator, 123456 shows that a full leading group
  // gets no comma in front, and -1234 that the sign is not counted as a digit.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1000000, "1,000,000"}, {-1234, "-1,234"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(grouped_number(value), text);
}

TEST(ZuvoResult, AfterCloseHeldValuesAnswerAndTableAccessFails) {
  Connection con = finished_run();
  // The connection is passed by copy and con stays usable, so both refer to one database: closing
  // through the result is visible as con.is_open() turning false.
  ZuvoResult result(con, run_config(), run_checks());
  const InputSummary summary = result.input_summary();
  result.close();
  EXPECT_FALSE(con.is_open());
  EXPECT_EQ(result.input_summary(), summary);
  EXPECT_EQ(result.validation_checks(), run_checks());
  EXPECT_EQ(result.output_names(), json({{"dimensions", "customers"}}));
  EXPECT_EQ(result.fact_duckdb_tables(), (FactTableMap{{"alpha", "fct_zuvo_alpha"}}));
  EXPECT_THROW(result.demographics().to_df(), DuckDBError);
  EXPECT_THROW(result.table_count("dim_zuvo_metric"), DuckDBError);
  EXPECT_THROW(result.to_relation("dim_zuvo_metric"), DuckDBError);
  EXPECT_THROW(result.to_dict(), DuckDBError);
  // The input section is written from held values; the first output count then needs the closed
  // connection and throws. The stream keeps what was already written, ending right after the
  // Output Data heading.
  std::ostringstream out;
  EXPECT_THROW(result.print_summary(out), DuckDBError);
  EXPECT_TRUE(out.str().ends_with("  alpha rows: 1,500\n\nOutput Data:\n")) << out.str();
  result.close();  // again: nothing of its own happens
}

TEST(ZuvoResult, ToDictIsKeyedByOutputNames) {
  json config = run_config();
  // The fact entry acts as a prefix to the source name, so alpha becomes out_alpha. Dimensions and
  // metrics share one name on purpose, to make their keys collide.
  config["output_names"] = json::parse(R"J({"dimensions": "same", "metrics": "same", "fact": "out_"})J");
  ZuvoResult result(finished_run(), config, ValidationChecks{});
  const auto frames = result.to_dict();
  std::vector<std::string> keys;
  for (const auto& entry : frames) keys.push_back(entry.first);
  // A name given twice keeps its first place and its last table.
  EXPECT_EQ(keys, (std::vector<std::string>{"same", "fct_zuvo_consent", "dim_zuvo_segment", "out_alpha"}));
  // Only dim_zuvo_metric has a revenue column, so this shows that the metric table replaced the
  // demographic one under the shared key.
  EXPECT_TRUE(frames[0].second.has_column("revenue"));
  EXPECT_EQ(frames[3].second.num_rows(), 1500u);
  EXPECT_EQ(result.output_names(), config["output_names"]);

  // An empty config names no fact sources, so fct_zuvo_alpha is not exported even though it exists
  // in the database.
  ZuvoResult plain(finished_run(), json::object(), ValidationChecks{});
  keys.clear();
  for (const auto& entry : plain.to_dict()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"dim_zuvo_demographic", "dim_zuvo_metric", "fct_zuvo_consent",
                                            "dim_zuvo_segment"}));
  EXPECT_EQ(plain.output_names(), json::object());
}

TEST(ZuvoResult, TablesRelationsAndCounts) {
  ZuvoResult result(finished_run(), run_config(), ValidationChecks{});
  EXPECT_EQ(result.table_count("fct_zuvo_alpha"), 1500);
  EXPECT_THROW(result.table_count("fct_zuvo_visits"), DuckDBError);
  EXPECT_EQ(result.to_relation("main.dim_zuvo_segment").to_df().num_rows(), 1001u);
  EXPECT_THROW(result.to_relation("no_such_table"), DuckDBError);
  const auto facts = result.enriched_facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].first, "alpha");
  EXPECT_EQ(facts[0].second.table_name(), "fct_zuvo_alpha");
  EXPECT_EQ(result.segments().table_name(), "dim_zuvo_segment");
}

TEST(ZuvoResult, AFactSourceTheFactStepSkippedIsLeftOutOfCountsExportsAndSummary) {
  Connection con = finished_run();
  // Dropping the ready-made table makes sure that the rows counted below come from
  // enrich_fact_tables, which builds alpha under the name given by its suffix.
  con.execute("DROP TABLE fct_zuvo_alpha");
  json config = run_config();
  config["sources"][2]["suffix"] = "alpha_v2";
  transform::enrich_fact_tables(con, config);  // builds alpha, skips visits (never loaded)
  velora::testing::LogCapture logs;
  ZuvoResult result(con, config, ValidationChecks{});
  EXPECT_EQ(result.fact_duckdb_tables(), (FactTableMap{{"alpha", "fct_zuvo_alpha_v2"}}));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Fact table 'fct_zuvo_visits' of fact source 'visits' was not built"));
  const auto frames = result.to_dict();
  // Without a fact entry in output_names the export key is the table name, suffix included, while
  // the printed summary still labels the row with the source name alpha.
  EXPECT_EQ(frames.back().first, "fct_zuvo_alpha_v2");
  EXPECT_EQ(frames.back().second.num_rows(), 1500u);
  std::ostringstream out;
  result.print_summary(out);
  EXPECT_NE(out.str().find("  alpha rows: 1,500\n\nValidation Results:"), std::string::npos) << out.str();
}

TEST(ZuvoResult, PhaseTimingsAreMergedIntoTheHeldMapping) {
  PhaseTimings first;
  first.set("phase_a", 1.0);
  first.set("phase_b", 2.0);
  PhaseTimings second;
  second.set("phase_b", 5.0);
  second.set("phase_c", 3.0);

  // Passing empty timings is the same as passing none: the accessor has no value until the first
  // update.
  ZuvoResult empty_held(finished_run(), run_config(), ValidationChecks{}, PhaseTimings{});
  EXPECT_FALSE(empty_held.phase_timings_sec().has_value());
  empty_held.update_phase_timings(first);
  EXPECT_EQ(empty_held.phase_timings_sec()->entries(), first.entries());

  ZuvoResult none_held(finished_run(), run_config(), ValidationChecks{});
  none_held.update_phase_timings(first);
  none_held.update_phase_timings(second);
  // phase_b is in both mappings: the later 5.0 replaces 2.0 but keeps its second place, and the
  // new phase_c goes to the end.
  const std::vector<std::pair<std::string, double>> merged = {{"phase_a", 1.0}, {"phase_b", 5.0}, {"phase_c", 3.0}};
  EXPECT_EQ(none_held.phase_timings_sec()->entries(), merged);
  EXPECT_EQ(first.get("phase_b"), 2.0);  // the argument is not changed
}

TEST(ZuvoResult, ConstructionFailuresLeaveTheConnectionWithTheCaller) {
  Connection con = io::connect_in_memory();
  // The constructor throws after it was handed a copy of the connection; a failed construction
  // must not close the database the caller still uses.
  EXPECT_THROW(ZuvoResult(con, run_config(), ValidationChecks{}), DuckDBError);  // no id_graph
  EXPECT_TRUE(con.is_open());
  EXPECT_THROW(ZuvoResult(con, json::array(), ValidationChecks{}), TypeError);
  EXPECT_TRUE(con.is_open());
}

TEST(CollectInputSummary, CountsTheGraphAndEveryNamedSourceWithRows) {
  Connection con = finished_run();
  create_source(con, "b", 3);
  // DuckDB compares table names without regard to case, so A and a can coexist only because their
  // sanitized table names differ. Their counts of 1 and 2 would expose a mix-up.
  create_source(con, "A", 1);
  create_source(con, "a", 2);
  create_source(con, "shop", 4);
  json config = run_config();
  for (const char* name : {"b", "A", "a"}) config["sources"].push_back({{"name", name}, {"type", "dimension"}});
  // The type is matched exactly: "Fact" still has its rows counted but does not make shop a fact
  // source. The entry after it has no name and is ignored.
  config["sources"].push_back({{"name", "shop"}, {"type", "Fact"}});
  config["sources"].push_back({{"type", "fact"}});
  config["sources"].push_back({{"name", "alpha"}, {"type", "fact"}});  // counted once

  const InputSummary summary = collect_input_summary(con, config);
  EXPECT_EQ(summary.id_graph_rows(), 1234);
  EXPECT_EQ(summary.id_graph_distinct_profiles(), 1001);
  // Two configured sources are missing here: empty, which has zero rows, and visits, which has no
  // table.
  const std::map<std::string, int64_t> rows = {{"A", 1}, {"a", 2}, {"alpha", 1500}, {"b", 3}, {"shop", 4}, {"zeta", 2}};
  EXPECT_EQ(summary.source_rows(), rows);
  std::vector<std::string> order;
  for (const auto& entry : summary.source_rows()) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "a", "alpha", "b", "shop", "zeta"}));
  EXPECT_EQ(summary.fact_source_names(), (std::set<std::string>{"alpha"}));

  // Without id_graph settings the profile column defaults to PROFILE_ID, which names profile_id.
  EXPECT_EQ(collect_input_summary(con, json::object()).id_graph_distinct_profiles(), 1001);
  EXPECT_THROW(collect_input_summary(con, json("config")), TypeError);

  Connection empty = io::connect_in_memory();
  empty.execute("CREATE TABLE id_graph (profile_id VARCHAR)");
  const InputSummary nothing = collect_input_summary(empty, json::object());
  EXPECT_EQ(nothing.id_graph_rows(), 0);
  EXPECT_EQ(nothing.id_graph_distinct_profiles(), 0);
  EXPECT_TRUE(nothing.source_rows().empty());
}

TEST(ZuvoTableResult, WritesFilesAndWarehouseTables) {
  TemporaryDirectory dir;
  ZuvoResult result(finished_run(), run_config(), ValidationChecks{});
  // The nested directory does not exist beforehand, so the CSV export has to create it.
  result.metrics().to_csv(dir.path() / "nested" / "metrics.csv");
  result.metrics().to_parquet(dir.path() / "metrics.parquet");
  // A separate database reads the files back, so the counts come from what is on disk and not from
  // the result's own tables.
  Connection check = io::connect_in_memory();
  for (const char* file : {"nested/metrics.csv", "metrics.parquet"}) {
    const std::string path = (dir.path() / file).string();
    EXPECT_EQ(std::get<int64_t>(check.query_value("SELECT COUNT(*) FROM '" + path + "'")), 1001) << file;
  }

  testing_support::FakeWarehouse warehouse;
  result.metrics().to_snowflake(warehouse, "ANALYTICS", "PROFILES", "METRICS");
  EXPECT_EQ(std::get<int64_t>(warehouse.duckdb().query_value("SELECT COUNT(*) FROM \"ANALYTICS\".\"PROFILES\".\"METRICS\"")),
            1001);
  EXPECT_EQ(warehouse.open_cursors(), 0u);
}

}  // namespace
}  // namespace velora::zuvo_compiler
