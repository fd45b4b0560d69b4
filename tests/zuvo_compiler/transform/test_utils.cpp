/*
 * Runs the SQL fragments that the transform helpers build against an in-memory DuckDB connection
 * and compares what the database reads back, so that quoting and parsing are judged by DuckDB
 * itself. Fixed strings are asserted beside this where the exact text matters to callers, as with
 * table names, match conditions and the log record. Scalar results pass through text_of, which
 * makes NULL an ordinary comparable string. The dataset match tests share a fixture that fills a
 * small id_graph table before each test.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;

// NULL becomes the marker "<NULL>", so a test can tell a missing value from an empty string and
// compare both as plain text.
std::string text_of(Connection& con, const std::string& sql) {
  Value value = con.query_value(sql);
  return is_null(value) ? std::string("<NULL>") : to_display(value);
}

TEST(SanitizeSqlIdentifier, DenotesExactlyTheNameWhateverItHolds) {
  Connection con = io::connect_in_memory();
  // Mixed case, a keyword, an embedded quote, non-ASCII letters, a leading digit and a dot: each
  // would break or be altered if written without quotes.
  const std::vector<std::string> names = {"email", "Email Address", "select", "a\"b", "naïve-ĉol", "1st", "x.y"};
  std::string columns;
  for (const auto& name : names) {
    if (!columns.empty()) columns += ", ";
    columns += "1 AS " + sanitize_sql_identifier(name);
  }
  con.execute("CREATE TABLE t AS SELECT " + columns);
  // The names come back from the created table, so a lost quote or a changed letter shows up here.
  EXPECT_EQ(con.query_df("SELECT * FROM t").column_names(), names);
  EXPECT_EQ(sanitize_sql_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(sanitize_sql_identifier("Email"), sanitize_sql_identifier("Email"));
}

TEST(SanitizeTableName, PlainNamesStayReadableOthersGetAUniqueTag) {
  struct Case {
    std::string name;
    std::string table;
  };
  // A plain lower-case name only gains the prefix. Other names also get "__" and the hex of their
  // bytes: "CRM" is 43 52 4d, giving src_crm__43524d. "a__b" is tagged because the double
  // underscore introduces a tag, and the empty name leaves prefix and separator alone: "src_" +
  // "__".
  const std::vector<Case> cases = {
      {"crm", "src_crm"},
      {"web_events", "src_web_events"},
      {"2024_orders", "src_2024_orders"},
      {"CRM", "src_crm__43524d"},
      {"Web Events", "src_web_events__576562204576656e7473"},
      {"a__b", "src_a_b__615f5f62"},
      {"x_dedup", "src_x_dedup__785f6465647570"},
      {"", "src___"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_table_name(c.name), c.table) << c.name;
}

TEST(SanitizeTableName, DistinctNamesNeverShareATableAndNeverTakeAWorkingName) {
  // Near collisions: these differ only in letter case, punctuation, outer underscores or an
  // accent, so a helper that merely cleaned them up would map several to one table.
  const std::vector<std::string> names = {
      "crm",
      "CRM",
      "Crm",
      "crm_",
      "_crm",
      "crm__",
      "a_b",
      "a-b",
      "a b",
      "a__b",
      "A_B",
      "a.b",
      "x",
      "x_dedup",
      "consent",
      "id_graph",
      "metrics",
      "fct_zuvo_orders",
      "dim_zuvo_demographic",
      "joined_data",
      "é",
      "e",
      "src_crm",
      "",
  };
  // Names a source table must not take. A source called "metrics" is in the input above and has to
  // come out under another name.
  const std::set<std::string> working = {
      "id_graph",         "dim_zuvo_demographic", "dim_zuvo_metric", "fct_zuvo_consent",
      "dim_zuvo_segment", "demographics",         "metrics",         "consent",
      "joined_data",      "all_profiles",         "source_segments"};
  std::set<std::string> tables;
  for (const auto& name : names) {
    const std::string table = sanitize_table_name(name);
    EXPECT_EQ(table, sanitize_table_name(name)) << "deterministic";
    EXPECT_FALSE(working.count(table)) << name;
    EXPECT_FALSE(table.starts_with("fct_zuvo_")) << name;
    // With lower-case letters, digits and underscores only, two tables cannot differ by letter
    // case alone.
    for (char c : table) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << table;
    tables.insert(table);
  }
  // The set drops repeats, so an equal count proves that no two names gave the same table.
  EXPECT_EQ(tables.size(), names.size());
  // No table is another's name followed by "_dedup", the demographic builder's expression names.
  for (const auto& table : tables) EXPECT_FALSE(tables.count(table + "_dedup")) << table;

  // DuckDB compares table names without regard to letter case: every one must still be creatable
  // in one database and listed under exactly its own name.
  Connection con = io::connect_in_memory();
  // A plain CREATE TABLE fails when the name exists, so a clash under DuckDB's own comparison ends
  // the test with an exception.
  for (const auto& table : tables) con.execute("CREATE TABLE " + sanitize_sql_identifier(table) + " (x INTEGER)");
  for (const auto& table : tables) {
    EXPECT_EQ(std::get<int64_t>(con.query_value("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = ?",
                                                {Value{table}})),
              1)
        << table;
  }
}

// The rows hold one trap each: another letter case, a longer name with the same start, a dataset
// containing "ig.", an apostrophe and a NULL that no condition may select.
class SourceDatasetMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    con_.execute(
        "CREATE TABLE id_graph AS SELECT * FROM (VALUES "
        "('p1', 'crm'), ('p2', 'CRM'), ('p3', 'crm_eu'), ('p4', 'web'), ('p5', 'big.data'), ('p6', 'o''brien'),"
        "('p7', 'crmx'), ('p8', NULL)) t(profile_id, source_dataset)");
  }

  // Profile ids whose rows the condition selects, in order.
  std::string selected(const std::string& condition, const std::string& alias = "ig") {
    // An empty alias leaves the table unaliased, for conditions built with bare column names.
    // string_agg over no rows is NULL, which is why a match without rows is expected as "<NULL>".
    const std::string from = alias.empty() ? "id_graph" : "id_graph " + alias;
    return text_of(con_, "SELECT string_agg(profile_id, ',' ORDER BY profile_id) FROM " + from + " WHERE " + condition);
  }

  Connection con_ = io::connect_in_memory();
};

TEST_F(SourceDatasetMatch, SelectsTheRowsOfTheSourcesDataset) {
  struct Case {
    std::string source_name;
    json config;
    std::string expected;
  };
  // A pattern replaces the source name, ignores letter case and may be a list, in which "" and 5
  // are skipped: ["crm_e%", "WEB", "", 5] finds p3 and p4. A null config, an empty list or a
  // number falls back to the name.
  const std::vector<Case> cases = {
      {"crm", json::parse(R"({"name": "crm"})"), "p1,p2"},
      {"crm", json(nullptr), "p1,p2"},
      {"crm", json::parse(R"({"dataset_pattern": "crm%"})"), "p1,p2,p3,p7"},
      {"any", json::parse(R"({"dataset_pattern": ["crm_e%", "WEB", "", 5]})"), "p3,p4"},
      {"crm", json::parse(R"({"dataset_pattern": []})"), "p1,p2"},
      {"crm", json::parse(R"({"dataset_pattern": 7})"), "p1,p2"},
      {"big.data", json::parse("{}"), "p5"},
      {"x", json::parse(R"({"dataset_pattern": "%ig.d%"})"), "p5"},
      {"o'brien", json::parse("{}"), "p6"},
      {"nothing", json::parse("{}"), "<NULL>"},
  };
  for (const auto& c : cases) {
    const std::string condition = build_source_dataset_match(c.source_name, c.config);
    EXPECT_EQ(selected(condition), c.expected) << condition;
    // Callers re-qualify the condition by plain text replacement of "ig.": values must survive it.
    std::string requalified = condition;
    // The value 'big.data' itself contains "ig."; copied literally into the condition it would
    // turn into 'big_check.data' and select nothing. The search resumes after the nine characters
    // of "ig_check.".
    for (size_t at = requalified.find("ig."); at != std::string::npos; at = requalified.find("ig.", at + 9)) {
      requalified.replace(at, 3, "ig_check.");
    }
    EXPECT_EQ(selected(requalified, "ig_check"), c.expected) << requalified;
    EXPECT_EQ(selected(build_source_dataset_match(c.source_name, c.config, ""), ""), c.expected);
  }
}

TEST_F(SourceDatasetMatch, QualifiesColumnsByAliasAndRefusesAMalformedConfig) {
  EXPECT_EQ(build_source_dataset_match("crm", json::object()), "(UPPER(ig.source_dataset) = UPPER('crm'))");
  EXPECT_EQ(build_source_dataset_match("crm", json::object(), ""), "(UPPER(source_dataset) = UPPER('crm'))");
  EXPECT_EQ(build_source_dataset_match("x", json::parse(R"({"dataset_pattern": ["a%", "b%"]})")),
            "(UPPER(ig.source_dataset) LIKE UPPER('a%') OR UPPER(ig.source_dataset) LIKE UPPER('b%'))");
  // A list is refused, while the null config in the test above is accepted as having no pattern.
  EXPECT_THROW(build_source_dataset_match("crm", json::array({1})), TypeError);
}

TEST(EscapeSqlStringLiteral, ReadsBackAsTheText) {
  Connection con = io::connect_in_memory();
  // The apostrophe has to be doubled, whereas the backslash must stay single because DuckDB's
  // plain literals give it no meaning.
  for (const std::string text : {"", "plain", "o'brien", "''", "back\\slash", "ünï"}) {
    EXPECT_EQ(text_of(con, "SELECT " + escape_sql_string_literal(text)), text);
  }
  EXPECT_EQ(escape_sql_string_literal("it's"), "'it''s'");
}

TEST(GenerateQueryId, ShortStableAndDistinct) {
  const std::string id = generate_query_id("SELECT 1");
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, generate_query_id("SELECT 1"));
  EXPECT_NE(id, generate_query_id("SELECT 2"));
}

TEST(LogQueryDebug, OneDebugRecordWithLabelIdAndFullSql) {
  testing::LogCapture capture;
  // The braces show that the SQL is logged as data: read as a format string, "{not a format}"
  // would be an error.
  log_query_debug("SELECT {not a format} FROM t\nWHERE x", "abc123", "build_customer_consent");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, level_enum::debug);
  EXPECT_EQ(records[0].logger_name, "velora.zuvo_compiler.transform.utils");
  EXPECT_EQ(records[0].message,
            "[build_customer_consent] Full SQL (query_id: abc123):\nSELECT {not a format} FROM t\nWHERE x");
}

TEST(BuildDeterministicHashExpr, NeverNullStableAndUnambiguous) {
  Connection con = io::connect_in_memory();
  // The arguments are SQL expressions, not values: "NULL" is a real null and "'NULL'" is the text.
  auto hash_of = [&](const std::string& a, const std::string& b) {
    return text_of(con, "SELECT " + build_deterministic_hash_expr({a, b}, "k") + " FROM (SELECT 1)");
  };
  const std::string nulls = hash_of("NULL", "NULL");
  EXPECT_NE(nulls, "<NULL>");
  EXPECT_EQ(nulls.size(), 64u);  // sha256 in hex
  EXPECT_EQ(hash_of("'a'", "NULL"), hash_of("'a'", "NULL"));
  // Simple joining would confuse these: 'a|b' with 'c' and 'a' with 'b|c' both read a|b|c. The
  // list also separates null from look-alike texts, and 1, 'c' from 'c', 1.
  const std::vector<std::pair<std::string, std::string>> distinct = {
      {"'a|b'", "'c'"}, {"'a'", "'b|c'"},  {"NULL", "'c'"}, {"'NULL'", "'c'"}, {"'~'", "'c'"},
      {"''", "'c'"},    {"'1:a'", "NULL"}, {"'a'", "NULL"}, {"1", "'c'"},      {"'c'", "1"}};
  std::set<std::string> hashes;
  for (const auto& [a, b] : distinct) hashes.insert(hash_of(a, b));
  EXPECT_EQ(hashes.size(), distinct.size());

  EXPECT_TRUE(build_deterministic_hash_expr({"x"}, "fact_pk", "md5").ends_with(" AS \"fact_pk\""));
  // An md5 digest is 32 hex characters, against 64 for the default.
  EXPECT_EQ(text_of(con, "SELECT " + build_deterministic_hash_expr({"NULL"}, "k", "md5")).size(), 32u);
  EXPECT_THROW(build_deterministic_hash_expr({}, "k"), ValueError);
  EXPECT_THROW(build_deterministic_hash_expr({"x"}, "k", "sha256(x)); DROP TABLE t; --"), ValueError);
}

// Whatever character begins or ends the text, alone or beside others, the result is DuckDB's own
// NULLIF(TRIM(...), '').
TEST(SqlTrimBlanks, GivesWhatTrimGivesForEveryLeadingAndTrailingCharacter) {
  Connection con = io::connect_in_memory();
  // Each character stands alone, in front, behind, on both sides and in the middle. range(1, 256)
  // ends at 255; the listed code points add wider blanks and look-alikes.
  con.execute(
      "CREATE TABLE t AS SELECT unnest([chr(c), chr(c) || 'a', 'a' || chr(c), chr(c) || 'a b' || chr(c), "
      "'ab' || chr(c) || 'c']) AS v FROM (SELECT CAST(unnest(range(1, 256) || [5760, 8192, 8202, 8203, 8232, 8239, 8287, "
      "12288, 65279]) AS INTEGER) AS c) UNION ALL SELECT unnest(['', '  ', NULL, 'plain', '12', 'é', 'aé'])");
  // IS DISTINCT FROM counts a NULL on one side only as a difference and two NULLs as equal, which
  // <> would not do.
  EXPECT_EQ(text_of(con, "SELECT count(*) FROM t WHERE (" + sql_trim_blanks("v") +
                             ") IS DISTINCT FROM NULLIF(TRIM(v), '')"),
            "0");
  // Integers 0 to 2 show that a column that is not text is accepted and gives its text form.
  EXPECT_EQ(text_of(con, "SELECT count(*) FROM (SELECT n, " + sql_trim_blanks("n") + " AS x FROM range(3) r(n)) "
                             "WHERE x <> CAST(n AS VARCHAR)"),
            "0");
}

TEST(SqlNormalizeTimestampVarchar, TextsOfTimestampsCastToTheRightInstant) {
  Connection con = io::connect_in_memory();
  con.execute("LOAD icu;");
  struct Case {
    std::string raw;
    std::string as_timestamptz;  // rendered in UTC
    std::string as_timestamp;
  };
  // An offset moves the instant but not the wall clock: 10:15 at +05:30 is 04:45 in UTC as
  // TIMESTAMPTZ, yet stays 10:15 as TIMESTAMP. Unreadable text gives NULL through TRY_CAST.
  const std::vector<Case> cases = {
      {"2024-03-01 10:15:00+0530", "2024-03-01 04:45:00+00", "2024-03-01 10:15:00"},
      {" 2024-03-01 10:15:00 +05:30 ", "2024-03-01 04:45:00+00", "2024-03-01 10:15:00"},
      {"2024-03-01T10:15:00.250Z", "2024-03-01 10:15:00.25+00", "2024-03-01 10:15:00.25"},
      {"2024-03-01 10:15:00 Z", "2024-03-01 10:15:00+00", "2024-03-01 10:15:00"},
      {"2024-03-01 10:15:00", "2024-03-01 10:15:00+00", "2024-03-01 10:15:00"},
      {"2024-03-01", "2024-03-01 00:00:00+00", "2024-03-01 00:00:00"},
      {"not a date", "<NULL>", "<NULL>"},
  };
  con.execute("CREATE TABLE t (v VARCHAR)");
  for (const auto& c : cases) {
    // The table holds one row at a time, so the scalar queries below read the current case.
    con.execute("DELETE FROM t");
    con.execute("INSERT INTO t VALUES (?)", {Value{c.raw}});
    const std::string normalised = sql_normalize_timestamp_varchar("t.v");
    EXPECT_EQ(text_of(con, "SELECT CAST(TRY_CAST(" + normalised + " AS TIMESTAMPTZ) AS VARCHAR) FROM t"),
              c.as_timestamptz)
        << c.raw;
    EXPECT_EQ(text_of(con, "SELECT CAST(TRY_CAST(" + normalised + " AS TIMESTAMP) AS VARCHAR) FROM t"), c.as_timestamp)
        << c.raw;
  }
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
