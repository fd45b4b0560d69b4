/*
 * Exercises loading data into DuckDB tables from five kinds of source: data frames, CSV, Parquet,
 * warehouse queries and Arrow tables. A typical test builds a source, loads it into a fresh
 * in-memory connection, then reads the catalog and the rows back through small query helpers. One
 * parameterized test holds the kinds to the same contract: names end up lower case, a missing
 * table is created and an existing one is appended to by column name. The other tests pin down
 * what differs by kind, chiefly the column types, and what is left behind when a load fails.
 * Warehouse queries run against a fake that counts its cursors, so leaks show up as well.
 */
#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>

#include "support/fake_warehouse.hpp"
#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/input_source_internal.hpp"
#include "velora/io/io.hpp"

namespace velora::io {
namespace {

using testing_support::FakeWarehouse;
using testing_support::ScriptedResult;

using testing_support::error_of;

// The query must yield a 64-bit integer, as count(*) does; std::get throws for another value type.
int64_t count(Connection& con, const std::string& sql) { return std::get<int64_t>(con.query_value(sql)); }

// (name, type) of every column of `table`, in order.
std::vector<std::pair<std::string, std::string>> columns_of(Connection& con, const std::string& table) {
  // Both sides of the name comparison are lowered, so a table created as "Customers" is found as
  // customers. The column names come back as stored, which lets callers check that a load has
  // lowered them.
  const DataFrame info = con.query_df(
      "SELECT column_name, data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) ORDER BY column_index",
      {table});
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t row = 0; row < info.num_rows(); ++row) {
    out.emplace_back(info.column(0).strings()[row], info.column(1).strings()[row]);
  }
  return out;
}

// The text must parse, because the result is dereferenced unchecked. An offset is folded into UTC:
// 14:07:09+02:00 gives the same count as 12:07:09.
int64_t micros(const char* text) { return datetime::parse_timestamp(text)->micros; }

// Two people with an upper-case integer key and a mixed-case e-mail column.
DataFrame people() {
  // Each row is pushed column by column, so both columns must receive the same number of entries.
  // The second e-mail is NULL so that tests can follow a NULL through each kind of source.
  DataFrame frame({Column("ID", ColumnType::Int64), Column("Email", ColumnType::String)});
  frame.column(0).push_back(int64_t{1});
  frame.column(0).push_back(int64_t{2});
  frame.column(1).push_back(std::string("a@x.io"));
  frame.column(1).push_null();
  return frame;
}

// The same two people as every kind of source.
struct SourceFixture {
  // The fixture must outlive the sources it makes: file sources name paths in this directory, and
  // the warehouse source is given the address of the member below.
  TemporaryDirectory dir;
  FakeWarehouse warehouse;
  // Kept apart from the connection under test, so the people registered here cannot be mistaken
  // for a table that a load created.
  Connection scratch = connect_in_memory();

  SourceFixture() {
    scratch.register_frame("people", people());
    scratch.execute("COPY people TO '" + (dir.path() / "people.csv").string() + "' (FORMAT CSV, HEADER)");
    scratch.execute("COPY people TO '" + (dir.path() / "people.parquet").string() + "' (FORMAT PARQUET)");
    // The quoted names keep their case in the fake warehouse, so this source also has to have its
    // names lowered.
    warehouse.duckdb().execute("CREATE TABLE people (\"ID\" BIGINT, \"Email\" VARCHAR)");
    warehouse.duckdb().execute("INSERT INTO people VALUES (1, 'a@x.io'), (2, NULL)");
  }

  InputSource make(SourceKind kind) {
    switch (kind) {
      case SourceKind::DF: return InputSource::from_df(people());
      case SourceKind::CSV: return InputSource::from_csv(dir.path() / "people.csv");
      case SourceKind::PARQUET: return InputSource::from_parquet(dir.path() / "people.parquet");
      case SourceKind::SNOWFLAKE: return InputSource::from_snowflake(&warehouse, "SELECT * FROM people ORDER BY 1");
      case SourceKind::ARROW: return InputSource::from_arrow(scratch.query_arrow("SELECT * FROM people"));
    }
    // Each enumerator returns above, so this is reached just for a value outside the enumeration.
    // It also keeps control from running off the end of a function that must return a source.
    throw std::logic_error("kind");
  }
};

class EveryKind : public ::testing::TestWithParam<SourceKind> {};

TEST_P(EveryKind, LoadsIntoAMissingTableAndAppendsToAnExistingOneOfAnyCase) {
  SourceFixture fixture;
  const InputSource source = fixture.make(GetParam());
  Connection con = connect_in_memory();

  // The expected columns are given in another case and order than the source has them, so that
  // check must depend on neither.
  source.load_into(con, "people", {"email", "ID"});
  const auto created = columns_of(con, "people");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0], (std::pair<std::string, std::string>{"id", "BIGINT"}));
  EXPECT_EQ(created[1], (std::pair<std::string, std::string>{"email", "VARCHAR"}));
  // Two loads of two people make four rows, and each load brings one NULL e-mail, hence two NULLs.
  // A source can be loaded more than once.
  source.load_into(con, "people");  // appends again
  EXPECT_EQ(count(con, "SELECT count(*) FROM people"), 4);
  EXPECT_EQ(count(con, "SELECT count(*) FROM people WHERE email IS NULL"), 2);

  // The columns stand in another order than in the source, with one the source lacks. Matching by
  // position would put the ids into "Extra"; matching by name fills "EMAIL" and "Id" and leaves
  // "Extra" to its default in both new rows.
  con.execute("CREATE TABLE \"Customers\" (\"Extra\" VARCHAR DEFAULT 'kept', \"EMAIL\" VARCHAR, \"Id\" BIGINT)");
  source.load_into(con, "customers");
  EXPECT_EQ(count(con, "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = 'customers'"), 1);
  const auto existing = columns_of(con, "customers");
  ASSERT_EQ(existing.size(), 3u);
  // Loading into an existing table lowers the names of all its columns, even the one the source
  // does not supply, and leaves their order alone.
  EXPECT_EQ(existing[0].first, "extra");
  EXPECT_EQ(existing[1].first, "email");
  EXPECT_EQ(existing[2].first, "id");
  EXPECT_EQ(count(con, "SELECT count(*) FROM customers WHERE extra = 'kept' AND id IN (1, 2)"), 2);

  if (GetParam() == SourceKind::SNOWFLAKE) {
    // Each of the three loads above runs the query again on a cursor of its own, and each cursor
    // is closed afterwards.
    EXPECT_EQ(fixture.warehouse.cursors_opened(), 3u);
    EXPECT_EQ(fixture.warehouse.open_cursors(), 0u);
  }
}

// The last argument names each test after its kind instead of its index. GoogleTest needs these
// names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(InputSource, EveryKind,
                         ::testing::Values(SourceKind::DF, SourceKind::CSV, SourceKind::PARQUET, SourceKind::SNOWFLAKE,
                                           SourceKind::ARROW),
                         [](const auto& info) { return std::string(to_string(info.param)); });

TEST(InputSource, ConstructorsAndDataFrameAccess) {
  auto frame = std::make_shared<const DataFrame>(people());
  const InputSource from_frame = InputSource::from_df(frame);
  // Comparing the pointers shows that the frame is shared with the caller and not copied.
  EXPECT_EQ(from_frame.as_dataframe().get(), frame.get());
  // Building a file source does not look for the file, so a path that leads nowhere is accepted
  // here and fails at load time.
  EXPECT_EQ(InputSource::from_csv("nowhere.csv").as_dataframe(), nullptr);
  EXPECT_EQ(InputSource::from_csv("nowhere.csv").fields().file_type, "csv");
  // The path is stored as given. The tilde is resolved when the source is loaded, so a change of
  // HOME in between counts.
  EXPECT_EQ(InputSource::from_parquet("~/x.parquet").fields().file_path, std::filesystem::path("~/x.parquet"));

  EXPECT_EQ(error_of([] { InputSource::from_df(std::shared_ptr<const DataFrame>()); }),
            "from_df requires a pandas DataFrame");
  EXPECT_EQ(error_of([] { InputSource::from_arrow(ArrowTable()); }), "from_arrow requires a pyarrow.Table");
  // The last text is white space outside ASCII, encoded as UTF-8, so a blank check that knows just
  // the ASCII characters would let it through.
  for (const char* blank : {"", "  \n\t", "\xE2\x80\x83"}) {
    EXPECT_EQ(error_of([&] { InputSource::from_snowflake(nullptr, blank); }),
              "from_snowflake requires a non-empty SQL string");
  }
  // A null connection is accepted at construction and refused at load. The SQL keeps its outer
  // spaces: blankness is tested, but the text is not trimmed.
  const InputSource query = InputSource::from_snowflake(nullptr, "  SELECT 1  ");
  EXPECT_EQ(query.fields().snowflake_sql, "  SELECT 1  ");
  EXPECT_EQ(query.as_dataframe(), nullptr);
}

TEST(InputSource, DataFrameTypesAndTimestampText) {
  Column flag("Flag", ColumnType::Bool);
  Column ratio("Ratio", ColumnType::Double);
  Column day("Day", ColumnType::Date);
  Column signup("Signup", ColumnType::Timestamp);
  Column zoned("Zoned", ColumnType::TimestampTz, "Europe/Paris");
  // Holds nothing but a NULL, so its type in the table cannot come from looking at values.
  Column never("Never", ColumnType::Timestamp);
  flag.push_back(true);
  ratio.push_back(0.25);
  // Dates count days from 1970-01-01: 19723 days lead to 2024-01-01, and 64 more to 2024-03-05.
  day.push_back(Date{19787});
  signup.push_back(Timestamp{micros("2024-03-05 14:07:09.12")});
  zoned.push_back(TimestampTz{micros("2024-03-05 14:07:09+02:00")});
  never.push_null();
  const DataFrame frame({flag, ratio, day, signup, zoned, never});
  const DataFrame before = frame;

  Connection con = connect_in_memory();
  InputSource::from_df(frame).load_into(con, "t");
  // Dates and timestamps from a data frame are stored as text, unlike those from an Arrow table,
  // which keep their types. The all-NULL timestamp column becomes VARCHAR too.
  EXPECT_EQ(columns_of(con, "t"), (std::vector<std::pair<std::string, std::string>>{{"flag", "BOOLEAN"},
                                                                                    {"ratio", "DOUBLE"},
                                                                                    {"day", "VARCHAR"},
                                                                                    {"signup", "VARCHAR"},
                                                                                    {"zoned", "VARCHAR"},
                                                                                    {"never", "VARCHAR"}}));
  const DataFrame stored = con.query_df("SELECT * FROM t");
  EXPECT_EQ(stored.column("day").strings()[0], "2024-03-05");
  // Fractions are padded to six digits, so .12 becomes .120000. The zoned value is written in UTC,
  // not in its column's zone: 14:07:09+02:00 becomes 12:07:09 with +00:00.
  EXPECT_EQ(stored.column("signup").strings()[0], "2024-03-05 14:07:09.120000");
  EXPECT_EQ(stored.column("zoned").strings()[0], "2024-03-05 12:07:09.000000+00:00");
  EXPECT_TRUE(stored.column("never").is_null(0));
  EXPECT_EQ(frame, before);  // the caller's frame keeps its names and kinds

  // Into an existing timestamp column the text is cast back by DuckDB.
  con.execute("CREATE TABLE typed (signup TIMESTAMP, zoned TIMESTAMPTZ)");
  // The selection leaves just the two columns that the target has, still under their mixed-case
  // names.
  InputSource::from_df(frame.select({"Signup", "Zoned"})).load_into(con, "typed");
  const DataFrame typed = con.query_df("SELECT * FROM typed");
  EXPECT_EQ(std::get<Timestamp>(typed.column(0).at(0)).micros, micros("2024-03-05 14:07:09.12"));
  EXPECT_EQ(std::get<TimestampTz>(typed.column(1).at(0)).micros, micros("2024-03-05 12:07:09"));

  // No rows: the table is still created.
  InputSource::from_df(DataFrame({Column("A", ColumnType::Int64)})).load_into(con, "empty_rows");
  // The column definitions come from the frame's columns and need no row.
  EXPECT_EQ(columns_of(con, "empty_rows").size(), 1u);
  EXPECT_EQ(count(con, "SELECT count(*) FROM empty_rows"), 0);
}

TEST(InputSource, ArrowTypesAreKeptTyped) {
  Connection con = connect_in_memory();
  con.execute("CREATE TYPE mood AS ENUM ('sad', 'ok')");
  // Covers narrow and unsigned integers, a decimal, a time and an enum, whose types change on the
  // way in, next to dates and timestamps, whose types stay.
  const ArrowTable table = con.query_arrow(
      "SELECT 1::TINYINT AS \"Small\", 2::UINTEGER AS unsigned_int, 1.5::FLOAT AS ratio, true AS flag, "
      "DATE '2024-01-02' AS day, TIMESTAMP '2024-01-02 03:04:05' AS naive, "
      "TIMESTAMPTZ '2024-01-02 03:04:05+00' AS zoned, 12.34::DECIMAL(10,2) AS amount, 'x' AS name, "
      "TIME '10:00:00' AS clock, 'ok'::mood AS mood");
  // Integers widen to BIGINT, while FLOAT and DECIMAL become DOUBLE. TIME and the enum arrive as
  // text, so the target needs no enum type of its own.
  InputSource::from_arrow(table).load_into(con, "t");
  EXPECT_EQ(columns_of(con, "t"), (std::vector<std::pair<std::string, std::string>>{
                                       {"small", "BIGINT"},
                                       {"unsigned_int", "BIGINT"},
                                       {"ratio", "DOUBLE"},
                                       {"flag", "BOOLEAN"},
                                       {"day", "DATE"},
                                       {"naive", "TIMESTAMP"},
                                       {"zoned", "TIMESTAMP WITH TIME ZONE"},
                                       {"amount", "DOUBLE"},
                                       {"name", "VARCHAR"},
                                       {"clock", "VARCHAR"},
                                       {"mood", "VARCHAR"},
                                   }));
  const DataFrame stored = con.query_df("SELECT amount, zoned, clock, mood FROM t");
  EXPECT_DOUBLE_EQ(std::get<double>(stored.column(0).at(0)), 12.34);
  EXPECT_EQ(std::get<TimestampTz>(stored.column(1).at(0)).micros, micros("2024-01-02 03:04:05"));
  EXPECT_EQ(stored.column(2).strings()[0], "10:00:00");
  EXPECT_EQ(stored.column(3).strings()[0], "ok");
  EXPECT_EQ(table.column_names()[0], "Small");  // the caller's table keeps its names

  // These are format strings of the Arrow C data interface. For timestamps, what follows the colon
  // is the zone: "tsn:" has none and maps to TIMESTAMP, while "tsn:+02:00" maps to the zoned type.
  // Lists and durations end up as VARCHAR.
  const std::pair<const char*, const char*> formats[] = {
      {"L", "BIGINT"},   {"g", "DOUBLE"},    {"e", "DOUBLE"},     {"tdm", "DATE"},
      {"tsn:", "TIMESTAMP"}, {"tsn:+02:00", "TIMESTAMP WITH TIME ZONE"}, {"d:38,9", "DOUBLE"},
      {"u", "VARCHAR"},  {"z", "VARCHAR"},   {"+l", "VARCHAR"},   {"tDu", "VARCHAR"},
  };
  for (const auto& [format, type] : formats) EXPECT_EQ(detail::arrow_format_to_duckdb(format, false), type) << format;
  // The flag outranks the format: "i" stands for a 32-bit integer, yet the result is VARCHAR.
  EXPECT_EQ(detail::arrow_format_to_duckdb("i", true), "VARCHAR");
}

TEST(InputSource, WarehouseTypeTable) {
  // Names are matched without regard to case or outer spaces. A scale may come separately or
  // inside the name: FIXED with scale 2 and fixed(38,2) both give DOUBLE, while FIXED with scale 0
  // or none gives BIGINT. NUMBER gives DOUBLE even at scale 0. Unrecognized and empty names fall
  // back to VARCHAR.
  const struct {
    const char* name;
    std::optional<int64_t> scale;
    const char* type;
  } cases[] = {
      {"FIXED", std::nullopt, "BIGINT"},
      {"FIXED", 0, "BIGINT"},
      {"FIXED", 2, "DOUBLE"},  // a scale must not be truncated away
      {"fixed(38,2)", std::nullopt, "DOUBLE"},
      {"FIXED(38,0)", std::nullopt, "BIGINT"},
      {"number(10,2)", std::nullopt, "DOUBLE"},
      {"NUMBER", 0, "DOUBLE"},
      {"REAL", std::nullopt, "DOUBLE"},  // the warehouse's REAL is double precision
      {"FLOAT", std::nullopt, "DOUBLE"},
      {"Integer", std::nullopt, "BIGINT"},
      {" Timestamp_Ltz ", std::nullopt, "TIMESTAMP WITH TIME ZONE"},
      {"TIMESTAMP_TZ(9)", std::nullopt, "TIMESTAMP WITH TIME ZONE"},
      {"timestamp_ntz", std::nullopt, "TIMESTAMP"},
      {"VARCHAR(16777216)", std::nullopt, "VARCHAR"},
      {"BINARY", std::nullopt, "BLOB"},
      {"DATE", std::nullopt, "DATE"},
      {"BOOLEAN", std::nullopt, "BOOLEAN"},
      {"VARIANT", std::nullopt, "VARCHAR"},
      {"GEOGRAPHY", std::nullopt, "VARCHAR"},
      {"", std::nullopt, "VARCHAR"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::snowflake_type_to_duckdb(c.name, c.scale), c.type) << c.name;

  // A type arrives either as a numeric code or as a name. Codes are looked up, an unknown one such
  // as 999 counts as TEXT, and a name passes through unchanged.
  EXPECT_EQ(detail::snowflake_description_type_name(int64_t{0}), "FIXED");
  EXPECT_EQ(detail::snowflake_description_type_name(int64_t{12}), "TIME");
  EXPECT_EQ(detail::snowflake_description_type_name(int64_t{999}), "TEXT");
  EXPECT_EQ(detail::snowflake_description_type_name(std::string("NUMBER(3,1)")), "NUMBER(3,1)");

  snowflake::Description description(3);
  description[0] = {"ID", int64_t{0}, 38, 0, true};
  // Same type code as the column before, but scale 2 instead of 0, which turns BIGINT into DOUBLE.
  description[1] = {"Amount", int64_t{0}, 10, 2, true};
  description[2] = {"Clock", int64_t{12}, std::nullopt, std::nullopt, true};
  EXPECT_EQ(detail::description_to_duckdb_columns(description),
            (std::vector<ColumnDefinition>{{"id", "BIGINT"}, {"amount", "DOUBLE"}, {"clock", "VARCHAR"}}));
}

TEST(InputSource, WarehouseLoadInBatchesClosesItsCursor) {
  FakeWarehouse warehouse;
  // Five rows at two per batch arrive as 2, 2 and 1, so the load must go on past the first batch
  // and take the partial last one.
  warehouse.set_batch_rows(2);
  warehouse.duckdb().execute(
      "CREATE TABLE orders AS SELECT range AS \"ORDER_ID\", (range * 1.25)::DECIMAL(10,2) AS \"AMOUNT\", "
      "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (range) HOUR AS \"PLACED_AT\" FROM range(5)");
  Connection con = connect_in_memory();
  const std::string sql = "SELECT * FROM orders ORDER BY 1";
  InputSource::from_snowflake(&warehouse, sql).load_into(con, "orders");
  EXPECT_EQ(columns_of(con, "orders"), (std::vector<std::pair<std::string, std::string>>{
                                           {"order_id", "BIGINT"}, {"amount", "DOUBLE"}, {"placed_at", "TIMESTAMP"}}));
  // The amounts are 0, 1.25, 2.5, 3.75 and 5, which add up to 12.5; a lost or repeated batch that
  // holds a nonzero amount would change the sum.
  EXPECT_DOUBLE_EQ(std::get<double>(con.query_value("SELECT sum(amount) FROM orders")), 12.5);
  EXPECT_EQ(std::get<Timestamp>(con.query_value("SELECT max(placed_at) FROM orders")).micros,
            micros("2024-01-01 04:00:00"));
  // The load sends the source's SQL word for word and no statement besides it.
  EXPECT_EQ(warehouse.statement_texts(), std::vector<std::string>{sql});
  EXPECT_EQ(warehouse.cursors_closed(), 1u);

  // A fetch that fails after the first batch: that batch stays, the error passes, the cursor closes.
  DataFrame batch({Column("ORDER_ID", ColumnType::Int64)});
  batch.column(0).push_back(int64_t{7});
  ScriptedResult failing;
  failing.description = snowflake::Description{{"ORDER_ID", int64_t{0}, 38, 0, true}};
  // An empty batch comes first, then one with a single row, then the error. An empty batch must
  // not end the load, or the row with 7 would be missing below.
  failing.batches = {DataFrame({Column("ORDER_ID", ColumnType::Int64)}), batch};
  failing.fetch_error = "network error while fetching";
  warehouse.script_result("SELECT order_id FROM flaky", failing);
  EXPECT_EQ(error_of([&] { InputSource::from_snowflake(&warehouse, "SELECT order_id FROM flaky").load_into(con, "flaky"); }),
            "network error while fetching");
  EXPECT_EQ(count(con, "SELECT count(*) FROM flaky"), 1);
  // The name is lower case although the load broke off, so lowering does not depend on a step
  // after the last fetch.
  EXPECT_EQ(columns_of(con, "flaky"), (std::vector<std::pair<std::string, std::string>>{{"order_id", "BIGINT"}}));

  // A statement the warehouse refuses: nothing is created, the cursor still closes.
  warehouse.script_error("SELECT * FROM secret", "Insufficient privileges");
  EXPECT_THROW(InputSource::from_snowflake(&warehouse, "SELECT * FROM secret").load_into(con, "secret"),
               snowflake::DatabaseError);
  EXPECT_FALSE(detail::table_exists(con, "secret"));

  // No connection: refused before any cursor is opened.
  EXPECT_THROW(InputSource::from_snowflake(nullptr, "SELECT 1").load_into(con, "none"), AssertionError);
  // The orders, flaky and secret loads opened one cursor each.
  EXPECT_EQ(warehouse.cursors_opened(), 3u);
  EXPECT_EQ(warehouse.open_cursors(), 0u);
}

TEST(InputSource, WarehouseLoadWithoutFrameBatches) {
  FakeWarehouse warehouse;
  // Without frame batches the load has to fetch its rows another way; NULLs and the mapping to
  // columns must come out the same.
  warehouse.set_fetch_pandas_batches(false);
  warehouse.duckdb().execute("CREATE TABLE t AS SELECT 1 AS \"N\", 'a' AS \"Label\", 0.5 AS \"R\" "
                             "UNION ALL SELECT 2, NULL, 1");
  Connection con = connect_in_memory();
  con.execute("CREATE TABLE target (n BIGINT, label VARCHAR, r DOUBLE)");
  InputSource::from_snowflake(&warehouse, "SELECT * FROM t ORDER BY 1").load_into(con, "target");
  EXPECT_EQ(count(con, "SELECT count(*) FROM target WHERE label IS NULL AND n = 2"), 1);

  // A statement without result columns: nothing is fetched or created, so the load fails.
  warehouse.script_result("CALL no_result()", ScriptedResult{});
  // The empty script has no description, so there are no columns from which to create u. The
  // cursor is closed all the same.
  EXPECT_THROW(InputSource::from_snowflake(&warehouse, "CALL no_result()").load_into(con, "u"), DuckDBError);
  EXPECT_EQ(warehouse.open_cursors(), 0u);
}

TEST(InputSource, FileLoadsFromHomeAndKeepsTimeWithZone) {
  TemporaryDirectory home;
  const char* old_home = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. From here on
  // old_home just tells whether HOME was set.
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  Connection con = connect_in_memory();
  con.execute("COPY (SELECT TIMETZ '10:30:00+02' AS clock, TIMESTAMPTZ '2024-01-05 10:30:00+02' AS at_utc) TO '" +
              (home.path() / "t.parquet").string() + "' (FORMAT PARQUET)");
  {
    // The enclosing block closes the stream, which flushes the text to disk before the load reads
    // it.
    std::ofstream csv(home.path() / "t.csv");
    csv << "ID,Signed_Up\n7,2024-01-05 10:30:00+02:00\n";
  }
  // HOME belongs to the whole process, so it must be restored before an assertion can leave the
  // test. Errors are therefore caught as text and checked after the restore.
  std::string csv_error;
  try {
    InputSource::from_parquet("~/t.parquet").load_into(con, "p");
    InputSource::from_csv("~/t.csv").load_into(con, "c");
  } catch (const std::exception& error) {
    csv_error = error.what();
  }
  // An unset HOME is removed again and not set to an empty string, which programs can tell apart.
  if (old_home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
  ASSERT_EQ(csv_error, "");

  const auto parquet_columns = columns_of(con, "p");
  // A time with zone keeps its type, while a timestamp with zone from a file becomes text in UTC:
  // 10:30 at +02 is stored as 08:30 with +00:00, from Parquet and CSV alike.
  EXPECT_EQ(parquet_columns[0].second, "TIME WITH TIME ZONE");
  EXPECT_EQ(parquet_columns[1].second, "VARCHAR");
  EXPECT_EQ(std::get<std::string>(con.query_value("SELECT at_utc FROM p")), "2024-01-05 08:30:00.000000+00:00");
  EXPECT_EQ(std::get<std::string>(con.query_value("SELECT signed_up FROM c")), "2024-01-05 08:30:00.000000+00:00");
  EXPECT_EQ(std::get<int64_t>(con.query_value("SELECT id FROM c")), 7);
}

TEST(InputSource, BadInputFailsClearlyAndLeavesTablesAsTheyWere) {
  TemporaryDirectory dir;
  Connection con = connect_in_memory();
  con.execute("CREATE TABLE kept (email VARCHAR)");
  con.execute("INSERT INTO kept VALUES ('a@x.io')");
  // Called after refused loads to show that neither rows nor columns were added. It holds until
  // the one successful load into kept further down.
  auto unchanged = [&] {
    EXPECT_EQ(count(con, "SELECT count(*) FROM kept"), 1);
    EXPECT_EQ(columns_of(con, "kept").size(), 1u);
  };

  const auto missing = dir.path() / "missing.csv";
  EXPECT_EQ(error_of([&] { InputSource::from_csv(missing).load_into(con, "kept"); }),
            "File not found: " + missing.string());
  // A directory exists but is not a file, and gets the same message as a missing path.
  EXPECT_EQ(error_of([&] { InputSource::from_parquet(dir.path()).load_into(con, "kept"); }),
            "File not found: " + dir.path().string());
  EXPECT_THROW(InputSource::from_csv(missing).load_into(con, "kept"), FileNotFoundError);
  unchanged();

  // The two names differ just by case and collide once lowered. The check applies to an existing
  // table and a missing one alike.
  DataFrame clash({Column("Email", ColumnType::String), Column("email", ColumnType::String)});
  clash.column(0).push_back(std::string("b@x.io"));
  clash.column(1).push_back(std::string("c@x.io"));
  for (const char* table : {"kept", "fresh"}) {
    EXPECT_EQ(error_of([&] { InputSource::from_df(clash).load_into(con, table); }),
              "Source has duplicate column names after lower-casing: ['email']");
  }
  FakeWarehouse warehouse;
  warehouse.duckdb().execute("CREATE TABLE clash AS SELECT 'b' AS \"Email\", 'c' AS \"EMAIL2\"");
  ScriptedResult clash_result;
  // The result is scripted with column names but no rows, so the clash must be found in the
  // description, before fresh is created.
  clash_result.description = snowflake::Description{{"Email", int64_t{2}, {}, {}, true}, {"EMAIL", int64_t{2}, {}, {}, true}};
  warehouse.script_result("SELECT clash", clash_result);
  EXPECT_THROW(InputSource::from_snowflake(&warehouse, "SELECT clash").load_into(con, "fresh"), ValueError);
  EXPECT_FALSE(detail::table_exists(con, "fresh"));
  unchanged();

  // Filling the fields by hand bypasses the factory functions and their checks, so the load itself
  // has to reject bad combinations.
  InputSource::Fields fields;
  fields.kind = std::string("json");
  fields.file_path = dir.path() / "x.json";
  EXPECT_EQ(error_of([&] { InputSource(fields).load_into(con, "kept"); }), "Unsupported InputSource kind: json");
  // The text "df" is refused although the enumerator DF is a valid kind; "csv" as text is accepted
  // below.
  fields.kind = std::string("df");
  EXPECT_EQ(error_of([&] { InputSource(fields).load_into(con, "kept"); }), "Unsupported InputSource kind: df");
  fields.kind = SourceKind::DF;
  // The kind is valid now, but there is no frame to go with it.
  EXPECT_THROW(InputSource(fields).load_into(con, "kept"), AssertionError);

  {
    std::ofstream out(dir.path() / "x.json");
    // The file now exists, so the next failure comes from the file type and not from a missing
    // path. Its content is CSV despite the extension.
    out << "email\nd@x.io\n";
  }
  fields.kind = SourceKind::CSV;
  fields.file_type = "json";
  EXPECT_EQ(error_of([&] { InputSource(fields).load_into(con, "kept"); }), "Unsupported file type: 'json'");
  unchanged();
  fields.kind = std::string("csv");  // a kind given as text loads as a file
  fields.file_type = "csv";
  // The load succeeds although the path still ends in .json: the fields decide the format, not the
  // extension.
  InputSource(fields).load_into(con, "kept");
  EXPECT_EQ(count(con, "SELECT count(*) FROM kept"), 2);

  // Missing expected columns: the rows are in, and the message names both sides.
  EXPECT_EQ(error_of([&] { InputSource::from_df(people()).load_into(con, "loaded", {"Email", "profile_id"}); }),
            "Table 'loaded' is missing expected columns: ['profile_id']. Found columns: ['email', 'id']");
  EXPECT_EQ(count(con, "SELECT count(*) FROM loaded"), 2);
}

TEST(InputSource, SourcesWithoutColumns) {
  Connection con = connect_in_memory();
  const InputSource nothing = InputSource::from_df(DataFrame());
  EXPECT_THROW(nothing.load_into(con, "nothing"), DuckDBError);  // no table to lower-case
  EXPECT_FALSE(detail::table_exists(con, "nothing"));
  con.execute("CREATE TABLE \"Existing\" (\"A\" INT)");
  // There is nothing to insert, but the load still lowers the table's column names and checks the
  // expected ones.
  nothing.load_into(con, "existing", {"a"});
  EXPECT_EQ(columns_of(con, "existing")[0].first, "a");
}

TEST(InputSource, TableHelpers) {
  Connection con = connect_in_memory();
  con.execute("CREATE TEMP TABLE \"Temp One\" (x INT)");
  con.execute("CREATE VIEW just_a_view AS SELECT 1 AS x");
  // Temporary tables count as tables and are found in any case; views do not count.
  EXPECT_TRUE(detail::table_exists(con, "temp one"));
  EXPECT_FALSE(detail::table_exists(con, "just_a_view"));
  // Definitions are required just when the table has to be created, as the next call shows.
  EXPECT_EQ(error_of([&] { detail::ensure_table(con, "new_one", {}); }), "Cannot create table without column definitions");
  detail::ensure_table(con, "Temp One", {});  // exists: nothing to do
  // A quote inside a name is doubled, so b"c stays a single identifier.
  EXPECT_EQ(detail::column_list_sql({"a", "b\"c"}), "\"a\", \"b\"\"c\"");
  // The dot is part of the name: this creates one table called "a.b", not a table b in a schema a.
  detail::ensure_table(con, "a.b", {{"x", "BIGINT"}});
  EXPECT_TRUE(detail::table_exists(con, "a.b"));
  detail::append_named_select(con, "a.b", "(SELECT 5 AS x)", {"x"});
  // The relation does not exist, so a statement that ran would raise an error.
  detail::append_named_select(con, "a.b", "no_such_relation", {});  // no columns: nothing runs
  EXPECT_EQ(count(con, "SELECT x FROM \"a.b\""), 5);
}

}  // namespace
}  // namespace velora::io
