// Malformed datasets handed to IDLinker::add. Every case runs on a linker that already holds two
// good records: a bad add must end with an error that names what is wrong, leave those records
// exactly as they were, leave no scratch table or registered frame behind, and a later good add
// and process must still work.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"

namespace velora::id_linker {
namespace {

using json = nlohmann::ordered_json;
namespace c = constants;
namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

int64_t count(const IDLinker& linker, const std::string& sql) {
  return std::get<int64_t>(linker.connection().query_value(sql));
}
int64_t staged_count(const IDLinker& linker) {
  return count(linker, std::string("SELECT COUNT(*) FROM ") + c::TEMP_TABLE_NAME);
}
// Tables and views of the run other than the staging table: the per-add scratch table and the
// frame an add inserts from must both be gone after every add, good or bad.
std::vector<std::string> leftover_relations(const IDLinker& linker) {
  const DataFrame names = linker.connection().query_df(
      std::string("SELECT table_name FROM duckdb_tables() WHERE table_name <> '") + c::TEMP_TABLE_NAME +
      "' UNION ALL SELECT view_name FROM duckdb_views() WHERE NOT internal");
  return names.num_rows() == 0 ? std::vector<std::string>{} : names.column(0).strings();
}

// The staged rows as "unique_id|first_name|email" lines, in unique-id order.
std::vector<std::string> staged_rows(const IDLinker& linker) {
  const DataFrame rows = linker.connection().query_df(
      std::string("SELECT record_uid || '|' || coalesce(first_name, '-') || '|' || coalesce(email, '-') FROM ") +
      c::TEMP_TABLE_NAME + " ORDER BY record_uid");
  return rows.num_rows() == 0 ? std::vector<std::string>{} : rows.column(0).strings();
}

FieldRegistry registry() {
  return FieldRegistry{{"First", FieldMetadata(FieldType::Text, "first_name")},
                       {"Mail", FieldMetadata(FieldType::Email, "email")}};
}

const json BY_EMAIL = {{"blocking_rules", {{{"columns", {"email"}}}}}};

struct BadAddCase {
  const char* name;
  // The file's bytes; nullopt: no file is written (the path does not exist).
  std::optional<std::string> file_bytes;
  bool parquet = false;
  // Substrings the error message must hold; empty: the add succeeds.
  std::vector<std::string> message_parts;
  // Rows the add stages when it succeeds.
  int64_t added = 0;
};

// "$FILE" in a message part stands for the input file's name.
const std::vector<BadAddCase> BAD_ADDS = {
    // A short last row leaves DuckDB's sniffer no dialect but one column holding whole lines;
    // the file is refused naming the line instead of loading run-together values.
    {"TruncatedMidRow", "unique_id,First,Mail\n10,Cy,cy@example.com\n11,Di", false,
     {"bad_input.csv", "has 2 fields on line 3, but its header has 3 (unique_id, First, Mail)"}},
    {"QuoteOpenAtEnd", "unique_id,First,Mail\n10,\"Cy, C\",cy@example.com\n11,\"Di\n", false,
     {"bad_input.csv", "could not be parsed"}},
    // One real column whose quoted header holds a comma is not that failure.
    {"SingleQuotedColumnWithComma", "\"unique_id,First\"\n10\n", false, {"Missing columns to clean"}},
    // A quote that never closes is read as text (the sniffer picks no quoting); every row stays.
    {"TruncatedMidQuote", "unique_id,First,Mail\n10,Cy,cy@example.com\n11,\"Di,di@example.com\n", false,
     {}, 2},
    {"MixedTypesInIdColumnStayText", "unique_id,First,Mail\n10,Cy,cy@example.com\nx11,Di,di@example.com\n", false,
     {}, 2},
    {"InvalidUtf8InName", "unique_id,First,Mail\n10,C\xff\xfey,cy@example.com\n", false,
     {"bad_input", "nvalid unicode"}},
    {"InvalidUtf8InEmail", "unique_id,First,Mail\n10,Cy,c\xc3y@example.com\n", false,
     {"bad_input", "nvalid unicode"}},
    // DuckDB's CSV reader would rename a repeated header (First_1), whose values the registry,
    // naming columns, then ignored: refused, naming both.
    {"DuplicateColumnNames", "unique_id,First,First,Mail\n10,Cy,Cee,cy@example.com\n", false,
     {"bad_input.csv", "'First' (column 2) and 'First' (column 3) both name the column 'first'"}},
    {"ColumnNamesEqualAfterLowerCasing", "unique_id,First,FIRST,Mail\n10,Cy,Cee,cy@example.com\n", false,
     {"bad_input.csv", "'First' (column 2) and 'FIRST' (column 3) both name the column 'first'"}},
    {"HeaderOnlyAddsNothing", "unique_id,First,Mail\n", false, {}, 0},
    {"ZeroByteFile", "", false, {"Missing columns to clean", "first", "mail"}},
    {"ZeroByteParquet", "", true, {"bad_input"}},
    {"MissingFile", std::nullopt, false, {"File not found", "bad_input"}},
    {"KeyColumnMissing", "id,First,Mail\n10,Cy,cy@example.com\n", false, {"source_id"}},
};

class BadAdd : public ::testing::TestWithParam<BadAddCase> {};

TEST_P(BadAdd, ErrorNamesTheProblemAndStagedRecordsSurvive) {
  const BadAddCase& param = GetParam();
  TemporaryDirectory dir;
  write_bytes(dir.path() / "good.csv", "unique_id,First,Mail\n1,Ann,ann@example.com\n2,Bob,bob@example.com\n");
  const fs::path bad = dir.path() / (param.parquet ? "bad_input.parquet" : "bad_input.csv");
  if (param.file_bytes) write_bytes(bad, *param.file_bytes);

  IDLinker linker;
  const FieldRegistry fields = registry();
  linker.add(io::InputSource::from_csv(dir.path() / "good.csv"), "crm", "unique_id", fields);
  const std::vector<std::string> before = staged_rows(linker);
  ASSERT_EQ(before.size(), 2u);

  const io::InputSource source =
      param.parquet ? io::InputSource::from_parquet(bad) : io::InputSource::from_csv(bad);
  if (param.message_parts.empty()) {
    ASSERT_NO_THROW(linker.add(source, "web", "unique_id", fields));
    EXPECT_EQ(staged_count(linker), 2 + param.added);
  } else {
    std::string message;
    try {
      linker.add(source, "web", "unique_id", fields);
      ADD_FAILURE() << "the bad add was accepted";
    } catch (const std::exception& error) {
      message = describe_error(error);
    }
    for (const auto& part : param.message_parts) {
      EXPECT_NE(message.find(part), std::string::npos) << "'" << part << "' not in: " << message;
    }
    EXPECT_EQ(staged_rows(linker), before);
  }
  EXPECT_EQ(leftover_relations(linker), std::vector<std::string>{});

  // The linker is still usable: another dataset stages and the run links it with the others.
  write_bytes(dir.path() / "later.csv", "unique_id,First,Mail\n7,Ann,ann@example.com\n");
  linker.add(io::InputSource::from_csv(dir.path() / "later.csv"), "shop", "unique_id", fields);
  const int64_t staged = staged_count(linker);
  EXPECT_EQ(linker.process(BY_EMAIL).to_df().num_rows(), static_cast<size_t>(staged));
  EXPECT_EQ(count(linker, std::string("SELECT COUNT(DISTINCT profile_id) FROM ") + c::PERSON_TABLE_NAME +
                              " WHERE record_uid IN ('crm__1', 'shop__7')"),
            1);
}

INSTANTIATE_TEST_SUITE_P(Files, BadAdd, ::testing::ValuesIn(BAD_ADDS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora::id_linker
