/*
 * Checks how customer records from several source tables merge into one dim_zuvo_demographic row
 * per profile, and how the merge reports bad input. The first three tests try the name, type and
 * catalog lookups on their own; the rest run build_customer_zuvo on an in-memory DuckDB database
 * that the fixture fills. A test alters the tables or the JSON config, builds, then compares rows
 * rendered as text joined by bars. A later build replaces the table, so some tests build twice. A
 * LogCapture has to exist before the build it observes.
 */
#include <gtest/gtest.h>

#include "support/frame_rows.hpp"

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/demographics.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;
using testing::LogCapture;

using testing_support::rows_of;

// A date suffix counts only with its underscore and at the very end, in any letter case. The
// negatives miss that in different ways: home_town and order_total hold _to in the middle,
// birthdate has no underscore, date and at are bare words, and updated_at_utc goes on after _at.
TEST(IsDatetimeField, OnlyNamesEndingInADatePattern) {
  for (const char* name : {"created_at", "Signup_Date", "valid_from", "valid_to", "UPDATED_AT"}) {
    EXPECT_TRUE(is_datetime_field(name)) << name;
  }
  for (const char* name : {"order_total", "home_town", "preferred_topic", "lifetime_total", "date_of_birth",
                           "birthdate", "date", "at", "updated_at_utc", ""}) {
    EXPECT_FALSE(is_datetime_field(name)) << name;
  }
}

// Type names match on a keyword anywhere, so zone suffixes and the list type TIMESTAMP[] count. A
// true result alone does not mean conversion: build_customer_zuvo leaves a TIME column as it is.
TEST(IsDatetimeType, AnyTypeNameHoldingADateOrTimeKeyword) {
  for (const char* type :
       {"DATE", "TIME", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE", "timestamp_ns", "INTERVAL", "TIMESTAMP[]"}) {
    EXPECT_TRUE(is_datetime_type(type)) << type;
  }
  for (const char* type : {"VARCHAR", "BIGINT", "DOUBLE", ""}) EXPECT_FALSE(is_datetime_type(type)) << type;
}

// An empty string stands for no answer: unknown column, unknown table or closed connection, with
// no exception in these cases. The table name is compared exactly, so SRC_CRM finds nothing
// although DuckDB would resolve it to src_crm in SQL.
TEST(GetDuckdbColumnType, LooksUpTheLowerCasedColumnOfTheExactTable) {
  Connection con = io::connect_in_memory();
  con.execute("CREATE TABLE src_crm (email VARCHAR, seen TIMESTAMPTZ)");
  EXPECT_EQ(get_duckdb_column_type(con, "src_crm", "EMAIL"), "VARCHAR");
  EXPECT_EQ(get_duckdb_column_type(con, "src_crm", "seen"), "TIMESTAMP WITH TIME ZONE");
  EXPECT_EQ(get_duckdb_column_type(con, "src_crm", "missing"), "");
  EXPECT_EQ(get_duckdb_column_type(con, "SRC_CRM", "email"), "");
  EXPECT_EQ(get_duckdb_column_type(con, "nowhere", "email"), "");
  con.close();
  EXPECT_EQ(get_duckdb_column_type(con, "src_crm", "email"), "");
}

// Two dimension sources, crm and web, and a third that no rule names.
class BuildCustomerZuvo : public ::testing::Test {
 protected:
  void SetUp() override {
    // p1 has two crm records and one web record, so values are chosen both within a source and
    // between sources. p4 reuses the id c1 under a dataset outside the config; a join on the id
    // without the dataset would give p4 a row with c1's values.
    con_.execute(
        "CREATE TABLE id_graph AS SELECT * FROM (VALUES "
        "('p1', 'crm', 'c1'), ('p1', 'crm', 'c1b'), ('p1', 'web', 'w1'), ('p2', 'crm', 'c2'), ('p3', 'web', 'w3'),"
        "('p4', 'other', 'c1')) t(profile_id, source_dataset, source_id)");
    // birth_day is a DATE here and text in web, so both must reach one type before they are
    // compared. c2 holds a blank email and an unreadable date, which have to end as NULL without
    // failing the build.
    con_.execute(
        "CREATE TABLE src_crm AS SELECT id, email, last_order_at, CAST(birth_day AS DATE) AS birth_day, "
        "CAST(order_total AS BIGINT) AS order_total, home_town, CAST(opens_at AS TIME) AS opens_at FROM (VALUES "
        "('c1', '  alice@crm.com  ', '2024-03-01 10:00:00+05:30', '1990-01-02', 100, 'Springfield', '09:00:00'),"
        "('c1b', 'bob@crm.com', '2024-01-01 00:00:00', '1991-05-05', 250, NULL, NULL),"
        "('c2', '   ', 'not a date', NULL, 5, 'Shelbyville', '10:30:00')"
        ") t(id, email, last_order_at, birth_day, order_total, home_town, opens_at)");
    con_.execute(
        "CREATE TABLE src_web AS SELECT web_id, email, last_order_at, birth_day, "
        "CAST(order_total AS BIGINT) AS order_total FROM (VALUES "
        "('w1', 'alice@web.com', '2024-03-01 05:00:00', '1989-12-31', 300),"
        "('w3', NULL, '2024-02-02T08:00:00Z', NULL, 7)"
        ") t(web_id, email, last_order_at, birth_day, order_total)");
  }

  // Keys under demographics are output fields, values are source columns; EMAIL and ID differ in
  // case from the real columns and still resolve. legacy has no table, which does no harm because
  // no rule lists it, yet its nickname field becomes an output column. orders stands in the
  // order_total rule but is ignored there as a fact source.
  static json config() {
    return json::parse(R"({
      "sources": [
        {"name": "crm", "type": "dimension", "id_column": "ID",
         "demographics": {"email": "EMAIL", "last_order_at": "last_order_at", "birth_day": "birth_day",
                          "order_total": "order_total", "home_town": "home_town", "opens_at": "opens_at"}},
        {"name": "web", "type": "dimension", "id_column": "web_id",
         "demographics": {"email": "email", "last_order_at": "last_order_at", "birth_day": "birth_day",
                          "order_total": "order_total"}},
        {"name": "legacy", "type": "dimension", "id_column": "id", "demographics": {"nickname": "nick"}},
        {"name": "orders", "type": "fact", "id_column": "id"}
      ],
      "precedence": {
        "default": {"strategy": "coalesce", "sources": ["crm", "web"]},
        "email": {"strategy": "coalesce", "sources": ["web", "crm"]},
        "last_order_at": {"strategy": "greatest", "sources": ["crm", "web"]},
        "birth_day": {"strategy": "least", "sources": ["web", "crm"]},
        "order_total": {"strategy": "greatest", "sources": ["crm", "web", "orders"]}
      }
    })");
  }

  // googletest makes a new fixture object for each test, so changed tables do not reach the next
  // test and SetUp can create its tables without OR REPLACE.
  Connection con_ = io::connect_in_memory();
};

// For p1, order_total is the greatest of 100, 250 and 300, birth_day is the least, web's
// 1989-12-31, and email is web's because its rule lists web first. last_order_at is web's 05:00,
// since crm's 10:00 at +05:30 is only 04:30 UTC. p4 gets no row.
TEST_F(BuildCustomerZuvo, ChoosesEachFieldAcrossSourcesByItsStrategy) {
  build_customer_zuvo(con_, config());
  EXPECT_EQ(rows_of(con_, "SELECT * EXCLUDE (computed_at) FROM dim_zuvo_demographic ORDER BY profile_id"),
            (std::vector<std::string>{
                // birth_day | email | home_town | last_order_at | nickname | opens_at | order_total
                "p1|1989-12-31 00:00:00.000000|alice@web.com|Springfield|2024-03-01 05:00:00.000000|NULL|09:00:00|300",
                "p2|NULL|NULL|Shelbyville|NULL|NULL|10:30:00|5",
                "p3|NULL|NULL|NULL|2024-02-02 08:00:00.000000|NULL|NULL|7",
            }));
  // Dates become timestamps; a numeric field, a time of day and a text that merely sounds like a
  // place keep their own values.
  EXPECT_EQ(rows_of(con_,
                    "SELECT typeof(birth_day), typeof(email), typeof(home_town), typeof(last_order_at), "
                    "typeof(opens_at), typeof(order_total), typeof(computed_at) FROM dim_zuvo_demographic LIMIT 1"),
            (std::vector<std::string>{"TIMESTAMP|VARCHAR|VARCHAR|TIMESTAMP|VARCHAR|BIGINT|TIMESTAMP WITH TIME ZONE"}));
}

TEST_F(BuildCustomerZuvo, ZonedAndNaiveTextsCompareAsInstants) {
  // crm's +05:30 time is 04:30 UTC, earlier than web's naive 05:00; without zone handling 10:00 wins.
  con_.execute("UPDATE src_crm SET last_order_at = '2024-03-01 10:00:00+0530' WHERE id = 'c1'");
  // An offset after a space and without a colon has to be read too; w1 is now 15 minutes later
  // than c1.
  con_.execute("UPDATE src_web SET last_order_at = '2024-03-01 04:45:00 +0000' WHERE web_id = 'w1'");
  json cfg = config();
  cfg["precedence"]["last_order_at"]["strategy"] = "least";
  build_customer_zuvo(con_, cfg);
  // p1 takes c1b's 2024-01-01, so least has to run over a source's own records as well. Reducing
  // crm to its newest record first would give 04:30 on 2024-03-01 instead.
  EXPECT_EQ(rows_of(con_, "SELECT profile_id, last_order_at FROM dim_zuvo_demographic ORDER BY profile_id"),
            (std::vector<std::string>{"p1|2024-01-01 00:00:00.000000", "p2|NULL", "p3|2024-02-02 08:00:00.000000"}));
  cfg["precedence"]["last_order_at"]["strategy"] = "greatest";
  build_customer_zuvo(con_, cfg);
  EXPECT_EQ(rows_of(con_, "SELECT last_order_at FROM dim_zuvo_demographic WHERE profile_id = 'p1'"),
            (std::vector<std::string>{"2024-03-01 04:45:00.000000"}));
}

// A date beyond the timestamp range (year 300000) is as unreadable as "not a date", whether the
// source holds it as a DATE or as text; the other values still compete.
TEST_F(BuildCustomerZuvo, DatesBeyondTheTimestampRangeCountAsMissing) {
  // DuckDB's DATE reaches further than its TIMESTAMP, so the column accepts this value, but a
  // plain cast to TIMESTAMP would raise an error and stop the statement.
  con_.execute("UPDATE src_crm SET birth_day = DATE '300000-01-01' WHERE id = 'c1'");
  con_.execute("UPDATE src_web SET birth_day = '300000-01-01', last_order_at = '300000-01-01' WHERE web_id = 'w1'");
  // p1 falls back on c1b's birth day, as c1 and w1 both lost theirs, and on crm's 04:30 UTC for
  // the order time. A far date that was kept would win under greatest.
  build_customer_zuvo(con_, config());
  EXPECT_EQ(rows_of(con_, "SELECT profile_id, birth_day, last_order_at FROM dim_zuvo_demographic ORDER BY profile_id"),
            (std::vector<std::string>{"p1|1991-05-05 00:00:00.000000|2024-03-01 04:30:00.000000", "p2|NULL|NULL",
                                      "p3|NULL|2024-02-02 08:00:00.000000"}));
}

// Text at the far ends of what a timestamp holds reads like any other time, and one such value
// does not fail the whole build.
TEST_F(BuildCustomerZuvo, TextDatesAtTheEndsOfTheTimestampRangeRead) {
  // This is the last finite microsecond of a 64-bit timestamp; DuckDB uses the next value for
  // infinity. Under greatest it must beat crm's 2024 times.
  con_.execute("UPDATE src_web SET last_order_at = '294247-01-10 04:00:54.775806+00' WHERE web_id = 'w1'");
  con_.execute("UPDATE src_web SET last_order_at = 'infinity' WHERE web_id = 'w3'");
  build_customer_zuvo(con_, config());
  EXPECT_EQ(rows_of(con_, "SELECT profile_id, CAST(last_order_at AS VARCHAR) FROM dim_zuvo_demographic ORDER BY 1"),
            (std::vector<std::string>{"p1|294247-01-10 04:00:54.775806", "p2|NULL", "p3|infinity"}));
}

// A coalesce field takes the largest value of a source with the blanks at its ends removed (any
// Unicode space separator, not tabs), a value of blanks only counting as none: each profile's
// value is what DuckDB's max(nullif(trim(...), '')) gives over its records.
TEST_F(BuildCustomerZuvo, CoalesceTextsAreComparedTrimmed) {
  // Each row holds SQL expressions for one profile's records. Trimming must come before the
  // maximum: ' zed' sorts below 'amy' because of its space, yet zed has to win. A tab stays, so
  // 'tab' followed by a tab beats the shorter 'tab', while a leading tab loses to it. A blank and
  // an empty text together give NULL.
  const std::vector<std::vector<std::string>> profiles = {
      {"' zed'", "'amy'"},
      {"chr(160) || 'zed'", "'amy'"},
      {"'amy' || chr(12288)", "'amz'"},
      {"'ab' || chr(8202)", "'ab'"},
      {"chr(9) || 'tab'", "'tab'"},
      {"'tab' || chr(9)", "'tab'"},
      {"'   '", "''"},
      {"'é'", "'e'"},
      {"'x' || chr(160) || 'y'", "'x'"},
      {"'~z'", "'!a'"},
  };
  con_.execute("CREATE OR REPLACE TABLE id_graph (profile_id VARCHAR, source_dataset VARCHAR, source_id VARCHAR)");
  con_.execute("CREATE OR REPLACE TABLE src_crm (id VARCHAR, home_town VARCHAR)");
  for (size_t p = 0; p < profiles.size(); ++p) {
    for (size_t r = 0; r < profiles[p].size(); ++r) {
      const std::string id = std::to_string(p) + "_" + std::to_string(r);
      con_.execute("INSERT INTO id_graph VALUES (?, 'crm', ?)", {Value{"p" + std::to_string(p)}, Value{id}});
      // The expression is pasted into the SQL so that DuckDB evaluates it; bound as a parameter,
      // chr(160) || 'zed' would be stored as those literal characters.
      con_.execute("INSERT INTO src_crm VALUES (?, " + profiles[p][r] + ")", {Value{id}});
    }
  }
  const json cfg = json::parse(R"({
    "sources": [{"name": "crm", "type": "dimension", "id_column": "id", "demographics": {"home_town": "home_town"}}],
    "precedence": {"default": {"strategy": "coalesce", "sources": ["crm"]}}
  })");
  build_customer_zuvo(con_, cfg);
  // DuckDB computes the expected values over the same tables, so the test follows whatever its
  // trim treats as a blank.
  const std::string expected =
      "SELECT ig.profile_id, max(nullif(trim(home_town), '')) FROM id_graph ig JOIN src_crm ON id = source_id "
      "GROUP BY ALL ORDER BY 1";
  EXPECT_EQ(rows_of(con_, "SELECT profile_id, home_town FROM dim_zuvo_demographic ORDER BY 1"),
            rows_of(con_, expected));
}

// The graph may list a record twice (an export appended to itself): each source's values are
// taken over a profile's records, so repeats change nothing.
TEST_F(BuildCustomerZuvo, ARecordListedTwiceChangesNothing) {
  build_customer_zuvo(con_, config());
  const std::string table = "SELECT * EXCLUDE (computed_at) FROM dim_zuvo_demographic ORDER BY profile_id";
  const auto once = rows_of(con_, table);
  con_.execute("INSERT INTO id_graph SELECT * FROM id_graph");
  build_customer_zuvo(con_, config());
  EXPECT_EQ(rows_of(con_, table), once);
}

// Ids are text in the other tests. Here they are integers on both sides, so a text function
// applied to an id without a cast would make DuckDB reject the statement.
TEST_F(BuildCustomerZuvo, GraphIdsTypedAsNumbersStillJoinSourceIds) {
  // A graph read back from CSV types all-digit ids as numbers; the source keeps them as numbers too.
  con_.execute(
      "CREATE OR REPLACE TABLE id_graph AS SELECT * FROM (VALUES ('p1', 'crm', 101), ('p2', 'crm', 102)) "
      "t(profile_id, source_dataset, source_id)");
  con_.execute(
      "CREATE OR REPLACE TABLE src_crm AS SELECT * FROM (VALUES (101, 'a@x.com'), (102, 'b@x.com')) "
      "t(id, email)");
  const json cfg = json::parse(R"({
    "sources": [{"name": "crm", "type": "dimension", "id_column": "id", "demographics": {"email": "email"}}],
    "precedence": {"default": {"strategy": "coalesce", "sources": ["crm"]}}
  })");
  build_customer_zuvo(con_, cfg);
  EXPECT_EQ(rows_of(con_, "SELECT profile_id, email FROM dim_zuvo_demographic ORDER BY profile_id"),
            (std::vector<std::string>{"p1|a@x.com", "p2|b@x.com"}));
}

TEST_F(BuildCustomerZuvo, LogsItsDecisionsAndTheStatementUnderOneQueryId) {
  LogCapture capture;
  build_customer_zuvo(con_, config());
  const std::string prefix = "[build_customer_zuvo] ";
  EXPECT_TRUE(capture.contains(level_enum::info, prefix + "Native datetime columns (fast path): crm.birth_day"));
  // opens_at is False although is_datetime_field accepts names ending in _at: its TIME column
  // holds no date, so 09:00:00 keeps its value.
  EXPECT_TRUE(capture.contains(level_enum::info, prefix + "Datetime field detection: birth_day=True, email=False, "
                                                          "home_town=False, last_order_at=True, nickname=False, "
                                                          "opens_at=False, order_total=False"));
  EXPECT_TRUE(capture.contains(level_enum::info, prefix + "Final SELECT type summary: birth_day \u2192 TIMESTAMP, "
                                                          "last_order_at \u2192 TIMESTAMP"));
  std::string query_id, statement;
  // The 12 characters after the head are the id, and what follows the first line break is the SQL.
  // A debug record with another head fails the test, so a new debug message in the build needs a
  // change here.
  for (const auto& record : capture.records()) {
    if (record.level != level_enum::debug) continue;
    const std::string head = "[build_customer_zuvo] Full SQL (query_id: ";
    ASSERT_TRUE(record.message.starts_with(head));
    query_id = record.message.substr(head.size(), 12);
    statement = record.message.substr(record.message.find('\n') + 1);
  }
  ASSERT_EQ(query_id, generate_query_id(statement));
  EXPECT_TRUE(capture.contains(
      level_enum::info, prefix + "Executing DuckDB query (query_id: " + query_id + "): 2 source(s), 7 field(s)"));
  EXPECT_TRUE(capture.contains(level_enum::info, prefix + "DuckDB query complete (query_id: " + query_id + ")"));
  // A FULL JOIN keeps profiles found in one source alone, such as p2 and p3. COALESCE around a
  // single id changes nothing with two sources; it would matter for a third, where the first id
  // may be NULL.
  EXPECT_NE(statement.find("\"src_crm_dedup\" FULL JOIN \"src_web_dedup\" ON COALESCE(\"src_crm_dedup\".profile_id) "
                           "= \"src_web_dedup\".profile_id"),
            std::string::npos)
      << statement;
  EXPECT_NE(statement.find("NULL AS \"nickname\""), std::string::npos);
}

TEST_F(BuildCustomerZuvo, NothingUsableConfiguredFailsWithItsOwnMessage) {
  struct Case {
    const char* config;
    const char* message;
  };
  // The first case lacks precedence too, so missing fields are reported before missing rules.
  // Types are case-sensitive, hence Dimension yields no fields. In the sixth case orders is a
  // fact, unknown is not configured, and the zip rule names crm but zip is no field. The last case
  // finds a valid source, but without an id_column it cannot be joined.
  const std::vector<Case> cases = {
      {R"({"sources": [{"name": "crm", "type": "dimension", "id_column": "id", "demographics": {}}]})",
       "No demographic fields found in dimension sources"},
      {R"({"sources": [{"name": "crm", "type": "Dimension", "demographics": {"email": "email"}}],
           "precedence": {"default": {"sources": ["crm"]}}})",
       "No demographic fields found in dimension sources"},
      {R"({"sources": [{"name": "crm", "type": "dimension", "demographics": {"email": "email"}}]})",
       "precedence.default is required and must be { strategy, sources }"},
      {R"({"sources": [{"name": "crm", "type": "dimension", "demographics": {"email": "email"}}],
           "precedence": {"default": ["crm"]}})",
       "precedence.default is required and must be { strategy, sources }"},
      {R"({"sources": [{"name": "crm", "type": "dimension", "demographics": {"email": "email"}}],
           "precedence": {"default": {}}})",
       "precedence.default is required and must be { strategy, sources }"},
      {R"({"sources": [{"name": "crm", "type": "dimension", "demographics": {"email": "email"}},
                       {"name": "orders", "type": "fact"}],
           "precedence": {"default": {"sources": ["orders", "unknown"]}, "zip": {"sources": ["crm"]}}})",
       "No valid dimension sources found"},
      {R"({"sources": [{"name": "crm", "type": "dimension", "demographics": {"email": "email"}}],
           "precedence": {"default": {"sources": ["crm"]}}})",
       "No sources available for FROM clause"},
  };
  for (const auto& c : cases) {
    try {
      build_customer_zuvo(con_, json::parse(c.config));
      ADD_FAILURE() << "no failure for " << c.config;
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.config;
      // No cause means the build's own check raised the message; unexpected errors are wrapped and
      // carry one.
      EXPECT_EQ(cause_of(error), nullptr);
    }
  }
  EXPECT_EQ(std::get<int64_t>(con_.query_value(
                "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'dim_zuvo_demographic'")),
            0);
}

TEST_F(BuildCustomerZuvo, MalformedValuesAreWrappedWithTheirCause) {
  // A config that is no object leaves as a bare TypeError, unlike the wrong values inside a config
  // below. The inner catch checks the text and throws on so that EXPECT_THROW sees the type.
  EXPECT_THROW(
      {
        try {
          build_customer_zuvo(con_, json::array());
        } catch (const TypeError& error) {
          EXPECT_STREQ(error.what(), "Argument 'config' has incorrect type (expected dict, got list)");
          throw;
        }
      },
      TypeError);

  json cfg = config();
  cfg["sources"][0]["demographics"]["email"] = 5;
  try {
    build_customer_zuvo(con_, cfg);
    FAIL() << "no failure";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(),
                 "Unexpected error in build_customer_zuvo transformation: demographic field 'email' of dimension "
                 "source 'crm' must name a column as text, got the number 5");
    try {
      // Rethrowing reveals the type of the cause; any type other than TypeError would escape the
      // catch and fail the test.
      std::rethrow_exception(cause_of(error));
    } catch (const TypeError&) {
    }
  }

  cfg = config();
  cfg["precedence"] = json::array({"crm"});
  try {
    build_customer_zuvo(con_, cfg);
    FAIL() << "no failure";
  } catch (const RuntimeError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Unexpected error in build_customer_zuvo transformation: "));
    EXPECT_NE(cause_of(error), nullptr);
  }
}

TEST_F(BuildCustomerZuvo, FailingStatementNamesItsQueryIdAndKeepsTheEarlierTable) {
  // This one-row marker survives only if the build replaces the table in one step; dropping it
  // before running the query would lose it on failure.
  con_.execute("CREATE TABLE dim_zuvo_demographic AS SELECT 'earlier' AS profile_id");
  json cfg = config();
  cfg["sources"][1]["demographics"]["email"] = "no_such_column";
  LogCapture capture;
  try {
    build_customer_zuvo(con_, cfg);
    FAIL() << "no failure";
  } catch (const RuntimeError& error) {
    const std::string message = error.what();
    std::string query_id;
    for (const auto& record : capture.records()) {
      // 10 is the length of "query_id: " and 12 that of the id. The record is there although the
      // statement fails.
      if (record.level == level_enum::debug)
        query_id = record.message.substr(record.message.find("query_id: ") + 10, 12);
    }
    const std::string head =
        "Failed to execute DuckDB query in build_customer_zuvo (query_id: " + query_id + "). Error: ";
    EXPECT_TRUE(message.starts_with(head)) << message;
    EXPECT_NE(message.find("no_such_column"), std::string::npos);
    EXPECT_TRUE(message.ends_with(". Check DEBUG logs for full query.")) << message;
    EXPECT_THROW(std::rethrow_exception(cause_of(error)), DuckDBError);
  }
  EXPECT_FALSE(capture.contains(level_enum::info, "DuckDB query complete"));
  EXPECT_EQ(rows_of(con_, "SELECT * FROM dim_zuvo_demographic"), (std::vector<std::string>{"earlier"}));
}

TEST_F(BuildCustomerZuvo, SourcesWithoutUsableSettingsDropOutOfTheStatement) {
  // web has no id column: the build goes on with crm alone, and p3 (only in web) has no row.
  json cfg = config();
  cfg["sources"][1].erase("id_column");
  // A rule that is text falls back to the default rule.
  cfg["precedence"]["home_town"] = "greatest";
  build_customer_zuvo(con_, cfg);
  // With web gone, p1's email comes from crm, next in its rule. It is c1b's because a coalesce
  // field takes the largest text within a source, and "bob" sorts above "alice".
  EXPECT_EQ(rows_of(con_, "SELECT profile_id, email, home_town FROM dim_zuvo_demographic ORDER BY profile_id"),
            (std::vector<std::string>{"p1|bob@crm.com|Springfield", "p2|NULL|Shelbyville"}));
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
