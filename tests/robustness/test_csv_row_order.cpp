// CSV inputs of both jobs whose rows change after DuckDB's 20,480-row detection sample: an
// identity run over them, its graph exported as CSV and read back by the profile compiler and by
// a later identity run. Identifiers, profile ids and dates must come through unchanged (the
// compiler reads only the identifiers and profile ids).

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "velora/core/sql_text.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"
#include "velora/zuvo_compiler/zuvo_compiler.hpp"

namespace velora {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace c = id_linker::constants;

constexpr int64_t MEMBERS = 25'000;  // more rows than the detection sample
constexpr int64_t ACCOUNTS = 500;

void write_csv(const fs::path& path, const std::string& select) {
  Connection con = io::connect_in_memory();
  con.execute("COPY (" + select + ") TO " + sql::quote_literal(path.string()) + " (FORMAT CSV, HEADER)");
}

// Ids, profile id, created and modified instants and birth date of every row of `relation`.
std::multiset<std::string> identity_rows(Connection& con, const std::string& relation) {
  const DataFrame rows = con.query_df(
      "SELECT concat_ws('|', source_dataset, source_id, profile_id, epoch_us(created_date::TIMESTAMPTZ), "
      "coalesce(epoch_us(modified_date::TIMESTAMPTZ)::VARCHAR, '-'), coalesce(birthdate::VARCHAR, '-')) FROM " +
      relation);
  const auto& texts = rows.column(0).strings();
  return {texts.begin(), texts.end()};
}

std::multiset<std::string> identity_rows(const DataFrame& frame) {
  Connection con = io::connect_in_memory();
  con.register_frame("graph", frame);
  return identity_rows(con, "graph");
}

// Ids and profile id of every row: all that the profile compiler reads of a graph.
std::multiset<std::string> record_links(const DataFrame& frame) {
  Connection con = io::connect_in_memory();
  con.register_frame("graph", frame);
  const DataFrame rows = con.query_df("SELECT concat_ws('|', source_dataset, source_id, profile_id) FROM graph");
  const auto& texts = rows.column(0).strings();
  return {texts.begin(), texts.end()};
}

// Loyalty members with 20-digit card numbers as ids (too long for an integer: a numeric read
// makes them approximate doubles) and digit-only birth dates, then web accounts with text ids
// and ISO birth dates, each sharing its e-mail address with a member.
struct Inputs {
  TemporaryDirectory dir;
  fs::path members = dir.path() / "members.csv";
  fs::path accounts = dir.path() / "accounts.csv";
  fs::path graph = dir.path() / "graph.csv";

  Inputs() {
    write_csv(members, "SELECT (10000000000000000000::HUGEINT + i)::VARCHAR AS member_no, "
                       "'member' || i || '@example.com' AS email, "
                       "strftime(DATE '1960-01-01' + (i % 15000)::INTEGER, '%Y%m%d') AS born "
                       "FROM range(" + std::to_string(MEMBERS) + ") t(i)");
    write_csv(accounts, "SELECT 'W' || i AS account, 'member' || (i * 7) || '@example.com' AS email, "
                        "strftime(DATE '1960-01-01' + (i % 15000)::INTEGER, '%Y-%m-%d') AS born "
                        "FROM range(" + std::to_string(ACCOUNTS) + ") t(i)");
  }
};

id_linker::FieldRegistry fields() {
  using id_linker::FieldMetadata;
  using id_linker::FieldType;
  return id_linker::FieldRegistry{{"email", FieldMetadata(FieldType::Email, "email")},
                                  {"born", FieldMetadata(FieldType::Text, "birthdate")}};
}

const json LINK_ON_EMAIL = {{"blocking_rules", {{{"columns", {"email"}}}}}};

json compiler_config(const Inputs& inputs) {
  return {
      {"id_graph",
       {{"dataset", inputs.graph.string()},
        {"profile_id_column", "profile_id"},
        {"source_dataset_column", "source_dataset"},
        {"source_id_column", "source_id"}}},
      {"sources",
       {{{"name", "members"},
         {"type", "dimension"},
         {"dataset", inputs.members.string()},
         {"id_column", "member_no"},
         {"demographics", {{"email", "email"}}}}}},
      {"precedence", {{"default", {{"strategy", "coalesce"}, {"sources", {"members"}}}}}},
      {"consent",
       {{"conflict_precedence", {"denied", "unknown", "granted"}},
        {"mappings",
         {{{"source", "members"},
           {"status", "granted"},
           {"effective_date", "born"},
           {"purpose", "transactional"},
           {"medium", "email"}}}}}},
      {"output_names",
       {{"dimensions", "dim"},
        {"metrics", "metric"},
        {"consent", "consent"},
        {"segments", "segment"},
        {"fact", "fct_"}}},
  };
}

TEST(CsvRowOrder, IdentityGraphExportReadsBackWithItsIdsProfileIdsAndDates) {
  Inputs inputs;
  std::multiset<std::string> graph;
  std::multiset<std::string> links;
  {
    id_linker::IDLinker linker;
    linker.add(io::InputSource::from_csv(inputs.members), "members", "member_no", fields());
    linker.add(io::InputSource::from_csv(inputs.accounts), "web", "account", fields());
    const id_linker::LinkageResult result = linker.process(LINK_ON_EMAIL);
    graph = identity_rows(result.to_df());
    links = record_links(result.to_df());
    result.to_csv(inputs.graph.string());
  }
  ASSERT_EQ(graph.size(), static_cast<size_t>(MEMBERS + ACCOUNTS));
  // The members' ids are read as the text they are from the start.
  EXPECT_EQ(std::count_if(graph.begin(), graph.end(),
                          [](const std::string& row) { return row.rfind("members|10000000000000000042|", 0) == 0; }),
            1);

  // The file is one that DuckDB's detection from the first rows misreads.
  Connection plain = io::connect_in_memory();
  EXPECT_THROW(
      plain.execute("CREATE TABLE g AS SELECT * FROM read_csv_auto(" + sql::quote_literal(inputs.graph.string()) + ")"),
      DuckDBError);

  // The compiler's extract.
  zuvo_compiler::ZuvoCompiler compiler(compiler_config(inputs));
  compiler.extract("csv");
  const auto extracted = compiler.to_result(zuvo_compiler::validation::ValidationChecks{});
  EXPECT_EQ(record_links(extracted->to_relation("id_graph").to_df()), links);
  const DataFrame members = extracted->to_relation(zuvo_compiler::transform::sanitize_table_name("members")).to_df();
  ASSERT_EQ(members.column("member_no").type(), ColumnType::String);
  EXPECT_EQ(members.column("member_no").strings()[42], "10000000000000000042");

  // A later identity run fed the graph.
  id_linker::IDLinker later;
  later.add(io::InputSource::from_csv(inputs.graph), "graph", "source_id");
  Connection con = later.connection();
  EXPECT_EQ(identity_rows(con, c::TEMP_TABLE_NAME), graph);
}

// Registered columns and columns named like a property keep the text written in rows that the
// detection sample never saw: a leading zero after 20,000 zip codes without one, a decimal that
// would turn a column of integers into DOUBLE, a number too long for an integer. The same rows
// from a frame of texts stage the same values.
TEST(CsvRowOrder, IdentityValuesPastTheSampleKeepTheirText) {
  TemporaryDirectory dir;
  const fs::path path = dir.path() / "late.csv";
  write_csv(path, "SELECT 'k' || i AS id, CASE i WHEN 21000 THEN '01234' WHEN 21001 THEN '5.5' WHEN 21002 THEN '00012' "
                  "ELSE (10000 + i)::VARCHAR END AS zip, "
                  "CASE i WHEN 21003 THEN '123456789012345678901234567890' ELSE (i % 90)::VARCHAR END AS age "
                  "FROM range(21004) t(i)");
  const id_linker::FieldRegistry registry{{"zip", id_linker::FieldMetadata(id_linker::FieldType::Text, "zip_code")}};
  id_linker::IDLinker from_csv;
  from_csv.add(io::InputSource::from_csv(path), "crm", "id", registry);
  Connection con = from_csv.connection();
  const auto value = [&](const std::string& column, const std::string& id) {
    return con.query_value("SELECT " + column + " FROM " + c::TEMP_TABLE_NAME + " WHERE source_id = ?", {id});
  };
  EXPECT_EQ(value("zip_code", "k21000"), Value{std::string("01234")});
  EXPECT_EQ(value("zip_code", "k21001"), Value{std::string("5.5")});
  EXPECT_EQ(value("zip_code", "k21002"), Value{std::string("00012")});
  EXPECT_EQ(value("zip_code", "k7"), Value{std::string("10007")});
  EXPECT_EQ(value("age", "k21003"), Value{std::string("123456789012345678901234567890")});
  EXPECT_EQ(value("age", "k91"), Value{std::string("1")});

  Connection reader = io::connect_in_memory();
  const DataFrame texts =
      reader.query_df("SELECT * FROM read_csv(" + sql::quote_literal(path.string()) + ", header = true, all_varchar = true)");
  id_linker::IDLinker from_frame;
  from_frame.add(io::InputSource::from_df(texts), "crm", "id", registry);
  const std::string all = std::string("SELECT * FROM ") + c::TEMP_TABLE_NAME + " ORDER BY source_id";
  EXPECT_EQ(Connection(from_frame.connection()).query_df(all), con.query_df(all));
}

}  // namespace
}  // namespace velora
