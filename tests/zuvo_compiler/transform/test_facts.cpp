/*
 * Checks how fact tables such as orders gain a profile id from the id graph, a row key and a
 * computed_at column, each source written to its own fct_zuvo_ table. The fixture fills an
 * in-memory DuckDB database; tests change tables or config, call enrich_fact_tables and read the
 * results with SQL. Sources run in config order, which matters on errors: an unusable source is
 * skipped with a warning, while a failing statement ends the run and leaves earlier tables in
 * place.
 */
#include <gtest/gtest.h>

#include "support/frame_rows.hpp"

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/facts.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;
using testing::LogCapture;

using testing_support::rows_of;

// Tells a missing table (0) from an empty one, where selecting from the table itself would raise
// an error. The name is matched exactly, including its case.
int64_t count_tables(Connection& con, const std::string& name) {
  return std::get<int64_t>(
      con.query_value("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = ?", {Value{name}}));
}

class EnrichFactTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // The graph keeps ids as text; the order table keys its rows by integers.
    con_.execute(
        "CREATE TABLE id_graph AS SELECT * FROM (VALUES "
        "('p1', 'crm', '1'), ('p2', 'crm', '2'), ('p9', 'web', '3')) t(profile_id, source_dataset, source_id)");
    // Customer_ID and order_date differ in case from the config's customer_id and ORDER_DATE, so
    // lookups must ignore case while the result keeps the table's spelling.
    con_.execute(
        "CREATE TABLE src_orders AS SELECT * FROM (VALUES "
        "(1, DATE '2024-01-01', 10.5), (2, DATE '2024-02-02', 20.0), (3, DATE '2024-03-03', 30.0)) "
        "t(Customer_ID, order_date, amount)");
    con_.execute("CREATE TABLE src_visits AS SELECT * FROM (VALUES ('2', 'home')) t(visitor, page)");
  }

  // dim_source names the dataset whose graph rows count for a fact source. visits leaves out
  // date_column and suffix, which are optional.
  static json config() {
    return json::parse(R"({
      "sources": [
        {"name": "crm", "type": "dimension", "id_column": "id"},
        {"name": "orders", "type": "fact", "dim_source": "crm", "id_column": "customer_id",
         "date_column": "ORDER_DATE", "suffix": "order"},
        {"name": "visits", "type": "fact", "dim_source": "crm", "id_column": "visitor"}
      ]
    })");
  }

  Connection con_ = io::connect_in_memory();
};

TEST_F(EnrichFactTables, EveryFactRowWithTheGraphsProfileIdAndAKey) {
  enrich_fact_tables(con_, config());
  EXPECT_EQ(con_.query_df("SELECT * FROM fct_zuvo_order").column_names(),
            (std::vector<std::string>{"Customer_ID", "order_date", "amount", "profile_id", "fact_pk", "computed_at"}));
  // Row 3's id is in the graph, but for another dataset: the row stays, without a profile.
  EXPECT_EQ(rows_of(con_, "SELECT Customer_ID, profile_id FROM fct_zuvo_order ORDER BY Customer_ID"),
            (std::vector<std::string>{"1|p1", "2|p2", "3|NULL"}));
  // Without a suffix the table is named by the source name.
  EXPECT_EQ(rows_of(con_, "SELECT visitor, page, profile_id FROM fct_zuvo_visits"),
            (std::vector<std::string>{"2|home|p2"}));

  // The same data must give the same keys on each run, so nothing that changes between runs, such
  // as the current time, may enter them.
  const auto keys = rows_of(con_, "SELECT fact_pk FROM fct_zuvo_order ORDER BY Customer_ID");
  enrich_fact_tables(con_, config());
  EXPECT_EQ(rows_of(con_, "SELECT fact_pk FROM fct_zuvo_order ORDER BY Customer_ID"), keys);
  // COUNT(DISTINCT) skips NULL, so 3 also shows that the row without a profile has a key of its
  // own.
  EXPECT_EQ(std::get<int64_t>(con_.query_value("SELECT COUNT(DISTINCT fact_pk) FROM fct_zuvo_order")), 3);

  // The date enters the key only when the table has the date column.
  con_.execute("UPDATE src_orders SET order_date = DATE '2030-01-01'");
  enrich_fact_tables(con_, config());
  EXPECT_NE(rows_of(con_, "SELECT fact_pk FROM fct_zuvo_order ORDER BY Customer_ID"), keys);
  json without_date = config();
  // A date column the table lacks is no error; the key is built without it. The later change to
  // 2031 therefore leaves the keys equal, while the change to 2030 altered them.
  without_date["sources"][1]["date_column"] = "no_such_column";
  enrich_fact_tables(con_, without_date);
  const auto undated = rows_of(con_, "SELECT fact_pk FROM fct_zuvo_order ORDER BY Customer_ID");
  con_.execute("UPDATE src_orders SET order_date = DATE '2031-01-01'");
  enrich_fact_tables(con_, without_date);
  EXPECT_EQ(rows_of(con_, "SELECT fact_pk FROM fct_zuvo_order ORDER BY Customer_ID"), undated);
}

// A clashing source column gets source_ in front until its name is free, ignoring case as DuckDB
// does. Profile_ID clashes with the added profile_id, source_Profile_ID with the existing
// source_profile_id, and source_source_Profile_ID is free.
TEST_F(EnrichFactTables, SourceColumnsNamedLikeAddedColumnsAreKeptUnderRenamedNames) {
  con_.execute(
      "CREATE OR REPLACE TABLE src_orders AS SELECT * FROM (VALUES "
      "(1, 'stale-1', 'mine', 'earlier', 'x'), (3, 'stale-3', 'mine', 'earlier', 'y')) "
      "t(customer_id, Profile_ID, fact_pk, computed_at, source_profile_id)");
  enrich_fact_tables(con_, config());
  EXPECT_EQ(con_.query_df("SELECT * FROM fct_zuvo_order").column_names(),
            (std::vector<std::string>{"customer_id", "source_source_Profile_ID", "source_fact_pk", "source_computed_at",
                                      "source_profile_id", "profile_id", "fact_pk", "computed_at"}));
  // profile_id comes from the graph alone: for id 3 it is NULL although the source brought stale-3
  // along. The key still has its 64 characters without a profile.
  EXPECT_EQ(rows_of(con_,
                    "SELECT customer_id, source_source_Profile_ID, source_profile_id, profile_id, source_fact_pk, "
                    "length(fact_pk), typeof(computed_at) FROM fct_zuvo_order ORDER BY customer_id"),
            (std::vector<std::string>{"1|stale-1|x|p1|mine|64|TIMESTAMP WITH TIME ZONE",
                                      "3|stale-3|y|NULL|mine|64|TIMESTAMP WITH TIME ZONE"}));
}

TEST_F(EnrichFactTables, UnusableFactSourcesAreSkippedWithAWarning) {
  json cfg = json::parse(R"({"sources": [
    {"name": "crm", "type": "dimension"},
    {"name": "no_id", "type": "fact", "dim_source": "crm"},
    {"type": "fact", "dim_source": "crm", "id_column": "x"},
    {"name": "Unloaded Source", "type": "fact", "dim_source": "crm", "id_column": "x"},
    {"name": "visits", "type": "fact", "dim_source": "crm", "id_column": "user_id"},
    {"name": "orders", "type": "Fact", "dim_source": "crm", "id_column": "customer_id"},
    {"name": "orders", "type": "fact", "dim_source": "crm", "id_column": "CUSTOMER_ID", "suffix": ""}
  ]})");
  LogCapture capture;
  enrich_fact_tables(con_, cfg);
  EXPECT_TRUE(
      capture.contains(level_enum::warn, "Skipping fact source 'no_id' - missing name, dim_source, or id_column"));
  EXPECT_TRUE(
      capture.contains(level_enum::warn, "Skipping fact source 'None' - missing name, dim_source, or id_column"));
  // The derived table name is in lower case with an underscore for the blank, and it continues
  // after the part checked here.
  EXPECT_TRUE(capture.contains(level_enum::warn, "Could not describe fact table 'src_unloaded_source__"));
  EXPECT_TRUE(capture.contains(level_enum::warn, "Skipping enrichment for this fact table."));
  EXPECT_TRUE(capture.contains(
      level_enum::warn,
      "ID column 'user_id' not found in fact table 'visits'. Skipping enrichment for this fact table."));
  // The four are no_id, the unnamed source, Unloaded Source and visits. The entry typed Fact is
  // passed over in silence because types are case-sensitive.
  EXPECT_EQ(capture.count(level_enum::warn), 4u);
  // The last source is enriched despite the skips; its empty suffix names the table "fct_zuvo_".
  EXPECT_EQ(count_tables(con_, "fct_zuvo_visits"), 0);
  EXPECT_EQ(rows_of(con_, "SELECT CUSTOMER_ID, profile_id FROM fct_zuvo_ ORDER BY 1"),
            (std::vector<std::string>{"1|p1", "2|p2", "3|NULL"}));
}

TEST_F(EnrichFactTables, AFailedStatementEndsTheStepAndKeepsEarlierTables) {
  // A view that describes fine but fails when read.
  con_.execute("CREATE VIEW src_broken AS SELECT id, CAST(v AS INTEGER) AS n FROM (VALUES ('1', 'x')) t(id, v)");
  con_.execute("CREATE TABLE src_empty (id VARCHAR, amount DOUBLE)");
  json cfg = config();
  // Removing visits and adding it again below gives the order orders, broken, visits: one source
  // before the failure and one after it.
  cfg["sources"].erase(2);
  cfg["sources"].push_back(
      json::parse(R"({"name": "broken", "type": "fact", "dim_source": "crm", "id_column": "id"})"));
  cfg["sources"].push_back(json::parse(R"({"name": "visits", "type": "fact", "dim_source": "crm",
                                           "id_column": "visitor"})"));
  LogCapture capture;
  try {
    enrich_fact_tables(con_, cfg);
    FAIL();
  } catch (const RuntimeError& error) {
    std::string query_id;
    for (const auto& record : capture.records()) {
      // The source name in the prefix matters, as a record of another source would supply an id
      // that is not in the error message.
      if (record.level == level_enum::debug && record.message.starts_with("[enrich_fact_tables (broken)]")) {
        query_id = record.message.substr(record.message.find("query_id: ") + 10, 12);
      }
    }
    const std::string message = error.what();
    EXPECT_TRUE(
        message.starts_with("Failed to execute enrichment query for fact table 'broken' in enrich_fact_tables "
                            "(query_id: " +
                            query_id + "). Error: "))
        << message;
    EXPECT_TRUE(message.ends_with(". Check DEBUG logs for full query."));
    EXPECT_THROW(std::rethrow_exception(cause_of(error)), DuckDBError);
  }
  // No rollback spans the sources: the order table stays, broken leaves none, and visits is not
  // reached although its own settings are usable.
  EXPECT_EQ(count_tables(con_, "fct_zuvo_order"), 1);
  EXPECT_EQ(count_tables(con_, "fct_zuvo_broken"), 0);
  EXPECT_EQ(count_tables(con_, "fct_zuvo_visits"), 0);

  // An empty source gives an empty table with every column.
  cfg["sources"] = json::array({cfg["sources"][0], json::parse(R"({"name": "empty", "type": "fact",
                                                                  "dim_source": "crm", "id_column": "id"})")});
  enrich_fact_tables(con_, cfg);
  EXPECT_EQ(con_.query_df("SELECT * FROM fct_zuvo_empty").column_names(),
            (std::vector<std::string>{"id", "amount", "profile_id", "fact_pk", "computed_at"}));
  EXPECT_EQ(std::get<int64_t>(con_.query_value("SELECT COUNT(*) FROM fct_zuvo_empty")), 0);
}

TEST_F(EnrichFactTables, MalformedValuesAreWrappedWithTheirCause) {
  EXPECT_THROW(enrich_fact_tables(con_, json::array()), TypeError);
  // These break at different depths: sources is no list, a source is no object, an id_column is no
  // text. A missing id_column, by contrast, only causes a warning and a skip.
  const std::vector<std::string> documents = {
      R"({"sources": 5})",
      R"({"sources": ["orders"]})",
      R"({"sources": [{"name": "orders", "type": "fact", "dim_source": "crm", "id_column": 5}]})",
  };
  for (const auto& document : documents) {
    try {
      enrich_fact_tables(con_, json::parse(document));
      ADD_FAILURE() << document;
    } catch (const RuntimeError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("Unexpected error in enrich_fact_tables transformation: "))
          << error.what();
      EXPECT_NE(cause_of(error), nullptr);
    }
  }
  // Nothing to do is not a failure.
  enrich_fact_tables(con_, json::parse(R"({"sources": [{"name": "crm", "type": "dimension"}]})"));
  // Passes by not throwing: a config without sources counts as having none.
  enrich_fact_tables(con_, json::object());
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
