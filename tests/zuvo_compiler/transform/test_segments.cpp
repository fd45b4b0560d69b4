// dim_zuvo_segment built from hand-made profile tables: one row per profile, the segment columns
// grouped by kind, degraded segments as constant columns with their log records.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_helpers.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/segments.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;

// Four profiles. P1 has records from crm and web, P2 from crm, P3 from web_2024, P4 from
// orig.csv. The profile tables carry their own computed_at; P2's two consent rows tie on their
// effective time, and P4 has no consent rows.
void load_profiles(Connection& con) {
  // The fixed dates carry the tests: each profile table has its own computed_at (1, 2 and 3
  // January 2020), so a value read after the join tells which table it came from. P1's consent is
  // denied in 2023 and granted in 2024, so the newest and oldest rows give opposite answers, while
  // P2's tied rows are both denied and agree whichever one is kept. The score column is text, so
  // filters have to cast it before comparing it with a number.
  con.execute(R"(
    CREATE TABLE id_graph AS SELECT * FROM (VALUES
      ('P1', 'crm', '1'), ('P1', 'web', '10'), ('P2', 'CRM', '2'), ('P3', 'web_2024', '11'), ('P4', 'orig.csv', '12')
    ) AS t(profile_id, source_dataset, source_id);
    CREATE TABLE dim_zuvo_demographic AS SELECT *, TIMESTAMP '2020-01-01' AS computed_at FROM (VALUES
      ('P1', 34, 'Austin', 'TX', 'gold', '7'),
      ('P2', 25, 'Boston', 'MA', 'silver', '2'),
      ('P3', 52, 'Fresno', 'CA', 'gold', '4'),
      ('P4', NULL, NULL, 'NY', NULL, NULL)
    ) AS t(profile_id, age, city, state, tier, score);
    CREATE TABLE dim_zuvo_metric AS SELECT *, TIMESTAMP '2020-01-02' AS computed_at FROM (VALUES
      ('P1', 1200.0::DOUBLE, 8, 1500.0::DOUBLE, 300.0::DOUBLE, TIMESTAMP '2024-03-05 10:00:00'),
      ('P2', 99.99::DOUBLE, 1, 99.99::DOUBLE, 60.0::DOUBLE, TIMESTAMP '2023-11-20 08:00:00'),
      ('P3', 500.0::DOUBLE, 3, 800.0::DOUBLE, 40.0::DOUBLE, TIMESTAMP '2024-01-10 12:00:00'),
      ('P4', NULL, 0, NULL, NULL, NULL)
    ) AS t(profile_id, total_spend, total_orders, lifetime_value, max_order_value, last_order_date);
    CREATE TABLE fct_zuvo_consent AS SELECT 'h' || profile_id || consent_medium AS hash_id, *,
        TIMESTAMP '2020-01-03' AS computed_at FROM (VALUES
      ('P1', 'crm', 'email', 'promotional', 'granted', TIMESTAMP '2024-01-01'),
      ('P1', 'crm', 'sms', 'promotional', 'denied', TIMESTAMP '2023-01-01'),
      ('P2', 'crm', 'email', 'promotional', 'denied', TIMESTAMP '2024-02-01'),
      ('P2', 'crm', 'sms', 'promotional', 'denied', TIMESTAMP '2024-02-01'),
      ('P3', 'crm', 'email', 'promotional', 'granted', TIMESTAMP '2022-05-01')
    ) AS t(profile_id, consent_source, consent_medium, consent_purpose, consent_state, consent_effective_at);
  )");
}

// Two dimension sources that a source-based segment may name, and one fact source that it may not.
// The graph rows say 'crm', 'CRM' and 'web' where these entries give file names, so a segment on
// crm has to find P1 and P2 despite both differences.
json sources() {
  return json::parse(R"J([
    {"name": "crm", "type": "dimension", "dataset": "crm.csv", "id_column": "id"},
    {"name": "web", "type": "dimension", "dataset": "web.csv", "id_column": "id"},
    {"name": "orders", "type": "fact", "dataset": "orders.csv", "id_column": "customer_id", "dim_source": "crm"}
  ])J");
}

json metrics() {
  // The raw strings holding measures need the J delimiter, because the text SUM(amount)" contains
  // the very characters that would end a plain raw string. The four names are columns of
  // dim_zuvo_metric; its total_orders column has no entry here, yet filters use it too.
  return json::parse(R"J([
    {"name": "total_spend", "source": "orders", "measure": "SUM(amount)", "window": "lifetime"},
    {"name": "lifetime_value", "source": "orders", "measure": "SUM(amount)", "window": "lifetime"},
    {"name": "max_order_value", "source": "orders", "measure": "MAX(amount)", "window": "lifetime"},
    {"name": "last_order_date", "source": "orders", "measure": "MAX(order_date)", "window": "lifetime"}
  ])J");
}

// Each inner brace pair is a string followed by a value, which nlohmann reads as a key and its
// value, so the result is an object. The segments argument has to be a JSON array already.
json config_with(const json& segments) {
  return {{"sources", sources()}, {"metrics", metrics()}, {"segments", segments}};
}

// GoogleTest builds a new fixture object for each test, so con_ starts as its own in-memory
// database with the profile tables freshly loaded. Tests can therefore drop, replace or extend
// those tables without affecting one another, and builds repeated inside one test run against the
// same connection.
class BuildCustomerSegments : public ::testing::Test {
 protected:
  void SetUp() override { load_profiles(con_); }

  // The names come back in table order, so comparing them with a vector checks the position of
  // each segment column as well as its presence.
  std::vector<std::string> columns() { return con_.sql("SELECT * FROM dim_zuvo_segment").column_names(); }

  // Profile id -> the column's value as text ("NULL" for null), over every row of the table.
  std::map<std::string, std::string> values(const std::string& column) {
    // A row without a profile id is kept under the key '<null>' instead of being lost. The column
    // name goes between double quotes unescaped, so it must not contain one itself. Casting to
    // VARCHAR lets boolean and label columns share this helper: a boolean reads as "true" or
    // "false".
    const DataFrame frame = con_.query_df("SELECT COALESCE(profile_id, '<null>'), CAST(\"" + column +
                                          "\" AS VARCHAR) FROM dim_zuvo_segment");
    std::map<std::string, std::string> result;
    for (size_t row = 0; row < frame.num_rows(); ++row) {
      const Value value = frame.column(1).at(row);
      // The insertion happens inside the expectation, and emplace refuses a key it already holds,
      // so a profile on two rows fails the test while its first value stays in the map. A label
      // spelled "NULL" could not be told from a real null here, so test labels must avoid that
      // word.
      EXPECT_TRUE(result.emplace(to_display(frame.column(0).at(row)), is_null(value) ? "NULL" : to_display(value))
                      .second)
          << "profile listed twice";
    }
    return result;
  }

  // Builds one filter segment per case, f0, f1, ..., with `config`'s sources and metrics, and
  // checks that each is built (no error record) and selects exactly its profiles.
  void expect_filter_members(const std::vector<std::pair<std::string, std::vector<std::string>>>& cases,
                             json config) {
    // The configuration is taken by value, so replacing its segments leaves the caller's object
    // alone. Whatever segments it arrived with are dropped.
    config["segments"] = json::array();
    for (size_t i = 0; i < cases.size(); ++i) {
      config["segments"].push_back(
          {{"name", "f" + std::to_string(i)}, {"type", "filter_based"}, {"filter", cases[i].first}});
    }
    testing::LogCapture logs;
    // One build covers the whole case list. A filter that fails to build becomes FALSE for
    // everybody, which looks the same as a valid filter selecting nobody, so the error count is
    // what gives meaning to cases that expect an empty list.
    build_customer_segments(con_, config);
    EXPECT_EQ(logs.count(level_enum::err), 0u);
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].first);
      EXPECT_EQ(members("f" + std::to_string(i)), cases[i].second);
    }
  }

  // The profiles for which a boolean column is true.
  std::vector<std::string> members(const std::string& column) {
    // The map is ordered by profile id as text, so the result is sorted that way and expected
    // lists must be written in the same order. A null in the column is reported as a failure,
    // since source-based and filter-based segments have to give true or false for every row.
    std::vector<std::string> result;
    for (const auto& [profile, value] : values(column)) {
      EXPECT_NE(value, "NULL") << column << " of " << profile;
      if (value == "true") result.push_back(profile);
    }
    return result;
  }

  Connection con_ = io::connect_in_memory();
};

using Profiles = std::vector<std::string>;

// One configuration mixes the three kinds with two broken segments, to show that a bad expression
// costs its own column and nothing else. The kinds degrade differently: a filter becomes FALSE
// with an error record, a cohort becomes NULL with a warning.
TEST_F(BuildCustomerSegments, BuildsEveryKindAndDegradesBadSegmentsToConstantColumns) {
  testing::LogCapture logs;
  build_customer_segments(con_, config_with(json::parse(R"J([
    {"name": "spend_band", "type": "categorical_cohort", "source_expression": "total_spend",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [100, 500], "labels": ["low", "mid", "high"]}},
    {"name": "gold_tier", "type": "filter_based", "filter": "tier = 'gold'"},
    {"name": "crm_customer", "type": "source_based", "source": "crm"},
    {"name": "bad_filter", "type": "filter_based", "filter": "total_spendd > 100"},
    {"name": "bad_cohort", "type": "categorical_cohort", "source_expression": "tier_score * 2",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [1], "labels": ["a", "b"]}}
  ])J")));

  // Columns are grouped as source-based, then filter-based, then cohorts, with configuration order
  // kept inside each group. That is why spend_band, listed first in the configuration, comes
  // fourth among the segments, and why the degraded columns still hold their places.
  EXPECT_EQ(columns(), (std::vector<std::string>{"profile_id", "crm_customer", "gold_tier", "bad_filter",
                                                 "spend_band", "bad_cohort", "computed_at"}));
  EXPECT_EQ(members("crm_customer"), (Profiles{"P1", "P2"}));  // the dataset name matches in any letter case
  EXPECT_EQ(members("gold_tier"), (Profiles{"P1", "P3"}));
  EXPECT_EQ(members("bad_filter"), Profiles{});
  // P1's 1200 is above 500 and P2's 99.99 is below 100. P3 sits exactly on 500 and belongs to the
  // upper bucket, and P4 has no spend, which gives NULL and not the lowest label.
  EXPECT_EQ(values("spend_band"), (std::map<std::string, std::string>{
                                      {"P1", "high"}, {"P2", "low"}, {"P3", "high"}, {"P4", "NULL"}}));
  EXPECT_EQ(values("bad_cohort"), (std::map<std::string, std::string>{
                                      {"P1", "NULL"}, {"P2", "NULL"}, {"P3", "NULL"}, {"P4", "NULL"}}));

  // The list is alphabetical and shows what a filter can name: the profile columns plus
  // crm_customer, because source-based segments are joined in before filters are evaluated. The
  // consent columns are absent, as no expression in this configuration mentions them.
  EXPECT_TRUE(logs.contains(level_enum::err,
                            "Filter expression for segment 'bad_filter' references columns that don't exist: "
                            "{'total_spendd'}. Available columns: ['age', 'city', 'computed_at', 'crm_customer', "
                            "'last_order_date', 'lifetime_value', 'max_order_value', 'profile_id', 'score', 'state', "
                            "'tier', 'total_orders', 'total_spend']. Segment will be set to FALSE for all customers."));
  EXPECT_TRUE(logs.contains(level_enum::warn,
                            "Invalid source_expression for categorical cohort segment 'bad_cohort': References "
                            "columns that don't exist: {'tier_score'}. Segment will be set to NULL for all customers."));
  EXPECT_EQ(logs.count(level_enum::err), 1u);
  EXPECT_EQ(logs.count(level_enum::warn), 1u);

  // One build time for every row, not the profile tables' own.
  EXPECT_EQ(con_.query_value("SELECT COUNT(DISTINCT computed_at) FROM dim_zuvo_segment"), Value(int64_t{1}));
  // The profile tables are stamped in 2020, so a value after 2021 can only be the time of the
  // build. CURRENT_TIMESTAMP carries a time zone, hence the TIMESTAMPTZ literal.
  EXPECT_EQ(con_.query_value("SELECT MIN(computed_at) > TIMESTAMPTZ '2021-01-01' FROM dim_zuvo_segment"), Value(true));
}

// Several cases work only if the value is read from the right place. A decade of 202 means a year
// from 2020 to 2029, which the demographic table's computed_at satisfies. The centuries case adds
// the age times one hundred years: P1 reaches 2020 + 3400 = 5420 and P3 reaches 7220, while P2
// stops at 4520, short of 5000. The score casts compare 7, 2 and 4 with 3, leaving P1 and P3.
TEST_F(BuildCustomerSegments, FiltersNameColumnsNotQuotedValuesTypesOrFunctions) {
  // Each filter is built (no error record) and selects exactly these profiles.
  const std::vector<std::pair<std::string, Profiles>> cases = {
      {"tier = 'gold'", {"P1", "P3"}},
      {"state IN ('CA', 'NY')", {"P3", "P4"}},
      {"CAST(score AS INTEGER) > 3", {"P1", "P3"}},
      {"score::INTEGER > 3 AND age::DOUBLE PRECISION > 40", {"P3"}},
      {"lower(city) = 'austin'", {"P1"}},
      {"COALESCE(total_orders, 0) > 2", {"P1", "P3"}},
      // Metrics with date-like names or MAX measures are cast to DATE only when they hold dates:
      // last_order_date holds timestamps, which keep their time of day (see below).
      {"lifetime_value > 1000", {"P1"}},
      {"max_order_value > 50", {"P1", "P2"}},
      {"last_order_date = '2024-03-05'", {}},
      {"last_order_date >= '2024-01-01' AND max_order_value < 100", {"P3"}},
      // Date parts, interval units and time-zone words are not columns.
      {"EXTRACT(decade FROM computed_at) = 202 AND age > 30", {"P1", "P3"}},
      {"computed_at AT TIME ZONE 'UTC' < TIMESTAMPTZ '2021-01-01 00:00:00+00' AND age > 40", {"P3"}},
      {"computed_at + INTERVAL (age) centuries > TIMESTAMP '5000-01-01'", {"P1", "P3"}},
      // Subqueries over the run's views, SIMILAR TO, and typed literals of multi-word types.
      {"profile_id IN (SELECT profile_id FROM metrics WHERE total_spend > 100)", {"P1", "P3"}},
      {"profile_id IN (SELECT profile_id FROM demographics JOIN metrics USING (profile_id) WHERE total_orders > 2 "
       "AND state = 'TX')",
       {"P1"}},
      {"city SIMILAR TO '(Austin|Boston)'", {"P1", "P2"}},
      {"age > DOUBLE PRECISION '30.5' AND computed_at < TIMESTAMP WITH TIME ZONE '2021-01-01 00:00:00+00'",
       {"P1", "P3"}},
  };
  // The case expecting nobody compares P1's 10:00 timestamp with midnight of the same day; a cast
  // to DATE would wrongly select P1. The max_order_value cases would fail outright if a MAX
  // measure alone were enough to cause a cast, since the column holds plain numbers.
  expect_filter_members(cases, config_with(json::array()));
}

// A metric is cast to DATE in a filter only where the cast loses nothing: a DATE, or text that
// holds dates alone. Timestamps, typed or written as text, keep their time of day.
TEST_F(BuildCustomerSegments, DateMetricsAreCastOnlyWhereTheCastLosesNothing) {
  // The four columns hold a timestamp, a date, text with dates only and text with timestamps,
  // which are the situations the cast has to tell apart. P1 and P2 share the day 2024-02-01 in the
  // timestamp columns and differ only in the hour, so losing the time of day changes the answers.
  // P3 is null throughout and must never be selected.
  con_.execute(R"(
    CREATE OR REPLACE TABLE dim_zuvo_metric AS SELECT * FROM (VALUES
      ('P1', TIMESTAMP '2024-02-01 18:30:00', DATE '2024-02-01', '2024-02-01', '2024-02-01 18:30:00'),
      ('P2', TIMESTAMP '2024-02-01 09:00:00', DATE '2024-01-15', '2024-01-15', '2024-02-01 09:00:00'),
      ('P3', NULL, NULL, NULL, NULL),
      ('P4', TIMESTAMP '2024-02-02 00:00:00', DATE '2024-02-02', '2024-02-02', '2024-02-02 00:00:00')
    ) AS t(profile_id, last_order_at, first_order_day, signup_date, last_seen_time);
  )");
  // Names and measures all look date-like, so they cannot decide the cast by themselves; the
  // stored values have to. This local variable hides the metrics() helper for the rest of the
  // test, which is why the configuration below is put together by hand and not with config_with.
  const json metrics = json::parse(R"J([
    {"name": "last_order_at", "source": "orders", "measure": "MAX(order_ts)", "window": "lifetime"},
    {"name": "first_order_day", "source": "orders", "measure": "MAX(order_day)", "window": "lifetime"},
    {"name": "signup_date", "source": "orders", "measure": "MIN(signup)", "window": "lifetime"},
    {"name": "last_seen_time", "source": "orders", "measure": "MIN(seen)", "window": "lifetime"}
  ])J");
  // For noon on 1 February, P1 at 18:30 and P4 on the next day pass while P2 at 09:00 does not. As
  // dates, signup_date >= 2024-1-20 keeps 1 and 2 February and drops 15 January. Compared as text
  // it would keep nobody, because the stored months start with '0' and the literal's month with
  // '1'.
  const std::vector<std::pair<std::string, Profiles>> cases = {
      {"last_order_at > TIMESTAMP '2024-02-01 12:00:00'", {"P1", "P4"}},
      {"hour(last_order_at) >= 18", {"P1"}},
      {"last_order_at::TIMESTAMP > TIMESTAMP '2024-02-01 12:00:00'", {"P1", "P4"}},
      {"last_order_at = '2024-02-01'", {}},
      {"first_order_day = '2024-02-01'", {"P1"}},
      // Text of dates compares as dates ('2024-1-20' is no earlier than '2024-01-15' as text).
      {"signup_date >= '2024-1-20'", {"P1", "P4"}},
      // Text of timestamps keeps its time of day.
      {"last_seen_time > '2024-02-01 12:00:00'", {"P1", "P4"}},
  };
  expect_filter_members(cases, json{{"sources", sources()}, {"metrics", metrics}});
}

// Valid SQL is never taken for missing columns: DuckDB's binder decides what names a column, so
// lambda parameters, table aliases of subqueries, struct fields, ORDER BY inside a window and a
// column named like a date part are all read as DuckDB reads them.
TEST_F(BuildCustomerSegments, ValidSqlIsNotTakenForMissingColumns) {
  // The statement reads the old table and replaces it with a copy that has one more column. The
  // name timezone is also a date part, so a filter reader that discards such words would miss a
  // real column.
  con_.execute("CREATE OR REPLACE TABLE dim_zuvo_demographic AS SELECT d.*, t.timezone FROM dim_zuvo_demographic d "
               "JOIN (VALUES ('P1', 'Europe/Paris'), ('P2', 'UTC'), ('P3', 'UTC'), ('P4', NULL)) AS t(profile_id, "
               "timezone) USING (profile_id)");
  // The lambda case counts values above 30 in a list of age and order count: P1 has [34, 8] and P3
  // has [52, 3], one hit each, while P2's [25, 1] and P4's [NULL, 0] have none. In the window case
  // NULLS LAST keeps P4's missing spend from taking the first row number, so it goes to P1 with
  // 1200.
  const std::vector<std::pair<std::string, Profiles>> cases = {
      {"len(list_filter([age, total_orders], x -> x > 30)) = 1", {"P1", "P3"}},
      {"profile_id IN (SELECT m.profile_id FROM metrics m WHERE m.total_spend > 400)", {"P1", "P3"}},
      {"row_number() OVER (ORDER BY total_spend DESC NULLS LAST) = 1", {"P1"}},
      {"{'r': total_spend}.r > 400", {"P1", "P3"}},
      {"age IN (SELECT v FROM (VALUES (34), (52)) AS t(v))", {"P1", "P3"}},
      {"timezone = 'UTC'", {"P2", "P3"}},
  };
  expect_filter_members(cases, config_with(json::array()));
  testing::LogCapture logs;
  // The cohort's source expression goes through the same kind of name check, so a lambda parameter
  // must not be reported there either. Doubled spend is 2400 for P1, 199.98 for P2 and exactly
  // 1000 for P3, which starts the high bucket; P4's null stays null through the list functions.
  build_customer_segments(con_, config_with(json::parse(R"J([
    {"name": "c_lambda", "type": "categorical_cohort",
     "source_expression": "list_sum(list_transform([total_spend], x -> x * 2))",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [1000], "labels": ["low", "high"]}}
  ])J")));
  EXPECT_EQ(logs.count(level_enum::warn), 0u);
  EXPECT_EQ(values("c_lambda"), (std::map<std::string, std::string>{
                                    {"P1", "high"}, {"P2", "low"}, {"P3", "high"}, {"P4", "NULL"}}));
}

TEST_F(BuildCustomerSegments, BadFiltersAreFalseWithTheirErrorRecords) {
  testing::LogCapture logs;
  // The five entries cover different outcomes. A table alias that does not exist is reported by
  // the alias, not by the column after it, and a comparison of a number with unconvertible text is
  // reported with the filter's own text. An entry without a name or without a filter gets no
  // column and adds no error record, so only two errors are expected.
  build_customer_segments(con_, config_with(json::parse(R"J([
    {"name": "qualified", "type": "filter_based", "filter": "d.age > 30"},
    {"name": "mismatch", "type": "filter_based", "filter": "age > 'abc'"},
    {"name": "null_is_false", "type": "filter_based", "filter": "age > 30"},
    {"type": "filter_based", "filter": "age > 1"},
    {"name": "no_filter", "type": "filter_based"}
  ])J")));
  EXPECT_EQ(columns(), (std::vector<std::string>{"profile_id", "qualified", "mismatch", "null_is_false", "computed_at"}));
  EXPECT_EQ(members("qualified"), Profiles{});
  EXPECT_EQ(members("mismatch"), Profiles{});
  EXPECT_EQ(members("null_is_false"), (Profiles{"P1", "P3"}));  // P4's NULL age gives FALSE
  EXPECT_TRUE(logs.contains(level_enum::err,
                            "Filter expression for segment 'qualified' references columns that don't exist: {'d'}."));
  EXPECT_TRUE(logs.contains(level_enum::err, "Invalid filter expression for segment 'mismatch': age > 'abc'. Error: "));
  EXPECT_TRUE(logs.contains(level_enum::err, "Segment will be set to FALSE for all customers."));
  EXPECT_EQ(logs.count(level_enum::err), 2u);
}

// Expressions that bind but fail on the data itself (text that is no number) are caught by the
// trial too: their segment is FALSE or NULL with the error record, and the step still builds.
TEST_F(BuildCustomerSegments, ExpressionsFailingOnTheDataAreCaughtByTheTrial) {
  // Casting a city name to a number passes every check on names and types and breaks only when a
  // row is read. The valid segment sits between the two failing ones, so the test also shows that
  // neither of them disturbs a neighbour's values.
  testing::LogCapture logs;
  build_customer_segments(con_, config_with(json::parse(R"J([
    {"name": "city_number", "type": "filter_based", "filter": "CAST(city AS INTEGER) > 3"},
    {"name": "adult", "type": "filter_based", "filter": "age >= 30"},
    {"name": "city_band", "type": "categorical_cohort", "source_expression": "CAST(city AS DOUBLE)",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [10], "labels": ["low", "high"]}}
  ])J")));
  EXPECT_EQ(columns(), (std::vector<std::string>{"profile_id", "city_number", "adult", "city_band", "computed_at"}));
  EXPECT_EQ(members("city_number"), Profiles{});
  EXPECT_EQ(members("adult"), (Profiles{"P1", "P3"}));
  EXPECT_TRUE(logs.contains(level_enum::err, "Invalid filter expression for segment 'city_number'"));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Invalid source_expression for categorical cohort segment 'city_band'"));
  // All four rows must be null, P4 included, whose missing city would have been null even if the
  // cast had worked.
  EXPECT_EQ(std::get<int64_t>(con_.query_value("SELECT COUNT(*) FROM dim_zuvo_segment WHERE city_band IS NULL")), 4);
}

// A value that fails only on the last of 10,000 profiles costs its own segment, never the run:
// the filter is FALSE and the cohorts NULL with their records, and the other segments keep their
// values.
TEST_F(BuildCustomerSegments, AValueFailingOnTheLastRowDegradesOnlyItsSegment) {
  // Only P9999 holds text that is not a number, so a trial that looks at the first rows alone
  // would accept the cast and the failure would surface in the final statement. The metric table
  // is reduced to the profile id, so these segments depend on the demographic columns only.
  con_.execute(R"(
    CREATE OR REPLACE TABLE id_graph AS
      SELECT 'P' || i AS profile_id, 'crm' AS source_dataset, CAST(i AS VARCHAR) AS source_id FROM range(10000) t(i);
    CREATE OR REPLACE TABLE dim_zuvo_demographic AS
      SELECT 'P' || i AS profile_id, CASE WHEN i = 9999 THEN 'n/a' ELSE CAST(i % 30 AS VARCHAR) END AS code,
             i % 50 AS age
      FROM range(10000) t(i);
    CREATE OR REPLACE TABLE dim_zuvo_metric AS SELECT profile_id FROM id_graph;
  )");
  testing::LogCapture logs;
  // The two code cohorts share one expression but take the two boundary routes, fixed and
  // percentile, and each has to survive the late failure. The age segments are the control: ages
  // run from 0 to 49 evenly, so half of the 10,000 profiles, 5000, reach 25.
  build_customer_segments(con_, config_with(json::parse(R"J([
    {"name": "high_code", "type": "filter_based", "filter": "CAST(code AS INTEGER) > 15"},
    {"name": "older", "type": "filter_based", "filter": "age >= 25"},
    {"name": "code_band", "type": "categorical_cohort", "source_expression": "CAST(code AS INTEGER)",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [10, 20], "labels": ["low", "mid", "high"]}},
    {"name": "code_half", "type": "categorical_cohort", "source_expression": "CAST(code AS INTEGER)",
     "boundaries": {"type": "percentile_thresholds", "percentiles": [0.5], "labels": ["lower", "upper"]}},
    {"name": "age_band", "type": "categorical_cohort", "source_expression": "age",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [25], "labels": ["young", "old"]}}
  ])J")));

  // The condition is pasted into the query as it is, so a bare boolean column name works as a
  // condition and TRUE counts every row. std::get throws if the count comes back as another type
  // than a 64-bit integer.
  auto count = [this](const std::string& condition) {
    return std::get<int64_t>(con_.query_value("SELECT COUNT(*) FROM dim_zuvo_segment WHERE " + condition));
  };
  EXPECT_EQ(count("TRUE"), 10000);
  // Codes from 16 to 29 would satisfy this filter for thousands of profiles. Zero shows that the
  // whole column was replaced by FALSE and not only the failing row.
  EXPECT_EQ(count("high_code"), 0);
  EXPECT_EQ(count("code_band IS NOT NULL OR code_half IS NOT NULL"), 0);
  EXPECT_EQ(count("older"), 5000);
  EXPECT_EQ(count("age_band = 'old'"), 5000);
  EXPECT_TRUE(logs.contains(level_enum::err,
                            "Invalid filter expression for segment 'high_code': CAST(code AS INTEGER) > 15. Error: "));
  // The record differs from that of city_band in the previous test: an expression failing on the
  // early rows is reported as an invalid source_expression, while one failing only on the last row
  // is reported as an error building the segment. For code_half the check leaves the wording open
  // and asks only that the segment is named.
  EXPECT_TRUE(logs.contains(level_enum::warn, "Error building categorical cohort segment 'code_band': "));
  EXPECT_TRUE(logs.contains(level_enum::warn, "segment 'code_half'"));
  EXPECT_EQ(logs.count(level_enum::err), 1u);
  EXPECT_EQ(logs.count(level_enum::warn), 2u);
}

TEST_F(BuildCustomerSegments, FixedCohortBoundariesBelongToTheBucketTheyStart) {
  con_.execute(
      "CREATE OR REPLACE TABLE dim_zuvo_metric AS SELECT * FROM (VALUES ('P1', 99.99), ('P2', 100.0), "
      "('P3', 499.99), ('P4', 500.0)) AS t(profile_id, total_spend)");
  // Values on a threshold and just under it are paired: 99.99 is low and 100 is mid, 499.99 is mid
  // and 500 is high. The second cohort's CASE has no ELSE, so spend up to 400 becomes null and
  // must get no label at all. The boundary type in capitals shows that its letter case does not
  // matter.
  build_customer_segments(con_, config_with(json::parse(R"J([
    {"name": "band", "type": "categorical_cohort", "source_expression": "total_spend",
     "boundaries": {"type": "FIXED_THRESHOLDS", "thresholds": [100, 500], "labels": ["low", "mid", "high"]}},
    {"name": "band_of_null", "type": "categorical_cohort", "source_expression": "CASE WHEN total_spend > 400 THEN total_spend END",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [100, 500], "labels": ["low", "mid", "high"]}}
  ])J")));
  EXPECT_EQ(values("band"),
            (std::map<std::string, std::string>{{"P1", "low"}, {"P2", "mid"}, {"P3", "mid"}, {"P4", "high"}}));
  EXPECT_EQ(values("band_of_null"),
            (std::map<std::string, std::string>{{"P1", "NULL"}, {"P2", "NULL"}, {"P3", "mid"}, {"P4", "high"}}));
}

// The quartiles are interpolated between neighbouring values. With four values the 0.25 percentile
// lies at position 0.25 * 3 = 0.75, giving 0 + 0.75 * 10 = 7.5; the median lies halfway between 10
// and 20.5, at 15.25; the third lies a quarter of the way from 20.5 to 40, at 25.375. P5's null
// must be left out of the count, or the positions would shift. P5 has no demographic row either,
// yet still gets a segment row from the identity graph.
TEST_F(BuildCustomerSegments, PercentileCohortBoundariesComeFromTheCurrentProfiles) {
  // Spend 0, 10, 20.5, 40 over four profiles (and P5 without spend): the quartiles are 7.5, 15.25
  // and 25.375; a value at a percentile starts the upper bucket.
  con_.execute(
      "INSERT INTO id_graph VALUES ('P5', 'crm', '13');"
      "CREATE OR REPLACE TABLE dim_zuvo_metric AS SELECT * FROM (VALUES ('P1', 0.0::DOUBLE), ('P2', 10.0), "
      "('P3', 20.5), ('P4', 40.0), ('P5', NULL)) AS t(profile_id, total_spend)");
  testing::LogCapture logs;
  // In the second cohort the percentiles 0 and 1 are the minimum 0 and the maximum 40. Nothing
  // lies below the minimum, so the label "below" is never given out.
  build_customer_segments(con_, config_with(json::parse(R"J([
    {"name": "quartile", "type": "categorical_cohort", "source_expression": "total_spend",
     "boundaries": {"type": "Percentile_Thresholds", "percentiles": [0.25, 0.5, 0.75], "labels": ["q1", "q2", "q3", "q4"]}},
    {"name": "halves", "type": "categorical_cohort", "source_expression": "total_spend",
     "boundaries": {"type": "percentile_thresholds", "percentiles": [0.0, 1.0], "labels": ["below", "inside", "top"]}}
  ])J")));
  EXPECT_EQ(logs.count(level_enum::warn), 0u);
  EXPECT_EQ(values("quartile"), (std::map<std::string, std::string>{
                                    {"P1", "q1"}, {"P2", "q2"}, {"P3", "q3"}, {"P4", "q4"}, {"P5", "NULL"}}));
  // The minimum starts the middle bucket and the maximum the top one.
  EXPECT_EQ(values("halves"), (std::map<std::string, std::string>{
                                  {"P1", "inside"}, {"P2", "inside"}, {"P3", "inside"}, {"P4", "top"}, {"P5", "NULL"}}));
}

TEST_F(BuildCustomerSegments, CohortsThatCannotBeBuiltAreNullWithAWarning) {
  // Each case pairs the JSON of a single segment with text its warning must contain. Where DuckDB
  // supplies the rest of the message, the expected text stops before that part.
  struct Case {
    const char* segment;
    const char* warning;
  };
  // The label count has to be one more than the number of boundaries. With thresholds 1 and 2 and
  // the single label "a", position 0 is served and position 1, counted from zero, is the first one
  // missing, which is what the warning names.
  const Case cases[] = {
      {R"J({"name": "c", "type": "categorical_cohort", "source_expression": "total_spend",
            "boundaries": {"type": "quantiles", "percentiles": [0.5], "labels": ["a", "b"]}})J",
       "Error building categorical cohort segment 'c': Unknown boundary type: quantiles. Segment will be set to NULL "
       "for all customers."},
      {R"J({"name": "c", "type": "categorical_cohort", "source_expression": "total_spend",
            "boundaries": {"type": "fixed_thresholds", "thresholds": [1, 2]}})J",
       "Error building categorical cohort segment 'c': Missing thresholds or labels in boundaries."},
      {R"J({"name": "c", "type": "categorical_cohort", "source_expression": "total_spend",
            "boundaries": {"type": "percentile_thresholds", "labels": ["a"]}})J",
       "Error building categorical cohort segment 'c': Missing percentiles or labels in boundaries."},
      {R"J({"name": "c", "type": "categorical_cohort", "source_expression": "total_spend",
            "boundaries": {"type": "fixed_thresholds", "thresholds": [1, 2], "labels": ["a"]}})J",
       "Error building categorical cohort segment 'c': no cohort label at position 1: fewer labels than boundaries"},
      {R"J({"name": "c", "type": "categorical_cohort", "source_expression": "total_spend"})J",
       "Categorical cohort segment 'c' missing required fields. Segment will be set to NULL for all customers."},
      {R"J({"name": "c", "type": "categorical_cohort", "source_expression": "last_order_date",
            "boundaries": {"type": "percentile_thresholds", "percentiles": [0.5], "labels": ["a", "b"]}})J",
       "Failed to calculate percentiles for segment 'c': "},
      // Text and timestamps do not compare with numeric thresholds.
      {R"J({"name": "c", "type": "categorical_cohort", "source_expression": "tier",
            "boundaries": {"type": "fixed_thresholds", "thresholds": [1, 2], "labels": ["a", "b", "c"]}})J",
       "Error building categorical cohort segment 'c': "},
      {R"J({"name": "c", "type": "categorical_cohort", "source_expression": "last_order_date",
            "boundaries": {"type": "fixed_thresholds", "thresholds": [1], "labels": ["a", "b"]}})J",
       "Error building categorical cohort segment 'c': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment);
    testing::LogCapture logs;
    // json::array makes the single segment a list of one explicitly; with bare braces a lone JSON
    // value can be taken as a copy of itself. Each round rebuilds the table in the same
    // connection, so the column check also shows that nothing of the previous round is left over.
    build_customer_segments(con_, config_with(json::array({json::parse(c.segment)})));
    EXPECT_EQ(columns(), (std::vector<std::string>{"profile_id", "c", "computed_at"}));
    EXPECT_EQ(values("c"),
              (std::map<std::string, std::string>{{"P1", "NULL"}, {"P2", "NULL"}, {"P3", "NULL"}, {"P4", "NULL"}}));
    EXPECT_TRUE(logs.contains(level_enum::warn, c.warning));
  }
}

TEST_F(BuildCustomerSegments, SourceSegmentMatchesEveryDatasetOfItsSource) {
  // One dimension source whose records come from two datasets; "orig.csv" holds the text "ig.".
  json config = config_with(json::parse(R"J([
    {"name": "legacy_or_web", "type": "source_based", "source": "legacy"},
    {"name": "web_customer", "type": "source_based", "source": "web"}
  ])J"));
  // The pattern list decides the match here: 'orig.csv' takes P4 and 'web_%' takes P3's web_2024.
  // P1's plain 'web' is too short for the second pattern, which asks for at least one more
  // character.
  config["sources"].push_back(json::parse(
      R"J({"name": "legacy", "type": "dimension", "dataset": "x", "id_column": "id",
           "dataset_pattern": ["orig.csv", "web_%"]})J"));
  // A later entry of the same name is never consulted.
  config["sources"].push_back(json::parse(R"J({"name": "web", "type": "fact", "dataset": "w", "id_column": "id"})J"));
  // A profile whose only graph row names no dataset is in no source's segment: false, not null.
  con_.execute("INSERT INTO id_graph VALUES ('P5', NULL, '13')");
  // The duplicate web entry above is a fact source, so if it were the one looked up, web_customer
  // would be skipped and its column would be missing.
  build_customer_segments(con_, config);
  EXPECT_EQ(members("legacy_or_web"), (Profiles{"P3", "P4"}));
  // P3's dataset web_2024 does not belong to the web source, although its name starts the same
  // way.
  EXPECT_EQ(members("web_customer"), Profiles{"P1"});
  // Reading P5 with at() also fails the test if the profile has no row at all, so a missing row
  // cannot pass for a false.
  EXPECT_EQ(values("legacy_or_web").at("P5"), "false");
}

TEST_F(BuildCustomerSegments, EntriesThatCannotBePlacedGetNoColumn) {
  testing::LogCapture logs;
  // A skipped entry differs from a degraded one: here the entry leaves no column behind. An
  // unknown type, a fact source and an unknown source are each reported with a warning, while a
  // source-based entry lacking its source or its name is dropped without one, which keeps the
  // count at three. The capitalised FILTER_BASED is an accepted spelling of the type.
  build_customer_segments(con_, config_with(json::parse(R"J([
    {"name": "r", "type": "range", "filter": "age > 1"},
    {"name": "fact_based", "type": "source_based", "source": "orders"},
    {"name": "unknown_source", "type": "source_based", "source": "nowhere"},
    {"name": "no_source", "type": "source_based"},
    {"name": "upper", "type": "FILTER_BASED", "filter": "age > 30"},
    {"type": "source_based", "source": "crm"}
  ])J")));
  EXPECT_EQ(columns(), (std::vector<std::string>{"profile_id", "upper", "computed_at"}));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Unknown segment type 'range' for segment 'r'. Skipping."));
  EXPECT_TRUE(logs.contains(level_enum::warn,
                            "Source-based segment 'fact_based' references source 'orders' which is type 'fact' "
                            "(expected 'dimension'). Skipping."));
  EXPECT_TRUE(
      logs.contains(level_enum::warn, "Source 'nowhere' not found in config for segment 'unknown_source'. Skipping."));
  EXPECT_EQ(logs.count(level_enum::warn), 3u);
}

TEST_F(BuildCustomerSegments, WithoutSegmentsEveryProfileGetsARow) {
  // The extra rows test how the list of profiles is formed. The repeated P1 must not add a row,
  // and the null id must get one of its own, which gives 4 + 1 = 5 rows.
  con_.execute("INSERT INTO id_graph VALUES (NULL, 'crm', '99'), ('P1', 'crm', '1')");
  // This configuration has neither a segments nor a metrics key, so both have to be treated as
  // empty when they are absent.
  build_customer_segments(con_, json{{"sources", sources()}});
  EXPECT_EQ(columns(), (std::vector<std::string>{"profile_id", "computed_at"}));
  EXPECT_EQ(con_.query_value("SELECT COUNT(*) FROM dim_zuvo_segment"), Value(int64_t{5}));
  EXPECT_EQ(con_.query_value("SELECT COUNT(*) FROM dim_zuvo_segment WHERE profile_id IS NULL"), Value(int64_t{1}));
  // The working views and temporary tables stay in the connection.
  for (const char* name : {"demographics", "metrics", "consent", "joined_data", "all_profiles", "source_segments"}) {
    // Since these objects outlive the build, a later build on the same connection meets them again
    // and has to replace them; several tests here run the step more than once and depend on that.
    EXPECT_NO_THROW(con_.execute(std::string("SELECT * FROM ") + name)) << name;
  }
}

TEST_F(BuildCustomerSegments, JoinedViewHoldsOneColumnPerNameFromTheFirstTableThatHasIt) {
  // tier and computed_at are in all three tables; a source-based segment is named like a
  // demographic column.
  con_.execute(
      "ALTER TABLE dim_zuvo_metric ADD COLUMN tier VARCHAR DEFAULT 'bronze';"
      "ALTER TABLE fct_zuvo_consent ADD COLUMN tier VARCHAR DEFAULT 'consent tier'");
  testing::LogCapture logs;
  // The consent filter is what brings the consent columns into the joined view. The segment named
  // city takes that name over from the demographic column, so in web_and_old the word city is a
  // boolean and not a town.
  build_customer_segments(con_, config_with(json::parse(R"J([
    {"name": "city", "type": "source_based", "source": "web"},
    {"name": "gold_spender", "type": "filter_based", "filter": "tier = 'gold' AND total_spend > 100"},
    {"name": "web_and_old", "type": "filter_based", "filter": "city AND age > 30"},
    {"name": "granted", "type": "filter_based", "filter": "consent_state = 'granted'"},
    {"name": "demographics_time", "type": "filter_based", "filter": "computed_at = TIMESTAMP '2020-01-01'"}
  ])J")));
  EXPECT_EQ(logs.count(level_enum::err), 0u);

  std::vector<std::string> joined;
  const DataFrame described = con_.query_df("DESCRIBE joined_data");
  for (size_t row = 0; row < described.num_rows(); ++row) {
    joined.emplace_back(*described.column("column_name").string_at(row));
  }
  // The order shows who wins a shared name: profile_id, then source-based segments, then
  // demographic, metric and consent columns, each contributing only names not yet taken. So city
  // stands right after profile_id and is missing from its old place, and tier and computed_at
  // appear once, among the demographic columns.
  EXPECT_EQ(joined, (std::vector<std::string>{"profile_id", "city", "age", "state", "tier", "score", "computed_at",
                                              "total_spend", "total_orders", "lifetime_value", "max_order_value",
                                              "last_order_date", "hash_id", "consent_source", "consent_medium",
                                              "consent_purpose", "consent_state", "consent_effective_at"}));

  EXPECT_EQ(members("city"), (Profiles{"P1"}));
  // This tells the three tier columns apart: the metric table says 'bronze' and the consent table
  // 'consent tier' on every row, so any match on 'gold' must come from the demographic table.
  EXPECT_EQ(members("gold_spender"), (Profiles{"P1", "P3"}));
  EXPECT_EQ(members("web_and_old"), (Profiles{"P1"}));
  EXPECT_EQ(members("granted"), (Profiles{"P1", "P3"}));  // P1's latest consent row is the granted one
  EXPECT_EQ(members("demographics_time"), (Profiles{"P1", "P2", "P3", "P4"}));
}

TEST_F(BuildCustomerSegments, ConsentRowsAreDeduplicatedByTheConfiguredOrder) {
  // The object is left without its closing brace on purpose, so each block below can append its
  // own deduplication settings, or just the brace, before parsing.
  const std::string filter = R"J({"name": "granted", "type": "filter_based", "filter": "consent_state = 'granted'")J";
  {
    // A deduplication setting on a source-based segment is never read.
    testing::LogCapture logs;
    // The ignored setting asks for the oldest row, under which P1 would be denied. P1 being
    // granted below, together with the default-strategy warning, shows that the setting had no
    // effect.
    build_customer_segments(
        con_, config_with(json::array(
                  {json::parse(R"J({"name": "crm", "type": "source_based", "source": "crm", "fact_deduplication":
                                   {"consent": {"strategy": "most_recent", "order_by": "consent_effective_at ASC"}}})J"),
                   json::parse(filter + "}")})));
    EXPECT_TRUE(logs.contains(level_enum::warn,
                              "Consent table is referenced in segment expressions but no deduplication config found. "
                              "Using default most_recent strategy with consent_effective_at DESC."));
    EXPECT_EQ(members("granted"), (Profiles{"P1", "P3"}));
  }
  {
    // The oldest row instead; the second segment's setting is reported and ignored.
    testing::LogCapture logs;
    const std::string oldest =
        R"J(, "fact_deduplication": {"consent": {"strategy": "MOST_RECENT", "order_by": "consent_effective_at ASC"}}})J";
    const std::string newest =
        R"J(, "fact_deduplication": {"consent": {"strategy": "most_recent"}}})J";
    // Consent is reduced to one row per profile once for the whole run, so two segments cannot use
    // different orders. With the oldest rows P1 is denied, P2 is denied and P3 is granted; under
    // the second segment's newest-first default, P1 would have moved from the denied list to the
    // granted one.
    build_customer_segments(
        con_, config_with(json::array({json::parse(filter + oldest),
                                       json::parse(R"J({"name": "denied", "type": "filter_based",
                                                       "filter": "consent_state = 'denied'")J" + newest)})));
    EXPECT_EQ(members("granted"), (Profiles{"P3"}));
    EXPECT_EQ(members("denied"), (Profiles{"P1", "P2"}));
    size_t repeated = 0;
    for (const auto& record : logs.records()) {
      repeated += record.level == level_enum::debug &&
                  record.message == "Multiple segments specify deduplication for 'consent'. Using config from first segment.";
    }
    // The repeated setting is recorded at debug level and only once, for the second segment. An
    // explicit setting also removes the default-strategy warning, so no warning is expected.
    EXPECT_EQ(repeated, 1u);
    EXPECT_EQ(logs.count(level_enum::warn), 0u);
  }
  {
    testing::LogCapture logs;
    const std::string unknown = R"J(, "fact_deduplication": {"consent": {"strategy": "Oldest"}}})J";
    build_customer_segments(con_, config_with(json::array({json::parse(filter + unknown)})));
    // The strategy is put in lower case before it is looked up, which is why "Oldest" is reported
    // as 'oldest'. The run then falls back to the newest row, so P1 counts as granted again.
    EXPECT_TRUE(logs.contains(level_enum::warn,
                              "Unknown deduplication strategy 'oldest' for consent. Using default most_recent."));
    EXPECT_EQ(members("granted"), (Profiles{"P1", "P3"}));
  }
  // P2's two rows tie on the order; the profile still has one row.
  EXPECT_EQ(con_.query_value("SELECT COUNT(*) FROM dim_zuvo_segment WHERE profile_id = 'P2'"), Value(int64_t{1}));
}

TEST_F(BuildCustomerSegments, FailuresLeaveAsRuntimeErrorsWithTheirCause) {
  // A configuration of the wrong type leaves as a TypeError without the wrapper text that the
  // cases below expect. The inner handler checks the message and throws the same exception on,
  // because EXPECT_THROW alone looks only at the type.
  EXPECT_THROW(
      {
        try {
          build_customer_segments(con_, json::array());
        } catch (const TypeError& error) {
          EXPECT_STREQ(error.what(), "Argument 'config' has incorrect type (expected dict, got list)");
          throw;
        }
      },
      TypeError);

  // The setup is SQL run after the profile tables are loaded, and an empty string means none. Only
  // the start of the message is compared, because the rest can hold DuckDB's own text or a query
  // id that differs from run to run.
  struct Case {
    const char* name;
    const char* setup;
    json config;
    const char* message_start;
  };
  // The last case lets all the preparation succeed and breaks only the final statement: DuckDB
  // refuses to replace a view by a table of the same name. That failure carries the query message,
  // while the earlier ones are wrapped as unexpected errors.
  const Case cases[] = {
      // Shapes the configuration check refuses, reached by a document changed after the check.
      {"malformed entry", "", json{{"segments", {"not a mapping"}}},
       "Unexpected error in build_customer_segments transformation: expected a mapping to read 'type' from, got text "
       "\"not a mapping\""},
      {"deduplication settings that are text", "",
       config_with(json::parse(R"J([{"name": "g", "type": "filter_based", "filter": "consent_state = 'granted'",
                                    "fact_deduplication": "consent"}])J")),
       "Unexpected error in build_customer_segments transformation: fact_deduplication of segment 'g' must be a "
       "mapping of table names to deduplication settings, got text \"consent\""},
      {"direction that is not a keyword", "",
       config_with(json::parse(R"J([{"name": "g", "type": "filter_based", "filter": "consent_state = 'granted'",
                                    "fact_deduplication": {"consent": {"strategy": "most_recent",
                                                                       "order_by": "consent_effective_at DESC)--"}}}])J")),
       "Unexpected error in build_customer_segments transformation: Invalid sort direction"},
      {"missing metric table", "DROP TABLE dim_zuvo_metric", config_with(json::array()),
       "Unexpected error in build_customer_segments transformation: "},
      {"final statement", "CREATE VIEW dim_zuvo_segment AS SELECT 1 AS x", config_with(json::array()),
       "Failed to execute DuckDB query in build_customer_segments (query_id: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setups drop or add database objects, so each case works on a connection of its own and
    // cannot change the outcome of the next one.
    Connection con = io::connect_in_memory();
    load_profiles(con);
    if (*c.setup) con.execute(c.setup);
    try {
      build_customer_segments(con, c.config);
      // Without this line a build that succeeds would pass unnoticed, as the expectations sit in
      // the handler alone.
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(c.message_start)) << error.what();
      // The wrapper must keep the exception it was made from, so callers can still reach the
      // original error behind the added text.
      EXPECT_NE(cause_of(error), nullptr);
    }
  }
}

// The segment table holds one row per profile, or the step fails: a profile table that holds a
// profile twice would otherwise put it on two rows of the segment table.
TEST_F(BuildCustomerSegments, AProfileOnTwoRowsFailsTheStep) {
  // P1 now has two demographic rows, aged 34 and 30, so joining them to the graph's profiles gives
  // 5 rows for 4 profiles. The ages fall on either side of the filter's limit of 32, so the two
  // rows would even disagree about the segment.
  con_.execute(
      "INSERT INTO dim_zuvo_demographic VALUES ('P1', 30, 'Dallas', 'TX', 'gold', '7', TIMESTAMP '2020-01-01')");
  const json config =
      config_with(json::parse(R"J([{"name": "older", "type": "filter_based", "filter": "age > 32"}])J"));
  // The whole message is compared, without the wrapper text seen in the other failures. It is
  // raised after the rows are written, so a table may exist after this error and must not be used.
  EXPECT_EQ(testing_support::error_of<RuntimeError>([&] { build_customer_segments(con_, config); }),
            "build_customer_segments wrote 5 rows into dim_zuvo_segment for the 4 profiles of the identity graph, "
            "some profiles on more than one row; every profile must have exactly one row, so the table cannot be "
            "used");
}

TEST_F(BuildCustomerSegments, TheFinalStatementIsLoggedWithItsQueryId) {
  testing::LogCapture logs;
  build_customer_segments(con_, config_with(json::parse(R"J([
    {"name": "gold", "type": "filter_based", "filter": "tier = 'gold'"}
  ])J")));
  bool found = false;
  for (const auto& record : logs.records()) {
    // Each debug record that mentions the step is expected to hold the statement, so adding
    // another debug message with this name would fail the test.
    if (record.level == level_enum::debug && record.message.find("build_customer_segments") != std::string::npos) {
      found = true;
      // The statement's line breaks and indentation are part of the check, so reformatting the SQL
      // means changing this text as well. The CASE is what turns a null condition into FALSE: P4
      // has no tier, so tier = 'gold' is null for it and the ELSE branch applies.
      EXPECT_NE(record.message.find("CREATE OR REPLACE TABLE dim_zuvo_segment AS\n        SELECT\n"
                                    "            profile_id, CASE WHEN (tier = 'gold') THEN TRUE ELSE FALSE END AS "
                                    "\"gold\", CURRENT_TIMESTAMP AS computed_at\n        FROM joined_data_rows AS "
                                    "joined_data"),
                std::string::npos)
          << record.message;
    }
  }
  // The expectation inside the loop runs only for matching records, so this flag keeps the test
  // from passing when nothing was logged.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
