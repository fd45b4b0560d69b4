/*
 * Runs build_customer_consent against an in-memory DuckDB connection and checks the table
 * fct_zuvo_consent it leaves there. The builder takes the consent mappings of a JSON
 * configuration, reads the src_ tables they name, finds the profile of each record through
 * id_graph, and keeps one row per profile, source, medium and purpose. Each test starts from the
 * same small tables and configuration, replaces the part it is about, runs the builder, then reads
 * the result back as text rows joined by "|". Warnings and debug messages are part of the checked
 * behaviour, so several tests capture the log around the call.
 */
#include <gtest/gtest.h>

#include "support/frame_rows.hpp"

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/consent.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;
using testing::LogCapture;

using testing_support::rows_of;

// crm (a dimension source keyed by text ids), web (keyed by integers) and orders (a fact source
// whose ids refer to crm's records).
class BuildCustomerConsent : public ::testing::Test {
 protected:
  // The expected rows across the tests depend on these exact ids, so a row added here can change
  // results in tests that never mention it.
  void SetUp() override {
    // p1 owns two crm records, which makes its consents compete. p9 shares the id 'c1' with p1 but
    // under the dataset 'other', so a join on the id alone would wrongly give p9 a row.
    con_.execute(
        "CREATE TABLE id_graph AS SELECT * FROM (VALUES "
        "('p1', 'crm', 'c1'), ('p1', 'crm', 'c1b'), ('p2', 'crm', 'c2'), ('p3', 'web', '7'), ('p4', 'crm', 'o1'),"
        "('p9', 'other', 'c1')) t(profile_id, source_dataset, source_id)");
    // The dates are text in different forms, one with an offset and one unreadable, and ' Granted
    // ' carries blanks and a capital. c2 has to stay the third row: the skip-rule test expects the
    // warning about its date to say "data row 3".
    con_.execute(
        "CREATE TABLE src_crm AS SELECT * FROM (VALUES "
        "('c1', 'yes', '2024-01-01 10:00:00'),"
        "('c1b', 'no', '2024-03-01 10:15:00+0530'),"
        "('c2', ' Granted ', 'not a date')) t(id, email_opt_in, updated_at)");
    // The id is the integer 7 while id_graph holds the text '7', so the two match only when
    // compared as text. The state is a real boolean and the date a real TIMESTAMP, unlike crm's
    // text columns.
    con_.execute(
        "CREATE TABLE src_web AS SELECT * FROM (VALUES (7, true, TIMESTAMP '2024-05-05 05:05:05')) "
        "t(web_id, sms_ok, changed_at)");
    // o1 is no record of src_crm. Its profile p4 comes from the id_graph row filed under 'crm',
    // which is why the mapping works without a matching crm row.
    con_.execute(
        "CREATE TABLE src_orders AS SELECT * FROM (VALUES ('o1', '2024-06-01T12:00:00Z')) t(order_ref, ordered_at)");
  }

  // "ID" and "Email_Opt_In" differ in case from the real columns, which DuckDB accepts. The orders
  // mapping has a fixed "status" in place of a state column, so each of its records counts as
  // granted. Tests pick mappings by position (0 is crm, 1 is web), so keep the order. Each call
  // parses a new document, which a test may edit freely.
  static json config() {
    return json::parse(R"({
      "sources": [
        {"name": "crm", "type": "dimension", "id_column": "ID"},
        {"name": "web", "type": "dimension", "id_column": "web_id"},
        {"name": "orders", "type": "fact", "id_column": "order_ref", "dim_source": "crm"}
      ],
      "consent": {
        "mappings": [
          {"source": "crm", "column": "Email_Opt_In", "effective_date": "updated_at",
           "medium": "email", "purpose": "promotional"},
          {"source": "web", "column": "sms_ok", "effective_date": "changed_at", "medium": "sms",
           "purpose": "transactional"},
          {"source": "orders", "status": "Granted", "effective_date": "ordered_at", "medium": "email",
           "purpose": "transactional"}
        ]
      }
    })");
  }

  // GoogleTest creates a new fixture object for each test, so replaced tables and a changed
  // session time zone end with the test that made them.
  Connection con_ = io::connect_in_memory();
};

// Covers the three kinds of mapping in one build: a text column, a typed column and a fact source
// with a fixed status.
TEST_F(BuildCustomerConsent, LatestStatePerProfileSourceMediumAndPurpose) {
  build_customer_consent(con_, config());
  // The query has no ORDER BY, so the comparison also depends on the order in which the built
  // table returns its rows: by profile here, p1 to p4.
  EXPECT_EQ(rows_of(con_,
                    "SELECT profile_id, consent_source, consent_medium, consent_purpose, consent_state, "
                    "CAST(consent_effective_at AS VARCHAR) FROM fct_zuvo_consent"),
            (std::vector<std::string>{
                // c1b's "+0530" time (04:45 UTC) is later than c1's and wins.
                "p1|crm|email|promotional|denied|2024-03-01 04:45:00+00",
                // a date no cast accepts keeps its row, with no effective time
                "p2|crm|email|promotional|granted|NULL",
                "p3|web|sms|transactional|granted|2024-05-05 05:05:05+00",
                // the fact's own table, joined to the graph rows of crm's dataset only
                "p4|orders|email|transactional|granted|2024-06-01 12:00:00+00",
            }));
  // Names and order of the columns are both compared, so adding, renaming or moving a column of
  // the table fails here.
  EXPECT_EQ(con_.query_df("SELECT * FROM fct_zuvo_consent").column_names(),
            (std::vector<std::string>{"hash_id", "profile_id", "consent_source", "consent_medium", "consent_purpose",
                                      "consent_state", "consent_effective_at", "computed_at"}));
  EXPECT_EQ(std::get<int64_t>(con_.query_value("SELECT COUNT(*) FROM fct_zuvo_consent WHERE hash_id IS NULL")), 0);
}

// A date the timestamp type cannot hold (year 300000) is as unreadable as "not a date": the row
// stays without an effective time, whether the source holds it as text or as a DATE.
TEST_F(BuildCustomerConsent, DatesBeyondTheTimestampRangeHaveNoEffectiveTime) {
  // c1b is left out of this src_crm, so p1 has c1 as its only consent and no dated row can hide
  // the missing time.
  con_.execute(
      "CREATE OR REPLACE TABLE src_crm AS SELECT * FROM (VALUES "
      "('c1', 'yes', '300000-01-01'), ('c2', 'no', '2024-01-01')) t(id, email_opt_in, updated_at)");
  con_.execute(
      "CREATE OR REPLACE TABLE src_web AS SELECT * FROM (VALUES (7, true, DATE '300000-01-01')) "
      "t(web_id, sms_ok, changed_at)");
  build_customer_consent(con_, config());
  // Both forms of the year 300000 end as NULL, p1 from text and p3 from a DATE, while their states
  // are still read. The orders row is filtered out because its table is unchanged here.
  EXPECT_EQ(rows_of(con_,
                    "SELECT profile_id, consent_medium, consent_state, CAST(consent_effective_at AS VARCHAR) "
                    "FROM fct_zuvo_consent WHERE consent_source <> 'orders' ORDER BY profile_id"),
            (std::vector<std::string>{"p1|email|granted|NULL", "p2|email|denied|2024-01-01 00:00:00+00",
                                      "p3|sms|granted|NULL"}));
}

// A date or timestamp column gives each consent the instant its text would: the same rows and
// hash ids as the same values held as text, out-of-range and infinite values included, and the
// same warning about a date beyond the timestamp range.
TEST_F(BuildCustomerConsent, TypedEffectiveDatesGiveWhatTheirTextGives) {
  struct Case {
    const char* type;
    std::vector<std::string> values;
    const char* zone = "UTC";  // the session's: naive values are read in it
  };
  // Values sit at the edges: infinities, years before Christ, a timestamp just inside the upper
  // limit and dates far past it. The New York times fall on clock changes: 01:30 on 2024-11-03
  // happens twice and 02:30 on 2024-03-10 does not happen at all, so text and typed values must
  // settle on the same instant there.
  const std::vector<Case> cases = {
      {"TIMESTAMP",
       {"2024-01-01 10:00:00.123456", "infinity", "-infinity", "0044-03-15 (BC) 10:00:00", "294246-12-31 23:59:59"}},
      {"TIMESTAMPTZ", {"2024-01-01 10:00:00+05:30", "infinity", "0001-01-01 00:00:00+00", "12345-06-07 08:09:10+00"}},
      {"DATE", {"2024-01-01", "-infinity", "0044-03-15 (BC)", "300000-01-01", "5877641-06-25"}},
      {"TIMESTAMP", {"2024-11-03 01:30:00", "2024-03-10 02:30:00", "infinity"}, "America/New_York"},
      {"DATE", {"2024-03-10", "300000-01-01"}, "America/New_York"},
  };
  json cfg = config();
  // Only the crm mapping is kept, so the rows and warnings compared below come from src_crm alone.
  cfg["consent"]["mappings"] = json::array({cfg["consent"]["mappings"][0]});
  const std::string consent_rows =
      "SELECT hash_id, profile_id, consent_state, CAST(consent_effective_at AS VARCHAR) FROM fct_zuvo_consent";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " in " + c.zone);
    // The setting stays on the connection until the next case changes it. It has to come before
    // the build, and it also decides how the timestamps are written when they are cast to text.
    con_.execute("SET TimeZone = '" + std::string(c.zone) + "'");
    // The ids restart at 0 in each case, so the graph and the typed table are emptied first. Rows
    // left from the case before would match the new ids a second time.
    con_.execute("CREATE OR REPLACE TABLE id_graph (profile_id VARCHAR, source_dataset VARCHAR, source_id VARCHAR)");
    con_.execute("CREATE OR REPLACE TABLE typed (id VARCHAR, email_opt_in VARCHAR, updated_at " +
                 std::string(c.type) + ")");
    for (size_t i = 0; i < c.values.size(); ++i) {
      const std::string id = std::to_string(i);
      con_.execute("INSERT INTO id_graph VALUES (?, 'crm', ?)", {Value{"p" + id}, Value{id}});
      // The value is bound as text and cast on insertion, so the table holds it in the type under
      // test.
      con_.execute("INSERT INTO typed VALUES (?, 'yes', CAST(? AS " + std::string(c.type) + "))",
                   {Value{id}, Value{c.values[i]}});
    }
    // Indexed by as_text: entry 0 holds what the typed column gave, entry 1 what its text gave.
    std::vector<std::string> results[2];
    std::vector<std::string> warnings[2];
    for (const bool as_text : {false, true}) {
      // Both passes read the same stored values. The text is DuckDB's own rendering of the typed
      // value, not the literal of the case, so a difference in the results can only come from how
      // the builder handles the column type.
      con_.execute(std::string("CREATE OR REPLACE TABLE src_crm AS SELECT id, email_opt_in, ") +
                   (as_text ? "CAST(updated_at AS VARCHAR)" : "updated_at") + " AS updated_at FROM typed");
      // A new capture for each pass keeps the warnings of the typed run apart from those of the
      // text run.
      LogCapture capture;
      build_customer_consent(con_, cfg);
      results[as_text] = rows_of(con_, consent_rows + " ORDER BY profile_id");
      for (const auto& record : capture.records()) {
        if (record.level == level_enum::warn) warnings[as_text].push_back(record.message);
      }
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(warnings[0], warnings[1]);
    // One warning covers the whole column, however many values fail: the first DATE case has two
    // dates past the range and still expects 1. The type is wrapped in a std::string so that the
    // characters are compared and not the pointers.
    EXPECT_EQ(warnings[0].size(), std::string(c.type) == "DATE" ? 1u : 0u);  // the dates past the range
  }
}

// An offset written after a blank belongs to the time before it: the later grant wins over the
// earlier denial, at the instant the two values name. A value whose time of day does not read is
// no date at all (never its day at midnight), and is warned about.
TEST_F(BuildCustomerConsent, AnOffsetAfterABlankKeepsTheTimeOfDay) {
  // Each pair gives the offset and the UTC instant expected for 10:00:00 written with it: " +0200"
  // moves 10:00 back to 08:00.
  const std::vector<std::pair<std::string, std::string>> offsets = {
      {" +0000", "2024-03-01 10:00:00+00"}, {" +00:00", "2024-03-01 10:00:00+00"},
      {" Z", "2024-03-01 10:00:00+00"},     {" +0200", "2024-03-01 08:00:00+00"}};
  json cfg = config();
  cfg["consent"]["mappings"] = json::array({cfg["consent"]["mappings"][0]});
  for (const auto& [offset, instant] : offsets) {
    SCOPED_TRACE(offset);
    con_.execute("CREATE OR REPLACE TABLE src_crm (id VARCHAR, email_opt_in VARCHAR, updated_at VARCHAR)");
    // The grant is one hour later than the denial on the same day. If the time of day were lost,
    // both would fall on the same midnight and the default precedence would pick the denial, so
    // "granted" for p1 proves that the time was read. c2 has text after its offset, which makes it
    // unreadable.
    con_.execute("INSERT INTO src_crm VALUES ('c1', 'yes', ?), ('c1b', 'no', ?), "
                 "('c2', 'yes', '2024-03-01 10:00:00 +0000 (UTC)')",
                 {Value{"2024-03-01 10:00:00" + offset}, Value{"2024-03-01 09:00:00" + offset}});
    LogCapture logs;
    build_customer_consent(con_, cfg);
    EXPECT_EQ(rows_of(con_, "SELECT profile_id, consent_state, CAST(consent_effective_at AS VARCHAR) FROM "
                            "fct_zuvo_consent ORDER BY profile_id"),
              (std::vector<std::string>{"p1|granted|" + instant, "p2|granted|NULL"}));
    // The warning gives the number of failed values out of all rows, an example and its position
    // counted from 1: c2 is the third row inserted.
    EXPECT_TRUE(logs.contains(level_enum::warn,
                              "Consent source 'crm': 1 of 3 values of effective date column 'updated_at' do not "
                              "read as dates (for example '2024-03-01 10:00:00 +0000 (UTC)', data row 3); those "
                              "consent states have no effective date"));
  }
}

// A typed effective date is taken as it is: a zoned time at its instant, a naive time and a date
// in UTC, the same instants their text gives.
TEST_F(BuildCustomerConsent, TypedEffectiveDatesKeepTheirInstants) {
  json cfg = config();
  // Only the web mapping stays. Its table has a single row below, so the result is one row and
  // needs no ordering.
  cfg["consent"]["mappings"] = json::array({cfg["consent"]["mappings"][1]});
  // The zoned 07:05:05+02 becomes 05:05:05 UTC. The nanosecond value loses its last three digits:
  // .123456789 ends as .123456, cut off and not rounded up to .123457.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"TIMESTAMPTZ '2024-05-05 07:05:05+02'", "2024-05-05 05:05:05+00"},
      {"TIMESTAMP '2024-05-05 05:05:05'", "2024-05-05 05:05:05+00"},
      {"CAST('2024-05-05 05:05:05.123456789' AS TIMESTAMP_NS)", "2024-05-05 05:05:05.123456+00"},
      {"DATE '2024-05-05'", "2024-05-05 00:00:00+00"}};
  for (const auto& [value, instant] : values) {
    SCOPED_TRACE(value);
    // The table is created from the expression itself, so changed_at takes the type of each value
    // in turn.
    con_.execute("CREATE OR REPLACE TABLE src_web AS SELECT 7 AS web_id, true AS sms_ok, " + value + " AS changed_at");
    build_customer_consent(con_, cfg);
    EXPECT_EQ(rows_of(con_, "SELECT CAST(consent_effective_at AS VARCHAR) FROM fct_zuvo_consent"),
              std::vector<std::string>{instant});
  }
}

// The second build finds the table of the first. Equal lists show that the hash does not change
// from run to run and that the rows are replaced, since appending would double the list. The final
// count shows that the four rows have four different ids.
TEST_F(BuildCustomerConsent, RerunKeepsHashIdsOfUnchangedRows) {
  build_customer_consent(con_, config());
  const auto first = rows_of(con_, "SELECT hash_id FROM fct_zuvo_consent");
  build_customer_consent(con_, config());
  EXPECT_EQ(rows_of(con_, "SELECT hash_id FROM fct_zuvo_consent"), first);
  EXPECT_EQ(std::get<int64_t>(con_.query_value("SELECT COUNT(DISTINCT hash_id) FROM fct_zuvo_consent")), 4);
}

TEST_F(BuildCustomerConsent, StateValuesAreReadWithoutRegardToCaseAndBlanks) {
  // Only whole words and the digits 0 and 1 are recognised. "y" and "n" are unknown, and so is
  // "1.0" although "1" is granted: the text is compared, not its numeric value.
  const std::vector<std::pair<std::string, std::string>> states = {
      {"true", "granted"}, {" Yes ", "granted"}, {"GRANTED", "granted"}, {"1", "granted"}, {"false", "denied"},
      {"no", "denied"},    {"Denied", "denied"}, {"0", "denied"},        {"y", "unknown"}, {"n", "unknown"},
      {"2", "unknown"},    {"1.0", "unknown"},   {"", "unknown"}};
  con_.execute("CREATE OR REPLACE TABLE id_graph (profile_id VARCHAR, source_dataset VARCHAR, source_id VARCHAR)");
  con_.execute("CREATE OR REPLACE TABLE src_crm (id VARCHAR, email_opt_in VARCHAR, updated_at VARCHAR)");
  for (size_t i = 0; i < states.size(); ++i) {
    const std::string id = std::to_string(i + 10);
    con_.execute("INSERT INTO id_graph VALUES (?, 'crm', ?)", {Value{"p" + id}, Value{id}});
    con_.execute("INSERT INTO src_crm VALUES (?, ?, '2024-01-01')", {Value{id}, Value{states[i].first}});
  }
  json cfg = config();
  // Removes the web mapping. The orders mapping stays but adds no rows, because the replaced
  // id_graph no longer contains o1.
  cfg["consent"]["mappings"].erase(1);
  build_customer_consent(con_, cfg);
  for (size_t i = 0; i < states.size(); ++i) {
    // Each state has a profile of its own, so no conflict rule interferes and exactly one row must
    // come back.
    EXPECT_EQ(rows_of(con_, "SELECT consent_state FROM fct_zuvo_consent WHERE profile_id = 'p" +
                                std::to_string(i + 10) + "'"),
              std::vector<std::string>{states[i].second})
        << "'" << states[i].first << "'";
  }
}

TEST_F(BuildCustomerConsent, EqualTimesResolveByConflictPrecedence) {
  // All times are equal, so the date cannot decide. p1 has granted against denied; p2, with the
  // rows added below, has unknown ('maybe'), granted and denied.
  con_.execute(
      "CREATE OR REPLACE TABLE src_crm AS SELECT * FROM (VALUES "
      "('c1', 'granted', '2024-01-01'), ('c1b', 'denied', '2024-01-01'), ('c2', 'maybe', '2024-01-01')) "
      "t(id, email_opt_in, updated_at)");
  con_.execute("INSERT INTO id_graph VALUES ('p2', 'crm', 'c2b'), ('p2', 'crm', 'c2c')");
  con_.execute("INSERT INTO src_crm VALUES ('c2b', 'yes', '2024-01-01'), ('c2c', 'no', '2024-01-01')");
  struct Case {
    json precedence;  // null: the key is absent
    std::string p1;
    std::string p2;
  };
  // Without a list, or with an empty one, denied wins. States in the list win in its order, read
  // without regard to case, and a state left out ranks behind them: with "GRANTED" and "unknown"
  // listed, p1's denial loses. Putting unknown first changes p2 only, since p1 has no unknown
  // state.
  const std::vector<Case> cases = {
      {nullptr, "denied", "denied"},
      {json::array(), "denied", "denied"},
      {json::array({"GRANTED", "unknown"}), "granted", "granted"},
      {json::array({"unknown", "granted", "denied"}), "granted", "unknown"},
  };
  for (const auto& c : cases) {
    json cfg = config();
    cfg["consent"]["mappings"] = json::array({cfg["consent"]["mappings"][0]});
    // A null here means that the key is left out. Writing null into the configuration is a
    // different case, an error tested further down.
    if (!c.precedence.is_null()) cfg["consent"]["conflict_precedence"] = c.precedence;
    build_customer_consent(con_, cfg);
    EXPECT_EQ(rows_of(con_, "SELECT consent_state FROM fct_zuvo_consent ORDER BY profile_id"),
              (std::vector<std::string>{c.p1, c.p2}))
        << c.precedence.dump();
  }
}

// A consent without an effective time loses to any dated one, whatever its state; among undated
// ones the conflict precedence decides, and the row keeps no time.
TEST_F(BuildCustomerConsent, UndatedConsentsRankBelowDatedOnes) {
  // For p1 the dated grant from 1900 beats an undated denial, although denied comes first in the
  // default precedence. For p2 both dates are unreadable, so that precedence applies and denied
  // wins.
  con_.execute(
      "CREATE OR REPLACE TABLE src_crm AS SELECT * FROM (VALUES "
      "('c1', 'no', 'never'), ('c1b', 'yes', '1900-01-01'), ('c2', 'granted', 'never'), "
      "('c2b', 'no', 'unknown')) t(id, email_opt_in, updated_at)");
  con_.execute("INSERT INTO id_graph VALUES ('p2', 'crm', 'c2b')");
  json cfg = config();
  cfg["consent"]["mappings"] = json::array({cfg["consent"]["mappings"][0]});
  build_customer_consent(con_, cfg);
  EXPECT_EQ(rows_of(con_,
                    "SELECT profile_id, consent_state, CAST(consent_effective_at AS VARCHAR) FROM fct_zuvo_consent "
                    "ORDER BY profile_id"),
            (std::vector<std::string>{"p1|granted|1900-01-01 00:00:00+00", "p2|denied|NULL"}));
}

TEST_F(BuildCustomerConsent, EachSkipRuleWarnsAndTheRestIsBuilt) {
  json cfg = config();
  // This source gets no src_unloaded table below, which is what its case needs.
  cfg["sources"].push_back(json::parse(R"({"name": "unloaded", "type": "dimension", "id_column": "id"})"));
  // The type "Fact" with a capital is not taken as a fact source: the expected warning calls
  // crm_noid a dimension source.
  cfg["sources"].push_back(json::parse(R"({"name": "crm_noid", "type": "Fact"})"));
  cfg["sources"].push_back(json::parse(R"({"name": "orders_noid", "type": "fact", "dim_source": "crm"})"));
  cfg["sources"].push_back(json::parse(R"({"name": "orders_lost", "type": "fact", "id_column": "x",
                                            "dim_source": "nowhere"})"));
  // These tables must exist, because a missing table is reported before a missing id column or
  // dim_source. One dummy column is enough, as their mappings are skipped.
  for (const char* name : {"crm_noid", "orders_noid", "orders_lost"}) {
    con_.execute(std::string("CREATE TABLE src_") + name + " (x VARCHAR)");
  }
  const std::string valid = R"("effective_date": "updated_at", "medium": "email", "purpose": "promotional")";
  // Some entries pin the order of the checks: 'unloaded' also has an invalid purpose, yet the
  // warning is about its table. Medium and purpose must match in exact case, so 'Promotional' and
  // 'Email' are refused, unlike consent states, where case is ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"column": "x", )" + valid + "}", "Skipping consent mapping with missing 'source' field"},
      {R"({"source": "ghost", "column": "x", )" + valid + "}",
       "Skipping consent mapping for source 'ghost' - source config not found"},
      {R"({"source": "unloaded", "column": "x", "effective_date": "d", "medium": "email", "purpose": "bad"})",
       "Skipping consent mapping for source 'unloaded' - table 'src_unloaded' not found in connection"},
      {R"({"source": "crm", "column": "x", "medium": "email", "purpose": "promotional"})",
       "Skipping consent mapping for source 'crm' - missing required fields"},
      {R"({"source": "crm", "column": "x", "effective_date": "d", "medium": "email", "purpose": "Promotional"})",
       "Skipping consent mapping for source 'crm' - invalid purpose 'Promotional'"},
      {R"({"source": "crm", "column": "x", "effective_date": "d", "medium": "Email", "purpose": "promotional"})",
       "Skipping consent mapping for source 'crm' - invalid medium 'Email'"},
      {R"({"source": "orders_noid", "column": "x", )" + valid + "}",
       "Skipping consent mapping for fact source 'orders_noid' - missing id_column or dim_source"},
      {R"({"source": "orders_lost", "column": "x", )" + valid + "}",
       "Skipping consent mapping for fact source 'orders_lost' - dim_source 'nowhere' not found"},
      {R"({"source": "crm_noid", "column": "x", )" + valid + "}",
       "Skipping consent mapping for dimension source 'crm_noid' - missing id_column"},
      {R"({"source": "crm", "status": "", )" + valid + "}",
       "Skipping consent mapping for source 'crm' - missing both 'column' and 'status'"},
  };
  // The faulty mappings follow the three good ones of the fixture, which must still produce their
  // four rows.
  for (const auto& [mapping, warning] : cases) cfg["consent"]["mappings"].push_back(json::parse(mapping));
  LogCapture capture;
  build_customer_consent(con_, cfg);
  // Beside the skips, the one crm date that does not read (the usable mapping of the fixture).
  EXPECT_EQ(capture.count(level_enum::warn), cases.size() + 1);
  EXPECT_TRUE(capture.contains(level_enum::warn,
                               "Consent source 'crm': 1 of 3 values of effective date column 'updated_at' do not read "
                               "as dates (for example 'not a date', data row 3); those consent states have no "
                               "effective date"));
  for (const auto& [mapping, warning] : cases) EXPECT_TRUE(capture.contains(level_enum::warn, warning)) << warning;
  EXPECT_EQ(std::get<int64_t>(con_.query_value("SELECT COUNT(*) FROM fct_zuvo_consent")), 4);
}

TEST_F(BuildCustomerConsent, NothingUsableFailsWithItsOwnMessage) {
  // The last document passes the first check because its list has an entry. Nothing is left once
  // that entry has been skipped, hence the different message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"sources": []})", "No consent mappings found in configuration"},
      {R"({"consent": {"mappings": []}})", "No consent mappings found in configuration"},
      {R"({"consent": ["crm"]})",
       "consent configuration must be a dictionary with 'mappings' and 'conflict_precedence'"},
      {R"({"consent": {"mappings": [{"source": "crm"}]}})", "No valid consent mappings found after processing"},
  };
  for (const auto& [document, message] : cases) {
    try {
      build_customer_consent(con_, json::parse(document));
      // Records the failure without leaving the test, so the remaining documents are still tried.
      ADD_FAILURE() << document;
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.what(), message) << document;
    }
  }
  // A document that is not an object at all gives a TypeError, not the RuntimeError expected for
  // the documents above.
  EXPECT_THROW(build_customer_consent(con_, json("config")), TypeError);
  // A malformed sources list fails as it is, before the builder's own policy.
  EXPECT_THROW(build_customer_consent(con_, json::parse(R"({"sources": [5]})")), AttributeError);
}

TEST_F(BuildCustomerConsent, MalformedValuesAndAFailedStatementAreReportedWithTheirCause) {
  json cfg = config();
  // The key is present with a null value, which is refused, while an absent key falls back to the
  // default order.
  cfg["consent"]["conflict_precedence"] = nullptr;
  try {
    build_customer_consent(con_, cfg);
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Unexpected error in build_customer_consent transformation: expected a list, got null");
    // The wrapped error must keep the original exception, so that callers can still reach the
    // cause behind the general message.
    EXPECT_NE(cause_of(error), nullptr);
  }

  // Stands for the result of an earlier run. The failing build below must not drop or change it,
  // which the last check of this test confirms.
  con_.execute("CREATE TABLE fct_zuvo_consent AS SELECT 'earlier' AS hash_id");
  cfg = config();
  // The mapping itself is complete, so it is not skipped. The error only arises when DuckDB runs
  // the statement and finds no such column.
  cfg["consent"]["mappings"][0]["column"] = "no_such_column";
  LogCapture capture;
  try {
    build_customer_consent(con_, cfg);
    FAIL();
  } catch (const RuntimeError& error) {
    // The id is taken from the debug log: "query_id: " is 10 characters long and the id is the 12
    // after it. If there are several debug records, the last one counts.
    std::string query_id;
    for (const auto& record : capture.records()) {
      if (record.level == level_enum::debug)
        query_id = record.message.substr(record.message.find("query_id: ") + 10, 12);
    }
    const std::string message = error.what();
    // The id in the error must equal the logged one, since it is what links a failure to the full
    // query in the debug log.
    EXPECT_TRUE(message.starts_with("Failed to execute consent query in build_customer_consent (query_id: " + query_id +
                                    "). Error: "))
        << message;
    EXPECT_TRUE(message.ends_with(". Check DEBUG logs for full query."));
    // Rethrowing the stored cause checks its type: the database error must survive inside the
    // RuntimeError.
    EXPECT_THROW(std::rethrow_exception(cause_of(error)), DuckDBError);
  }
  EXPECT_EQ(rows_of(con_, "SELECT * FROM fct_zuvo_consent"), (std::vector<std::string>{"earlier"}));
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
