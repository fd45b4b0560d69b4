/*
 * Exercises the path a table takes between DuckDB and CSV or Parquet files: quoting names and
 * paths, building a read expression and its projection, checking and lower-casing columns, and
 * writing output through temporary files. Tests that touch files work in a TemporaryDirectory and
 * those that run SQL open their own in-memory connection, so no test needs another to run first.
 * Where the wording of an error matters it is compared in full. Snapshots from folder_contents,
 * which map names to contents, show what a write changed or left alone.
 */
#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include <cstdlib>
#include <fstream>

#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/table_file_io.hpp"
#include "velora/io/table_file_io_internal.hpp"

namespace velora::io {
namespace {


using testing_support::error_of;
using testing_support::folder_contents;

// Renders typed values through to_display so that dates, names and types compare as plain text. A
// null date comes out as the text NULL, which the rebuild test relies on.
std::vector<std::string> strings(const DataFrame& frame, size_t column) {
  std::vector<std::string> out;
  for (size_t row = 0; row < frame.num_rows(); ++row) out.push_back(to_display(frame.column(column).at(row)));
  return out;
}

// Sets HOME for the lifetime of the object.
class HomeOverride {
 public:
  explicit HomeOverride(const std::filesystem::path& home) {
    // The old value is copied before setenv runs, because the pointer from getenv may not stay
    // valid once the variable changes.
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    // A HOME that was absent has to be removed again; setting it to empty text would leave a
    // different environment for later tests.
    if (old_) setenv("HOME", old_->c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  // Empty when HOME was not set at all, which is distinct from a HOME holding empty text.
  std::optional<std::string> old_;
};

TEST(TableFileIo, QuotingOfIdentifiersAndPaths) {
  // A double quote inside a name is doubled and the whole is wrapped in quotes, so the name stays
  // one SQL identifier.
  EXPECT_EQ(detail::quote_ident("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(detail::quote_ident("a.b c"), "\"a.b c\"");

  TemporaryDirectory home;
  // Declared after the directory, so HOME is restored before the folder it points to is removed.
  HomeOverride override_home(home.path());
  const std::string cwd = std::filesystem::current_path().string();
  // A relative path is made absolute against the current folder, and its apostrophe is doubled for
  // the SQL string.
  EXPECT_EQ(detail::path_literal("it's.csv"), "'" + cwd + "/it''s.csv'");
  EXPECT_EQ(detail::path_literal("~/data/x.csv"), "'" + home.path().string() + "/data/x.csv'");
  EXPECT_EQ(detail::path_literal("/tmp/a/../b.parquet"), "'/tmp/b.parquet'");
  EXPECT_EQ(expand_user("~"), home.path());
  // A tilde stands for the home folder only at the start of a path; here it is part of a file
  // name.
  EXPECT_EQ(expand_user("data/~x"), std::filesystem::path("data/~x"));
}

TEST(TableFileIo, ReadExpressionsAndZoneTest) {
  EXPECT_EQ(detail::read_expr("/d/x.parquet", "parquet"), "read_parquet('/d/x.parquet')");
  EXPECT_EQ(detail::read_expr("/d/x.csv", "csv"), "read_csv_auto('/d/x.csv', header=true)");
  EXPECT_EQ(error_of([] { detail::read_expr("/d/x.json", "json"); }),
            "Unsupported file source type: 'json'. Must be one of: csv, parquet");
  // Source types match by exact case, so upper-case CSV is refused just as json is.
  EXPECT_THROW(detail::read_expr("/d/x.csv", "CSV"), ValueError);

  // Letter case does not matter, but the whole type must match: a struct that merely contains a
  // zoned timestamp does not count, nor does a zoned time of day.
  const std::pair<const char*, bool> zone_cases[] = {
      {"TIMESTAMP WITH TIME ZONE", true}, {"timestamptz", true},          {"TIMESTAMP", false},
      {"TIME WITH TIME ZONE", false},     {"STRUCT(a TIMESTAMP WITH TIME ZONE)", false}, {"VARCHAR", false},
  };
  for (const auto& [type, zoned] : zone_cases) EXPECT_EQ(detail::is_timestamptz_duckdb_type(type), zoned) << type;
}

TEST(TableFileIo, FileProjectionLowerCasesNamesAndWritesZonedInstantsAsUtcText) {
  TemporaryDirectory dir;
  Connection con = connect_in_memory();
  const auto path = dir.path() / "people.parquet";
  con.execute("COPY (SELECT 'a@x.io' AS \"Email\", TIMESTAMPTZ '2024-01-05 10:30:00+02:00' AS \"Signup_At\", "
              "TIMESTAMP '2024-01-05 10:30:00' AS \"Seen\", 2.5::DECIMAL(10,2) AS \"Amount\") TO '" +
              path.string() + "' (FORMAT PARQUET)");
  const FileProjection projection = file_read_projection(con, detail::read_expr(path, "parquet"));
  EXPECT_EQ(projection.column_names, (std::vector<std::string>{"email", "signup_at", "seen", "amount"}));
  // The zoned column is declared VARCHAR because it is read as text, while the timestamp without a
  // zone and the decimal keep their types.
  EXPECT_EQ(projection.column_definitions,
            (std::vector<ColumnDefinition>{{"email", "VARCHAR"}, {"signup_at", "VARCHAR"}, {"seen", "TIMESTAMP"},
                                           {"amount", "DECIMAL(10,2)"}}));
  // The projection goes straight after FROM, so it has to be a complete table expression and not
  // just a column list.
  const DataFrame rows = con.query_df("SELECT * FROM " + projection.projection);
  EXPECT_EQ(rows.column_names(), projection.column_names);
  // 10:30 at offset +02:00 is 08:30 in UTC, written with six fractional digits and an explicit
  // offset.
  EXPECT_EQ(rows.column("signup_at").strings()[0], "2024-01-05 08:30:00.000000+00:00");
  EXPECT_EQ(rows.column("seen").type(), ColumnType::Timestamp);
}

TEST(TableFileIo, ExpectedColumnCheck) {
  Connection con = connect_in_memory();
  validate_table_columns(con, "no_such_table", {});  // nothing expected: no query at all
  con.execute("CREATE TABLE people (\"EMAIL\" VARCHAR, source_id VARCHAR)");
  validate_table_columns(con, "people", {"Email", "SOURCE_ID"});
  // The missing names come back sorted, not in the order asked for: profile_id, b, a is reported
  // as a, b, profile_id. Email is not among them because it matches EMAIL without regard to case.
  EXPECT_EQ(error_of([&] { validate_table_columns(con, "people", {"Email", "profile_id", "b", "a"}); }),
            "Table 'people' is missing expected columns: ['a', 'b', 'profile_id']. Found columns: ['email', "
            "'source_id']");
  try {
    validate_table_columns(con, "people", {"zip"});
  } catch (const ValueError&) {
  }
  // Validation only compares names without case; the table itself must still carry EMAIL in upper
  // case, even after a check that failed.
  EXPECT_EQ(con.query_df("SELECT * FROM people").column_names(), (std::vector<std::string>{"EMAIL", "source_id"}));
}

TEST(TableFileIo, LowerCasingRebuildKeepsOrderTypesAndRows) {
  Connection con = connect_in_memory();
  con.execute("CREATE TABLE t (\"Id\" BIGINT, name VARCHAR, \"Zip\" DATE)");
  con.execute("INSERT INTO t VALUES (1, 'a', DATE '2024-01-02'), (2, NULL, NULL)");
  normalize_table_columns_lower(con, "t");
  const DataFrame info = con.query_df("SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 't'");
  EXPECT_EQ(strings(info, 0), (std::vector<std::string>{"id", "name", "zip"}));
  EXPECT_EQ(strings(info, 1), (std::vector<std::string>{"BIGINT", "VARCHAR", "DATE"}));
  EXPECT_EQ(strings(con.query_df("SELECT * FROM t ORDER BY id"), 2), (std::vector<std::string>{"2024-01-02", "NULL"}));

  // A table already in lower case is not rebuilt, so its column default survives.
  con.execute("CREATE TABLE lower_t (id BIGINT, tag VARCHAR DEFAULT 'x')");
  normalize_table_columns_lower(con, "lower_t");
  // The tag column is left out so that its value can only come from the default.
  con.execute("INSERT INTO lower_t (id) VALUES (1)");
  EXPECT_EQ(std::get<std::string>(con.query_value("SELECT tag FROM lower_t")), "x");

  // A table that does not exist raises an error instead of passing as one with nothing to rename.
  EXPECT_THROW(normalize_table_columns_lower(con, "missing"), DuckDBError);
}

TEST(TableFileIo, WriteTableToFileRoundTrips) {
  TemporaryDirectory dir;
  Connection con = connect_in_memory();
  con.execute("CREATE TABLE \"My Table\" (id BIGINT, name VARCHAR, seen TIMESTAMPTZ)");
  con.execute("INSERT INTO \"My Table\" VALUES (1, 'O''Brien', '2024-01-01 00:00:00+00'), (2, NULL, NULL)");

  // Neither a nor b exists yet, so the writer has to create the parent folders.
  const auto csv = dir.path() / "a" / "b" / "out.csv";
  write_table_to_file(con, "My Table", csv, "csv");
  std::ifstream in(csv);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "id,name,seen");
  EXPECT_EQ(con.query_df("SELECT * FROM read_csv_auto('" + csv.string() + "', header=true) ORDER BY id")
                .column("name")
                .strings()[0],
            "O'Brien");
  write_table_to_file(con, "My Table", csv, "csv");  // overwrites

  // The apostrophe in the folder name checks that the target path is escaped in the write as well
  // as in the read below.
  const auto parquet = dir.path() / "it's" / "out.parquet";
  write_table_to_file(con, "My Table", parquet, "parquet");
  // Parquet stores column types, so whole frames can be compared, including the zoned timestamp
  // and the nulls.
  EXPECT_EQ(con.query_df("SELECT * FROM read_parquet(" + detail::path_literal(parquet) + ")"),
            con.query_df("SELECT * FROM \"My Table\""));

  for (const char* bad : {"CSV", "json"}) {
    const auto target = dir.path() / "never" / "x.out";
    EXPECT_EQ(error_of([&] { write_table_to_file(con, "My Table", target, bad); }),
              std::string("write_table_to_file requires csv or parquet, got '") + bad + "'");
    // The type is checked before any folder is created, so a refused call leaves no trace on disk.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));
  }
}

// A write that fails part way (here a row that raises while the file is being written, as a full
// disk would) must leave the earlier file whole and no temporary file of its own or DuckDB's.
TEST(TableFileIo, AFailedWriteKeepsTheEarlierFileAndLeavesNothingBehind) {
  TemporaryDirectory dir;
  Connection con = connect_in_memory();
  con.execute("CREATE TABLE t AS SELECT range AS i FROM range(5000)");
  // Values 0 to 4989 pass and the last ten raise, so the failure comes after many good rows.
  con.execute("CREATE VIEW failing AS SELECT CASE WHEN i < 4990 THEN i ELSE error('disk full')::BIGINT END AS i FROM t");
  for (const char* type : {"csv", "parquet"}) {
    const auto target = dir.path() / (std::string("out.") + type);
    write_table_to_file(con, "t", target, type);
    // In the parquet round this snapshot also holds out.csv, so damage to the other output would
    // show too.
    const auto before = folder_contents(dir.path());
    EXPECT_THROW(write_table_to_file(con, "failing", target, type), DuckDBError) << type;
    EXPECT_EQ(folder_contents(dir.path()), before) << type;
    // A first write that fails leaves no file at all.
    EXPECT_THROW(write_table_to_file(con, "failing", dir.path() / (std::string("new.") + type), type), DuckDBError);
    EXPECT_EQ(folder_contents(dir.path()), before) << type;
  }
}

TEST(StagedFiles, FilesMoveIntoPlaceTogetherOnCommitAndVanishWithoutIt) {
  TemporaryDirectory dir;
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before anything reads or moves it.
  const auto write = [](const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; };
  write(dir.path() / "a.csv", "old a");
  write(dir.path() / "b.csv", "old b");
  const auto old_set = folder_contents(dir.path());
  {
    StagedFiles files;
    const auto a = files.stage(dir.path() / "a.csv");
    const auto b = files.stage(dir.path() / "b.csv");
    // A temporary file beside its target is on the same file system, which lets it be renamed into
    // place instead of copied.
    EXPECT_EQ(a.parent_path(), dir.path());
    EXPECT_NE(a, b);
    write(a, "new a");
    write(b, "new b");
    EXPECT_EQ(folder_contents(dir.path()).at("a.csv"), "old a");  // nothing moves before commit
  }
  // Leaving the block without commit dropped both temporary files and kept the old outputs.
  EXPECT_EQ(folder_contents(dir.path()), old_set);

  StagedFiles files;
  write(files.stage(dir.path() / "a.csv"), "new a");
  write(files.stage(dir.path() / "c.csv"), "new c");
  files.commit();
  // b.csv was not staged in this set, so commit leaves it alone, while a.csv is replaced and c.csv
  // is new.
  EXPECT_EQ(folder_contents(dir.path()),
            (std::map<std::string, std::string>{{"a.csv", "new a"}, {"b.csv", "old b"}, {"c.csv", "new c"}}));

  // A path staged twice, a folder in the way and a staged file never written are refused; the
  // set is then dropped whole.
  {
    StagedFiles twice;
    twice.stage(dir.path() / "a.csv");
    // The extra dot spells the same file differently, so paths must be compared in normal form to
    // catch the duplicate.
    EXPECT_THROW(twice.stage(dir.path() / "." / "a.csv"), ValueError);
  }
  std::filesystem::create_directory(dir.path() / "d.csv");
  EXPECT_THROW(StagedFiles().stage(dir.path() / "d.csv"), ValueError);
  {
    StagedFiles unwritten;
    write(unwritten.stage(dir.path() / "a.csv"), "newer a");
    unwritten.stage(dir.path() / "b.csv");
    // One file is written and the other is not. Commit has to find the gap before it moves
    // anything, or a.csv would already hold the newer text.
    EXPECT_THROW(unwritten.commit(), ValueError);
  }
  EXPECT_EQ(folder_contents(dir.path()).at("a.csv"), "new a");
  // The four entries are a.csv, b.csv, c.csv and the folder d.csv; a leftover temporary file would
  // make five.
  EXPECT_EQ(folder_contents(dir.path()).size(), 4u);
}

}  // namespace
}  // namespace velora::io
