/*
 * Uploads a linkage graph to a fake warehouse and checks the statements sent, the table that
 * results and what stays behind. An upload writes the graph to a local Parquet file, opens one
 * cursor, selects database and schema, creates a temporary file format and stage, puts the file on
 * the stage, then creates the table and copies the file into it. The fake records the statements
 * and carries them out on DuckDB, so the tests can compare both text and loaded rows.
 * `ScratchTmpdir` redirects temporary files to a private folder, which shows whether the upload
 * cleaned up after success and after failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_warehouse.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/core/text.hpp"
#include "velora/id_linker/linkage_result.hpp"
#include "velora/id_linker/linkage_result_upload.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/snowflake/connection.hpp"

namespace velora::id_linker {
namespace {

using testing_support::FakeWarehouse;
using testing_support::WarehouseEvent;

// Points the system's temporary-file location at a private directory for one test, so the test
// can see exactly what an upload leaves behind there.
class ScratchTmpdir {
 public:
  // TMPDIR is the scratch folder itself, or a folder of the name `inside` in it.
  explicit ScratchTmpdir(const std::string& inside = "") {
    // The old value is copied into a string at once, because the pointer from `getenv` may become
    // invalid when `setenv` changes the variable.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    if (!inside.empty()) std::filesystem::create_directory(dir_.path() / inside);
    ::setenv("TMPDIR", (dir_.path() / inside).c_str(), 1);
  }
  // An unset variable is unset again rather than set to empty text, which programs may treat
  // differently. The members are destroyed after this body, so TMPDIR no longer names the folder
  // by the time the folder is removed.
  ~ScratchTmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Looks at the scratch folder itself. When `inside` was given, that subfolder counts as an entry
  // and this is false from the start, so it suits tests that use the default.
  bool empty() const { return std::filesystem::is_empty(dir_.path()); }

 private:
  TemporaryDirectory dir_;  // made before TMPDIR is changed, so it lives in the usual place
  std::optional<std::string> saved_;
};

// A person table with its two internal columns and two linked records.
Connection person_table(bool with_rows = true) {
  Connection con = io::connect_in_memory();
  con.execute(
      "CREATE TABLE id_linker_person (record_uid VARCHAR, source_dataset VARCHAR, source_id VARCHAR, "
      "profile_id VARCHAR, created_date TIMESTAMPTZ, modified_date TIMESTAMPTZ, first_name VARCHAR, "
      "email VARCHAR, cluster_id VARCHAR)");
  if (with_rows) {
    // The second record has a NULL modification date and first name, and a creation time with
    // microseconds. A load that loses nulls or cuts fractions would therefore differ from the
    // source.
    con.execute(
        "INSERT INTO id_linker_person VALUES "
        "('crm__1', 'crm', '1', 'p1', '2024-01-01 10:00:00+00', '2024-02-01 10:00:00+00', 'ann', 'a@x.io', 'c1'), "
        "('web__7', 'web', '7', 'p1', '2023-05-06 07:08:09.123456+00', NULL, NULL, 'a@x.io', 'c1')");
  }
  return con;
}

// The connection is passed by value, but the copy stays tied to the original: closing the caller's
// connection also makes the graph unreadable, which the local write failure test uses.
LinkageResult graph_of(Connection con) { return LinkageResult(con.sql("SELECT * FROM id_linker_person")); }

// The names the upload made up: the file format's, the stage's and the local file's path.
struct MadeUpNames {
  std::string file_format;
  std::string stage;
  std::filesystem::path parquet;
};

// Finds the names by statement position: format third, stage fourth, PUT fifth. `at` throws if the
// list is shorter, so callers first assert its length. A statement of unexpected shape leaves its
// field empty, which makes the later comparison fail.
MadeUpNames made_up_names(const std::vector<std::string>& statements) {
  MadeUpNames names;
  std::smatch m;
  const std::string format_statement = statements.at(2);
  const std::string stage_statement = statements.at(3);
  const std::string put_statement = statements.at(4);
  if (std::regex_search(format_statement, m, std::regex("FILE FORMAT (\\S+)"))) names.file_format = m[1];
  if (std::regex_search(stage_statement, m, std::regex("TEMP STAGE (\\S+)"))) names.stage = m[1];
  // The path is a quoted SQL literal in which each quote is doubled. The doubling is undone here
  // to get the real path: `temp dir''s` in the statement becomes `temp dir's`.
  if (std::regex_match(put_statement, m, std::regex("PUT 'file://(.+)' @\\S+ AUTO_COMPRESS = FALSE"))) {
    names.parquet = std::regex_replace(m[1].str(), std::regex("''"), "'");
  }
  return names;
}

TEST(LinkageResultUpload, RunsTheStatementSequenceAndLoadsTheGraph) {
  // Order matters for the final check too: were the fake built after `tmp`, its stage directory
  // would sit in the scratch folder and `tmp.empty()` would be false.
  FakeWarehouse warehouse;  // made first: its own stage directory must not land in `tmp`
  ScratchTmpdir tmp;
  Connection con = person_table();
  graph_of(con).to_snowflake(warehouse, "analytics", "core", "identity_graph");

  const std::vector<std::string> statements = warehouse.statement_texts();
  ASSERT_EQ(statements.size(), 7u);
  const MadeUpNames names = made_up_names(statements);
  // The pattern is a random version 4 UUID with underscores for hyphens: the third group starts
  // with 4 and the fourth with 8, 9, a or b. The letter prefix and the underscores let the name
  // stand unquoted in SQL.
  const std::regex temporary_name("lnk_[0-9a-f]{8}_[0-9a-f]{4}_4[0-9a-f]{3}_[89ab][0-9a-f]{3}_[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(names.file_format, temporary_name)) << names.file_format;
  EXPECT_TRUE(std::regex_match(names.stage, temporary_name)) << names.stage;
  EXPECT_NE(names.file_format, names.stage);
  // The local file sits in a fresh directory of its own under the temporary-file location.
  EXPECT_EQ(names.parquet.filename(), "identity_graph.parquet");
  // The first parent is the upload's own directory, the second the temporary-file location.
  EXPECT_EQ(names.parquet.parent_path().parent_path(), tmp.path());

  const std::vector<std::string> expected = {
      "USE DATABASE analytics",
      "USE SCHEMA core",
      "CREATE OR REPLACE TEMP FILE FORMAT " + names.file_format + " TYPE = 'PARQUET' COMPRESSION = 'SNAPPY'",
      "CREATE OR REPLACE TEMP STAGE " + names.stage + " FILE_FORMAT = " + names.file_format,
      "PUT 'file://" + names.parquet.string() + "' @" + names.stage + "/ AUTO_COMPRESS = FALSE",
      "CREATE OR REPLACE TABLE \"identity_graph\" (\"SOURCE_DATASET\" VARCHAR DEFAULT NULL, "
      "\"SOURCE_ID\" VARCHAR DEFAULT NULL, \"PROFILE_ID\" VARCHAR DEFAULT NULL, "
      "\"CREATED_DATE\" TIMESTAMP_TZ DEFAULT NULL, \"MODIFIED_DATE\" TIMESTAMP_TZ DEFAULT NULL, "
      "\"FIRST_NAME\" VARCHAR DEFAULT NULL, \"EMAIL\" VARCHAR DEFAULT NULL)",
      "COPY INTO \"identity_graph\" FROM @" + names.stage + " FILE_FORMAT = (FORMAT_NAME = '" + names.file_format +
          "') MATCH_BY_COLUMN_NAME = CASE_INSENSITIVE ON_ERROR = 'ABORT_STATEMENT'",
  };
  // Comparing the whole list fixes the order as well: the format has to exist before the stage
  // that names it, and the table and the staged file before the copy.
  EXPECT_EQ(statements, expected);

  // One cursor, every statement on it, closed at the end.
  const std::vector<WarehouseEvent> events = warehouse.events();
  // Seven statements plus one open and one close make nine events.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events.front().kind, WarehouseEvent::Kind::Open);
  EXPECT_EQ(events.back().kind, WarehouseEvent::Kind::Close);
  for (const auto& event : events) EXPECT_EQ(event.cursor_id, 1u);
  EXPECT_EQ(warehouse.open_cursors(), 0u);

  // The staged file was the graph, and it arrived whole with its zoned dates.
  EXPECT_EQ(warehouse.file_format_type(names.file_format), "PARQUET");
  EXPECT_EQ(warehouse.staged_files(names.stage).size(), 1u);
  // The expected frame comes from the source table without its internal columns. Column names are
  // put in upper case because the upload creates them so, while the source has them in lower case.
  DataFrame graph = con.query_df("SELECT * EXCLUDE (record_uid, cluster_id) FROM id_linker_person ORDER BY source_id");
  for (auto& column : graph.columns()) column.set_name(text::to_upper(column.name()));
  const DataFrame loaded =
      warehouse.duckdb().query_df("SELECT * FROM \"ANALYTICS\".\"CORE\".\"identity_graph\" ORDER BY \"SOURCE_ID\"");
  // Both sides are sorted by source id, since neither table promises a row order. The comparison
  // covers names, types and values.
  EXPECT_EQ(loaded, graph);
  EXPECT_EQ(loaded.column("CREATED_DATE").type(), ColumnType::TimestampTz);

  // `analytics` and `core` were sent unquoted, so the warehouse folds them to upper case. The
  // table name was sent quoted and stays in lower case.
  EXPECT_EQ(warehouse.current_database(), "ANALYTICS");
  EXPECT_EQ(warehouse.current_schema(), "CORE");
  EXPECT_TRUE(tmp.empty());
}

TEST(LinkageResultUpload, QuotesNamesAndKeepsTheTableNamesCase) {
  struct Case {
    const char* database;
    const char* schema;
    const char* table;
    const char* use_database;  // as written into the statements
    const char* use_schema;
    const char* quoted_table;
    const char* file_name;
    const char* stored_database;  // as the warehouse then holds them
    const char* stored_schema;
  };
  // Plain names such as `db$1` go out unquoted and are folded to upper case; `my-db` needs quotes
  // and keeps its case. The table name is quoted in each case. A dotted schema, `raw.Core`, goes
  // out as a two-part name and so also replaces the database chosen just before, leaving RAW and
  // CORE. In the file name, each character other than a letter, digit or underscore becomes one
  // underscore: `../a/b.c d` gives `___a_b_c_d`, and the two-byte letter in the last row gives a
  // single underscore.
  const Case cases[] = {
      {"analytics", "Core", "graph", "analytics", "Core", "\"graph\"", "graph.parquet", "ANALYTICS", "CORE"},
      {"db$1", "s_2", "Graph", "db$1", "s_2", "\"Graph\"", "Graph.parquet", "DB$1", "S_2"},
      {"my-db", "sch ema", "My \"Graph\" v2", "\"my-db\"", "\"sch ema\"", "\"My \"\"Graph\"\" v2\"",
       "My__Graph__v2.parquet", "my-db", "sch ema"},
      {"Sales\"DB", "raw.Core", "../a/b.c d", "\"Sales\"\"DB\"", "raw.Core", "\"../a/b.c d\"", "___a_b_c_d.parquet",
       "RAW", "CORE"},
      {"analytics", "core", "gr\xC3\xA4ph", "analytics", "core", "\"gr\xC3\xA4ph\"", "gr_ph.parquet", "ANALYTICS", "CORE"},
  };
  Connection con = person_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // A new warehouse for each case keeps the current database, schema and tables of one case from
    // satisfying the checks of the next.
    FakeWarehouse warehouse;
    ScratchTmpdir tmp;
    graph_of(con).to_snowflake(warehouse, c.database, c.schema, c.table);
    const std::vector<std::string> statements = warehouse.statement_texts();
    ASSERT_EQ(statements.size(), 7u);
    EXPECT_EQ(statements[0], std::string("USE DATABASE ") + c.use_database);
    EXPECT_EQ(statements[1], std::string("USE SCHEMA ") + c.use_schema);
    // `rfind` with start position 0 can match at the very beginning alone, so this is a prefix
    // test. The column list after it is checked in other tests.
    EXPECT_EQ(statements[5].rfind(std::string("CREATE OR REPLACE TABLE ") + c.quoted_table + " (", 0), 0u);
    EXPECT_EQ(statements[6].rfind(std::string("COPY INTO ") + c.quoted_table + " FROM @", 0), 0u);
    // Whatever the table is called, the local file stays inside the upload's own directory.
    const std::filesystem::path parquet = made_up_names(statements).parquet;
    EXPECT_EQ(parquet.filename(), c.file_name);
    EXPECT_EQ(parquet.parent_path().parent_path(), tmp.path());

    EXPECT_EQ(warehouse.current_database(), c.stored_database);
    EXPECT_EQ(warehouse.current_schema(), c.stored_schema);
    // The table exists under exactly the name given, and holds the graph.
    const Value exact = warehouse.duckdb().query_value(
        "SELECT count(*) FROM duckdb_tables() WHERE database_name = ? AND schema_name = ? AND table_name = ?",
        {std::string(c.stored_database), std::string(c.stored_schema), std::string(c.table)});
    EXPECT_EQ(exact, Value{int64_t{1}});
    // DuckDB resolves identifiers without regard to case, so this query by itself would not prove
    // the spelling. The catalog lookup above compares the names as text and does.
    const Value rows = warehouse.duckdb().query_value(
        "SELECT count(*) FROM " + sql::quote_identifier(c.stored_database) + "." +
        sql::quote_identifier(c.stored_schema) + "." + sql::quote_identifier(c.table));
    EXPECT_EQ(rows, Value{int64_t{2}});
  }
}

// The local file lives in the temporary-file folder, whose path may hold blanks and quotes: the
// file URI of the upload is a quoted literal, so the warehouse reads the path whole.
TEST(LinkageResultUpload, ALocalPathWithBlanksAndQuotesIsUploaded) {
  Connection con = person_table();
  FakeWarehouse warehouse;
  // The name holds both a blank, which would end an unquoted path, and a quote, which would end
  // the literal early unless it is doubled.
  ScratchTmpdir tmp("temp dir's");
  graph_of(con).to_snowflake(warehouse, "analytics", "core", "graph");
  const std::vector<std::string> statements = warehouse.statement_texts();
  ASSERT_EQ(statements.size(), 7u);
  const MadeUpNames names = made_up_names(statements);
  EXPECT_EQ(names.parquet.parent_path().parent_path(), tmp.path() / "temp dir's");
  // Built from the real path by doubling its quotes, the reverse of what `made_up_names` did, so
  // the raw statement is checked and not just its decoded form.
  EXPECT_EQ(statements[4], "PUT 'file://" + std::regex_replace(names.parquet.string(), std::regex("'"), "''") +
                               "' @" + names.stage + "/ AUTO_COMPRESS = FALSE");
  EXPECT_EQ(warehouse.duckdb().query_value("SELECT count(*) FROM \"ANALYTICS\".\"CORE\".\"graph\""), Value{int64_t{2}});
}

TEST(LinkageResultUpload, ColumnTypesAndAnEmptyGraph) {
  // Just the zoned timestamp type has a counterpart here, in either spelling and in any letter
  // case. The rest fall back to text, including `TIMESTAMP` and `TIMESTAMP_NS`, so a test on the
  // prefix alone would be wrong.
  const std::pair<const char*, const char*> types[] = {
      {"VARCHAR", "VARCHAR"},
      {"TIMESTAMPTZ", "TIMESTAMP_TZ"},
      {"TIMESTAMP WITH TIME ZONE", "TIMESTAMP_TZ"},
      {"timestamp with time zone", "TIMESTAMP_TZ"},
      {"TIMESTAMP", "VARCHAR"},
      {"TIMESTAMP_NS", "VARCHAR"},
      {"DATE", "VARCHAR"},
      {"BIGINT", "VARCHAR"},
      {"VARCHAR[]", "VARCHAR"},
  };
  for (const auto& [duckdb_type, expected] : types) {
    EXPECT_EQ(detail::snowflake_column_type(duckdb_type), expected) << duckdb_type;
  }

  // Columns of other kinds, over a graph without rows: the table still gets every column, in
  // order, and no row.
  FakeWarehouse warehouse;
  ScratchTmpdir tmp;
  Connection con = io::connect_in_memory();
  // Here the internal columns stand last and `cluster_id` is a number, so they have to be dropped
  // by name, not by position or type. Eight columns minus these two leave six.
  con.execute(
      "CREATE TABLE id_linker_person (source_id VARCHAR, created_date TIMESTAMPTZ, seen TIMESTAMP, "
      "birthdate DATE, age BIGINT, \"Nick Name\" VARCHAR, record_uid VARCHAR, cluster_id BIGINT)");
  graph_of(con).to_snowflake(warehouse, "analytics", "core", "graph");
  const std::vector<std::string> statements = warehouse.statement_texts();
  ASSERT_EQ(statements.size(), 7u);
  // `Nick Name` becomes `NICK NAME`: upper-casing applies to names with blanks as well, and the
  // quotes keep the blank valid.
  EXPECT_EQ(statements[5],
            "CREATE OR REPLACE TABLE \"graph\" (\"SOURCE_ID\" VARCHAR DEFAULT NULL, "
            "\"CREATED_DATE\" TIMESTAMP_TZ DEFAULT NULL, \"SEEN\" VARCHAR DEFAULT NULL, "
            "\"BIRTHDATE\" VARCHAR DEFAULT NULL, \"AGE\" VARCHAR DEFAULT NULL, \"NICK NAME\" VARCHAR DEFAULT NULL)");
  const DataFrame loaded = warehouse.duckdb().query_df("SELECT * FROM \"ANALYTICS\".\"CORE\".\"graph\"");
  EXPECT_EQ(loaded.num_columns(), 6u);
  EXPECT_EQ(loaded.num_rows(), 0u);
  EXPECT_TRUE(tmp.empty());
}

TEST(LinkageResultUpload, WarehouseFailuresBecomeRuntimeErrorsWithTheirCause) {
  struct Case {
    const char* label;
    const char* fail_fragment;  // nullptr: cursor() itself fails
    size_t statements_run;
  };
  // `statements_run` includes the failing statement itself, because the fake records a statement
  // before it refuses it. PUT is the fifth statement, so a failure there leaves five on record and
  // neither the table nor the copy is attempted.
  const Case cases[] = {
      {"cursor", nullptr, 0},
      {"use database", "USE DATABASE", 1},
      {"put", "PUT 'file://", 5},
      {"copy", "COPY INTO", 7},
  };
  Connection con = person_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWarehouse warehouse;
    ScratchTmpdir tmp;
    const std::string message = std::string("warehouse refused: ") + c.label;
    if (c.fail_fragment) {
      // The fragment is matched inside the statement text, so the case need not know the generated
      // names.
      warehouse.fail_when_contains(c.fail_fragment, message);
    } else {
      warehouse.fail_cursor(message);
    }
    try {
      graph_of(con).to_snowflake(warehouse, "analytics", "core", "graph");
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), "Failed to save linkage result to Snowflake: " + message);
      // The wrapped error carries the original one. A missing cause ends the test here, since
      // rethrowing a null pointer is undefined.
      const std::exception_ptr cause = cause_of(error);
      ASSERT_TRUE(cause);
      try {
        // Rethrowing is how the type behind an exception pointer is found. The cause has to be the
        // warehouse's own error with its message untouched, without the prefix added by the
        // wrapper.
        std::rethrow_exception(cause);
      } catch (const snowflake::DatabaseError& underlying) {
        EXPECT_EQ(std::string(underlying.what()), message);
      } catch (...) {
        ADD_FAILURE() << "the cause is not the warehouse's error";
      }
    }
    // The count shows that nothing more was sent after the failure. The two checks below show that
    // the cursor was closed and the local file removed on this path too; in the `cursor` case
    // there was no cursor to close.
    EXPECT_EQ(warehouse.statement_texts().size(), c.statements_run);
    EXPECT_EQ(warehouse.open_cursors(), 0u);
    EXPECT_TRUE(tmp.empty());
  }
}

TEST(LinkageResultUpload, LocalWriteFailurePassesUnchanged) {
  FakeWarehouse warehouse;
  ScratchTmpdir tmp;
  Connection con = person_table();
  const LinkageResult graph = graph_of(con);
  con.close();
  // The error keeps its DuckDB type and is not wrapped in the `Failed to save` message, which is
  // kept for warehouse failures.
  EXPECT_THROW(graph.to_snowflake(warehouse, "analytics", "core", "graph"), DuckDBError);
  // The file is written before a cursor is asked for, so a graph that cannot be read never reaches
  // the warehouse.
  EXPECT_EQ(warehouse.cursors_opened(), 0u);
  EXPECT_TRUE(tmp.empty());
}

}  // namespace
}  // namespace velora::id_linker
