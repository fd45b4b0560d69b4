/*
 * Checks how a frame is prepared for Snowflake and written there: the type chosen for each column,
 * text turned into timestamps, and the statements and bulk writes sent. A fake warehouse stands in
 * for the service; it records statements and writes, counts cursors and keeps its tables in
 * DuckDB, where the tests read the outcome back. Replacing a table goes through a separate load
 * table that takes the target's place at commit, so a failure before that leaves the old rows.
 * Several tests end by checking that no cursor is still open.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_warehouse.hpp"
#include "velora/core/errors.hpp"
#include "velora/zuvo_compiler/io/output_bridge.hpp"

namespace velora::zuvo_compiler::io {
namespace {

using testing_support::FakeWarehouse;

// An empty optional becomes a missing value, which the conversion test needs to tell from blank
// text.
Column text_column(const std::string& name, const std::vector<std::optional<std::string>>& values) {
  Column column(name, ColumnType::String);
  for (const auto& value : values) {
    if (value) {
      column.push_back(*value);
    } else {
      column.push_null();
    }
  }
  return column;
}

Column int_column(const std::string& name, const std::vector<int64_t>& values) {
  Column column(name, ColumnType::Int64);
  for (int64_t value : values) column.push_back(value);
  return column;
}

// Values are microseconds since 1970 in UTC; the column type marks them as zoned.
Column zoned_column(const std::string& name, const std::vector<int64_t>& micros) {
  Column column(name, ColumnType::TimestampTz);
  for (int64_t value : micros) column.push_back(TimestampTz{value});
  return column;
}

// Letter case does not matter. A bare `date` or `to` is not enough, and neither is `at` inside
// another word, as in `atlas`.
TEST(OutputBridge, DatetimeColumnNames) {
  for (const char* name : {"created_at", "Valid_From", "opt_in_to", "Customer_Birthdate", "event_time_utc", "order_date"}) {
    EXPECT_TRUE(is_datetime_column_name(name)) << name;
  }
  for (const char* name : {"date", "timestamp", "updated", "", "atlas", "to"}) {
    EXPECT_FALSE(is_datetime_column_name(name)) << name;
  }
}

// The columns hold no rows, so the types follow from the declared column kinds and not from
// values. Names and order carry over unchanged.
TEST(OutputBridge, WarehouseTypesFollowTheColumnKinds) {
  const DataFrame frame({Column("a", ColumnType::Int64), Column("b", ColumnType::Double), Column("c", ColumnType::Bool),
                         Column("d", ColumnType::String), Column("e", ColumnType::Timestamp),
                         Column("f", ColumnType::TimestampTz), Column("g", ColumnType::Date)});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "NUMBER(38,0)"}, {"b", "FLOAT"},        {"c", "BOOLEAN"}, {"d", "VARCHAR"},
      {"e", "TIMESTAMP_NTZ"}, {"f", "TIMESTAMP_TZ"}, {"g", "DATE"}};
  EXPECT_EQ(snowflake_schema_from_df(frame), expected);
}

// Each column is decided as a whole. `created_at` converts in spite of a missing and a blank
// value, while `valid_from` stays text because of one value that is no date.
TEST(OutputBridge, TextBecomesTimestampsOnlyWhenEveryValueReads) {
  const DataFrame frame({
      text_column("created_at", {"2024-01-02", std::nullopt, " ", "2024-01-03 10:00:00"}),
      text_column("updated_at", {"2024-01-02T10:00:00Z", "2024-01-02 12:00:00+02:00", std::nullopt, std::nullopt}),
      text_column("valid_from", {"2024-01-02", "not a date", std::nullopt, std::nullopt}),
      text_column("mixed_at", {"2024-01-02", "2024-01-02T10:00:00Z", std::nullopt, std::nullopt}),
      text_column("note", {"2024-01-02", "2024-01-03", std::nullopt, std::nullopt}),
      int_column("expires_at", {1700000000, 1, 2, 3}),
  });
  const DataFrame before = frame;
  const DataFrame out = normalize_datetime_columns_for_snowflake(frame);
  EXPECT_EQ(frame, before);  // the caller's frame stays as it was

  const Column& created = out.column("created_at");
  EXPECT_EQ(created.type(), ColumnType::Timestamp);
  // 1704153600 seconds is 2024-01-02 at midnight, the time given to a date without one.
  EXPECT_EQ(created.at(0), Value(Timestamp{1704153600000000}));
  EXPECT_TRUE(created.is_null(1));
  EXPECT_TRUE(created.is_null(2));  // blank text is a missing value
  EXPECT_EQ(created.at(3), Value(Timestamp{1704276000000000}));
  const Column& updated = out.column("updated_at");
  EXPECT_EQ(updated.type(), ColumnType::TimestampTz);
  EXPECT_EQ(updated.at(0), Value(TimestampTz{1704189600000000}));
  // 12:00 at an offset of +02:00 is 10:00 UTC, so both texts give the same instant.
  EXPECT_EQ(updated.at(1), updated.at(0));
  // One value that does not read, or a mix of zoned and naive values: nothing is converted.
  EXPECT_EQ(out.column("valid_from"), frame.column("valid_from"));
  EXPECT_EQ(out.column("mixed_at"), frame.column("mixed_at"));
  // The values read as dates, but the name does not mark a datetime column. `expires_at` has such
  // a name but holds integers, and those are not guessed to be epoch seconds.
  EXPECT_EQ(out.column("note"), frame.column("note"));
  EXPECT_EQ(out.column("expires_at"), frame.column("expires_at"));
}

TEST(OutputBridge, WritesToTheNamedTableWithEveryCursorClosed) {
  FakeWarehouse warehouse;
  const DataFrame frame({int_column("id", {1, 2}), text_column("name", {"a", "b"})});
  struct Target {
    const char* database;
    const char* schema;
    const char* table;
  };
  // As the compiler resolves db.schema.table, schema.table and table against the current ones.
  for (const Target& target : {Target{"OTHER_DB", "SALES", "T1"}, Target{"VELORA_DB", "SALES", "T2"},
                               Target{"VELORA_DB", "PUBLIC", "T3"}}) {
    SCOPED_TRACE(target.table);
    write_snowflake_with_connection(frame, warehouse, target.database, target.schema, target.table);
    const std::string table = std::string("\"") + target.database + "\".\"" + target.schema + "\".\"" + target.table + "\"";
    // The ids 1 and 2 add up to 3. The column is asked for as `ID` because the frame's name
    // arrives in upper case, and the cast is needed because DuckDB sums integers into a wider type
    // than int64_t.
    EXPECT_EQ(std::get<int64_t>(warehouse.duckdb().query_value("SELECT CAST(SUM(\"ID\") AS BIGINT) FROM " + table)), 3);
  }
  EXPECT_EQ(warehouse.open_cursors(), 0u);
  // The old contents are replaced, and no load table is left behind.
  write_snowflake_with_connection(DataFrame({int_column("id", {7}), text_column("name", {"z"})}), warehouse,
                                  "OTHER_DB", "SALES", "T1");
  // 7 shows a replacement; rows added to the old ones would give 10.
  EXPECT_EQ(std::get<int64_t>(warehouse.duckdb().query_value("SELECT CAST(SUM(\"ID\") AS BIGINT) FROM \"OTHER_DB\".\"SALES\".\"T1\"")), 7);
  EXPECT_EQ(std::get<int64_t>(warehouse.duckdb().query_value(
                "SELECT COUNT(*) FROM duckdb_tables() WHERE table_name LIKE 'VELORA_LOAD_%'")),
            0);
  EXPECT_EQ(warehouse.open_cursors(), 0u);
  for (const auto& statement : warehouse.statements()) {
    // Names are bound, never pasted.
    EXPECT_EQ(statement.sql.find("OTHER_DB"), std::string::npos) << statement.sql;
  }
}

// Two ways to fail are covered. A write that throws passes its DatabaseError on; a write that
// merely reports no success becomes a ValueError with the full table name. In both cases the table
// written first keeps its rows.
TEST(OutputBridge, AFailedLoadLeavesTheExistingTable) {
  FakeWarehouse warehouse;
  const DataFrame frame({int_column("id", {1, 2})});
  write_snowflake_with_connection(frame, warehouse, "VELORA_DB", "PUBLIC", "KEEP");
  warehouse.fail_writes("upload failed");
  EXPECT_THROW(write_snowflake_with_connection(DataFrame({int_column("id", {9})}), warehouse, "VELORA_DB", "PUBLIC",
                                               "KEEP"),
               snowflake::DatabaseError);
  EXPECT_EQ(std::get<int64_t>(warehouse.duckdb().query_value("SELECT CAST(SUM(\"ID\") AS BIGINT) FROM \"VELORA_DB\".\"PUBLIC\".\"KEEP\"")),
            3);
  EXPECT_EQ(warehouse.open_cursors(), 0u);

  FakeWarehouse refusing;
  write_snowflake_with_connection(frame, refusing, "VELORA_DB", "PUBLIC", "KEEP");
  // Set after the first write, so that one succeeds and there is a table to protect.
  refusing.script_write_result({false, 0, 0, "nothing loaded"});
  try {
    write_snowflake_with_connection(frame, refusing, "VELORA_DB", "PUBLIC", "KEEP");
    FAIL() << "expected a failure";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Failed to write data to Snowflake table VELORA_DB.PUBLIC.KEEP");
  }
  EXPECT_EQ(std::get<int64_t>(refusing.duckdb().query_value("SELECT COUNT(*) FROM \"VELORA_DB\".\"PUBLIC\".\"KEEP\"")), 2);
}

// Staging loads the rows into a table of its own, and commit puts them in the target's place. This
// lets a caller load several tables first and replace them once the loads have succeeded.
TEST(OutputBridge, AStagedTableReplacesItsTargetOnlyWhenCommitted) {
  FakeWarehouse warehouse;
  Connection backing = warehouse.duckdb();
  const auto sum = [&](const char* table) {
    return std::get<int64_t>(backing.query_value(std::string("SELECT CAST(SUM(\"ID\") AS BIGINT) FROM "
                                                             "\"VELORA_DB\".\"PUBLIC\".\"") + table + "\""));
  };
  const auto load_tables = [&] {
    return std::get<int64_t>(
        backing.query_value("SELECT COUNT(*) FROM duckdb_tables() WHERE table_name LIKE 'VELORA_LOAD_%'"));
  };
  write_snowflake_with_connection(DataFrame({int_column("id", {1, 2})}), warehouse, "VELORA_DB", "PUBLIC", "A");
  write_snowflake_with_connection(DataFrame({int_column("id", {3})}), warehouse, "VELORA_DB", "PUBLIC", "B");
  {
    // Staged, then given up: the targets stay as they were and the loads are dropped.
    StagedSnowflakeTable a =
        stage_snowflake_with_connection(DataFrame({int_column("id", {10})}), warehouse, "VELORA_DB", "PUBLIC", "A");
    // Moving hands the load table on to `b`. One load table is counted after the move and none
    // after the block, though both objects are destroyed there.
    StagedSnowflakeTable b = std::move(a);
    EXPECT_EQ(load_tables(), 1);
    EXPECT_EQ(sum("A"), 3);
  }
  EXPECT_EQ(load_tables(), 0);

  StagedSnowflakeTable a =
      stage_snowflake_with_connection(DataFrame({int_column("id", {10})}), warehouse, "VELORA_DB", "PUBLIC", "A");
  StagedSnowflakeTable b =
      stage_snowflake_with_connection(DataFrame({int_column("id", {20})}), warehouse, "VELORA_DB", "PUBLIC", "B");
  // Both loads are done, yet A still sums to 1 + 2 = 3 until its commit.
  EXPECT_EQ(sum("A"), 3);
  a.commit();
  b.commit();
  EXPECT_EQ(sum("A"), 10);
  EXPECT_EQ(sum("B"), 20);
  EXPECT_EQ(load_tables(), 0);
  // A staged table can be committed once; a second try is an error and does not pass silently.
  EXPECT_THROW(a.commit(), ValueError);
  EXPECT_EQ(warehouse.open_cursors(), 0u);
}

// With a zoned column the load table is created by a statement with explicit types, instead of
// leaving the types to the bulk writer. The three statements create the load table, build the
// target from it and drop it; the bulk write is recorded separately.
TEST(OutputBridge, AZonedColumnGetsATableWithExplicitTypes) {
  FakeWarehouse warehouse;
  const DataFrame frame({int_column("id", {1}), zoned_column("seen_at", {1704189600000000})});
  write_snowflake_with_connection(frame, warehouse, "VELORA_DB", "PUBLIC", "EVENTS");
  const auto statements = warehouse.statements();
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0].sql, "CREATE TABLE identifier(?) (id NUMBER(38,0), seen_at TIMESTAMP_TZ)");
  EXPECT_EQ(statements[1].sql, "CREATE OR REPLACE TABLE identifier(?) AS SELECT * FROM identifier(?)");
  // The target travels as one dotted text bound to the first `identifier(?)`.
  EXPECT_EQ(statements[1].params.at(0), Value(std::string("VELORA_DB.PUBLIC.EVENTS")));
  EXPECT_EQ(statements[2].sql, "DROP TABLE IF EXISTS identifier(?)");
  ASSERT_EQ(warehouse.writes().size(), 1u);
  // The table exists by now with its types, so the writer must neither create nor overwrite it.
  // Identifiers stay unquoted to match the unquoted names in the CREATE statement.
  EXPECT_FALSE(warehouse.writes()[0].options.auto_create_table);
  EXPECT_FALSE(warehouse.writes()[0].options.overwrite);
  EXPECT_FALSE(warehouse.writes()[0].options.quote_identifiers);
  // DESCRIBE gives a row per column with the type second, so this is the type of `seen_at`, in
  // DuckDB's wording.
  EXPECT_EQ(warehouse.duckdb().query_df("DESCRIBE \"VELORA_DB\".\"PUBLIC\".\"EVENTS\"").column(1).at(1),
            Value(std::string("TIMESTAMP WITH TIME ZONE")));

  // Adding rows: the table is created only when missing, and the rows accumulate.
  write_snowflake_with_connection(frame, warehouse, "VELORA_DB", "PUBLIC", "EVENTS", "append");
  // This being the last statement shows that appending writes straight to the target, with no
  // replacing and no load table to drop afterwards.
  EXPECT_EQ(warehouse.statements().back().sql,
            "CREATE TABLE IF NOT EXISTS identifier(?) (id NUMBER(38,0), seen_at TIMESTAMP_TZ)");
  EXPECT_EQ(std::get<int64_t>(warehouse.duckdb().query_value("SELECT COUNT(*) FROM \"VELORA_DB\".\"PUBLIC\".\"EVENTS\"")), 2);
  EXPECT_EQ(warehouse.open_cursors(), 0u);
}

// Without a zoned column the bulk writer may create the table itself, so no statement is sent.
// Overwriting is off, and two writes of one row leave two rows.
TEST(OutputBridge, AddingRowsWithoutAZonedColumnIsOneBulkWrite) {
  FakeWarehouse warehouse;
  const DataFrame frame({int_column("id", {1})});
  write_snowflake_with_connection(frame, warehouse, "VELORA_DB", "PUBLIC", "T", "append");
  write_snowflake_with_connection(frame, warehouse, "VELORA_DB", "PUBLIC", "T", "append");
  EXPECT_TRUE(warehouse.statements().empty());
  ASSERT_EQ(warehouse.writes().size(), 2u);
  EXPECT_TRUE(warehouse.writes()[0].options.auto_create_table);
  EXPECT_FALSE(warehouse.writes()[0].options.overwrite);
  EXPECT_EQ(std::get<int64_t>(warehouse.duckdb().query_value("SELECT COUNT(*) FROM \"VELORA_DB\".\"PUBLIC\".\"T\"")), 2);
}

// A leading digit, a space or a letter outside ASCII would need quotes, and names are sent without
// them. The check comes before the first cursor is opened, so a refusal leaves no trace in the
// warehouse.
TEST(OutputBridge, RefusesColumnNamesThatNeedQuotesBeforeSendingAnything) {
  for (const char* name : {"1st_order", "first order", "naïve", ""}) {
    FakeWarehouse warehouse;
    EXPECT_THROW(write_snowflake_with_connection(DataFrame({int_column(name, {1})}), warehouse, "D", "S", "T"),
                 ValueError)
        << name;
    EXPECT_TRUE(warehouse.statements().empty());
    EXPECT_TRUE(warehouse.writes().empty());
    EXPECT_EQ(warehouse.cursors_opened(), 0u);
  }
  FakeWarehouse warehouse;
  // A dollar sign inside a name, a leading underscore and mixed case are accepted.
  write_snowflake_with_connection(DataFrame({int_column("Amount_USD$", {1}), int_column("_x", {2})}), warehouse,
                                  "VELORA_DB", "PUBLIC", "T");
  EXPECT_EQ(warehouse.writes().size(), 1u);
}

// The zoned column makes the write begin with a CREATE TABLE, which is set to fail. The error must
// reach the caller before the bulk write starts, with the cursor closed on the way out.
TEST(OutputBridge, AFailedStatementClosesItsCursorAndLoadsNothing) {
  FakeWarehouse warehouse;
  warehouse.fail_when_contains("CREATE TABLE identifier", "no privilege");
  const DataFrame frame({zoned_column("seen_at", {0})});
  EXPECT_THROW(write_snowflake_with_connection(frame, warehouse, "VELORA_DB", "PUBLIC", "T"), snowflake::DatabaseError);
  EXPECT_TRUE(warehouse.writes().empty());
  EXPECT_EQ(warehouse.open_cursors(), 0u);
}

}  // namespace
}  // namespace velora::zuvo_compiler::io
