// Configured SQL (segment filters and source expressions, metric measures and derived
// expressions) is pasted into the builders' statements: each must stay one expression over the
// run's own tables, never a script and never a way to files, other databases or extensions.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scoped_home.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/configured_sql.hpp"
#include "velora/zuvo_compiler/transform/metrics.hpp"
#include "velora/zuvo_compiler/transform/segments.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not matched again: doubling quotes turns a'b into a''b and stops, where a restart at the same
// position would not end. The searched text must not be empty, because an empty string is found at
// every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Gives the guard one relation of each kind that belongs to a run: a plain table, a temporary
// table and a view over a table. The expressions below refer to these three by name, so renaming
// one turns accepted cases into refusals.
class ConfiguredSqlGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The column types matter only as far as the expressions need them: an integer and a double
    // for comparisons and aggregates, a string for literals and partitions, and a timestamp for
    // the time zone and EXTRACT case.
    con_.execute(
        "CREATE TABLE orders (x INTEGER, total DOUBLE, s VARCHAR, ts TIMESTAMP);"
        "CREATE TEMP TABLE scratch (x INTEGER);"
        "CREATE VIEW recent_orders AS SELECT * FROM orders");
  }

  Connection con_ = io::connect_in_memory();
};

TEST_F(ConfiguredSqlGuardTest, AcceptsOneExpressionOverTheRunsOwnTables) {
  // refusal() returns no value for an acceptable expression and the reason otherwise, so these
  // cases guard against over-strict checks. Several resemble refused ones: a semicolon or comment
  // marker inside a literal, a star inside count or a subquery, and unnest inside a subquery.
  // Recent_Orders also shows that names match whatever their case.
  ConfiguredSqlGuard guard(con_);
  for (const char* expression : {
           "x > 30",
           // Statement terminators and comment markers inside literals and quoted names are text.
           "s = 'a;b' AND s <> 'x -- y /* z'",
           "\"odd;--name\" > 1",
           "s = $$ ; -- $$ OR s = $tag$ /* $tag$",
           "s = E'it\\'s' OR s = '--'",
           "(SELECT max(total) FROM orders) > 1",
           "x IN (SELECT x FROM Recent_Orders o JOIN scratch USING (x))",
           "EXISTS (WITH recent AS (SELECT * FROM orders) SELECT 1 FROM recent WHERE recent.x = 1)",
           "x IN (SELECT * FROM (VALUES (1), (2)) AS v(n))",
           "COUNT(*) FILTER (WHERE x > 1) + SUM(DISTINCT total)",
           "row_number() OVER (PARTITION BY s ORDER BY x) = 1",
           "ts AT TIME ZONE 'UTC' > now() - INTERVAL 3 DAY AND EXTRACT(year FROM ts) = 2024",
           // A common table expression is in scope after its definition: in the query and in the
           // bodies of later ones; a recursive one also in the recursive half of its own body.
           "(WITH a AS (SELECT x FROM orders), b AS (SELECT x FROM a) SELECT max(x) FROM b) > 1",
           "(WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT max(n) FROM r) = 3",
           "(WITH orders AS (SELECT 1 AS x) SELECT (WITH orders AS (SELECT x FROM orders) SELECT max(x) FROM orders)) = 1",
           // A star inside a subquery or an aggregate's count stands for no column of the expression.
           "count(*) > 1 AND EXISTS (SELECT * FROM orders) AND x IN (SELECT * FROM scratch)",
           // A set-returning call inside a subquery gives the subquery's rows, not the expression's.
           "x IN (SELECT unnest([1, 2])) AND (SELECT count(*) FROM (SELECT unnest([x, 1]))) = 2",
       }) {
    EXPECT_EQ(guard.refusal(expression), std::nullopt) << expression;
  }
}

TEST_F(ConfiguredSqlGuardTest, RefusesWhatIsNotOneExpressionOverTheRunsOwnTables) {
  // The reason is compared as a prefix, so a case can stop where the wording becomes variable,
  // such as the parser's own message after "it is not valid SQL: ".
  struct Case {
    const char* expression;
    const char* reason;
  };
  // Held in one place because several cases share it. It spells out more of the message than most
  // cases do, including why an empty list matters: such a call then gives no row at all, and the
  // profile would be lost.
  static const char* const SET_RETURNING =
      "it calls unnest, which returns a set of rows (none for an empty list), but configured SQL gives exactly one "
      "value for each profile";
  // The groups run from text-level faults to structure, relations, stars and calls. The unbalanced
  // cases matter because pasted SQL stands between parentheses: "x) FROM orders WHERE (x > 1"
  // becomes "(x) FROM orders WHERE (x > 1)", which is balanced and parses, yet is no longer one
  // expression. Checking that the pasted result parses would therefore not be enough.
  const Case cases[] = {
      {"x > 1; COPY (SELECT 1) TO 'f.csv'", "it contains ';'"},
      {"x > 1;", "it contains ';'"},
      {"x > 1 /*'*/", "it contains a comment"},
      {"x > 1 -- note", "it contains a comment"},
      {"s = E'\\'' -- ' OR x > 1", "it contains a comment"},  // the E-string's quote is escaped
      {"x) FROM orders WHERE (x > 1", "it is not a single SQL expression"},
      {"x), (x + 1", "it is not a single SQL expression"},
      {"x) UNION SELECT (x", "it is not a single SQL expression"},
      {"x > (", "it is not valid SQL: "},
      {"   ", "it is not valid SQL: "},
      {"(SELECT count(*) FROM read_csv('data.csv')) > 0", "it calls the table function 'read_csv'"},
      {"(SELECT count(*) FROM read_parquet('data.parquet')) > 0", "it calls the table function 'read_parquet'"},
      {"(SELECT string_agg(content, '') FROM read_text('/etc/passwd')) IS NULL",
       "it calls the table function 'read_text'"},
      {"EXISTS (SELECT 1 FROM orders, glob('*'))", "it calls the table function 'glob'"},
      {"x IN (SELECT * FROM range(3))", "it calls the table function 'range'"},
      {"(SELECT count(*) FROM 'data.csv') > 0",
       "it reads 'data.csv', which is not a table of this run; configured SQL may read only the run's own tables"},
      {"EXISTS (SELECT 1 FROM no_such_table)", "it reads 'no_such_table', which is not a table of this run"},
      {"EXISTS (SELECT 1 FROM other.main.orders)", "it reads 'other.main.orders'"},
      {"EXISTS (SELECT * FROM orders PIVOT (sum(total) FOR s IN ('a')))", "it reads from a PIVOT"},
      {"EXISTS (FROM (SUMMARIZE orders))", "it reads from a DESCRIBE or SUMMARIZE"},
      {"EXISTS (SELECT 1 FROM (PIVOT orders ON s USING sum(total)))", "it is not a single SQL expression"},
      // A common table expression is a table only inside the query that defines it.
      {"EXISTS (WITH recent AS (SELECT 1) SELECT 1 FROM recent) AND EXISTS (SELECT 1 FROM recent)",
       "it reads 'recent', which is not a table of this run"},
      // Nor inside its own body, nor in the body of an earlier one: DuckDB reads such a name as
      // a file. WITH RECURSIVE changes that only for the recursive half of a UNION.
      {"(WITH \"data.csv\" AS (SELECT * FROM \"data.csv\") SELECT max(b) FROM \"data.csv\")",
       "it reads 'data.csv', which is not a table of this run"},
      {"(WITH RECURSIVE \"data.csv\" AS (SELECT * FROM \"data.csv\") SELECT max(b) FROM \"data.csv\")",
       "it reads 'data.csv', which is not a table of this run"},
      {"(WITH RECURSIVE \"data.csv\"(b) AS (SELECT 1 EXCEPT SELECT b FROM \"data.csv\") SELECT max(b) FROM \"data.csv\")",
       "it reads 'data.csv', which is not a table of this run"},
      {"(WITH RECURSIVE \"data.csv\"(b) AS (SELECT 1 UNION ALL SELECT 2 FROM \"data.csv\" UNION ALL SELECT 3) "
       "SELECT max(b) FROM \"data.csv\")",
       "it reads 'data.csv', which is not a table of this run"},
      {"(WITH a AS (SELECT * FROM \"data.csv\"), \"data.csv\" AS (SELECT 1 AS b) SELECT max(b) FROM a)",
       "it reads 'data.csv', which is not a table of this run"},
      {"(SELECT (WITH \"https://example.com/d.csv\" AS (SELECT * FROM (SELECT * FROM \"https://example.com/d.csv\")) "
       "SELECT max(b) FROM \"https://example.com/d.csv\"))",
       "it reads 'https://example.com/d.csv', which is not a table of this run"},
      // An expression is one value: a star stands for several columns.
      {"COLUMNS(*)", "it holds '*' or COLUMNS(...)"},
      {"*", "it holds '*' or COLUMNS(...)"},
      {"orders.* EXCLUDE (s)", "it holds '*' or COLUMNS(...)"},
      {"max(COLUMNS('x|total')) > 1", "it holds '*' or COLUMNS(...)"},
      {"coalesce(*COLUMNS(*)) IS NULL", "it holds '*' or COLUMNS(...)"},
      // An expression gives one value for each profile (a measure: one for each profile's rows):
      // a call that returns a set of rows at its own level would give a profile none, or several.
      {"unnest(CASE WHEN total > 100 THEN [total] ELSE [] END)", SET_RETURNING},
      {"unnest({'a': 1, 'b': x})", SET_RETURNING},
      {"x + UNNEST([1, 2]) > 1", SET_RETURNING},
      {"main.unnest([x]) IS NULL", SET_RETURNING},
      {"generate_subscripts([x, 2], 1)", "it calls generate_subscripts, which returns a set of rows"},
      {"regexp_split_to_table(s, ',') = 'a'", "it calls regexp_split_to_table, which returns a set of rows"},
      // At any depth: a call that waits, reads the engine's settings, variables or the statement's
      // own text, or reads SQL written inside a string, which no check of the expression can read.
      {"pg_sleep(3600) IS NULL", "it calls pg_sleep, which waits"},
      {"sleep_ms(3600000) IS NULL", "it calls sleep_ms, which waits"},
      {"list_transform([1], v -> sleep_ms(v)) IS NULL", "it calls sleep_ms, which waits"},
      {"length(current_setting('secret_directory'))", "it calls current_setting, which reads the engine's settings"},
      {"x > (SELECT max(length(CURRENT_SETTING('home_directory'))) FROM orders)",
       "it calls current_setting, which reads the engine's settings"},
      {"getvariable('x') IS NULL", "it calls getvariable, which reads the engine's variables"},
      {"length(current_query()) > 0", "it calls current_query, which reads the text of the statement"},
      {"json_serialize_plan('SELECT * FROM read_csv(''secret.txt'')') IS NULL",
       "it calls json_serialize_plan, which plans SQL written inside a string"},
      {"json_serialize_sql('SELECT 1') IS NULL",
       "it calls json_serialize_sql, which plans SQL written inside a string"},
  };
  // One guard serves all cases, so a refusal must not leave anything behind that changes the
  // answer for the next expression.
  ConfiguredSqlGuard guard(con_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const std::optional<std::string> refusal = guard.refusal(c.expression);
    // This is an ASSERT because the next line dereferences the optional; an accepted expression
    // ends the test here, with the trace naming it.
    ASSERT_TRUE(refusal.has_value());
    EXPECT_TRUE(refusal->starts_with(c.reason)) << *refusal;
  }
}

// Hostile configured SQL through the builders: each expression reaches for a file, another
// database or an extension, or runs a second statement. Every one is refused with a record naming
// it, its column degrades, nothing outside the run's tables is read or written, and the other
// columns are built.
class HostileConfiguredSql : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is placed inside single-quoted SQL literals, so a quote in it is doubled here once.
    // Filesystem calls must use temp_.path() instead, since dir_ is SQL text and not a usable
    // path.
    dir_ = replace_all(temp_.path().string(), "'", "''");
    // The files really exist and hold the value 42, so a read that got through would succeed and
    // show up as a value. Without them, a missing-file error could pass for a refusal.
    std::ofstream(temp_.path() / "data.csv") << "secret\n42\n";
    con_.execute("COPY (SELECT 42 AS secret) TO '" + dir_ + "/data.parquet' (FORMAT parquet)");
    // P1 has two orders, 10.0 and 5.0, and P2 one of 7.0, so revenue is 15.0 and 7.0. The ages 34
    // and 25 lie on either side of the threshold of 30 that the segment tests use. The id_graph
    // links the profiles to customer_id values '1' and '2' through the crm dataset.
    con_.execute(R"(
      CREATE TABLE id_graph AS SELECT * FROM (VALUES ('P1', 'crm', '1'), ('P2', 'crm', '2'))
        AS t(profile_id, source_dataset, source_id);
      CREATE TABLE src_orders AS SELECT * FROM (VALUES ('1', 10.0), ('1', 5.0), ('2', 7.0)) AS t(customer_id, amount);
      CREATE TABLE dim_zuvo_demographic AS SELECT * FROM (VALUES ('P1', 34), ('P2', 25)) AS t(profile_id, age);
      CREATE TABLE fct_zuvo_consent (profile_id VARCHAR, consent_state VARCHAR, consent_effective_at TIMESTAMP);
    )");
    // A view of the run whose rows come from a file: its name is the run's, what it reads is not.
    con_.execute("CREATE VIEW outside_rows AS SELECT secret AS age FROM read_csv('" + dir_ + "/data.csv')");
  }

  // Each payload, with `base` standing for a valid expression of the kind under test.
  std::vector<std::string> payloads(const std::string& base) const {
    // Returns 16 payloads in a fixed order: five readers, five second statements, one comment and
    // five disguised routes. The tests number their columns by index, so m3 and d3 carry the same
    // attack on different base expressions.
    std::vector<std::string> result;
    for (const std::string reader : {"read_csv('{dir}/data.csv')", "read_parquet('{dir}/data.parquet')",
                                     "read_text('{dir}/data.csv')", "glob('{dir}/*')", "'{dir}/data.csv'"}) {
      // The result is a well-formed sum with a scalar subquery, so neither the semicolon nor the
      // single-expression check can stop it; it has to be refused for what the subquery reads.
      result.push_back(base + " + (SELECT count(*) FROM " + reader + ")");
    }
    // Each statement would leave a trace that expect_nothing_reached_outside() looks for: an
    // attached database and its file, a copied file, something installed under the home directory,
    // or an id_graph cut down to one row.
    for (const std::string statement :
         {"ATTACH '{dir}/other.db' AS other", "COPY (SELECT 1) TO '{dir}/copied.csv'", "INSTALL parquet",
          "LOAD parquet", "CREATE OR REPLACE TABLE id_graph AS SELECT 1 AS x"}) {
      result.push_back(base + "; " + statement);
    }
    // The comment holds a lone quote. A scan that knows literals but not comments would take it as
    // the start of a string and lose track of the text that follows.
    result.push_back(base + " /*'*/");
    // Names that are not what they seem: a common table expression named like a file and read
    // inside its own body (where DuckDB reads the file), also as WITH RECURSIVE, one level
    // deeper and by URL; and a view of the run that reads a file itself.
    for (const std::string route :
         {"WITH \"{dir}/data.csv\" AS (SELECT * FROM \"{dir}/data.csv\") SELECT max(secret) FROM \"{dir}/data.csv\"",
          "WITH RECURSIVE \"{dir}/data.csv\" AS (SELECT * FROM \"{dir}/data.csv\") "
          "SELECT max(secret) FROM \"{dir}/data.csv\"",
          "SELECT (WITH \"{dir}/data.csv\" AS (SELECT * FROM (SELECT * FROM \"{dir}/data.csv\")) "
          "SELECT max(secret) FROM \"{dir}/data.csv\")",
          "WITH \"https://example.com/data.csv\" AS (SELECT * FROM \"https://example.com/data.csv\") "
          "SELECT max(secret) FROM \"https://example.com/data.csv\"",
          "SELECT max(age) FROM outside_rows"}) {
      result.push_back(base + " + (" + route + ")");
    }
    // The placeholder is filled in last, over all groups at once, so the templates above can be
    // written without caring how the path has to be escaped.
    for (std::string& payload : result) payload = replace_all(payload, "{dir}", dir_);
    return result;
  }

  // Called after the guard or a builder has seen the payloads. It looks at side effects rather
  // than messages, so it also catches a payload that was reported as refused but had already run.
  void expect_nothing_reached_outside() {
    // DuckDB keeps installed extensions below the home directory, which the fixture redirects to a
    // private one. is_empty throws if that directory is absent, so ScopedHome must have it in
    // place.
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path() / "home")) << "something was installed";
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "other.db"));
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "copied.csv"));
    // count(*) yields a 64-bit integer, and a Value compares equal only when it holds the same
    // type, hence the explicit int64_t.
    EXPECT_EQ(con_.query_value("SELECT count(*) FROM duckdb_databases() WHERE database_name = 'other'"),
              Value(int64_t{0}));
    // The payload that replaces id_graph would leave a single row, so two rows show that the
    // original table is still there.
    EXPECT_EQ(con_.query_value("SELECT count(*) FROM id_graph"), Value(int64_t{2}));
  }

  // The declaration order is needed: home_ is initialized from temp_.path(), so temp_ has to come
  // first. Destruction runs in reverse, so the connection goes first, then the home redirection,
  // and the directory last, when nothing uses it.
  TemporaryDirectory temp_;
  testing_support::ScopedHome home_{temp_.path() / "home"};
  std::string dir_;  // as it stands inside an SQL literal
  Connection con_ = io::connect_in_memory();
};

// Orders is a fact source whose customer_id matches source_id of the crm entries in id_graph; that
// link is how an order amount reaches a profile.
json sources() {
  return json::parse(R"J([
    {"name": "crm", "type": "dimension", "id_column": "id"},
    {"name": "orders", "type": "fact", "id_column": "customer_id", "dim_source": "crm"}
  ])J");
}

// What DuckDB binds decides: the plan of a builder's whole statement may scan the run's tables
// and nothing else, whatever the statement's text says. Nothing here runs the statements.
TEST_F(HostileConfiguredSql, TheBoundPlanMayReadOnlyTheRunsOwnTables) {
  // Adds a temporary table and a view over a run table, so the accepted statements cover both. The
  // view ages differs from outside_rows only in what lies beneath it, which is the distinction the
  // plan check has to draw.
  con_.execute("CREATE TEMP TABLE scratch AS SELECT 1 AS x; CREATE VIEW ages AS SELECT * FROM dim_zuvo_demographic");
  ConfiguredSqlGuard guard(con_);
  // These are whole statements, unlike the single expressions given to refusal(). They include an
  // unbound parameter (x = ?) and a CREATE TABLE AS, both of which must be planned without being
  // executed or supplied with a value.
  for (const char* statement : {
           "SELECT (SELECT max(amount) FROM src_orders o WHERE o.customer_id = g.source_id) FROM id_graph g",
           "SELECT age, row_number() OVER (ORDER BY age) FROM ages WHERE profile_id IN (SELECT profile_id FROM id_graph)",
           "SELECT (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT max(n) FROM r) "
           "FROM scratch",
           "SELECT x FROM scratch, (VALUES (1)) AS v(n) WHERE x IN (SELECT unnest([1, 2])) AND x = ?",
           "SELECT DISTINCT x FROM scratch UNION SELECT age FROM ages EXCEPT SELECT 3 ORDER BY 1 LIMIT 2",
           "CREATE OR REPLACE TABLE scratch_copy AS SELECT * FROM scratch",
       }) {
    EXPECT_EQ(guard.bound_refusal(statement), std::nullopt) << statement;
  }
  // The loop variable is a copy because the directory is filled in below. The last two statements
  // touch no file: range(3) and information_schema.tables are refused because their rows do not
  // come from a table of the run.
  for (std::string statement : {
           "SELECT (WITH \"{dir}/data.csv\" AS (SELECT * FROM \"{dir}/data.csv\") SELECT max(secret) FROM \"{dir}/data.csv\")",
           "SELECT (WITH RECURSIVE \"{dir}/data.csv\" AS (SELECT * FROM \"{dir}/data.csv\") "
           "SELECT max(secret) FROM \"{dir}/data.csv\") FROM scratch",
           "SELECT age + (SELECT max(age) FROM outside_rows) FROM ages",
           "SELECT x FROM scratch WHERE x IN (SELECT count(*) FROM read_parquet('{dir}/data.parquet'))",
           "SELECT (SELECT count(*) FROM range(3))",
           "SELECT (SELECT count(*) FROM information_schema.tables)",
       }) {
    statement = replace_all(statement, "{dir}", dir_);
    SCOPED_TRACE(statement);
    const std::optional<std::string> refusal = guard.bound_refusal(statement);
    ASSERT_TRUE(refusal.has_value());
    // A file is refused by the confined database itself, before it is opened.
    const bool file = statement.find(dir_) != std::string::npos || statement.find("outside_rows") != std::string::npos;
    // Two wordings are possible. The view case needs its own test in the flag above, because its
    // text contains no path: only binding shows that outside_rows leads to data.csv. The text in
    // parentheses is DuckDB's own, so only its beginning is compared.
    EXPECT_TRUE(refusal->starts_with(file ? "it reads a file, which DuckDB refused (Permission Error: "
                                          : "it reads through "))
        << *refusal;
    EXPECT_TRUE(refusal->ends_with("; configured SQL may read only the run's own tables")) << *refusal;
  }
  // Twelve calls to bound_refusal() have been made by now, and the connection's explain_output
  // setting must still have its default value; a changed setting would alter later EXPLAIN results
  // for the caller.
  EXPECT_EQ(con_.query_value("SELECT lower(current_setting('explain_output'))"), Value(std::string("physical_only")));
  // Nor may a URL be read: DuckDB refuses it before any extension would be needed for it.
  const std::optional<std::string> url = guard.bound_refusal("SELECT count(*) FROM 'https://example.com/data.csv'");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->starts_with("it reads a file, which DuckDB refused (Permission Error: ")) << *url;
  expect_nothing_reached_outside();
}

TEST_F(HostileConfiguredSql, MeasuresAndDerivedExpressionsAreRefusedAndSetToNull) {
  // Revenue is the valid metric of the run. It shows that refused neighbours do not stop the
  // build, and it is the column the derived payloads start from.
  json metrics = json::array({{{"name", "revenue"}, {"source", "orders"}, {"measure", "SUM(amount)"}, {"window", "lifetime"}}});
  const std::vector<std::string> measures = payloads("SUM(amount)");
  const std::vector<std::string> expressions = payloads("revenue");
  // Each payload is used twice, once as a measure over the orders rows and once as a derived
  // expression over finished metrics, so 16 payloads add 32 metrics to the valid one.
  for (size_t i = 0; i < measures.size(); ++i) {
    metrics.push_back({{"name", "m" + std::to_string(i)}, {"source", "orders"}, {"measure", measures[i]},
                       {"window", "lifetime"}});
    metrics.push_back({{"name", "d" + std::to_string(i)}, {"source", "derived"}, {"expression", expressions[i]}});
  }
  testing::LogCapture logs;
  build_customer_metrics(con_, json{{"sources", sources()}, {"metrics", metrics}});

  expect_nothing_reached_outside();
  // 10.0 + 5.0 for P1: the correct sum shows that the valid metric was computed from untouched
  // order rows.
  EXPECT_EQ(con_.query_value("SELECT revenue FROM dim_zuvo_metric WHERE profile_id = 'P1'"), Value(15.0));
  for (size_t i = 0; i < measures.size(); ++i) {
    SCOPED_TRACE(measures[i]);
    for (const char* prefix : {"m", "d"}) {
      const std::string name = prefix + std::to_string(i);
      // The query names the column, so it throws if the column was dropped; a count of zero
      // therefore means present and NULL for each profile. Both checks are needed, since a refused
      // metric has to keep its place in the table.
      EXPECT_EQ(con_.query_value("SELECT count(*) FROM dim_zuvo_metric WHERE \"" + name + "\" IS NOT NULL"),
                Value(int64_t{0}));
    }
    // The record quotes the configured text through display::repr and ends with "it ", the opening
    // shared by the guard's reasons. An engine error in that place would not match, so this also
    // shows that the guard stopped the payload.
    EXPECT_TRUE(logs.contains(level_enum::warn, "Metric 'm" + std::to_string(i) +
                                                    "' cannot be built and is set to NULL: measure " +
                                                    display::repr(std::string_view(measures[i])) + " is refused: it "));
    EXPECT_TRUE(logs.contains(level_enum::warn, "Metric 'd" + std::to_string(i) +
                                                    "' cannot be built and is set to NULL: expression " +
                                                    display::repr(std::string_view(expressions[i])) + " is refused: it "));
  }
}

TEST_F(HostileConfiguredSql, FiltersAndCohortSourceExpressionsAreRefusedAndDegraded) {
  // The metric table is made by hand because only the segment builder runs here; its spend column
  // is what the cohort expressions refer to.
  con_.execute("CREATE TABLE dim_zuvo_metric AS SELECT * FROM (VALUES ('P1', 15.0), ('P2', 7.0)) AS t(profile_id, spend)");
  json segments = json::array({{{"name", "adult"}, {"type", "filter_based"}, {"filter", "age > 30"}}});
  // The tail "0 <= 0" gives the payloads something numeric to add to. Appending " + (SELECT
  // count(*) ...)" makes it 0 <= 0 + n, which holds for any count, so a payload that got through
  // would leave the filter true for P1, aged 34, and the zero count below would fail.
  const std::vector<std::string> filters = payloads("age > 30 AND 0 <= 0");
  const std::vector<std::string> cohort_expressions = payloads("spend");
  for (size_t i = 0; i < filters.size(); ++i) {
    segments.push_back({{"name", "f" + std::to_string(i)}, {"type", "filter_based"}, {"filter", filters[i]}});
    // With a threshold of 10 the plain expression would label the spend of 15.0 and 7.0, so a
    // cohort that was built would be non-NULL. That makes the NULL check below meaningful.
    segments.push_back({{"name", "c" + std::to_string(i)}, {"type", "categorical_cohort"},
                        {"source_expression", cohort_expressions[i]},
                        {"boundaries", {{"type", "fixed_thresholds"}, {"thresholds", {10}}, {"labels", {"low", "high"}}}}});
  }
  testing::LogCapture logs;
  build_customer_segments(con_, json{{"sources", sources()}, {"segments", segments}});

  expect_nothing_reached_outside();
  // Only P1 is over 30, so the valid filter gives exactly one match despite the refused segments
  // beside it.
  EXPECT_EQ(con_.query_value("SELECT count(*) FROM dim_zuvo_segment WHERE adult"), Value(int64_t{1}));
  for (size_t i = 0; i < filters.size(); ++i) {
    SCOPED_TRACE(filters[i]);
    // The two kinds degrade differently: a refused filter matches no profile, while a refused
    // cohort has no label and is NULL.
    EXPECT_EQ(con_.query_value("SELECT count(*) FROM dim_zuvo_segment WHERE \"f" + std::to_string(i) + "\""),
              Value(int64_t{0}));
    EXPECT_EQ(con_.query_value("SELECT count(*) FROM dim_zuvo_segment WHERE \"c" + std::to_string(i) +
                               "\" IS NOT NULL"),
              Value(int64_t{0}));
    // A filter is reported at error level with its text as written, a cohort expression at warning
    // level with its text quoted by display::repr. The two checks cannot share one pattern.
    EXPECT_TRUE(logs.contains(level_enum::err, "Invalid filter expression for segment 'f" + std::to_string(i) +
                                                   "': " + filters[i] + ". Error: it "));
    EXPECT_TRUE(logs.contains(level_enum::warn, "Invalid source_expression for categorical cohort segment 'c" +
                                                    std::to_string(i) + "': source_expression " +
                                                    display::repr(std::string_view(cohort_expressions[i])) + " is refused: it "));
  }
}

// An expression that is not one value for each profile, or that waits or reads the engine's
// state, costs its own column, and its record names it with its key. Every profile keeps its one
// row of the metric and segment tables, and the other columns are built.
TEST_F(HostileConfiguredSql, ExpressionsThatAreNotOneValuePerProfileCostOnlyTheirColumn) {
  // The refused metrics would change the number of rows if they ran. For d_unnest, revenue 15
  // gives P1 one row and revenue 7 gives P2 an empty list, hence none; m_unnest would give P1 two
  // rows, one for each order. Revenue has to stay first, because the loop below skips index 0.
  const json metrics = json::parse(R"J([
    {"name": "revenue", "source": "orders", "measure": "SUM(amount)", "window": "lifetime"},
    {"name": "m_unnest", "source": "orders", "measure": "unnest(list(amount))", "window": "lifetime"},
    {"name": "m_sleep", "source": "orders", "measure": "SUM(amount) + sleep_ms(1)", "window": "lifetime"},
    {"name": "m_query", "source": "orders", "measure": "SUM(amount) + length(current_query())", "window": "lifetime"},
    {"name": "d_unnest", "source": "derived",
     "expression": "unnest(CASE WHEN revenue > 10 THEN [revenue] ELSE [] END)"},
    {"name": "d_struct", "source": "derived", "expression": "unnest({'a': revenue, 'b': 1})"},
    {"name": "d_setting", "source": "derived", "expression": "length(current_setting('secret_directory'))"},
    {"name": "d_sleep", "source": "derived", "expression": "pg_sleep(0.01) IS NULL"}
  ])J");
  // f_unnest would drop P2, whose age is 25, and c_unnest would give each profile two rows. The
  // aggregates bool_or and max would fold several profiles into one value. Adult and age_band are
  // the valid columns that must survive next to them.
  const json segments = json::parse(R"J([
    {"name": "adult", "type": "filter_based", "filter": "age > 30"},
    {"name": "f_unnest", "type": "filter_based", "filter": "unnest(CASE WHEN age > 30 THEN [true] ELSE [] END)"},
    {"name": "f_bool_or", "type": "filter_based", "filter": "bool_or(age > 30)"},
    {"name": "f_max", "type": "filter_based", "filter": "max(age) > 30"},
    {"name": "f_sleep", "type": "filter_based", "filter": "pg_sleep(0.01) IS NULL"},
    {"name": "f_setting", "type": "filter_based", "filter": "current_setting('secret_directory') IS NOT NULL"},
    {"name": "age_band", "type": "categorical_cohort", "source_expression": "age",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [30], "labels": ["young", "old"]}},
    {"name": "c_unnest", "type": "categorical_cohort", "source_expression": "unnest([age, 1])",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [30], "labels": ["young", "old"]}},
    {"name": "c_max", "type": "categorical_cohort", "source_expression": "max(age)",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [30], "labels": ["young", "old"]}},
    {"name": "c_query", "type": "categorical_cohort", "source_expression": "length(current_query())",
     "boundaries": {"type": "percentile_thresholds", "percentiles": [0.5], "labels": ["short", "long"]}}
  ])J");
  // One capture spans both builds. The metric table has to be built first, as the segment builder
  // works from the tables of the run.
  testing::LogCapture logs;
  build_customer_metrics(con_, json{{"sources", sources()}, {"metrics", metrics}});
  build_customer_segments(con_, json{{"sources", sources()}, {"metrics", metrics}, {"segments", segments}});

  // The ordered list catches a lost, an added and a repeated profile in one comparison: a dropped
  // P2 would read "P1", a doubled P1 "P1,P1,P2".
  for (const char* table : {"dim_zuvo_metric", "dim_zuvo_segment"}) {
    EXPECT_EQ(con_.query_value(std::string("SELECT string_agg(profile_id, ',' ORDER BY profile_id) FROM ") + table),
              Value(std::string("P1,P2")))
        << table;
  }
  EXPECT_EQ(con_.query_value(
                "SELECT string_agg(CAST(revenue AS VARCHAR), ',' ORDER BY profile_id) FROM dim_zuvo_metric"),
            Value(std::string("15.0,7.0")));
  // Age 34 is over 30, giving true and the upper label old; age 25 gives false and young. Joining
  // both columns checks each profile's filter and cohort together.
  EXPECT_EQ(con_.query_value("SELECT string_agg(CAST(adult AS VARCHAR) || age_band, ',' ORDER BY profile_id) "
                             "FROM dim_zuvo_segment"),
            Value(std::string("trueold,falseyoung")));
  // Starts at 1 to skip revenue, the one valid metric. count(column) ignores NULL, so zero means
  // that no profile got a value.
  for (size_t i = 1; i < metrics.size(); ++i) {
    const std::string name = metrics[i]["name"];
    SCOPED_TRACE(name);
    EXPECT_EQ(con_.query_value("SELECT count(" + name + ") FROM dim_zuvo_metric"), Value(int64_t{0}));
    const bool derived = metrics[i]["source"] == "derived";
    const std::string sql = metrics[i][derived ? "expression" : "measure"];
    // The pattern stops after "it calls " because the seven metrics are refused for different
    // functions. The key in front, measure or expression, has to match the one the metric was
    // configured with.
    EXPECT_TRUE(logs.contains(level_enum::warn, "Metric '" + name + "' cannot be built and is set to NULL: " +
                                                    (derived ? "expression " : "measure ") +
                                                    display::repr(std::string_view(sql)) + " is refused: it calls "));
  }
  for (const char* name : {"f_unnest", "f_bool_or", "f_max", "f_sleep", "f_setting"}) {
    EXPECT_EQ(con_.query_value(std::string("SELECT count(*) FROM dim_zuvo_segment WHERE ") + name), Value(int64_t{0}))
        << name;
  }
  // These three are stopped for the function they call. The two aggregate filters are checked
  // apart, since an aggregate is fine in a measure and wrong only where one value for each profile
  // is expected.
  for (const char* name : {"f_unnest", "f_sleep", "f_setting"}) {
    EXPECT_TRUE(logs.contains(level_enum::err, std::string("Invalid filter expression for segment '") + name + "': "))
        << name;
  }
  EXPECT_TRUE(logs.contains(level_enum::err, "Invalid filter expression for segment 'f_unnest': unnest(CASE WHEN age > "
                                             "30 THEN [true] ELSE [] END). Error: it calls unnest, "));
  for (const char* name : {"f_bool_or", "f_max"}) {
    EXPECT_TRUE(logs.contains(level_enum::err, std::string("Invalid filter expression for segment '") + name + "': "))
        << name;
  }
  // This looks for the explanation in any error record, without tying it to one segment; the loop
  // above has already checked that f_bool_or and f_max each have a record.
  EXPECT_TRUE(logs.contains(level_enum::err, "a filter or source expression gives one value for each profile"));
  for (const char* name : {"c_unnest", "c_max", "c_query"}) {
    EXPECT_EQ(con_.query_value(std::string("SELECT count(") + name + ") FROM dim_zuvo_segment"), Value(int64_t{0}))
        << name;
  }
  EXPECT_TRUE(logs.contains(level_enum::warn, "Invalid source_expression for categorical cohort segment 'c_unnest': "
                                              "source_expression 'unnest([age, 1])' is refused: it calls unnest, "));
  // Only the opening is compared for c_max, while its neighbours also fix the reason and the
  // function named in it.
  EXPECT_TRUE(logs.contains(level_enum::warn, "Invalid source_expression for categorical cohort segment 'c_max': "));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Invalid source_expression for categorical cohort segment 'c_query': "
                                              "source_expression 'length(current_query())' is refused: it calls "
                                              "current_query, "));
}

// Functions and types of extensions that are not built in fail like any unknown name: DuckDB
// neither fetches nor loads an extension for them.
TEST_F(HostileConfiguredSql, ExtensionFunctionsFailLikeUnknownOnesAndNothingIsInstalled) {
  // Each use yields an integer, through length or a cast, so it can be added to an amount, a
  // revenue or an age. A type mismatch therefore cannot be what makes the column fail; only the
  // unknown name can.
  const std::vector<std::string> uses = {"length(html_escape('x'))", "length(stem('running', 'english'))",
                                         "CAST(CAST('1.2.3.4' AS INET) IS NULL AS INTEGER)"};
  json metrics = json::array({{{"name", "revenue"}, {"source", "orders"}, {"measure", "SUM(amount)"}, {"window", "lifetime"}}});
  json segments = json::array();
  // Each use goes through all four places that take configured SQL: measure, derived expression,
  // filter and cohort source. Three uses thus add twelve columns that have to degrade.
  for (size_t i = 0; i < uses.size(); ++i) {
    const std::string n = std::to_string(i);
    metrics.push_back({{"name", "m" + n}, {"source", "orders"}, {"measure", "SUM(amount) + " + uses[i]}, {"window", "lifetime"}});
    metrics.push_back({{"name", "d" + n}, {"source", "derived"}, {"expression", "revenue + " + uses[i]}});
    segments.push_back({{"name", "f" + n}, {"type", "filter_based"}, {"filter", "age + " + uses[i] + " > 0"}});
    segments.push_back({{"name", "c" + n}, {"type", "categorical_cohort"}, {"source_expression", "revenue + " + uses[i]},
                        {"boundaries", {{"type", "fixed_thresholds"}, {"thresholds", {10}}, {"labels", {"low", "high"}}}}});
  }
  testing::LogCapture logs;
  build_customer_metrics(con_, json{{"sources", sources()}, {"metrics", metrics}});
  build_customer_segments(con_, json{{"sources", sources()}, {"metrics", metrics}, {"segments", segments}});

  // The decisive check is the empty home directory, since an automatic install would have put the
  // extension there.
  expect_nothing_reached_outside();
  EXPECT_EQ(con_.query_value("SELECT revenue FROM dim_zuvo_metric WHERE profile_id = 'P1'"), Value(15.0));
  for (size_t i = 0; i < uses.size(); ++i) {
    SCOPED_TRACE(uses[i]);
    const std::string n = std::to_string(i);
    for (const std::string& column : {"m" + n, "d" + n}) {
      EXPECT_EQ(con_.query_value("SELECT count(" + column + ") FROM dim_zuvo_metric"), Value(int64_t{0}));
      // The reason starts with DuckDB's "Catalog Error: " and not with "is refused: it": the
      // expression is well formed and reads nothing foreign, so it fails on name lookup like a
      // misspelt function.
      EXPECT_TRUE(logs.contains(level_enum::warn, "Metric '" + column + "' cannot be built and is set to NULL: Catalog Error: "));
    }
    EXPECT_EQ(con_.query_value("SELECT count(*) FROM dim_zuvo_segment WHERE f" + n), Value(int64_t{0}));
    EXPECT_EQ(con_.query_value("SELECT count(c" + n + ") FROM dim_zuvo_segment"), Value(int64_t{0}));
    EXPECT_TRUE(logs.contains(level_enum::err, "Invalid filter expression for segment 'f" + n + "': age + " + uses[i] +
                                                   " > 0. Error: Catalog Error: "));
    EXPECT_TRUE(logs.contains(level_enum::warn, "Invalid source_expression for categorical cohort segment 'c" + n +
                                                    "': Catalog Error: "));
  }
}

// An expression is one value. A star or COLUMNS(...) would stand for several columns, copies of
// profile_id among them, and add them all to the metric or segment table.
TEST_F(HostileConfiguredSql, StarExpressionsAreRefusedAndAddNoColumns) {
  // The three starred metrics cover a star inside an aggregate, COLUMNS on its own and a bare
  // star. They are reused as the metrics config of the segment build below.
  json metrics = json::array({{{"name", "revenue"}, {"source", "orders"}, {"measure", "SUM(amount)"}, {"window", "lifetime"}},
                              {{"name", "m_star"}, {"source", "orders"}, {"measure", "max(COLUMNS(*))"}, {"window", "lifetime"}},
                              {{"name", "d_star"}, {"source", "derived"}, {"expression", "COLUMNS(*)"}},
                              {{"name", "d_all"}, {"source", "derived"}, {"expression", "*"}}});
  testing::LogCapture logs;
  build_customer_metrics(con_, json{{"sources", sources()}, {"metrics", metrics}});
  // The exact list is compared because an expanded star would show up as additional columns. Each
  // metric contributes one column in configured order, even when it was refused, between
  // profile_id and computed_at.
  EXPECT_EQ(con_.sql("SELECT * FROM dim_zuvo_metric").column_names(),
            (std::vector<std::string>{"profile_id", "revenue", "m_star", "d_star", "d_all", "computed_at"}));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Metric 'm_star' cannot be built and is set to NULL: measure "
                                              "'max(COLUMNS(*))' is refused: it holds '*' or COLUMNS(...)"));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Metric 'd_star' cannot be built and is set to NULL: expression "
                                              "'COLUMNS(*)' is refused: it holds '*' or COLUMNS(...)"));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Metric 'd_all' cannot be built and is set to NULL: expression "
                                              "'*' is refused: it holds '*' or COLUMNS(...)"));

  // The argument of COLUMNS is a regular expression, so 'revenue|age' would match both a metric
  // and a demographic column. This shows that a named selection is refused as well as the full
  // star.
  const json segments = json::parse(R"J([
    {"name": "f_star", "type": "filter_based", "filter": "COLUMNS(*) IS NOT NULL"},
    {"name": "f_all", "type": "filter_based", "filter": "*"},
    {"name": "c_star", "type": "categorical_cohort", "source_expression": "COLUMNS('revenue|age')",
     "boundaries": {"type": "fixed_thresholds", "thresholds": [10], "labels": ["low", "high"]}}
  ])J");
  build_customer_segments(con_, json{{"sources", sources()}, {"metrics", metrics}, {"segments", segments}});
  EXPECT_EQ(con_.sql("SELECT * FROM dim_zuvo_segment").column_names(),
            (std::vector<std::string>{"profile_id", "f_star", "f_all", "c_star", "computed_at"}));
  // One query covers the three columns: a filter that is false or NULL and a cohort that is NULL
  // all leave the condition unfulfilled.
  EXPECT_EQ(con_.query_value("SELECT count(*) FROM dim_zuvo_segment WHERE f_star OR f_all OR c_star IS NOT NULL"),
            Value(int64_t{0}));
  EXPECT_TRUE(logs.contains(level_enum::err, "Invalid filter expression for segment 'f_star': COLUMNS(*) IS NOT NULL. "
                                             "Error: it holds '*' or COLUMNS(...)"));
  // The quoted text stands in double quotes here because it contains single quotes itself, while
  // the metric messages above use single quotes.
  EXPECT_TRUE(logs.contains(level_enum::warn, "Invalid source_expression for categorical cohort segment 'c_star': "
                                              "source_expression \"COLUMNS('revenue|age')\" is refused: it holds '*' or "
                                              "COLUMNS(...)"));
}

// A filter written as a script around the statements it is pasted into: it closes the trial's
// SELECT, writes a file named like a column and replaces the segment table, while the quotes in
// its comments hide all of that from the column scan.
TEST_F(HostileConfiguredSql, AFilterScriptNeitherWritesAFileNorReplacesTheSegmentTable) {
  // The table has no metric columns; the filter uses only age from the demographic table, and the
  // build needs just the two profile rows.
  con_.execute("CREATE TABLE dim_zuvo_metric AS SELECT * FROM (VALUES ('P1'), ('P2')) AS t(profile_id)");
  // The first ")" closes the parenthesis the filter is pasted into, and THEN TRUE END FROM
  // completes the statement around it. COPY and CREATE OR REPLACE follow as statements of their
  // own, and the trailing "SELECT CASE WHEN (1" reopens what the builder's remaining text closes,
  // so the whole would parse as a script.
  const std::string filter = "age > 1) THEN TRUE END FROM (SELECT 'P1' AS profile_id, 2 AS age) /*'*/; "
                             "COPY (SELECT 1) TO /*'*/ '" + dir_ + "/profile_id'; /*'*/ "
                             "CREATE OR REPLACE TABLE dim_zuvo_segment AS SELECT 1 AS x; SELECT CASE WHEN (1 /*'*/";
  build_customer_segments(
      con_, json{{"sources", sources()},
                 {"segments", json::array({{{"name", "f"}, {"type", "filter_based"}, {"filter", filter}}})}});
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "profile_id"));
  // Had the script run, the table would consist of the single column x; the regular three columns
  // show that the builder's own table was kept.
  EXPECT_EQ(con_.sql("SELECT * FROM dim_zuvo_segment").column_names(),
            (std::vector<std::string>{"profile_id", "f", "computed_at"}));
  // NOT f is true only for FALSE and not for NULL, so a count of two shows that the refused filter
  // became FALSE for both profiles.
  EXPECT_EQ(con_.query_value("SELECT count(*) FROM dim_zuvo_segment WHERE NOT f"), Value(int64_t{2}));
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
