// The SQL texts and expression analysis behind the segment table: cohort CASE items, the
// most-recent deduplication CTE, table references, date casts and source-expression checks.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/segments.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;

// ---------------------------------------------------------------------------------------------
// Fixed thresholds

TEST(FixedThresholdCohortSql, BucketsBelowEachThresholdAndTheRestIntoTheLastLabel) {
  // Buckets include their lower bound and exclude their upper one, so 99 is 'low', 100 is 'mid'
  // and 500 is 'high'. The NULL test has to come first: comparisons with NULL are never true, so a
  // missing value would otherwise fall through to ELSE and be labelled 'high'.
  EXPECT_EQ(build_fixed_threshold_cohort_sql("spend_band", "total_spend", json{100, 500}, json{"low", "mid", "high"}),
            "CASE WHEN (total_spend) IS NULL THEN NULL WHEN (total_spend) < 100 THEN 'low' "
            "WHEN (total_spend) >= 100 AND (total_spend) < 500 THEN 'mid' ELSE 'high' END AS \"spend_band\"");

  // No thresholds: every non-null value takes the one label.
  EXPECT_EQ(build_fixed_threshold_cohort_sql("all", "x + 1", json::array(), json{"only"}),
            "CASE WHEN (x + 1) IS NULL THEN NULL ELSE 'only' END AS \"all\"");

  // Surplus labels: the ELSE branch takes the last one, the third is never used.
  EXPECT_EQ(build_fixed_threshold_cohort_sql("s", "v", json{1, 2}, json{"a", "b", "unused", "d"}),
            "CASE WHEN (v) IS NULL THEN NULL WHEN (v) < 1 THEN 'a' WHEN (v) >= 1 AND (v) < 2 THEN 'b' "
            "ELSE 'd' END AS \"s\"");

  // Names and labels are quoted, whatever they hold.
  EXPECT_EQ(build_fixed_threshold_cohort_sql("My \"Seg\"", "v", json{1}, json{"it's", "b"}),
            "CASE WHEN (v) IS NULL THEN NULL WHEN (v) < 1 THEN 'it''s' ELSE 'b' END AS \"My \"\"Seg\"\"\"");
}

// The threshold's text goes straight into the statement, so each form must be a valid SQL number.
// Integers stay integers, doubles keep a decimal point or an exponent, and text is trimmed and
// otherwise kept as spelled. The infinities have no plain numeric literal and are written as a
// cast from text.
TEST(FixedThresholdCohortSql, WritesEachThresholdAsANumber) {
  struct Case {
    json threshold;
    std::string sql;
  };
  const Case cases[] = {
      {100, "100"},
      {-7, "-7"},
      {100.0, "100.0"},
      {20.5, "20.5"},
      {0.00001, "1e-05"},
      {1e16, "1e+16"},
      {" 250 ", "250"},  // text that spells a number
      {"1.5e3", "1.5e3"},
      {std::numeric_limits<double>::infinity(), "CAST('inf' AS DOUBLE)"},
      {-std::numeric_limits<double>::infinity(), "CAST('-inf' AS DOUBLE)"},
  };
  for (const Case& c : cases) {
    // JSON has no infinity, so both infinite thresholds appear as null in this trace. The expected
    // SQL in the failure message tells them apart.
    SCOPED_TRACE(c.threshold.dump());
    EXPECT_EQ(build_fixed_threshold_cohort_sql("s", "v", json::array({c.threshold}), json{"a", "b"}),
              "CASE WHEN (v) IS NULL THEN NULL WHEN (v) < " + c.sql + " THEN 'a' ELSE 'b' END AS \"s\"");
  }
}

// A wrong value in a list of the right shape gives a `ValueError`. A wrong shape, or a label that
// is not text, gives a `TypeError`.
TEST(FixedThresholdCohortSql, RefusesWhatItCannotBuild) {
  // Too few labels, or none at all.
  EXPECT_THROW(build_fixed_threshold_cohort_sql("s", "v", json{1, 2}, json{"a"}), ValueError);
  // Even without thresholds one label is needed, because the ELSE branch must have something to
  // return.
  EXPECT_THROW(build_fixed_threshold_cohort_sql("s", "v", json::array(), json::array()), ValueError);
  // A threshold that is not a number never reaches the SQL.
  EXPECT_THROW(build_fixed_threshold_cohort_sql("s", "v", json{"0 THEN 'x' END, (SELECT 1"}, json{"a", "b"}),
               ValueError);
  // A boolean is refused although it could be converted to 1.
  EXPECT_THROW(build_fixed_threshold_cohort_sql("s", "v", json{true}, json{"a", "b"}), ValueError);
  EXPECT_THROW(build_fixed_threshold_cohort_sql("s", "v", json{1}, json{"a", 2}), TypeError);
  // The nested braces build a JSON object, {"t": 1}, not a list, so this passes a mapping where a
  // list of thresholds is expected.
  EXPECT_THROW(build_fixed_threshold_cohort_sql("s", "v", json{{"t", 1}}, json{"a", "b"}), TypeError);
  EXPECT_THROW(build_fixed_threshold_cohort_sql("s", "v", json{1}, json("ab")), TypeError);
}

// ---------------------------------------------------------------------------------------------
// Percentile thresholds

class PercentileCohortSql : public ::testing::Test {
 protected:
  // The five values are already in order and a sixth row is NULL in both columns. An interpolated
  // percentile p lies at position p * 4 among the five, so 0.25 gives 10.0, 0.5 gives 20.5 and
  // 0.75 gives 40.0. If the NULL row counted as a value, these positions would shift.
  void SetUp() override {
    con_.execute(
        "CREATE TABLE joined_data AS SELECT * FROM (VALUES (0.0, DATE '2024-01-01'), (10.0, DATE '2024-01-02'), "
        "(20.5, DATE '2024-01-03'), (40.0, DATE '2024-01-04'), (100.0, DATE '2024-01-05'), (NULL, NULL)) "
        "AS t(spend, seen)");
  }
  Connection con_ = io::connect_in_memory();
};

TEST_F(PercentileCohortSql, BucketsAtTheComputedPercentiles) {
  testing::LogCapture logs;
  // The result carries both the finished CASE item and the query that found its boundaries. The
  // boundaries are fixed numbers by then, so the item no longer depends on the percentile query
  // when it runs.
  const auto built = build_percentile_cohort_sql(con_, "spend_q", "spend", json{0.25, 0.5, 0.75},
                                                 json{"q1", "q2", "q3", "q4"}, "joined_data");
  EXPECT_EQ(built.select_item,
            "CASE WHEN (spend) IS NULL THEN NULL WHEN (spend) < 10.0 THEN 'q1' "
            "WHEN (spend) >= 10.0 AND (spend) < 20.5 THEN 'q2' WHEN (spend) >= 20.5 AND (spend) < 40.0 THEN 'q3' "
            "ELSE 'q4' END AS \"spend_q\"");
  // All percentiles come from one call that returns a list, which is unpacked by position. DuckDB
  // lists start at 1, hence q[1] for the first percentile.
  EXPECT_EQ(built.percentile_query,
            "\n    SELECT\n        q[1] AS p25, q[2] AS p50, q[3] AS p75\n    FROM (SELECT quantile_cont((spend), "
            "[0.25, 0.5, 0.75]) AS q FROM joined_data\n    WHERE (spend) IS NOT NULL)\n    ");
  EXPECT_EQ(logs.count(level_enum::warn), 0u);
}

// The positions are 0.255 * 4 = 1.02 and 0.259 * 4 = 1.036, between the values 10.0 and 20.5. That
// gives 10.21 and 10.378, which become 10.2 and 10.3 with one decimal. Reading the result by alias
// instead of by position would give both buckets the same boundary.
TEST_F(PercentileCohortSql, AliasesTruncateAndSharedAliasesKeepTheirOwnValues) {
  // 0.29 * 100 is 28.999... in double precision; 0.255 and 0.259 share the alias p25.
  const auto built =
      build_percentile_cohort_sql(con_, "s", "spend", json{0.255, 0.259, 0.29}, json{"a", "b", "c", "d"},
                                  "joined_data");
  EXPECT_NE(built.percentile_query.find("AS p25, "), std::string::npos);
  // The line break after the alias shows that p28 is the last column. Rounding 28.999... would
  // have produced p29.
  EXPECT_NE(built.percentile_query.find("AS p28\n"), std::string::npos) << built.percentile_query;
  // Each percentile reads its own column (the view's decimals keep one digit): 0.255 -> 10.2,
  // 0.259 -> 10.3.
  EXPECT_NE(built.select_item.find("WHEN (spend) < 10.2 THEN 'a' WHEN (spend) >= 10.2 AND (spend) < 10.3 THEN 'b'"),
            std::string::npos)
      << built.select_item;
}

// A percentile over no values is NULL, which gives no boundary, so the WHEN branches disappear.
// This is a normal result for an empty column and not a failure, which is why the item remains a
// CASE and nothing is logged.
TEST_F(PercentileCohortSql, AllNullValuesLeaveOnlyTheElseBranchWithoutAWarning) {
  testing::LogCapture logs;
  const auto built = build_percentile_cohort_sql(con_, "s", "CAST(NULL AS DOUBLE)", json{0.5}, json{"lo", "hi"},
                                                 "joined_data");
  EXPECT_EQ(built.select_item, "CASE WHEN (CAST(NULL AS DOUBLE)) IS NULL THEN NULL ELSE 'hi' END AS \"s\"");
  EXPECT_EQ(logs.count(level_enum::warn), 0u);
}

// A segment whose boundaries cannot be found must not stop the others, so its column becomes NULL
// under the expected alias and the reason goes to the log.
TEST_F(PercentileCohortSql, FailuresOfTheQueryOrItsValuesGiveANullColumnAndAWarning) {
  struct Case {
    const char* expression;
    json labels;
  };
  const Case cases[] = {
      {"seen", json{"a", "b"}},                 // dates are no boundaries
      {"no_such_column", json{"a", "b"}},       // the database rejects the query
      {"spend", json::array()},                 // no label for the bucket
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    testing::LogCapture logs;
    const auto built = build_percentile_cohort_sql(con_, "seg", c.expression, json{0.5}, c.labels, "joined_data");
    EXPECT_EQ(built.select_item, "NULL AS \"seg\"");
    // The query text is returned even after a failure, so the caller can still show what was
    // tried.
    EXPECT_NE(built.percentile_query.find("FROM joined_data"), std::string::npos);
    EXPECT_TRUE(logs.contains(level_enum::warn, "Failed to calculate percentiles for segment 'seg': "));
  }
}

// Mistakes in the configuration's types throw instead of giving a NULL column. The rule is
// stricter than for fixed thresholds: "0.5" as text is refused here, while " 250 " is accepted
// there. A label list that is merely empty counts as a failed segment, but labels that are not a
// list at all end the call.
TEST_F(PercentileCohortSql, APercentileThatIsNotANumberFailsTheCall) {
  EXPECT_THROW(build_percentile_cohort_sql(con_, "s", "spend", json{"0.5"}, json{"a", "b"}, "joined_data"),
               ValueError);
  EXPECT_THROW(build_percentile_cohort_sql(con_, "s", "spend", json{0.5}, json("ab"), "joined_data"), TypeError);
}

// ---------------------------------------------------------------------------------------------
// Most-recent deduplication

TEST(MostRecentDeduplicationSql, KeepsTheFirstRowPerProfileInTheGivenOrder) {
  // ROW_NUMBER gives exactly one row per profile the number 1, even when two rows share the same
  // timestamp. A ranking that repeats numbers on ties would let both through and duplicate the
  // profile in later joins.
  EXPECT_EQ(build_most_recent_deduplication_sql("consent", "consent_effective_at DESC", "consent_dedup"),
            "\n    \"consent_dedup\" AS (\n        SELECT *\n        FROM (\n            SELECT *,\n"
            "                ROW_NUMBER() OVER (\n                    PARTITION BY profile_id ORDER BY "
            "\"consent_effective_at\" DESC\n                ) AS rn\n            FROM \"consent\"\n"
            "        ) ranked\n        WHERE rn = 1\n    )\n    ");

  struct Case {
    const char* order_by;
    const char* ordering;
  };
  // Without a direction the order is DESC, so the newest row wins. Extra blanks and letter case do
  // not matter, and anything after the direction, such as NULLS LAST, is dropped.
  const Case cases[] = {
      {"consent_effective_at", "\"consent_effective_at\" DESC"},
      {"consent_effective_at asc", "\"consent_effective_at\" ASC"},
      {"  consent_effective_at \t  Desc  ", "\"consent_effective_at\" DESC"},
      {"consent_effective_at DESC NULLS LAST", "\"consent_effective_at\" DESC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order_by);
    const std::string sql = build_most_recent_deduplication_sql("consent", c.order_by);
    // With no third argument, the CTE is named after the table with `_dedup` appended.
    EXPECT_TRUE(sql.starts_with("\n    \"consent_dedup\" AS (")) << sql;
    EXPECT_NE(sql.find(std::string("PARTITION BY profile_id ORDER BY ") + c.ordering + "\n"), std::string::npos)
        << sql;
  }
}

// The column is quoted as an identifier, but the second word is written as it is. That word must
// therefore be exactly ASC or DESC, which also rules out NULLS in that place.
TEST(MostRecentDeduplicationSql, RefusesAnOrderWithoutColumnOrWithAnotherDirection) {
  EXPECT_THROW(build_most_recent_deduplication_sql("consent", "   "), ValueError);
  // The direction is written as a keyword, so only ASC and DESC may pass.
  EXPECT_THROW(build_most_recent_deduplication_sql("consent", "consent_effective_at DESC)--"), ValueError);
  EXPECT_THROW(build_most_recent_deduplication_sql("consent", "consent_effective_at NULLS"), ValueError);
}

// ---------------------------------------------------------------------------------------------
// Expression analysis

TEST(SqlKeywords, HoldsTheLanguageWordsOnly) {
  // The exact size means that adding or removing a word must be a deliberate change here too. Type
  // names such as integer are not in the set.
  EXPECT_EQ(SQL_KEYWORDS.size(), 165u);
  for (const char* word : {"coalesce", "current_date", "isoyear", "try_cast", "with"}) {
    EXPECT_TRUE(SQL_KEYWORDS.count(word)) << word;
  }
  EXPECT_FALSE(SQL_KEYWORDS.count("integer"));
}

class TableReferences : public ::testing::Test {
 protected:
  // `shared` is in two tables and `computed_at` in two, so an expression that uses them shows
  // which table is preferred.
  void SetUp() override {
    con_.execute(
        "CREATE TABLE dim_zuvo_demographic (profile_id VARCHAR, age INTEGER, city VARCHAR, status VARCHAR, "
        "shared VARCHAR, computed_at TIMESTAMP);"
        "CREATE TABLE dim_zuvo_metric (profile_id VARCHAR, total_orders BIGINT, total_spend DOUBLE, "
        "shared DOUBLE, computed_at TIMESTAMP);"
        "CREATE TABLE fct_zuvo_consent (profile_id VARCHAR, consent_state VARCHAR, consent_effective_at TIMESTAMP)");
  }

  // Wraps the expression in a list with one segment. It is stored under the key that belongs to
  // the type: `source_expression` for categorical cohorts and `filter` for every other type,
  // including those whose filter should be ignored.
  TableReferenceMap detect(const std::string& type, const std::string& expression) {
    const char* key = type == "categorical_cohort" ? "source_expression" : "filter";
    return detect_table_references(con_, json::array({{{"name", "s"}, {"type", type}, {key, expression}}}));
  }

  Connection con_ = io::connect_in_memory();
};

// Demographics are searched first, so `shared` and `computed_at` are credited to that table alone.
// Words inside literals do not count: 'Age' does not pull in the `age` column. Type names,
// function names and unknown words such as `state` are left out without an error. The segment type
// is matched in any letter case, and a `source_based` segment yields nothing even though its
// filter names a real column.
TEST_F(TableReferences, AssignsEachNamedColumnToTheFirstTableThatHasIt) {
  struct Case {
    const char* type;
    const char* expression;
    ColumnSet demographics, metrics, consent;
  };
  const Case cases[] = {
      {"filter_based", "COALESCE(total_orders, 0) > 5", {}, {"total_orders"}, {}},
      {"FILTER_BASED", "status = 'VIP' AND consent_state = 'granted'", {"status"}, {}, {"consent_state"}},
      {"filter_based", "state IN ('CA', 'NY') OR city = 'Age'", {"city"}, {}, {}},
      {"filter_based", "CAST(age AS INTEGER) > 3 AND total_spend::DOUBLE PRECISION > 1", {"age"}, {"total_spend"}, {}},
      {"filter_based", "shared > 1 AND computed_at IS NOT NULL", {"computed_at", "shared"}, {}, {}},
      {"filter_based", "CURRENT_DATE > now()", {}, {}, {}},
      {"categorical_cohort", "total_spend / NULLIF(total_orders, 0)", {}, {"total_orders", "total_spend"}, {}},
      {"source_based", "age", {}, {}, {}},
      {"filter_based", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const TableReferenceMap found = detect(c.type, c.expression);
    EXPECT_EQ(found.demographics, c.demographics);
    EXPECT_EQ(found.metrics, c.metrics);
    EXPECT_EQ(found.consent, c.consent);
  }
}

TEST_F(TableReferences, ReadsColumnSetsLowerCasedAndEmptyForMissingTables) {
  // Quoted identifiers keep their capitals and blanks in the database, so this table shows that
  // names are lowered but otherwise unchanged.
  con_.execute("CREATE TABLE mixed (\"Profile_ID\" VARCHAR, \"Total Spend\" DOUBLE)");
  EXPECT_EQ(_get_column_set(con_, "mixed"), (ColumnSet{"profile_id", "total spend"}));
  // A missing table gives an empty set instead of an exception, so a caller can treat an absent
  // table as one without columns.
  EXPECT_EQ(_get_column_set(con_, "no_such_table"), ColumnSet{});
  EXPECT_THROW(detect_table_references(con_, json::object()), TypeError);
  EXPECT_THROW(detect_table_references(con_, json::array({"not a mapping"})), AttributeError);
}

// Either sign is enough. `Order_Count` is taken for its MAX measure, while `lifetime_value` is a
// SUM and is taken for its name alone. `revenue` has neither sign, and the last entry has no name
// to report. Names are returned in lower case.
TEST(IdentifyDateColumns, TakesMaxMeasuresAndDateLikeNames) {
  const json config = {{"metrics",
                        {{{"name", "lifetime_value"}, {"measure", "SUM(amount)"}},
                         {{"name", "Order_Count"}, {"measure", "MAX(order_date)"}},
                         {{"name", "revenue"}, {"measure", "SUM(amount)"}},
                         {{"name", "First_Purchase"}},
                         {{"measure", "max(order_date)"}}}}};
  EXPECT_EQ(identify_date_columns(config), (ColumnSet{"first_purchase", "lifetime_value", "order_count"}));
  EXPECT_EQ(identify_date_columns(json::object()), ColumnSet{});
  EXPECT_THROW(identify_date_columns(json::array()), TypeError);
  // A measure that is present but is not text is an error, unlike a missing measure, which the
  // `First_Purchase` entry above shows to be allowed.
  EXPECT_THROW(identify_date_columns(json{{"metrics", {{{"name", "x"}, {"measure", 5}}}}}), AttributeError);
}

// Matching works on whole words. `purchase_date` is also the end of `last_purchase_date`, and
// replacing it there would break the longer name. The column set is in lower case, but the filter
// keeps its own spelling inside the cast. A column that is already cast somewhere in the filter is
// left alone everywhere in it, so the bare `order_date` after the equals sign stays bare.
TEST(CastDateColumnsInFilter, WrapsBareOccurrencesOfDateColumns) {
  struct Case {
    const char* filter;
    ColumnSet columns;
    const char* expected;
  };
  const Case cases[] = {
      {"last_order_date > '2024-01-01'", {}, "last_order_date > '2024-01-01'"},
      {"last_purchase_date > purchase_date", {"last_purchase_date", "purchase_date"},
       "CAST(last_purchase_date AS DATE) > CAST(purchase_date AS DATE)"},
      {"Last_Order_Date >= '2024-01-01'", {"last_order_date"}, "CAST(Last_Order_Date AS DATE) >= '2024-01-01'"},
      {"cast(last_order_date as timestamp) > now() OR last_order_date IS NULL", {"last_order_date"},
       "cast(last_order_date as timestamp) > now() OR last_order_date IS NULL"},
      {"CAST(order_date AS DATE) = order_date", {"order_date"}, "CAST(order_date AS DATE) = order_date"},
      // A literal that spells a column name is a value and stays as written.
      {"note = 'order_date' AND order_date IS NOT NULL", {"order_date"},
       "note = 'order_date' AND CAST(order_date AS DATE) IS NOT NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(cast_date_columns_in_filter(c.filter, c.columns), c.expected);
  }
}

// Strings, quoted names and comments are read as DuckDB reads them: a name inside any of them is
// not a reference and stays as written, and a quote inside a quoted name or an escape string
// hides nothing after it from the rewrite.
TEST(CastDateColumnsInFilter, LeavesStringsQuotedNamesAndCommentsAsWritten) {
  const ColumnSet columns = {"order_date"};
  // Each filter contains something a simple quote counter would misread. In E'\'' the backslash
  // escapes the middle quote, so the string ends at the third one. Taking the backslash as an
  // ordinary character would leave a string open and hide the real `order_date` that follows. The
  // apostrophe in "it's" would do the same if quoted names were not recognised.
  const std::pair<const char*, const char*> cases[] = {
      {"\"it's\" = 'x' OR order_date > '2024-01-01'", "\"it's\" = 'x' OR CAST(order_date AS DATE) > '2024-01-01'"},
      {"note = E'\\'' AND order_date > '2024-01-01'", "note = E'\\'' AND CAST(order_date AS DATE) > '2024-01-01'"},
      {"note = $$order_date$$ AND order_date IS NULL", "note = $$order_date$$ AND CAST(order_date AS DATE) IS NULL"},
      {"\"order_date\" IS NULL", "\"order_date\" IS NULL"},
      {"order_date IS NULL -- order_date", "CAST(order_date AS DATE) IS NULL -- order_date"},
  };
  for (const auto& [filter, expected] : cases) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(cast_date_columns_in_filter(filter, columns), expected);
  }
}

// The check has two stages. Words that look like columns are compared with the given set first,
// which allows a message listing every unknown name. The database then tries the expression, which
// catches what the word check cannot.
TEST(ValidateSourceExpression, ChecksColumnsThenRunsATrialQuery) {
  Connection con = io::connect_in_memory();
  con.execute("CREATE TABLE joined_data AS SELECT 'P1' AS profile_id, 10.0 AS total_spend, 'gold' AS tier");
  const ColumnSet available = {"profile_id", "total_spend", "tier"};

  EXPECT_TRUE(validate_source_expression(con, "total_spend * 2", "joined_data", available).usable);
  // Quoted words and type names are not columns.
  EXPECT_TRUE(validate_source_expression(con, "CASE WHEN tier = 'gold score' THEN CAST(total_spend AS INTEGER) END",
                                         "joined_data", available)
                  .usable);

  const ExpressionCheck missing = validate_source_expression(con, "tier_score + spendd", "joined_data", available);
  EXPECT_FALSE(missing.usable);
  // The names come from an unordered set, so either order is correct.
  EXPECT_TRUE(missing.message == "References columns that don't exist: {'spendd', 'tier_score'}" ||
              missing.message == "References columns that don't exist: {'tier_score', 'spendd'}")
      << missing.message;

  // Without a column list only the trial decides.
  const ExpressionCheck failed = validate_source_expression(con, "no_such_column + 1", "joined_data", {});
  // An empty column set means that the columns are not known, not that there are none. The first
  // stage is skipped and the message comes from the database.
  EXPECT_FALSE(failed.usable);
  EXPECT_NE(failed.message.find("no_such_column"), std::string::npos);
  const ExpressionCheck ok = validate_source_expression(con, "total_spend", "joined_data", {});
  EXPECT_TRUE(ok.usable);
  // An empty message goes with a usable expression, so the text is only meaningful when `usable`
  // is false.
  EXPECT_EQ(ok.message, "");
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
