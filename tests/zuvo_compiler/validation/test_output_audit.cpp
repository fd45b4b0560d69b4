/*
 * These tests build small DuckDB tables in memory, run validate_outputs over them with a JSON
 * configuration, and check the named pass or fail results together with the log records. A shared
 * set of passing tables and a shared configuration form the baseline, and most tests break one
 * thing in it or replace part of it. Key names and their order are part of what is tested, so a
 * change to the baseline tables or configuration usually needs a matching change to the expected
 * key list. Later tests cover missing tables, statements that fail while running, and absent or
 * wrongly shaped configuration.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/validation/output_audit.hpp"

namespace velora::zuvo_compiler::validation {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;
using velora::testing::LogCapture;

// Profile tables that pass every check.
void create_passing_tables(Connection& con) {
  // Column order matters here, because the per-column keys follow it and later INSERT statements
  // give values by position.
  con.execute(R"(
    CREATE TABLE dim_zuvo_demographic AS
      SELECT * FROM (VALUES ('P1', 'Ann'), ('P2', 'Bo')) t(profile_id, first_name);
    CREATE TABLE dim_zuvo_metric AS
      SELECT profile_id, revenue, CAST(orders AS BIGINT) AS "LTV", CAST(total AS DECIMAL(18,2)) AS total, label,
             CURRENT_TIMESTAMP AS computed_at
      FROM (VALUES ('P1', 10.5, 2, 3.25, 'a'), ('P2', 0.0, 0, 0, 'b')) t(profile_id, revenue, orders, total, label);
    CREATE TABLE fct_zuvo_consent AS
      SELECT * FROM (VALUES ('h1', 'P1', 'crm', 'EMAIL', 'promotional', 'granted', TIMESTAMP '2024-01-01'),
                            ('h2', 'P2', 'crm', 'sms', 'Transactional', 'unknown', TIMESTAMP '2024-01-02'))
      t(hash_id, profile_id, consent_source, consent_medium, consent_purpose, consent_state, consent_effective_at);
    CREATE TABLE dim_zuvo_segment AS
      SELECT * FROM (VALUES ('P1', TRUE, 'low', 1), ('P2', NULL, NULL, 0)) t(profile_id, is_vip, tier, flag);
    CREATE TABLE fct_zuvo_orders_v2 AS SELECT * FROM (VALUES ('o1', 'P1')) t(order_id, profile_id);
  )");
}

// Tier and Categorical_Cohort differ in case from the tier column and from the usual lowercase
// spelling, yet they must still select the label check. The flag column has no segment entry and
// so falls back to the boolean check. Of the sources, only orders yields a key, and its suffix
// leads to the table fct_zuvo_orders_v2 while the key keeps the source name.
json audit_config() {
  return json::parse(R"J({
    "segments": [
      {"name": "is_vip", "type": "filter_based", "filter": "revenue > 5"},
      {"name": "Tier", "type": "Categorical_Cohort", "source_expression": "revenue",
       "boundaries": {"type": "fixed_thresholds", "thresholds": [1, 5], "labels": ["low", "it's mid", "high"]}}
    ],
    "sources": [
      {"name": "crm", "type": "dimension"},
      {"name": "orders", "type": "fact", "suffix": "orders_v2"},
      {"name": "visits", "type": "Fact"},
      {"name": "blank", "type": "fact", "suffix": ""}
    ]
  })J");
}

// Order is significant, since tests compare the whole vector. Tables come in the sequence
// demographic, metric, consent, segment, then fact sources, with the profile_id checks ahead of
// the column checks in each table except consent, where only the NULL check applies. Column names
// keep their case, as in metrics_LTV_non_negative.
const std::vector<std::string> ALL_KEYS = {
    "dim_zuvo_no_null_profile_id",
    "dim_zuvo_no_duplicates",
    "metrics_no_null_profile_id",
    "metrics_no_duplicates",
    "metrics_revenue_non_negative",
    "metrics_LTV_non_negative",
    "metrics_total_non_negative",
    "consent_no_null_profile_id",
    "consent_hash_id_not_null",
    "consent_consent_source_not_null",
    "consent_consent_medium_valid_values",
    "consent_consent_purpose_valid_values",
    "consent_consent_state_valid_values",
    "consent_effective_at_not_null",
    "segments_no_null_profile_id",
    "segments_no_duplicates",
    "segments_is_vip_boolean",
    "segments_tier_valid_labels",
    "segments_flag_boolean",
    "orders_no_null_profile_id",
};

// Names come back in the order the checks were recorded, so comparing the result with a
// one-element vector also proves that every other check passed.
std::vector<std::string> failed(const ValidationChecks& checks) {
  std::vector<std::string> names;
  for (const auto& [name, passed] : checks.entries()) {
    if (!passed) names.push_back(name);
  }
  return names;
}

TEST(ValidateOutputs, PassingTablesGiveEveryKeyInOrderAndLogNothing) {
  Connection con = io::connect_in_memory();
  create_passing_tables(con);
  // The capture has to exist before the audit runs, or the empty-log expectation below would prove
  // nothing.
  LogCapture logs;
  const ValidationChecks checks = validate_outputs(con, audit_config());
  EXPECT_EQ(checks.names(), ALL_KEYS);
  EXPECT_TRUE(failed(checks).empty());
  EXPECT_TRUE(logs.records().empty());
  // A second run on the same connection must give an equal result, so an audit may not leave
  // behind anything that alters the next one.
  EXPECT_EQ(validate_outputs(con, audit_config()), checks);
}

// Each change must trip exactly one check. An inserted row therefore needs valid values in its
// other columns, and a single NULL profile_id must not count as a duplicate.
TEST(ValidateOutputs, EachFailedCheckIsFalseWithItsWarning) {
  struct Case {
    const char* change;
    const char* key;
    const char* warning;
  };
  // Duplicates are counted by id, not by surplus row: adding P1 twice to the existing P1 makes
  // three rows but is reported as 1. For consent values NULL is invalid, so one fax and one NULL
  // give 2, whereas a NULL tier in the segment table is accepted.
  const Case cases[] = {
      {"INSERT INTO dim_zuvo_demographic VALUES (NULL, 'x')", "dim_zuvo_no_null_profile_id",
       "dim_zuvo_demographic has 1 rows with NULL profile_id"},
      {"INSERT INTO dim_zuvo_demographic VALUES ('P1', 'x'), ('P1', 'y')", "dim_zuvo_no_duplicates",
       "dim_zuvo_demographic has 1 duplicate profile_ids"},
      {"INSERT INTO dim_zuvo_metric VALUES (NULL, 1, 1, 1, 'c', NULL)", "metrics_no_null_profile_id",
       "dim_zuvo_metric has 1 rows with NULL profile_id"},
      {"INSERT INTO dim_zuvo_metric VALUES ('P2', 1, 1, 1, 'c', NULL)", "metrics_no_duplicates",
       "dim_zuvo_metric has 1 duplicate profile_ids"},
      {"UPDATE dim_zuvo_metric SET \"LTV\" = -1", "metrics_LTV_non_negative", "dim_zuvo_metric.LTV has 2 negative values"},
      // A decimal column is reported as DECIMAL(18,2): it is checked all the same.
      {"UPDATE dim_zuvo_metric SET total = -0.01 WHERE profile_id = 'P1'", "metrics_total_non_negative",
       "dim_zuvo_metric.total has 1 negative values"},
      {"UPDATE fct_zuvo_consent SET profile_id = NULL", "consent_no_null_profile_id",
       "fct_zuvo_consent has 2 rows with NULL profile_id"},
      {"UPDATE fct_zuvo_consent SET hash_id = NULL WHERE hash_id = 'h1'", "consent_hash_id_not_null",
       "fct_zuvo_consent.hash_id has 1 NULL values"},
      {"UPDATE fct_zuvo_consent SET consent_source = NULL", "consent_consent_source_not_null",
       "fct_zuvo_consent.consent_source has 2 NULL values"},
      {"UPDATE fct_zuvo_consent SET consent_medium = CASE hash_id WHEN 'h1' THEN 'fax' ELSE NULL END",
       "consent_consent_medium_valid_values", "fct_zuvo_consent.consent_medium has 2 invalid values"},
      {"UPDATE fct_zuvo_consent SET consent_purpose = 'marketing'", "consent_consent_purpose_valid_values",
       "fct_zuvo_consent.consent_purpose has 2 invalid values"},
      {"UPDATE fct_zuvo_consent SET consent_state = NULL WHERE hash_id = 'h2'", "consent_consent_state_valid_values",
       "fct_zuvo_consent.consent_state has 1 invalid values"},
      {"UPDATE fct_zuvo_consent SET consent_effective_at = NULL", "consent_effective_at_not_null",
       "fct_zuvo_consent.consent_effective_at has 2 NULL values"},
      {"INSERT INTO dim_zuvo_segment VALUES (NULL, TRUE, 'low', 1)", "segments_no_null_profile_id",
       "dim_zuvo_segment has 1 rows with NULL profile_id"},
      {"INSERT INTO dim_zuvo_segment VALUES ('P1', TRUE, 'low', 1)", "segments_no_duplicates",
       "dim_zuvo_segment has 1 duplicate profile_ids"},
      {"UPDATE dim_zuvo_segment SET flag = 2 WHERE profile_id = 'P1'", "segments_flag_boolean",
       "dim_zuvo_segment.flag has 1 non-boolean values"},
      {"UPDATE dim_zuvo_segment SET tier = 'mega' WHERE profile_id = 'P1'", "segments_tier_valid_labels",
       "dim_zuvo_segment.tier has 1 values not in configured labels: ['low', \"it's mid\", 'high']"},
      {"INSERT INTO fct_zuvo_orders_v2 VALUES ('o2', NULL)", "orders_no_null_profile_id",
       "fct_zuvo_orders_v2 has 1 rows with NULL profile_id"},
  };
  Connection con = io::connect_in_memory();
  create_passing_tables(con);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    con.execute("BEGIN TRANSACTION");  // each change is undone before the next
    con.execute(c.change);
    // A fresh capture for each case keeps the count of one record below from including warnings of
    // earlier cases.
    LogCapture logs;
    // The audit has to use the connection that opened the transaction, because the uncommitted
    // change is visible only there.
    const ValidationChecks checks = validate_outputs(con, audit_config());
    con.execute("ROLLBACK");
    EXPECT_EQ(checks.names(), ALL_KEYS);
    EXPECT_EQ(failed(checks), std::vector<std::string>{c.key});
    EXPECT_TRUE(logs.contains(level_enum::warn, c.warning));
    EXPECT_EQ(logs.records().size(), 1u);
  }
}

// The stored value is it's mid, with the quote doubled only for SQL. The same label in the
// configuration must reach the query with its quote intact, or it would end the string literal
// early.
TEST(ValidateOutputs, ALabelWithAQuoteIsMatchedLiterally) {
  Connection con = io::connect_in_memory();
  create_passing_tables(con);
  con.execute("UPDATE dim_zuvo_segment SET tier = 'it''s mid' WHERE profile_id = 'P1'");
  EXPECT_EQ(validate_outputs(con, audit_config()).get("segments_tier_valid_labels"), true);
}

TEST(ValidateOutputs, MissingTablesAreErrorsWithTheirTableKeysFalse) {
  Connection con = io::connect_in_memory();
  LogCapture logs;
  const ValidationChecks checks = validate_outputs(con, audit_config());
  // Only table-level keys appear, since the column keys depend on columns that cannot be read from
  // an absent table. Consent has a single such key because it has no duplicate check.
  EXPECT_EQ(checks.names(),
            (std::vector<std::string>{"dim_zuvo_no_null_profile_id", "dim_zuvo_no_duplicates",
                                      "metrics_no_null_profile_id", "metrics_no_duplicates",
                                      "consent_no_null_profile_id", "segments_no_null_profile_id",
                                      "segments_no_duplicates", "orders_no_null_profile_id"}));
  EXPECT_EQ(failed(checks).size(), checks.size());
  for (const char* message : {"Error validating dim_zuvo_demographic: ", "Error validating dim_zuvo_metric: ",
                              "Error validating fct_zuvo_consent: ", "Error validating dim_zuvo_segment: ",
                              "Error validating fct_zuvo_orders_v2: "}) {
    EXPECT_TRUE(logs.contains(level_enum::err, message)) << message;
  }
  // One error is logged per table, not per key: eight false keys come from five errors.
  EXPECT_EQ(logs.count(level_enum::err), 5u);
}

TEST(ValidateOutputs, ACheckWhoseStatementFailsIsRecordedFalseWithAnError) {
  Connection con = io::connect_in_memory();
  create_passing_tables(con);
  // Views whose columns fail only when read: the table-level checks still run, the column
  // checks cannot.
  con.execute(R"(
    DROP TABLE dim_zuvo_metric;
    CREATE VIEW dim_zuvo_metric AS
      SELECT profile_id, CAST(raw AS INTEGER) AS broken, 1 AS fine FROM (VALUES ('P1', 'x')) t(profile_id, raw);
    DROP TABLE fct_zuvo_consent;
    CREATE VIEW fct_zuvo_consent AS
      SELECT 'h1' AS hash_id, 'P1' AS profile_id, 'crm' AS consent_source, CAST('x' AS INTEGER) AS consent_medium,
             'promotional' AS consent_purpose, 'granted' AS consent_state, TIMESTAMP '2024-01-01' AS consent_effective_at;
  )");
  LogCapture logs;
  const ValidationChecks checks = validate_outputs(con, audit_config());
  EXPECT_EQ(checks.get("metrics_broken_non_negative"), false);
  // The broken column comes before this one in the view, so a true result shows that one failed
  // column check does not stop those after it.
  EXPECT_EQ(checks.get("metrics_fine_non_negative"), true);
  EXPECT_EQ(checks.get("metrics_no_null_profile_id"), true);
  EXPECT_EQ(checks.get("consent_consent_medium_valid_values"), false);
  EXPECT_EQ(checks.get("consent_hash_id_not_null"), true);
  EXPECT_EQ(checks.get("consent_no_null_profile_id"), true);
  EXPECT_TRUE(logs.contains(level_enum::err, "Error validating dim_zuvo_metric.broken: "));
  EXPECT_TRUE(logs.contains(level_enum::err, "Error validating fct_zuvo_consent.consent_medium: "));
}

TEST(ValidateOutputs, WithoutConfigurationEverySegmentColumnIsBooleanAndNoFactIsChecked) {
  // A null document and an empty object must behave alike. With no segment definitions, tier loses
  // its label check and is tested as a boolean instead.
  for (const json& config : {json(), json::object()}) {
    Connection con = io::connect_in_memory();
    create_passing_tables(con);
    LogCapture logs;
    const ValidationChecks checks = validate_outputs(con, config);
    EXPECT_FALSE(checks.contains("orders_no_null_profile_id"));
    EXPECT_EQ(checks.get("segments_is_vip_boolean"), true);
    // Label text compared with TRUE and FALSE: DuckDB refuses the statement.
    EXPECT_EQ(checks.get("segments_tier_boolean"), false);
    // A segment column whose statement fails is logged as a warning, unlike the metric and consent
    // columns, which log an error.
    EXPECT_TRUE(logs.contains(level_enum::warn, "Error validating segment column tier: "));
  }
  Connection con = io::connect_in_memory();
  // No tables are created on this connection. Missing tables are recorded as failed checks and do
  // not throw, so the exception can only come from the configuration being an array.
  EXPECT_THROW(validate_outputs(con, json::array()), TypeError);
}

}  // namespace
}  // namespace velora::zuvo_compiler::validation
