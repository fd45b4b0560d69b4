/*
 * Checks the in-memory warehouse double, together with the name quoting and type code helpers that
 * warehouse callers rely on. Most cases follow one path: build a FakeWarehouse, prepare tables
 * through its DuckDB connection or script an answer, run statements through a ScopedCursor, then
 * compare the rows with the warehouse's logs. Those logs belong to the warehouse rather than the
 * cursor, so they can be read after a cursor has gone. Within a test the order of statements
 * matters, because tables, scripts and the current schema carry over from one to the next.
 */
#include <gtest/gtest.h>

#include "support/fake_warehouse.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/snowflake/connection.hpp"
#include "velora/snowflake/object_name.hpp"
#include "velora/snowflake/type_codes.hpp"

namespace velora {
namespace {

using snowflake::ScopedCursor;
using testing_support::FakeWarehouse;
using testing_support::ScriptedResult;

// A part is quoted on its own, so one awkward part leaves its neighbours bare. An empty part
// between two dots is kept as a quoted empty name, and a quote inside a part is doubled: say"hi"
// becomes "say""hi""" with the outer pair added.
TEST(SnowflakeObjectName, PlainPartsStayAndOthersAreQuoted) {
  const std::pair<const char*, const char*> cases[] = {
      {"overrides", "overrides"},
      {"DB.core.Over_rides$1", "DB.core.Over_rides$1"},
      {"db.my schema.t", "db.\"my schema\".t"},
      {"a-b", "\"a-b\""},
      {"say\"hi\".t", "\"say\"\"hi\"\"\".t"},
      {"a..b", "a.\"\".b"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(snowflake::quote_object_name(name), expected) << name;
}

// An unknown code gives an empty optional instead of a made-up name.
TEST(SnowflakeTypeCodes, TableLooksUpBothWays) {
  EXPECT_EQ(snowflake::field_type_name(0), "FIXED");
  EXPECT_EQ(snowflake::field_type_name(1), "REAL");
  EXPECT_EQ(snowflake::field_type_name(8), "TIMESTAMP_NTZ");
  EXPECT_EQ(snowflake::field_type_name(99), std::nullopt);
  EXPECT_EQ(snowflake::field_type_code("TIMESTAMP_TZ"), 7);
}

TEST(FakeWarehouse, RunsQueriesWithBoundParamsAndDescribesWarehouseTypes) {
  FakeWarehouse warehouse;
  warehouse.duckdb().execute(
      "CREATE TABLE customers (id BIGINT, amount DECIMAL(10,2), score DOUBLE, name VARCHAR, seen TIMESTAMPTZ)");
  // Bob's missing timestamp puts a null in the data, while the column type still has to come from
  // the table.
  warehouse.duckdb().execute("INSERT INTO customers VALUES (1, 2.50, 0.5, 'Ann', '2024-01-02 03:04:05+00'), "
                             "(2, 3.25, 1.5, 'Bob', NULL)");
  {
    ScopedCursor cursor(warehouse);
    cursor->execute("SELECT * FROM customers ORDER BY id");
    const auto description = cursor->description();
    ASSERT_TRUE(description);
    ASSERT_EQ(description->size(), 5u);
    EXPECT_EQ(std::get<int64_t>((*description)[0].type), 0);
    EXPECT_EQ((*description)[0].scale, 0);
    EXPECT_EQ(std::get<int64_t>((*description)[1].type), 0);
    // The scale of 2 is known only because this query has no bound values, so the fake can ask
    // DuckDB to DESCRIBE it; BIGINT and DECIMAL share code 0 and differ here by scale.
    EXPECT_EQ((*description)[1].scale, 2);
    EXPECT_EQ(std::get<int64_t>((*description)[2].type), 1);
    EXPECT_EQ(std::get<int64_t>((*description)[3].type), 2);
    EXPECT_EQ(std::get<int64_t>((*description)[4].type), 7);
    auto first = cursor->fetchone();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<std::string>((*first)[3]), "Ann");
    // fetchone and fetchall share one read position, so after Ann only Bob's row is left, and a
    // further fetchone finds the end.
    EXPECT_EQ(cursor->fetchall().size(), 1u);
    EXPECT_FALSE(cursor->fetchone());

    cursor->execute("SELECT name FROM customers WHERE id = ?", {Value{int64_t{2}}});
    EXPECT_EQ(cursor->fetch_pandas_all().column("name").strings(), std::vector<std::string>{"Bob"});
  }
  const auto statements = warehouse.statements();
  // The CREATE and INSERT went straight to DuckDB, not through a cursor, so only the two cursor
  // statements are logged.
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[1].sql, "SELECT name FROM customers WHERE id = ?");
  ASSERT_EQ(statements[1].params.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(statements[1].params[0]), 2);
  EXPECT_EQ(warehouse.cursors_opened(), 1u);
  // Leaving the inner block destroyed the ScopedCursor, which closed the cursor.
  EXPECT_EQ(warehouse.cursors_closed(), 1u);
}

TEST(FakeWarehouse, ServesScriptedResultsBatchesAndErrors) {
  FakeWarehouse warehouse;
  DataFrame first({Column("ID", ColumnType::Int64)});
  first.column(0).push_back(int64_t{1});
  DataFrame empty({Column("ID", ColumnType::Int64)});
  ScriptedResult result;
  // The empty frame in the middle proves that a batch without rows is delivered as such and isn't
  // taken for the end of the result.
  result.batches = {first, empty, first};
  result.fetch_error = "network gone";
  warehouse.script_result("SELECT 1 AS id", result);
  warehouse.script_error("DROP TABLE x", "no privilege");

  ScopedCursor cursor(warehouse);
  // Scripts match after outer blanks and trailing semicolons are trimmed, so this matches the
  // script for "DROP TABLE x" and the padded SELECT below matches too.
  EXPECT_THROW(cursor->execute("DROP TABLE x;"), snowflake::DatabaseError);
  cursor->execute("  SELECT 1 AS id ");
  ASSERT_TRUE(cursor->has_fetch_pandas_batches());
  auto batches = cursor->fetch_pandas_batches();
  EXPECT_EQ(batches.next()->num_rows(), 1u);
  EXPECT_EQ(batches.next()->num_rows(), 0u);
  EXPECT_EQ(batches.next()->num_rows(), 1u);
  // The scripted fetch error waits until the three batches have been handed out, like a connection
  // that drops midway.
  EXPECT_THROW(batches.next(), snowflake::DatabaseError);

  warehouse.set_fetch_pandas_batches(false);
  cursor->execute("SELECT 2 AS two");
  EXPECT_FALSE(cursor->has_fetch_pandas_batches());
  // With support switched off the call falls through to the base cursor, which raises
  // AttributeError.
  EXPECT_THROW(cursor->fetch_pandas_batches(), AttributeError);
  cursor.close();
  EXPECT_THROW(cursor->execute("SELECT 1"), snowflake::DatabaseError);
  EXPECT_EQ(warehouse.statement_texts().back(), "SELECT 1");  // recorded even when refused
}

TEST(FakeWarehouse, CutsQueryResultsIntoBatches) {
  FakeWarehouse warehouse;
  // Ten rows cut at four start new batches at rows 0, 4 and 8, so the last one holds the remaining
  // two.
  warehouse.set_batch_rows(4);
  ScopedCursor cursor(warehouse);
  cursor->execute("SELECT range AS n FROM range(10)");
  auto batches = cursor->fetch_pandas_batches();
  std::vector<size_t> sizes;
  while (auto batch = batches.next()) sizes.push_back(batch->num_rows());
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
}

TEST(FakeWarehouse, CursorFailureAndClosesAreRecorded) {
  FakeWarehouse warehouse;
  warehouse.fail_cursor("session expired");
  // The refusal comes before a cursor is recorded, which is why the counts below see one opened
  // cursor and the events hold no trace of this attempt.
  EXPECT_THROW(ScopedCursor cursor(warehouse), snowflake::DatabaseError);
  warehouse.fail_cursor(std::nullopt);
  try {
    ScopedCursor cursor(warehouse);
    cursor->execute("SELECT * FROM no_such_table");
    FAIL();
  } catch (const snowflake::DatabaseError& error) {
    EXPECT_NE(std::string(error.what()).find("no_such_table"), std::string::npos);
  }
  EXPECT_EQ(warehouse.cursors_opened(), 1u);
  // The exception unwound the ScopedCursor, so the cursor is closed although its statement failed.
  EXPECT_EQ(warehouse.open_cursors(), 0u);
  using Kind = testing_support::WarehouseEvent::Kind;
  const auto events = warehouse.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::Open);
  EXPECT_EQ(events[1].kind, Kind::Execute);
  EXPECT_EQ(events[1].detail, "SELECT * FROM no_such_table");
  EXPECT_EQ(events[2].kind, Kind::Close);
}

TEST(FakeWarehouse, UploadStatementsStageAndLoadAParquetFile) {
  TemporaryDirectory dir;
  FakeWarehouse warehouse;
  const auto parquet = dir.path() / "graph.parquet";
  warehouse.duckdb().execute("COPY (SELECT 'a1' AS source_id, TIMESTAMPTZ '2024-01-01 00:00:00+00' AS created_date) TO '" +
                             parquet.string() + "' (FORMAT PARQUET)");
  ScopedCursor cursor(warehouse);
  cursor->execute("USE DATABASE analytics");
  cursor->execute("USE SCHEMA \"Core\"");
  // Unquoted names are stored in upper case and quoted ones keep their case, hence ANALYTICS but
  // Core.
  EXPECT_EQ(warehouse.current_database(), "ANALYTICS");
  EXPECT_EQ(warehouse.current_schema(), "Core");
  cursor->execute("SELECT CURRENT_DATABASE(), CURRENT_SCHEMA()");
  auto row = cursor->fetchone();
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<std::string>((*row)[0]), "ANALYTICS");
  EXPECT_EQ(std::get<std::string>((*row)[1]), "Core");

  cursor->execute("CREATE OR REPLACE TEMP FILE FORMAT lnk_fmt TYPE = 'PARQUET' COMPRESSION = 'SNAPPY'");
  cursor->execute("CREATE OR REPLACE TEMP STAGE lnk_stage FILE_FORMAT = lnk_fmt");
  // The order is fixed: the stage must exist before PUT, and the file must be staged before COPY
  // INTO has anything to load.
  cursor->execute("PUT file://" + parquet.string() + " @lnk_stage/ AUTO_COMPRESS = FALSE");
  cursor->execute("CREATE OR REPLACE TABLE \"graph\" (\"SOURCE_ID\" VARCHAR DEFAULT NULL, "
                  "\"PROFILE_ID\" VARCHAR DEFAULT NULL, \"CREATED_DATE\" TIMESTAMP_TZ DEFAULT NULL)");
  // The file has no PROFILE_ID column, and its lower-case names must still find the upper-case
  // table columns; the checks below expect a null there and one loaded row.
  cursor->execute("COPY INTO \"graph\" FROM @lnk_stage FILE_FORMAT = (FORMAT_NAME = 'lnk_fmt') "
                  "MATCH_BY_COLUMN_NAME = CASE_INSENSITIVE ON_ERROR = 'CONTINUE'");
  EXPECT_EQ(warehouse.file_format_type("lnk_fmt"), "PARQUET");
  EXPECT_TRUE(warehouse.has_stage("LNK_STAGE"));
  EXPECT_EQ(warehouse.staged_files("lnk_stage").size(), 1u);

  const DataFrame loaded = warehouse.duckdb().query_df("SELECT * FROM analytics.\"Core\".graph");
  EXPECT_EQ(loaded.column_names(), (std::vector<std::string>{"SOURCE_ID", "PROFILE_ID", "CREATED_DATE"}));
  ASSERT_EQ(loaded.num_rows(), 1u);
  EXPECT_EQ(loaded.column(0).strings()[0], "a1");
  EXPECT_TRUE(loaded.column(1).is_null(0));
  EXPECT_EQ(loaded.column(2).type(), ColumnType::TimestampTz);

  // The stage exists here, so the missing file is what fails; the next statement names a stage
  // that was never created.
  EXPECT_THROW(cursor->execute("PUT file:///nonexistent.parquet @lnk_stage/"), snowflake::DatabaseError);
  EXPECT_THROW(cursor->execute("COPY INTO \"graph\" FROM @other_stage"), snowflake::DatabaseError);
}

TEST(FakeWarehouse, IdentifierMarkersAndBulkWrites) {
  FakeWarehouse warehouse;
  ScopedCursor cursor(warehouse);
  // The bound string replaces the whole identifier(?) marker as a three-part name, and the
  // database and schema are created on first use. The types are translated on the way, such as
  // FLOAT to DOUBLE.
  cursor->execute("CREATE TABLE identifier(?) (id NUMBER(38,0), happened_at TIMESTAMP_TZ, ratio FLOAT)",
                  {Value{std::string("db2.s2.events")}});
  const DataFrame columns = warehouse.duckdb().query_df(
      "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = 'DB2' AND table_name = 'EVENTS'");
  EXPECT_EQ(columns.column(1).strings(),
            (std::vector<std::string>{"DECIMAL(38,0)", "TIMESTAMP WITH TIME ZONE", "DOUBLE"}));

  DataFrame frame({Column("id", ColumnType::Int64), Column("label", ColumnType::String)});
  frame.column(0).push_back(int64_t{7});
  frame.column(1).push_back(std::string("x"));
  snowflake::WritePandasOptions options;
  options.database = "db2";
  options.schema = "s2";
  options.auto_create_table = true;
  // With quoting off, labels, id and label are folded to upper case, while the call log keeps the
  // table name as it was passed.
  options.quote_identifiers = false;
  const auto result = warehouse.write_pandas(frame, "labels", options);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.num_rows, 1);
  const DataFrame written = warehouse.duckdb().query_df("SELECT * FROM DB2.S2.LABELS");
  EXPECT_EQ(written.column_names(), (std::vector<std::string>{"ID", "LABEL"}));
  ASSERT_EQ(warehouse.writes().size(), 1u);
  EXPECT_EQ(warehouse.writes()[0].table_name, "labels");

  options.auto_create_table = false;
  EXPECT_THROW(warehouse.write_pandas(frame, "missing", options), snowflake::DatabaseError);
  // A scripted result is returned before any table is looked up or changed.
  warehouse.script_write_result({false, 0, 0, "refused"});
  EXPECT_FALSE(warehouse.write_pandas(frame, "labels", options).success);
}

}  // namespace
}  // namespace velora
