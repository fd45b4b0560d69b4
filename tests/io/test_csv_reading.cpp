// File sources whose later rows do not look like their first ones, and file paths that look like
// patterns. DuckDB's CSV detection looks at the first 20,480 rows only; the files here change
// after that.

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/csv_read.hpp"
#include "velora/io/input_source.hpp"
#include "velora/io/table_file_io.hpp"

namespace velora::io {
namespace {

using testing_support::error_of;

constexpr int64_t ROWS = 300'000;
constexpr int64_t CHANGE_AT = 250'000;

int64_t count(Connection& con, const std::string& sql) { return std::get<int64_t>(con.query_value(sql)); }

std::string type_of(Connection& con, const std::string& table, const std::string& column) {
  return std::get<std::string>(con.query_value(
      "SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND column_name = ?", {table, column}));
}

// Per column, an order-independent digest of its values as text: equal for two relations whose
// columns hold the same texts (NULL counts as a value of its own).
std::vector<std::string> text_digests(Connection& con, const std::string& relation) {
  const DataFrame digests =
      con.query_df("SELECT count(*), sum(hash(COLUMNS(*)::VARCHAR)) FROM " + relation);
  std::vector<std::string> out;
  for (size_t column = 0; column < digests.num_columns(); ++column) {
    out.push_back(to_display(digests.column(column).at(0)));
  }
  return out;
}

std::string raw_text(const std::filesystem::path& path) {
  return "read_csv(" + sql::quote_literal(path.string()) + ", header = true, all_varchar = true)";
}

// Writes `select` as a CSV file with a header line.
void write_csv(const std::filesystem::path& path, const std::string& select) {
  Connection con = connect_in_memory();
  con.execute("COPY (" + select + ") TO " + sql::quote_literal(path.string()) + " (FORMAT CSV, HEADER)");
}

TEST(CsvRowOrder, ColumnsWhoseLaterValuesDoNotFitTheSampleArriveUnchanged) {
  TemporaryDirectory dir;
  const auto path = dir.path() / "customers.csv";
  const std::string later = "i >= " + std::to_string(CHANGE_AT);
  write_csv(path,
            "SELECT "
            // An identifier: zero-padded digits, later letters too.
            "CASE WHEN " + later + " THEN 'M' || i ELSE lpad(i::VARCHAR, 7, '0') END AS \"Customer_ID\", "
            // Not an identifier, but the same change.
            "CASE WHEN " + later + " THEN 'R' || i ELSE i::VARCHAR END AS ref, "
            "CASE WHEN " + later + " THEN strftime(DATE '1970-01-01' + (i % 9000)::INTEGER, '%Y-%m-%d') "
            "     ELSE strftime(DATE '1970-01-01' + (i % 9000)::INTEGER, '%Y%m%d') END AS birthdate, "
            "CASE WHEN " + later + " THEN ((i % 100) + 0.25)::VARCHAR ELSE (i % 100)::VARCHAR END AS amount, "
            // Columns that hold keep their types.
            "i % 7 AS visits, (i % 1000) / 8 AS score, DATE '2020-01-01' + (i % 365)::INTEGER AS joined, "
            "'name' || i AS name "
            "FROM range(" + std::to_string(ROWS) + ") t(i)");

  Connection con = connect_in_memory();
  InputSource::from_csv(path).load_into(con, "customers", {}, {"CUSTOMER_ID"});

  EXPECT_EQ(count(con, "SELECT count(*) FROM customers"), ROWS);
  const std::pair<const char*, const char*> types[] = {
      {"customer_id", "VARCHAR"}, {"ref", "VARCHAR"},   {"birthdate", "VARCHAR"}, {"amount", "DOUBLE"},
      {"visits", "BIGINT"},       {"score", "DOUBLE"},  {"joined", "DATE"},       {"name", "VARCHAR"}};
  for (const auto& [column, type] : types) EXPECT_EQ(type_of(con, "customers", column), type) << column;
  // Integers that turn into decimals read as numbers, as a detection over every row would have it.
  EXPECT_EQ(text_digests(con, "customers"),
            text_digests(con, "(SELECT * REPLACE (amount::DOUBLE AS amount) FROM " + raw_text(path) + ")"));

  // An identifier column is text even where every value is a number, so its zeros stay.
  const auto numeric = dir.path() / "numeric.csv";
  write_csv(numeric, "SELECT lpad(i::VARCHAR, 5, '0') AS id, i AS n FROM range(30000) t(i)");
  InputSource::from_csv(numeric).load_into(con, "numeric", {}, {"id"});
  EXPECT_EQ(type_of(con, "numeric", "id"), "VARCHAR");
  EXPECT_EQ(type_of(con, "numeric", "n"), "BIGINT");
  EXPECT_EQ(text_digests(con, "numeric"), text_digests(con, raw_text(numeric)));
}

TEST(CsvRowOrder, AnExistingTableKeepsItsTypesAndItsRows) {
  TemporaryDirectory dir;
  const auto path = dir.path() / "ids.csv";
  write_csv(path, "SELECT CASE WHEN i >= 30000 THEN 'M' || i ELSE i::VARCHAR END AS id FROM range(30010) t(i)");
  Connection con = connect_in_memory();

  con.execute("CREATE TABLE text_ids (id VARCHAR)");
  InputSource::from_csv(path).load_into(con, "text_ids");
  EXPECT_EQ(count(con, "SELECT count(*) FROM text_ids WHERE id LIKE 'M%'"), 10);

  // A table that holds numbers refuses the text ids; nothing of the file goes in.
  con.execute("CREATE TABLE number_ids (id BIGINT)");
  con.execute("INSERT INTO number_ids VALUES (1)");
  EXPECT_THROW(InputSource::from_csv(path).load_into(con, "number_ids"), DuckDBError);
  EXPECT_EQ(count(con, "SELECT count(*) FROM number_ids"), 1);
}

TEST(CsvRowOrder, QuotingFirstSeenAfterTheSampleIsRead) {
  TemporaryDirectory dir;
  const auto path = dir.path() / "quoted.csv";
  write_csv(path,
            "SELECT i AS id, CASE i WHEN 30000 THEN 'Main St, Apt 4' WHEN 30001 THEN 'say \"hi\"' "
            "ELSE 'street ' || i END AS address FROM range(30002) t(i)");
  Connection con = connect_in_memory();
  InputSource::from_csv(path).load_into(con, "quoted");
  EXPECT_EQ(type_of(con, "quoted", "id"), "BIGINT");
  EXPECT_EQ(text_digests(con, "quoted"),
            text_digests(con, "read_csv(" + sql::quote_literal(path.string()) +
                                  ", header = true, quote = '\"', escape = '\"', all_varchar = true)"));
  EXPECT_EQ(std::get<std::string>(con.query_value("SELECT address FROM quoted WHERE id = 30001")), "say \"hi\"");
}

// Reading a file again with the columns that do not fit widened takes memory too: when it runs out,
// that is the error, not the value of the first read that did not fit (a birth date "10/27/1958"
// that "does not fit BIGINT", reported for a run that was out of memory).
TEST(CsvRowOrder, RunningOutOfMemoryIsNeverReportedAsAValueThatDoesNotFit) {
  TemporaryDirectory dir;
  const auto path = dir.path() / "late.csv";
  write_csv(path, "SELECT i AS id, CASE WHEN i >= 30000 THEN '10/27/1958' ELSE i::VARCHAR END AS birthdate "
                  "FROM range(30010) t(i)");
  Connection con = connect_in_memory();
  std::optional<CsvRead> read = CsvRead::detect(con, path, {});
  ASSERT_TRUE(read);
  con.execute("SET memory_limit = '64KB'");  // reading the whole file needs blocks of megabytes
  const std::string message = error_of<DuckDBError>([&] { read->fit_whole_file(con); });
  EXPECT_NE(message.find("Out of Memory Error"), std::string::npos) << message;
  const std::string loading = error_of<DuckDBError>([&] { InputSource::from_csv(path).load_into(con, "people"); });
  EXPECT_NE(loading.find("Out of Memory Error"), std::string::npos) << loading;
}

// A CSV file whose header repeats a column name, or one of whose lines has more or fewer fields
// than its header, is refused with the file, the name or the line: read anyway, DuckDB renames
// the second column (whose values a load by name then ignores) or guesses a reading in which
// the whole header is one column.
TEST(CsvShape, RepeatedNamesAndRaggedLinesAreRefused) {
  const auto rows = [](int count, int odd_row, const std::string& odd_line) {
    std::string text = "id,first,last,email\n";
    for (int row = 1; row <= count; ++row) {
      text += row == odd_row ? odd_line : std::to_string(row) + ",F" + std::to_string(row) + ",L" +
                                             std::to_string(row) + ",e" + std::to_string(row) + "@x.io";
      text += "\n";
    }
    return text;
  };
  const struct {
    const char* label;
    std::string text;
    std::string message;  // after "The CSV file '<path>' "
    bool seen_by_detection = true;  // so that reading the header alone refuses the file too
  } cases[] = {
      {"repeated name", "id,first,first,last\n1,Ann,Anne,Lee\n",
       "repeats a column name in its header: 'first' (column 2) and 'first' (column 3) both name the column "
       "'first'. Give every column a name of its own."},
      {"repeated in another case", "id,First,first,last\n1,Ann,Anne,Lee\n",
       "repeats a column name in its header: 'First' (column 2) and 'first' (column 3) both name the column "
       "'first'. Give every column a name of its own."},
      {"repeated, quoted", "\"id\";\"Mail\";\"MAIL\"\n1;a@x.io;b@x.io\n",
       "repeats a column name in its header: 'Mail' (column 2) and 'MAIL' (column 3) both name the column "
       "'mail'. Give every column a name of its own."},
      {"short line", rows(50, 30, "30,Ann,Lee"),
       "has 3 fields on line 31, but its header has 4 (id, first, last, email). Every line needs one field per "
       "column."},
      {"short line early", rows(50, 3, "3,Ann,Lee"),
       "has 3 fields on line 4, but its header has 4 (id, first, last, email). Every line needs one field per "
       "column."},
      {"long line", rows(50, 30, "30,Ann,Lee,a@x.io,extra"),
       "has 5 fields on line 31, but its header has 4 (id, first, last, email). Every line needs one field per "
       "column."},
      {"short line after the sample", rows(30'000, 25'000, "25000,Ann"),
       "has 2 fields on line 25001, but its header has 4 (id, first, last, email). Every line needs one field "
       "per column.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TemporaryDirectory dir;
    const auto path = dir.path() / "people.csv";
    testing_support::write_text_file(path, c.text);
    Connection con = connect_in_memory();
    EXPECT_EQ(error_of<ValueError>([&] { InputSource::from_csv(path).load_into(con, "people"); }),
              "The CSV file '" + path.string() + "' " + c.message);
    EXPECT_EQ(count(con, "SELECT count(*) FROM duckdb_tables()"), 0) << "nothing is created";
    if (c.seen_by_detection) {
      EXPECT_EQ(error_of<ValueError>([&] { csv_column_names(con, path); }),
                "The CSV file '" + path.string() + "' " + c.message);
    }
  }

  // Distinct names, and lines of the header's width, still load.
  TemporaryDirectory dir;
  testing_support::write_text_file(dir.path() / "fine.csv", "id,first,first_1,\"a,b\"\n1,Ann,Anne,x\n2,Bob,,\"y,z\"\n");
  Connection con = connect_in_memory();
  InputSource::from_csv(dir.path() / "fine.csv").load_into(con, "fine");
  EXPECT_EQ(count(con, "SELECT count(*) FROM fine"), 2);
  EXPECT_EQ(csv_column_names(con, dir.path() / "fine.csv"), (std::vector<std::string>{"id", "first", "first_1", "a,b"}));
}

// A file source reads the one file its path names, whatever characters the path holds.
TEST(FileSourcePath, NamesExactlyOneFile) {
  for (const std::string extension : {"csv", "parquet"}) {
    SCOPED_TRACE(extension);
    TemporaryDirectory dir;
    const auto file = [&](const std::string& name) { return dir.path() / (name + "." + extension); };
    Connection scratch = connect_in_memory();
    const auto write = [&](const std::filesystem::path& path, const std::string& tag) {
      std::filesystem::create_directories(path.parent_path());
      scratch.execute("COPY (SELECT '" + tag + "' AS tag) TO " + sql::quote_literal(path.string()) +
                      (extension == "csv" ? " (FORMAT CSV, HEADER)" : " (FORMAT PARQUET)"));
    };
    for (const std::string name : {"a", "[a]", "ab", "ac", "a?", "a*", "bc", "[!a]", "e\\f"}) write(file(name), name);
    write(dir.path() / "d1" / ("x." + extension), "d1");
    write(dir.path() / "d[1]" / ("x." + extension), "d[1]");

    const auto source = [&](const std::filesystem::path& path) {
      return extension == "csv" ? InputSource::from_csv(path) : InputSource::from_parquet(path);
    };
    const std::pair<std::filesystem::path, const char*> exact[] = {
        {file("[a]"), "[a]"}, {file("a?"), "a?"}, {file("a*"), "a*"}, {file("[!a]"), "[!a]"}, {file("e\\f"), "e\\f"},
        {dir.path() / "d[1]" / ("x." + extension), "d[1]"}};
    for (const auto& [path, tag] : exact) {
      Connection con = connect_in_memory();
      source(path).load_into(con, "t");
      EXPECT_EQ(count(con, "SELECT count(*) FROM t"), 1) << path;
      EXPECT_EQ(std::get<std::string>(con.query_value("SELECT tag FROM t")), tag) << path;
    }
    // No file of that name: not found, though the name read as a pattern would match others.
    for (const std::string pattern : {"b?", "b*", "[b]c", "[!x]c"}) {
      Connection con = connect_in_memory();
      EXPECT_EQ(error_of([&] { source(file(pattern)).load_into(con, "t"); }),
                "File not found: " + file(pattern).string());
      EXPECT_THROW(source(file(pattern)).load_into(con, "t"), FileNotFoundError);
    }
    // DuckDB splits a path at backslashes too, so no pattern names this file: refused, not misread.
    write(file("e\\[f]"), "e\\[f]");
    Connection con = connect_in_memory();
    EXPECT_EQ(error_of([&] { source(file("e\\[f]")).load_into(con, "t"); }),
              "Cannot read '" + file("e\\[f]").string() +
                  "': a path holding a backslash and one of *, ? or [ cannot name a single file");
  }
}

}  // namespace
}  // namespace velora::io
