/*
 * Builds the `dim_zuvo_metric` table from small in-memory databases and checks its columns,
 * values, warnings and errors. Each test opens its own connection, loads `id_graph` and usually
 * `src_orders`, adapts the shared configuration, runs the build and reads the table back ordered
 * by profile, so that rows 0, 1 and 2 are P1, P2 and P3. The source tables must exist before the
 * build, because a metric whose fact table is absent becomes a NULL column instead of an error.
 * Failures are tested at three levels: a skipped entry, a NULL column with a warning, and an
 * exception that leaves the earlier table in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/metrics.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;

// Three profiles. P1 has two CRM records (one listed twice) and a web record; P3 has no orders.
// The graph also holds a record without a profile and one with an empty profile id.
void load_graph(Connection& con) {
  // The eight rows must come out as exactly three profiles, since the NULL and the empty profile
  // id both count as no profile. The repeated ('P1', 'crm', '101') row is a trap for the join: if
  // it were not collapsed, o1 and o2 would count twice for P1 and its six-month revenue would be
  // 225 instead of 125.
  con.execute(R"(
    CREATE TABLE id_graph AS SELECT * FROM (VALUES
      ('P1', 'crm', '101'), ('P1', 'crm', '101'), ('P1', 'crm', '102'), ('P1', 'web', '900'),
      ('P2', 'crm', '201'), ('P3', 'crm', '301'), (NULL, 'crm', '401'), ('', 'crm', '501')
    ) AS t(profile_id, source_dataset, source_id))");
}

// Orders keyed by an integer customer id (compared with the graph's text ids). `date_sql` turns a
// day offset `d` into the order date column of the kind under test.
void load_orders(Connection& con, const std::string& date_sql) {
  // `date_sql` is pasted into the statement unquoted, so it must be an SQL expression over the
  // columns of the VALUES list, `d` or `order_id` for instance. Orders o5 (a web id) and o6 (an id
  // absent from the graph) must reach no profile. Their amount of 1000 makes a leak obvious in any
  // sum.
  con.execute(R"(
    CREATE TABLE src_orders AS SELECT order_id, customer_id, amount, )" +
              date_sql + R"( AS order_date FROM (VALUES
      ('o1', 101, 100.0, 10), ('o2', 101, 50.0, 400), ('o3', 102, 25.0, 30),
      ('o4', 201, 10.0, 300), ('o5', 900, 1000.0, 5), ('o6', 777, 1000.0, 5)
    ) AS t(order_id, customer_id, amount, d))");
}

// `dim_source` ties the orders to the graph records of the crm dataset, which is why customer 900,
// known only as a web record, gets nothing. The derived metric uses the two base metrics by name.
// Callers receive a fresh copy and may replace or erase parts of it.
json base_config() {
  return json::parse(R"J({
    "sources": [
      {"name": "crm", "type": "dimension", "dataset": "crm.csv", "id_column": "id"},
      {"name": "orders", "type": "fact", "dataset": "orders.csv", "id_column": "customer_id",
       "dim_source": "crm", "date_column": "order_date"}
    ],
    "metrics": [
      {"name": "revenue_6m", "source": "orders", "measure": "SUM(amount)", "window": "6_months"},
      {"name": "order_count", "source": "orders", "measure": "COUNT(DISTINCT order_id)", "window": "lifetime"},
      {"name": "avg_recent_order", "source": "derived", "expression": "revenue_6m / NULLIF(order_count, 0)"}
    ]
  })J");
}

// A NULL is turned into the text "NULL", so one string comparison covers both a missing value and
// a present one.
std::string cell(const DataFrame& frame, const std::string& column, size_t row) {
  const Value value = frame.column(column).at(row);
  return is_null(value) ? "NULL" : to_display(value);
}

// Accepts both numeric types a metric can come back as. A NULL or a text makes `std::get` throw,
// so the test fails there rather than comparing a made-up number.
double number(const DataFrame& frame, const std::string& column, size_t row) {
  const Value value = frame.column(column).at(row);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return static_cast<double>(std::get<int64_t>(value));
}

// The same orders are written with five kinds of date column, and the expected numbers do not
// change between them. A difference in one case therefore points to how that kind of date is read,
// not to the metric logic.
TEST(BuildCustomerMetrics, ComputesWindowedBaseAndDerivedMetricsForEveryDateKind) {
  struct Case {
    const char* kind;
    const char* date_sql;
  };
  const Case cases[] = {
      {"DATE", "CAST(CURRENT_DATE - INTERVAL (d) DAY AS DATE)"},
      {"TIMESTAMP", "CAST(CURRENT_TIMESTAMP - INTERVAL (d) DAY AS TIMESTAMP)"},
      {"TIMESTAMPTZ", "CURRENT_TIMESTAMP - INTERVAL (d) DAY"},
      // The text form loads give zoned timestamps, and a naive text with a blank before the zone.
      {"zoned text", "strftime(CURRENT_TIMESTAMP - INTERVAL (d) DAY, '%Y-%m-%d %H:%M:%S.%f') || '+00:00'"},
      {"naive text", "strftime(CURRENT_TIMESTAMP - INTERVAL (d) DAY, '%Y-%m-%d %H:%M:%S') || ' Z'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Every case needs a new database, because the loaders use a plain CREATE TABLE that would
    // fail on a table left by the previous case.
    Connection con = io::connect_in_memory();
    load_graph(con);
    load_orders(con, c.date_sql);
    build_customer_metrics(con, base_config());

    const DataFrame frame = con.query_df("SELECT * FROM dim_zuvo_metric ORDER BY profile_id");
    EXPECT_EQ(frame.column_names(),
              (std::vector<std::string>{"profile_id", "revenue_6m", "order_count", "avg_recent_order", "computed_at"}));
    // This must stop the test when it fails, since the checks below address rows 0 to 2 directly.
    ASSERT_EQ(frame.num_rows(), 3u);
    EXPECT_EQ(cell(frame, "profile_id", 0), "P1");
    EXPECT_EQ(cell(frame, "profile_id", 1), "P2");
    EXPECT_EQ(cell(frame, "profile_id", 2), "P3");
    // P1: o1 and o3 inside six months (o2 is older; o5 belongs to the web dataset), o1-o3 lifetime.
    EXPECT_DOUBLE_EQ(number(frame, "revenue_6m", 0), 125.0);
    EXPECT_EQ(cell(frame, "order_count", 0), "3");
    EXPECT_NEAR(number(frame, "avg_recent_order", 0), 125.0 / 3, 1e-9);
    // P2's only order is outside the window: SUM over no rows is NULL, the count still sees it.
    EXPECT_EQ(cell(frame, "revenue_6m", 1), "NULL");
    EXPECT_EQ(cell(frame, "order_count", 1), "1");
    // NULLIF(1, 0) is 1, so the expression is NULL / 1. The NULL comes from the revenue, not from
    // the guard against division by zero.
    EXPECT_EQ(cell(frame, "avg_recent_order", 1), "NULL");
    // P3 has no orders at all: COUNT over no rows is 0, not NULL.
    EXPECT_EQ(cell(frame, "revenue_6m", 2), "NULL");
    // With a count of 0 the derived metric would divide by zero if its expression did not turn the
    // 0 into NULL first.
    EXPECT_EQ(cell(frame, "order_count", 2), "0");
    EXPECT_EQ(frame.column("computed_at").type(), ColumnType::TimestampTz);
    EXPECT_FALSE(frame.column("computed_at").is_null(0));
  }
}

// An order date beyond the timestamp range (year 300000) is as unreadable as no date: its order
// counts for lifetime metrics and stays out of every window, whether the date is a DATE or text.
TEST(BuildCustomerMetrics, DatesBeyondTheTimestampRangeAreUndated) {
  // The first value makes a real DATE column and the second a text column, so both ways of reading
  // a date meet the same unusable value.
  for (const char* far_date : {"DATE '300000-01-01'", "'300000-01-01'"}) {
    SCOPED_TRACE(far_date);
    Connection con = io::connect_in_memory();
    load_graph(con);
    // Both branches of the CASE below need the same type. A DATE in the ELSE branch would turn the
    // text literal into a DATE as well, and the text variant would no longer be tested.
    const std::string recent = std::string(far_date).starts_with("DATE") ? "CAST(CURRENT_DATE - INTERVAL (d) DAY AS DATE)"
                                                                          : "CAST(CURRENT_DATE - INTERVAL (d) DAY AS VARCHAR)";
    // Only o3 gets the far date. It is normally 30 days old and adds 25 to P1's recent revenue, so
    // losing it moves the sum from 125 to 100 while the lifetime count stays at 3.
    load_orders(con, "CASE WHEN order_id = 'o3' THEN " + std::string(far_date) + " ELSE " + recent + " END");
    build_customer_metrics(con, base_config());
    const DataFrame frame = con.query_df("SELECT * FROM dim_zuvo_metric ORDER BY profile_id");
    ASSERT_EQ(frame.num_rows(), 3u);
    EXPECT_DOUBLE_EQ(number(frame, "revenue_6m", 0), 100.0);  // o1 only: o3 has no usable date
    EXPECT_EQ(cell(frame, "order_count", 0), "3");
  }
}

TEST(BuildCustomerMetrics, TwelveMonthWindowAndSeveralMeasuresPerWindow) {
  Connection con = io::connect_in_memory();
  load_graph(con);
  load_orders(con, "CAST(CURRENT_DATE - INTERVAL (d) DAY AS DATE)");
  json config = base_config();
  // Two measures share the twelve-month window and a third uses six months, so each result must
  // stay with its own window. P2's order of 300 days tells them apart: it is inside twelve months
  // and outside six.
  config["metrics"] = json::parse(R"J([
    {"name": "revenue_12m", "source": "orders", "measure": "SUM(amount)", "window": "12_months"},
    {"name": "max_12m", "source": "orders", "measure": "MAX(amount)", "window": "12_months"},
    {"name": "orders_6m", "source": "orders", "measure": "COUNT(*)", "window": "6_months"}
  ])J");
  build_customer_metrics(con, config);
  const DataFrame frame = con.query_df("SELECT * FROM dim_zuvo_metric ORDER BY profile_id");
  EXPECT_DOUBLE_EQ(number(frame, "revenue_12m", 0), 125.0);  // o2 is 400 days old
  EXPECT_DOUBLE_EQ(number(frame, "max_12m", 0), 100.0);
  EXPECT_DOUBLE_EQ(number(frame, "revenue_12m", 1), 10.0);   // o4 is 300 days old
  // COUNT(*) counts joined rows, so it would expose a duplicate that COUNT(DISTINCT order_id)
  // hides. Customer 101 is listed twice in the graph, and o1 must still count once: o1 and o3 make
  // 2, not 3.
  EXPECT_EQ(cell(frame, "orders_6m", 0), "2");
  EXPECT_EQ(cell(frame, "orders_6m", 1), "0");
  // A profile without orders must give 0. Counting the single unmatched row that an outer join
  // produces for P3 would give 1.
  EXPECT_EQ(cell(frame, "orders_6m", 2), "0");
}

// No orders table is loaded here although the configuration still names the source. Without
// metrics the build must therefore succeed from the identity graph alone.
TEST(BuildCustomerMetrics, WithoutMetricsHoldsOneRowPerProfileAndTheTwoFixedColumns) {
  for (const char* metrics : {"absent", "null", "[]"}) {
    SCOPED_TRACE(metrics);
    Connection con = io::connect_in_memory();
    load_graph(con);
    json config = base_config();
    // A missing key, an explicit null and an empty list are three different JSON states, and all
    // of them have to mean "no metrics".
    if (std::string(metrics) == "absent") {
      config.erase("metrics");
    } else {
      config["metrics"] = json::parse(metrics);
    }
    con.execute("CREATE TABLE dim_zuvo_metric AS SELECT 'old' AS profile_id");  // replaced, not kept
    build_customer_metrics(con, config);
    const DataFrame frame = con.query_df("SELECT * FROM dim_zuvo_metric ORDER BY profile_id");
    EXPECT_EQ(frame.column_names(), (std::vector<std::string>{"profile_id", "computed_at"}));
    ASSERT_EQ(frame.num_rows(), 3u);
    EXPECT_EQ(cell(frame, "profile_id", 0), "P1");
    EXPECT_EQ(cell(frame, "profile_id", 2), "P3");
  }
}

// Two outcomes are kept apart. A metric with a usable name that cannot be computed keeps its
// column, filled with NULL, so the table's shape still follows the configuration. An entry without
// a usable name, or whose name is taken, adds no column at all.
TEST(BuildCustomerMetrics, MetricsThatCannotBeBuiltBecomeNullColumnsAndBadEntriesAreSkipped) {
  Connection con = io::connect_in_memory();
  load_graph(con);
  load_orders(con, "CAST(CURRENT_DATE - INTERVAL (d) DAY AS DATE)");
  json config = base_config();
  // No `src_returns` table is created, so this source is configured correctly but has no data to
  // read.
  config["sources"].push_back(json::parse(
      R"J({"name": "returns", "type": "fact", "dataset": "r.csv", "id_column": "customer_id", "dim_source": "crm"})J"));
  config["sources"].push_back(json::parse(
      R"J({"name": "visits", "type": "fact", "dataset": "v.csv", "id_column": "customer_id", "dim_source": "crm",
          "date_column": "amount"})J"));
  // The table exists, but its configured date column holds an integer. That rules out a windowed
  // metric on it while a lifetime metric still works.
  con.execute("CREATE TABLE src_visits AS SELECT 101 AS customer_id, 3 AS amount");
  // Order matters in this list. `doubled` can use `order_count`, but `of_derived` fails because it
  // refers to another derived metric. `ORDER_COUNT` clashes with the first entry because names are
  // compared without regard to case, and `Profile_ID` and `computed_at` clash with the two fixed
  // columns.
  config["metrics"] = json::parse(R"J([
    {"name": "order_count", "source": "orders", "measure": "COUNT(*)", "window": "lifetime"},
    {"name": "missing_column", "source": "orders", "measure": "SUM(no_such_column)", "window": "lifetime"},
    {"name": "not_an_aggregate", "source": "orders", "measure": "amount", "window": "lifetime"},
    {"name": "returns_total", "source": "returns", "measure": "SUM(amount)", "window": "lifetime"},
    {"name": "visits_recent", "source": "visits", "measure": "COUNT(*)", "window": "6_months"},
    {"name": "visits_total", "source": "visits", "measure": "COUNT(*)", "window": "lifetime"},
    {"name": "from_dimension", "source": "crm", "measure": "COUNT(*)", "window": "lifetime"},
    {"name": "bad_window", "source": "orders", "measure": "COUNT(*)", "window": "3_days"},
    {"name": "doubled", "source": "derived", "expression": "order_count * 2"},
    {"name": "of_derived", "source": "derived", "expression": "doubled + 1"},
    {"name": "blank", "source": "derived", "expression": "   "},
    {"name": "ORDER_COUNT", "source": "orders", "measure": "COUNT(*)", "window": "lifetime"},
    {"name": "Profile_ID", "source": "orders", "measure": "COUNT(*)", "window": "lifetime"},
    {"name": "computed_at", "source": "derived", "expression": "1"},
    {"source": "orders", "measure": "COUNT(*)", "window": "lifetime"},
    "not a mapping"
  ])J");
  // The capture has to exist before the build starts, or the warnings checked below would not be
  // recorded.
  velora::testing::LogCapture logs;
  build_customer_metrics(con, config);

  const DataFrame frame = con.query_df("SELECT * FROM dim_zuvo_metric ORDER BY profile_id");
  EXPECT_EQ(frame.column_names(),
            (std::vector<std::string>{"profile_id", "order_count", "missing_column", "not_an_aggregate",
                                      "returns_total", "visits_recent", "visits_total", "from_dimension", "bad_window",
                                      "doubled", "of_derived", "blank", "computed_at"}));
  EXPECT_EQ(cell(frame, "order_count", 0), "3");
  EXPECT_EQ(cell(frame, "doubled", 0), "6");
  EXPECT_EQ(cell(frame, "visits_total", 0), "1");  // a lifetime metric needs no date
  for (const char* column : {"missing_column", "not_an_aggregate", "returns_total", "visits_recent", "from_dimension",
                             "bad_window", "of_derived", "blank"}) {
    // The NULL columns must still have a numeric type, so that readers of the table see the same
    // kind of column whether or not the metric could be built.
    EXPECT_EQ(frame.column(column).type(), ColumnType::Double) << column;
    for (size_t row = 0; row < frame.num_rows(); ++row) EXPECT_TRUE(frame.column(column).is_null(row)) << column;
  }
  const std::vector<std::pair<std::string, std::string>> warnings = {
      {"missing_column", "no_such_column"},
      {"not_an_aggregate", "GROUP BY"},
      {"returns_total", "fact table 'src_returns' of source 'returns' is not loaded"},
      {"visits_recent", "date column 'amount' of type INTEGER is not a date or timestamp"},
      {"from_dimension", "source 'crm' is not a configured fact source"},
      {"bad_window", "invalid window '3_days'"},
      {"of_derived", "doubled"},
      {"blank", "it has no 'expression'"},
  };
  // The metric's name and the reason must appear in the same warning. Searching for them
  // separately would also pass if a reason were reported for the wrong metric.
  for (const auto& [metric, reason] : warnings) {
    bool found = false;
    for (const auto& record : logs.records()) {
      found |= record.level == level_enum::warn &&
               record.message.find("Metric '" + metric + "' cannot be built and is set to NULL") != std::string::npos &&
               record.message.find(reason) != std::string::npos;
    }
    EXPECT_TRUE(found) << metric << ": " << reason;
  }
  EXPECT_TRUE(logs.contains(level_enum::warn, "Skipping metric 'ORDER_COUNT': a metric named 'order_count' is already defined"));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Skipping metric 'Profile_ID'"));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Skipping metric 'computed_at'"));
  // Entries are numbered from 0 over the whole list, including those skipped before, so the
  // nameless one is 14 and the text after it is 15.
  EXPECT_TRUE(logs.contains(level_enum::warn, "Skipping metric entry 14: it has no name"));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Skipping metric entry 15: expected a mapping, got text \"not a mapping\""));
}

// The message of the runtime failure of a build whose final statement fails, which must leave the
// table of an earlier build as it was.
std::string final_statement_failure(Connection& con, const json& config) {
  // The marker table has one row with the value 'earlier'. Finding that value again afterwards
  // shows that the failed build did not replace the table.
  con.execute("CREATE OR REPLACE TABLE dim_zuvo_metric AS SELECT 'earlier' AS profile_id");
  std::string message;
  try {
    build_customer_metrics(con, config);
    // Records the failure without leaving the function, so the check of the old table still runs
    // and an empty message is returned.
    ADD_FAILURE() << "expected a failure";
  } catch (const RuntimeError& error) {
    message = error.what();
    // `rfind` with start position 0 can only match at the beginning, so this tests for a prefix.
    EXPECT_EQ(message.rfind("Failed to execute DuckDB query in build_customer_metrics (query_id: ", 0), 0u) << message;
    EXPECT_NE(message.find("Check DEBUG logs for full query."), std::string::npos);
    EXPECT_NE(cause_of(error), nullptr);
  }
  EXPECT_EQ(to_display(con.query_value("SELECT profile_id FROM dim_zuvo_metric")), "earlier");
  return message;
}

TEST(BuildCustomerMetrics, AFailingFinalStatementIsReportedWithItsQueryIdAndKeepsTheOldTable) {
  Connection con = io::connect_in_memory();
  load_graph(con);
  load_orders(con, "CAST(CURRENT_DATE - INTERVAL (d) DAY AS DATE)");
  json config = base_config();
  // Compiles, but the cast fails on the data.
  config["metrics"] = json::parse(
      R"J([{"name": "bad_cast", "source": "orders", "measure": "SUM(CAST(order_id AS INTEGER))", "window": "lifetime"}])J");
  velora::testing::LogCapture logs;
  const std::string message = final_statement_failure(con, config);
  // The text "query_id: " is 10 characters long and the id after it has 12. The same id must
  // appear in the debug log, which is how a reader gets from the short error to the full
  // statement.
  const std::string query_id = message.substr(message.find("query_id: ") + 10, 12);
  EXPECT_TRUE(logs.contains(level_enum::debug, "query_id: " + query_id));
  EXPECT_TRUE(logs.contains(level_enum::debug, "CREATE OR REPLACE TABLE dim_zuvo_metric"));
}

// A measure or derived expression that compiles but fails on one value, late in the data, still
// fails the phase; the error names the metric by its place and name, its source, and carries
// DuckDB's own message with the value.
TEST(BuildCustomerMetrics, AMetricThatFailsOnTheDataIsNamedInTheError) {
  struct Case {
    json metric;
    std::vector<std::string> expected;  // pieces of the message
  };
  const Case cases[] = {
      {{{"name", "spend"}, {"source", "orders"}, {"measure", "SUM(CAST(amount_text AS DOUBLE))"}, {"window", "lifetime"}},
       {"metrics[2] 'spend' (source 'orders')", "Could not convert string 'n/a' to DOUBLE"}},
      {{{"name", "tiny_count"}, {"source", "derived"}, {"expression", "CAST(order_count AS TINYINT)"}},
       {"metrics[2] 'tiny_count' (source 'derived')", "2500", "out of range"}},
      {{{"name", "scaled"}, {"source", "derived"}, {"expression", "order_count * ?"}},
       {"metrics[2] 'scaled' (source 'derived')", "parameter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metric.dump());
    Connection con = io::connect_in_memory();
    load_graph(con);
    // Even numbers belong to customer 101 (P1) and odd ones to 201 (P2), which gives each 2500
    // orders, far above the TINYINT limit of 127. The only unreadable amount is at i = 4000, so
    // the cast succeeds on thousands of rows before it fails.
    con.execute(R"(
      CREATE TABLE src_orders AS SELECT 'o' || i AS order_id, CASE WHEN i % 2 = 0 THEN 101 ELSE 201 END AS customer_id,
        CASE WHEN i = 4000 THEN 'n/a' ELSE CAST(i AS VARCHAR) END AS amount_text, CURRENT_DATE AS order_date
      FROM range(5000) AS t(i))");
    json config = base_config();
    // The metric under test is at index 2 of the configured list. Counting only the accepted
    // metrics would report it as metrics[1].
    config["metrics"] = json::array({{{"source", "orders"}},  // no name: skipped, but it keeps its place
                                     {{"name", "order_count"}, {"source", "orders"}, {"measure", "COUNT(*)"}, {"window", "lifetime"}},
                                     c.metric});
    const std::string message = final_statement_failure(con, config);
    for (const std::string& piece : c.expected) EXPECT_NE(message.find(piece), std::string::npos) << message;
  }
}

TEST(BuildCustomerMetrics, ConfigurationOfTheWrongShapeFails) {
  Connection con = io::connect_in_memory();
  load_graph(con);
  // A configuration that is not a mapping raises a `TypeError` directly, while a wrong `metrics`
  // value inside a proper mapping is wrapped in a `RuntimeError` that keeps its cause.
  EXPECT_THROW(build_customer_metrics(con, json::array()), TypeError);
  json config = base_config();
  config["metrics"] = "SUM(amount)";
  try {
    build_customer_metrics(con, config);
    FAIL() << "expected a failure";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Unexpected error in build_customer_metrics transformation: metrics must be a list, got text \"SUM(amount)\"");
    EXPECT_NE(cause_of(error), nullptr);
  }
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
