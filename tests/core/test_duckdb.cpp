#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_warehouse.hpp"
#include "support/scoped_home.hpp"
#include "support/test_helpers.hpp"
#include "velora/core/arrow_table.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/core/usable_cpus.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora {
namespace {

// One column of every kind, each with a null in a different row.
DataFrame every_kind_frame() {
  Column flags("flag", ColumnType::Bool);
  Column counts("count", ColumnType::Int64);
  Column ratios("ratio", ColumnType::Double);
  Column names("name", ColumnType::String);
  Column days("day", ColumnType::Date);
  Column seen("seen", ColumnType::Timestamp);
  Column stamped("stamped", ColumnType::TimestampTz);
  for (int i = 0; i < 5000; ++i) {  // more than one DuckDB chunk
    const bool null_row = i % 7 == 3;
    flags.push_back(null_row ? Value{} : Value{i % 2 == 0});
    counts.push_back(i % 7 == 4 ? Value{} : Value{int64_t{i} * -1'000'000'007LL});
    ratios.push_back(i % 7 == 5 ? Value{} : Value{i / 3.0});
    names.push_back(i % 7 == 6 ? Value{} : Value{std::string(i % 3, 'x') + "é'\"" + std::to_string(i)});
    days.push_back(i % 7 == 0 ? Value{} : Value{Date{i - 2500}});
    seen.push_back(i % 7 == 1 ? Value{} : Value{Timestamp{int64_t{i} * 86'400'000'001LL - 12345}});
    stamped.push_back(i % 7 == 2 ? Value{} : Value{TimestampTz{int64_t{i} * 3'600'000'000LL + 7}});
  }
  return DataFrame({flags, counts, ratios, names, days, seen, stamped});
}

TEST(DuckDB, RegisteredFrameIsReadableByManyStatementsAndRoundTrips) {
  Connection con = io::connect_in_memory();
  const DataFrame frame = every_kind_frame();
  con.register_frame("frame_view", frame);
  EXPECT_EQ(con.query_df("SELECT * FROM frame_view"), frame);
  EXPECT_EQ(con.query_df("SELECT * FROM frame_view"), frame);
  EXPECT_EQ(std::get<int64_t>(con.query_value("SELECT count(*) FROM frame_view WHERE name IS NULL")), 714);
  con.unregister("frame_view");
  EXPECT_THROW(con.execute("SELECT * FROM frame_view"), DuckDBError);
}

// 3000 rows of Arrow text, row 2500 holding `bytes` as they stand: a binary column relabelled as
// text, since both share one layout.
ArrowTable arrow_text_with(Connection& con, const std::string& bytes) {
  std::string hex;
  for (unsigned char byte : bytes) hex += "0123456789ABCDEF"[byte >> 4], hex += "0123456789ABCDEF"[byte & 15];
  const ArrowTable binary = con.query_arrow(
      "SELECT CASE WHEN i = 2500 THEN from_hex(?) ELSE ('customer_' || i)::BLOB END AS name FROM range(3000) t(i)",
      {hex});
  ArrowSchema schema{};
  binary.export_schema(&schema);
  schema.children[0]->format = "u";
  std::vector<ArrowArray> arrays(binary.num_batches());
  std::vector<ArrowArray*> batches;
  for (size_t i = 0; i < arrays.size(); ++i) {
    binary.export_batch(i, &arrays[i]);
    batches.push_back(&arrays[i]);
  }
  return ArrowTable(&schema, batches);
}

TEST(DuckDB, TextThatIsNotUtf8IsRefusedAndNothingIsStored) {
  for (const char* bad : {"caf\xC3", "\xFF", "abcdefghijklmnop\xC0\x80", "\xED\xA0\x80 surrogate"}) {
    Connection con = io::connect_in_memory();
    con.execute("CREATE TABLE kept (name VARCHAR)");
    Column names("name", ColumnType::String);
    for (int i = 0; i < 3000; ++i) names.push_back(Value{i == 2500 ? std::string(bad) : "customer_" + std::to_string(i)});
    const DataFrame frame({names});
    try {
      con.register_frame("frame_view", frame);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const DuckDBError& error) {
      EXPECT_THAT(error.what(), testing::StartsWith("Column \"name\", row 2500: text is not valid UTF-8")) << bad;
    }
    EXPECT_THROW(con.execute("SELECT * FROM frame_view"), DuckDBError) << bad;
    EXPECT_THROW(con.append_frame("kept", frame), DuckDBError) << bad;
    EXPECT_EQ(std::get<int64_t>(con.query_value("SELECT count(*) FROM kept")), 0) << bad;
    EXPECT_THROW(con.register_arrow("arrow_view", arrow_text_with(con, bad)), DuckDBError) << bad;
  }
}

TEST(DuckDB, ArrowTableRoundTripsAndLoadsTwice) {
  Connection con = io::connect_in_memory();
  const DataFrame frame = every_kind_frame();
  con.register_frame("source", frame);
  ArrowTable table = con.query_arrow("SELECT * FROM source");
  EXPECT_EQ(table.num_rows(), 5000);
  EXPECT_EQ(table.column_names(), frame.column_names());
  EXPECT_EQ(table.column_format(1), "l");
  for (const char* name : {"first", "second"}) {
    con.register_arrow(name, table);
    EXPECT_EQ(con.query_df(std::string("SELECT * FROM ") + name), frame) << name;
  }
  ArrowTable renamed = table.rename_columns({"a", "b", "c", "d", "e", "f", "g"});
  con.register_arrow("renamed", renamed);
  EXPECT_EQ(con.query_df("SELECT d FROM renamed").column(0).strings(), frame.column("name").strings());
  EXPECT_EQ(table.column_names(), frame.column_names());  // the original keeps its names
}

TEST(DuckDB, FailedStatementRaisesDuckDBMessage) {
  Connection con = io::connect_in_memory();
  try {
    con.execute("SELECT * FROM missing_table");
    FAIL() << "no error";
  } catch (const DuckDBError& error) {
    EXPECT_NE(std::string(error.what()).find("missing_table"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("Catalog Error"), std::string::npos) << error.what();
  }
  EXPECT_THROW(con.query_df("SELECT 1 +"), DuckDBError);
}

TEST(DuckDB, BoundParametersAreNeverSqlText) {
  Connection con = io::connect_in_memory();
  con.execute("CREATE TABLE t (name VARCHAR, seen TIMESTAMPTZ)");
  const std::string hostile = "x'); DROP TABLE t; --";
  con.execute("INSERT INTO t VALUES (?, ?)", {hostile, TimestampTz{1'700'000'000'000'000}});
  DataFrame back = con.query_df("SELECT * FROM t WHERE name = $1", {hostile});
  ASSERT_EQ(back.num_rows(), 1u);
  EXPECT_EQ(back.column("seen").at(0), Value{TimestampTz{1'700'000'000'000'000}});
  // A value DuckDB refuses to bind is an error, not a crash.
  EXPECT_THROW(con.query_value("SELECT ?", {std::string("caf\xC3")}), DuckDBError);
}

TEST(DuckDB, KindsWithoutAFrameFormComeBackAsText) {
  Connection con = io::connect_in_memory();
  DataFrame frame = con.query_df(
      "SELECT '00000000-0000-0000-0000-000000000001'::UUID AS id, [1, 2] AS list, 12.50::DECIMAL(9,2) AS amount");
  EXPECT_EQ(frame.column("id").at(0), Value{std::string("00000000-0000-0000-0000-000000000001")});
  EXPECT_EQ(frame.column("list").at(0), Value{std::string("[1, 2]")});
  EXPECT_EQ(frame.column("amount").at(0), Value{12.5});
}

TEST(DuckDB, ClosedConnectionFailsForEveryHandle) {
  Connection con = io::connect_in_memory();
  Connection copy = con;
  Relation relation = con.sql("SELECT 42 AS answer");
  EXPECT_EQ(relation.to_df().column("answer").at(0), Value{int64_t{42}});
  copy.close();
  copy.close();  // idempotent
  EXPECT_FALSE(con.is_open());
  EXPECT_THROW(con.execute("SELECT 1"), DuckDBError);
  EXPECT_THROW(relation.to_df(), DuckDBError);
}

TEST(DuckDB, RelationWritesFilesAndTables) {
  TemporaryDirectory dir;
  Connection con = io::connect_in_memory();
  Relation relation = con.sql("SELECT range AS n, 'it''s' AS t FROM range(3)");
  const auto csv = dir.path() / "a'b.csv";
  const auto parquet = dir.path() / "out.parquet";
  relation.write_csv(csv);
  relation.write_parquet(parquet);
  EXPECT_EQ(con.query_df("SELECT * FROM read_csv(?)", {csv.string()}), relation.to_df());
  EXPECT_EQ(con.query_df("SELECT * FROM read_parquet(?)", {parquet.string()}), relation.to_df());
  relation.to_table("copied");
  EXPECT_EQ(std::get<int64_t>(con.query_value("SELECT sum(n)::BIGINT FROM copied")), 3);
  EXPECT_EQ(relation.query("rel", "SELECT max(n) AS m FROM rel").column("m").at(0), Value{int64_t{2}});
}

// A confined database reaches no file by any route, not even through a scalar function that
// plans SQL written in a string, and cannot be set free again; the library's own writers still
// write files anywhere, through the database's staging folder, which goes when it closes.
TEST(DuckDB, AConfinedDatabaseReadsNoFileAndItsWritersStillWriteAnywhere) {
  TemporaryDirectory dir;
  const std::string secret = (dir.path() / "secret.txt").string();
  std::ofstream(secret) << "first line\nsecond line\n";
  Connection con = io::connect_in_memory();
  EXPECT_FALSE(con.is_confined());
  con.confine();
  con.confine();  // idempotent
  EXPECT_TRUE(con.is_confined());

  for (const std::string& route :
       {"SELECT * FROM read_csv('" + secret + "')", "SELECT content FROM read_text('" + secret + "')",
        "SELECT * FROM glob('" + dir.path().string() + "/*')", "COPY (SELECT 1) TO '" + dir.path().string() +
        "/copied.csv'", "ATTACH '" + dir.path().string() + "/other.db' AS other"}) {
    SCOPED_TRACE(route);
    try {
      con.execute(route);
      ADD_FAILURE() << "the route reached a file";
    } catch (const DuckDBError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("Permission Error"));
    }
  }
  // A file named as a table is no table at all.
  EXPECT_THROW(con.execute("SELECT * FROM '" + secret + "'"), DuckDBError);
  const std::string plan = to_display(con.query_value(
      "SELECT json_serialize_plan('SELECT nope FROM read_csv(''" + secret + "'', header=true, skip=1)')"));
  EXPECT_THAT(plan, ::testing::HasSubstr("\"error_type\":\"permission\""));
  EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("second line")));
  EXPECT_THROW(con.execute("SET enable_external_access = true"), DuckDBError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "copied.csv"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.db"));

  Relation relation = con.sql("SELECT range AS n, 'it''s' AS t FROM range(3)");
  const auto csv = dir.path() / "out" / "a'b.csv";
  const auto parquet = dir.path() / "out.parquet";
  std::filesystem::create_directories(csv.parent_path());
  relation.write_csv(csv);
  relation.write_parquet(parquet);
  con.copy_to_file("SELECT 7 AS seven", dir.path() / "seven.csv", "FORMAT CSV, HEADER true");
  Connection reader = io::connect_in_memory();
  EXPECT_EQ(reader.query_df("SELECT * FROM read_csv(?)", {csv.string()}), relation.to_df());
  EXPECT_EQ(reader.query_df("SELECT * FROM read_parquet(?)", {parquet.string()}), relation.to_df());
  EXPECT_EQ(reader.query_value("SELECT seven FROM read_csv(?)", {(dir.path() / "seven.csv").string()}),
            Value{int64_t{7}});

  // The folders the database may still use: its spill folder, and a private one of its own to
  // write files in, emptied as each file moves into place and removed when the database closes.
  const DataFrame allowed = con.query_df(
      "SELECT unnest(current_setting('allowed_directories')) AS folder ORDER BY contains(folder, 'velora-staging-')");
  ASSERT_EQ(allowed.num_rows(), 2u);
  EXPECT_EQ(std::filesystem::path(std::string(*allowed.column("folder").string_at(0))),
            std::filesystem::absolute(to_display(con.query_value("SELECT current_setting('temp_directory')"))) / "");
  const std::filesystem::path staging(std::string(*allowed.column("folder").string_at(1)));
  EXPECT_TRUE(staging.parent_path().filename().string().starts_with("velora-staging-")) << staging;
  EXPECT_TRUE(std::filesystem::is_directory(staging));
  EXPECT_TRUE(std::filesystem::is_empty(staging));
  EXPECT_NE(staging.parent_path(), dir.path());
  con.close();
  EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST(ConnectInMemory, ConnectionsAreIndependentAndUseUtc) {
  Connection a = io::connect_in_memory();
  Connection b = io::connect_in_memory();
  a.execute("CREATE TABLE only_in_a AS SELECT 1 AS x");
  EXPECT_THROW(b.execute("SELECT * FROM only_in_a"), DuckDBError);
  EXPECT_EQ(a.query_value("SELECT current_setting('TimeZone')"), Value{std::string("UTC")});
  EXPECT_EQ(a.query_value("SELECT TIMESTAMP '2024-01-01 00:00:00'::TIMESTAMPTZ::VARCHAR"),
            Value{std::string("2024-01-01 00:00:00+00")});
}

TEST(ConnectInMemory, WorkerThreadsFollowTheUsableCpusUnlessGiven) {
  // Pinned or CPU-limited, DuckDB would otherwise start one worker per CPU of the machine.
  Connection usable = io::connect_in_memory();
  EXPECT_EQ(usable.query_value("SELECT current_setting('threads')"), Value{int64_t{cpus::usable_cpu_count()}});
  Connection given = io::connect_in_memory(std::nullopt, std::nullopt, 3);
  EXPECT_EQ(given.query_value("SELECT current_setting('threads')"), Value{int64_t{3}});
  EXPECT_THROW(io::connect_in_memory(std::nullopt, std::nullopt, 0), ValueError);
}

TEST(ConnectInMemory, AMemoryLimitBoundsTheWorkersUnlessTheyAreGiven) {
  // Each worker holds memory beside DuckDB's limit: one per 256 MiB of the limit, at least two,
  // never more than the usable CPUs; the limit is read as DuckDB reads it.
  const int cpus = cpus::usable_cpu_count();
  const struct {
    const char* limit;
    int workers;
  } cases[] = {{"100MB", 2}, {"512MB", 2}, {"1GB", 3}, {"1GiB", 4}, {"1 GB", 3}, {"4GB", 14}, {"1TB", cpus}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Connection con = io::connect_in_memory(std::string(c.limit));
    EXPECT_EQ(con.query_value("SELECT current_setting('threads')"), Value{int64_t{std::min(cpus, c.workers)}});
  }
  Connection given = io::connect_in_memory(std::string("100MB"), std::nullopt, 5);
  EXPECT_EQ(given.query_value("SELECT current_setting('threads')"), Value{int64_t{5}});
}

// Configured SQL runs on these connections, and DuckDB would fetch and load the native code of an
// extension that a function or type of it names. Every connection the library opens (a compiler
// run's, an identity run's, and the stand-in warehouse's) keeps to the extensions built into the
// DuckDB it ships, which still serve time zones, Parquet and JSON.
TEST(ConnectInMemory, NoConnectionInstallsOrLoadsAnExtensionOnItsOwn) {
  TemporaryDirectory dir;
  testing_support::ScopedHome home(dir.path() / "home");
  id_linker::IDLinker linker;
  testing_support::FakeWarehouse warehouse;
  const std::vector<std::pair<std::string, Connection>> connections = {
      {"connect_in_memory", io::connect_in_memory()}, {"IDLinker", linker.connection()}, {"warehouse", warehouse.duckdb()}};
  for (const auto& [name, con] : connections) {
    SCOPED_TRACE(name);
    Connection c = con;
    for (const char* setting : {"autoinstall_known_extensions", "autoload_known_extensions"}) {
      EXPECT_EQ(c.query_value(std::string("SELECT current_setting('") + setting + "')"), Value{false}) << setting;
    }
    for (const char* sql : {"SELECT length(html_escape('x'))", "SELECT stem('running', 'english')",
                            "SELECT CAST('1.2.3.4' AS INET)"}) {
      try {
        c.execute(sql);
        ADD_FAILURE() << sql << " ran";
      } catch (const DuckDBError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Catalog Error: ", 0), 0u) << error.what();
      }
    }
    EXPECT_EQ(c.query_value("SELECT CAST(TIMESTAMPTZ '2024-01-01 00:00:00+00' AT TIME ZONE 'Europe/Paris' AS VARCHAR)"),
              Value{std::string("2024-01-01 01:00:00")});
    EXPECT_EQ(c.query_value("SELECT CAST(json_extract('{\"a\": 7}', '$.a') AS INTEGER)"), Value{int64_t{7}});
    const std::string parquet = (dir.path() / (name + ".parquet")).string();
    c.execute("COPY (SELECT 42 AS n) TO '" + parquet + "' (FORMAT parquet)");
    EXPECT_EQ(c.query_value("SELECT n FROM read_parquet('" + parquet + "')"), Value{int64_t{42}});
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "home")) << "something was installed";
}

// DuckDB takes a negative size or "none" for no cap at all, and "0" for a cap no statement fits:
// a caller asking for a cap gets one, or an error naming the value.
TEST(ConnectInMemory, ACapThatIsNotAPositiveSizeIsRefused) {
  for (const std::string cap : {"-1MB", "-1", "-5GB", "none", "0", "0GB", "0.1B", "lots", "", "1", "MB", "1 MB MB",
                                "1e3MB", "+1GB", "1,5GB"}) {
    EXPECT_EQ(testing_support::error_of<ValueError>([&] { io::connect_in_memory(cap); }),
              "duckdb_memory_limit '" + cap +
                  "' is not a positive size such as 512MB or 4GB (units: B, KB, MB, GB, TB in steps of 1000, KiB, "
                  "MiB, GiB, TiB in steps of 1024)")
        << cap;
  }
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"64MB", "61.0 MiB"}, {" 1.5 gb ", "1.3 GiB"}, {"512MiB", "512.0 MiB"}, {"2 gigabytes", "1.8 GiB"}};
  for (const auto& [cap, shown] : accepted) {
    EXPECT_EQ(io::connect_in_memory(cap).query_value("SELECT current_setting('memory_limit')"), Value{shown}) << cap;
  }
}

// Also once the database is confined: its spill folder need not be among the folders it may
// write to.
TEST(ConnectInMemory, SmallMemoryLimitSpillsToTempDirectory) {
  const DataFrame expected = io::connect_in_memory().query_df(
      "SELECT range AS i, repeat(md5(range::VARCHAR), 6) AS pad FROM range(2000000) ORDER BY pad LIMIT 1");
  for (const bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "not confined");
    TemporaryDirectory dir;
    Connection con = io::connect_in_memory("64MB", (dir.path() / "spill").string());
    if (confined) con.confine();
    EXPECT_EQ(con.query_value("SELECT current_setting('memory_limit')"), Value{std::string("61.0 MiB")});
    // Sorting ~400MB of text cannot fit in 64MB: it must spill and still succeed.
    con.execute("SET threads=2");
    DataFrame last = con.query_df(
        "SELECT i, pad FROM (SELECT range AS i, repeat(md5(range::VARCHAR), 6) AS pad FROM range(2000000)) "
        "ORDER BY pad DESC, i OFFSET 1999999");
    ASSERT_EQ(last.num_rows(), 1u);
    EXPECT_EQ(last, expected);
    // It spills into a folder of its own there, which it removes when it closes.
    const std::string folder = to_display(con.query_value("SELECT current_setting('temp_directory')"));
    EXPECT_EQ(std::filesystem::path(folder).parent_path(), dir.path() / "spill");
    con.close();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "spill"));
  }
}

}  // namespace
}  // namespace velora
