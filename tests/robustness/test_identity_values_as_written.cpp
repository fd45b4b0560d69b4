// Identity values reach the staging table as the dataset writes them, whichever way the dataset
// enters: a CSV file (whose column types DuckDB would otherwise guess from its rows), a Parquet
// file, a frame, an Arrow table, a warehouse query, and the graph of an earlier run fed back as a
// CSV or Parquet file. The same rows stage the same values from each.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_warehouse.hpp"
#include "support/test_helpers.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora {
namespace {

using json = nlohmann::ordered_json;
using testing_support::Cell;
namespace c = id_linker::constants;
namespace fs = std::filesystem;
using id_linker::FieldMetadata;
using id_linker::FieldType;

const std::vector<std::string> COLUMNS = {"id", "Zip", "Born", "Phone", "city", "created_date"};
// Read from a CSV file by DuckDB's detection, Zip and city would be DOUBLE (1E5 -> 100000.0,
// 12 -> 12.0), Born and created_date day-first dates (04/12/1958 -> 1958-12-04). Records 1 and
// 2 are one person writing one phone two ways; records 3 and 4 are strangers who wrote "0".
const std::vector<std::vector<Cell>> ROWS = {
    {"1", "1E5", "04/12/1958", "503.214.1074", "12", "03/05/2024"},
    {"2", "12345", "13/04/1958", "(503) 214-1074", "5.5", "04/06/2024"},
    {"3", "5.5", "01/02/1960", "0", "8", std::nullopt},
    {"4", "54321", "02/03/1970", "0", "3", "05/07/2024"},
};

id_linker::FieldRegistry registry() {
  return id_linker::FieldRegistry{{"Zip", FieldMetadata(FieldType::Text, "zip_code")},
                                  {"Born", FieldMetadata(FieldType::Text, "birthdate")},
                                  {"Phone", FieldMetadata(FieldType::Phonenumber, "phone")}};
}

void write_csv(const fs::path& path) {
  std::ofstream out(path);
  for (size_t i = 0; i < COLUMNS.size(); ++i) out << (i ? "," : "") << COLUMNS[i];
  out << "\n";
  for (const auto& row : ROWS) {
    for (size_t i = 0; i < row.size(); ++i) out << (i ? "," : "") << row[i].value_or("");
    out << "\n";
  }
}

DataFrame staged(const id_linker::IDLinker& linker, const std::string& columns = "*") {
  return Connection(linker.connection())
      .query_df("SELECT " + columns + " FROM " + c::TEMP_TABLE_NAME + " ORDER BY source_id");
}

TEST(IdentityValuesAsWritten, EveryWayADatasetEntersStagesTheSameValues) {
  TemporaryDirectory dir;
  const DataFrame frame = testing_support::text_frame(COLUMNS, ROWS);
  write_csv(dir.path() / "crm.csv");
  Connection scratch = io::connect_in_memory();
  scratch.register_frame("rows", frame);
  scratch.execute("COPY rows TO " + sql::quote_literal((dir.path() / "crm.parquet").string()) + " (FORMAT PARQUET)");
  testing_support::FakeWarehouse warehouse;
  warehouse.duckdb().register_frame("rows", frame);
  warehouse.duckdb().execute("CREATE TABLE CUSTOMERS AS SELECT * FROM rows");

  const auto stage = [&](const io::InputSource& source) {
    id_linker::IDLinker linker;
    linker.add(source, "crm", "id", registry());
    return staged(linker);
  };
  id_linker::IDLinker from_csv;
  from_csv.add(io::InputSource::from_csv(dir.path() / "crm.csv"), "crm", "id", registry());
  const DataFrame expected = staged(from_csv);

  // The values as written, cleaned; dates month first, as no value says otherwise.
  const DataFrame values =
      staged(from_csv, "source_id, zip_code, birthdate, phone, city, strftime(created_date, '%Y-%m-%d')");
  const std::vector<std::vector<Cell>> want = {
      {"1", "1e5", "04/12/1958", "+15032141074", "12", "2024-03-05"},
      {"2", "12345", "13/04/1958", "+15032141074", "5.5", "2024-04-06"},
      {"3", "5.5", "01/02/1960", std::nullopt, "8", std::nullopt},
      {"4", "54321", "02/03/1970", std::nullopt, "3", "2024-05-07"},
  };
  ASSERT_EQ(values.num_rows(), want.size());
  for (size_t row = 0; row < want.size(); ++row) {
    for (size_t column = 0; column < want[row].size(); ++column) {
      SCOPED_TRACE(std::to_string(row) + "/" + std::to_string(column));
      const auto text = values.column(column).string_at(row);
      EXPECT_EQ(text ? Cell(std::string(*text)) : Cell(), want[row][column]);
    }
  }

  EXPECT_EQ(stage(io::InputSource::from_df(frame)), expected) << "frame";
  EXPECT_EQ(stage(io::InputSource::from_parquet(dir.path() / "crm.parquet")), expected) << "parquet";
  EXPECT_EQ(stage(io::InputSource::from_arrow(scratch.query_arrow("SELECT * FROM rows"))), expected) << "arrow";
  EXPECT_EQ(stage(io::InputSource::from_snowflake(&warehouse, "SELECT * FROM customers")), expected) << "warehouse";
  warehouse.set_fetch_pandas_batches(false);
  EXPECT_EQ(stage(io::InputSource::from_snowflake(&warehouse, "SELECT * FROM customers")), expected)
      << "warehouse, fetched row by row";

  // Linked on phone: the two ways of writing one number link; the strangers' "0" links nobody.
  const json on_phone = {{"blocking_rules", {{{"columns", {"phone"}}}}}};
  const id_linker::LinkageResult result = from_csv.process(on_phone);
  const DataFrame graph = result.to_duckdb_relation().query(
      "g", "SELECT source_id, profile_id, zip_code, birthdate, city, created_date FROM g ORDER BY source_id");
  const auto& profiles = graph.column("profile_id").strings();
  EXPECT_EQ(profiles[0], profiles[1]);
  EXPECT_NE(profiles[2], profiles[3]);
  EXPECT_NE(profiles[0], profiles[2]);

  // The graph fed back into a later run keeps every value.
  result.to_csv((dir.path() / "graph.csv").string());
  result.to_parquet((dir.path() / "graph.parquet").string());
  for (const io::InputSource& source : {io::InputSource::from_csv(dir.path() / "graph.csv"),
                                        io::InputSource::from_parquet(dir.path() / "graph.parquet")}) {
    id_linker::IDLinker later;
    later.add(source, "graph", "source_id");
    EXPECT_EQ(staged(later, "source_id, profile_id, zip_code, birthdate, city, created_date"), graph);
  }
}

// The same rows as every way a dataset enters: a CSV file, a Parquet file, a frame, an Arrow
// table and a warehouse query (fetched in frame batches and row by row). The files and the
// warehouse live as long as the object.
class EveryEntry {
 public:
  explicit EveryEntry(const DataFrame& frame) {
    Connection scratch = io::connect_in_memory();
    scratch.register_frame("rows", frame);
    scratch.execute("COPY rows TO " + sql::quote_literal((dir_.path() / "rows.csv").string()) + " (FORMAT CSV, HEADER)");
    scratch.execute("COPY rows TO " + sql::quote_literal((dir_.path() / "rows.parquet").string()) +
                    " (FORMAT PARQUET)");
    warehouse_.duckdb().register_frame("rows", frame);
    warehouse_.duckdb().execute("CREATE TABLE ROWS_TABLE AS SELECT * FROM rows");
    arrow_ = scratch.query_arrow("SELECT * FROM rows");
    frame_ = frame;
  }

  // Each way by name, with the source to add; the warehouse's source must be used before the next
  // one is asked for (the two share the stand-in warehouse).
  std::vector<std::pair<std::string, std::function<io::InputSource()>>> sources() {
    return {{"csv", [this] { return io::InputSource::from_csv(dir_.path() / "rows.csv"); }},
            {"parquet", [this] { return io::InputSource::from_parquet(dir_.path() / "rows.parquet"); }},
            {"frame", [this] { return io::InputSource::from_df(frame_); }},
            {"arrow", [this] { return io::InputSource::from_arrow(arrow_); }},
            {"warehouse", [this] {
               warehouse_.set_fetch_pandas_batches(true);
               return io::InputSource::from_snowflake(&warehouse_, "SELECT * FROM rows_table");
             }},
            {"warehouse, row by row", [this] {
               warehouse_.set_fetch_pandas_batches(false);
               return io::InputSource::from_snowflake(&warehouse_, "SELECT * FROM rows_table");
             }}};
  }

 private:
  TemporaryDirectory dir_;
  testing_support::FakeWarehouse warehouse_;
  ArrowTable arrow_;
  DataFrame frame_;
};

// Staged columns as text rows, in source id order.
std::vector<std::vector<Cell>> staged_rows(const id_linker::IDLinker& linker, const std::string& columns) {
  const DataFrame frame = staged(linker, columns);
  std::vector<std::vector<Cell>> rows(frame.num_rows());
  for (size_t row = 0; row < frame.num_rows(); ++row) {
    for (const Column& column : frame.columns()) {
      const auto text = column.string_at(row);
      rows[row].push_back(text ? Cell(std::string(*text)) : Cell());
    }
  }
  return rows;
}

// Names in scripts that ICU cannot spell in ASCII, names typed with typographic apostrophes and
// hyphens or beside a symbol, and phones written with Unicode dashes or two to a cell: each
// cleans to what the plain spelling in another file cleans to, so the two records link.
TEST(IdentityValuesAsWritten, NamesAndPhonesWrittenTwoWaysLink) {
  const std::vector<std::string> columns = {"id", "Name", "Phone"};
  const DataFrame crm = testing_support::text_frame(
      columns, {{"1", "\xE0\xB7\x83\xE0\xB7\x94\xE0\xB6\xB1\xE0\xB7\x92\xE0\xB6\xBD\xE0\xB7\x8A", "503-214-1074"},
                {"2", "O'Brien", "(212) 555-0123"},
                {"3", "Jean-Luc", "503.214.1076"},
                {"4", "Anna", "503-214-1075"},
                {"5", "\xC6\x8E", std::nullopt}});
  const DataFrame shop = testing_support::text_frame(
      columns, {{"1", " \xE0\xB7\x83\xE0\xB7\x94\xE0\xB6\xB1\xE0\xB7\x92\xE0\xB6\xBD\xE0\xB7\x8A ",
                 "503\xE2\x80\x93" "214\xE2\x80\x93" "1074"},
                {"2", "O\xE2\x80\x99" "Brien", "212\xE2\x80\x94" "555\xE2\x80\x94" "0123"},
                {"3", "Jean\xE2\x80\x90Luc", "503-214-1076 / 503-214-1077"},
                {"4", "\xF0\x9F\x98\x80 Anna", "503.214.1075/503.214.1076"},
                {"5", "\xC7\x9D", std::nullopt}});
  const id_linker::FieldRegistry registry{{"Name", FieldMetadata(FieldType::Text, "first_name")},
                                          {"Phone", FieldMetadata(FieldType::Phonenumber, "phone")}};
  const std::vector<std::vector<Cell>> cleaned = {
      {"\xE0\xB7\x83\xE0\xB7\x94\xE0\xB6\xB1\xE0\xB7\x92\xE0\xB6\xBD\xE0\xB7\x8A", "+15032141074"},
      {"o'brien", "+12125550123"},
      {"jean-luc", "+15032141076"},
      {"anna", "+15032141075"},
      {"\xC7\x9D", std::nullopt}};

  EveryEntry shop_entries(shop);
  for (auto& [way, source] : shop_entries.sources()) {
    SCOPED_TRACE(way);
    id_linker::IDLinker linker;
    linker.add(io::InputSource::from_df(crm), "crm", "id", registry);
    linker.add(source(), "shop", "id", registry);
    // Every record of one dataset cleans as its twin in the other.
    const auto values = staged_rows(linker, "first_name, phone");
    ASSERT_EQ(values.size(), 10u);
    for (size_t row = 0; row < 5; ++row) {
      EXPECT_EQ(values[2 * row], cleaned[row]) << row;
      EXPECT_EQ(values[2 * row + 1], cleaned[row]) << row;
    }
    const json on_name = {{"blocking_rules", {{{"columns", {"first_name"}}}}}};
    const DataFrame graph = linker.process(on_name).to_duckdb_relation().query(
        "g", "SELECT count(DISTINCT profile_id) AS profiles FROM g");
    EXPECT_EQ(graph.column(0).at(0), Value{int64_t{5}});
  }
}

// A key column that is also a registered field stays the record's id, as written, and is staged
// cleaned as its property besides.
TEST(IdentityValuesAsWritten, AKeyColumnThatIsAlsoAFieldKeepsBoth) {
  const DataFrame list = testing_support::text_frame({"email", "first_name"},
                                                     {{"Ann@Example.com", "Ann"}, {"bob@example.com", "Bob"}});
  const DataFrame crm = testing_support::text_frame({"id", "mail"}, {{"c1", "ann@example.com"}});
  const id_linker::FieldRegistry by_email{{"email", FieldMetadata(FieldType::Email, "email")}};
  const id_linker::FieldRegistry crm_fields{{"mail", FieldMetadata(FieldType::Email, "email")}};
  const json on_email = {{"blocking_rules", {{{"columns", {"email"}}}}}};

  EveryEntry entries(list);
  for (auto& [way, source] : entries.sources()) {
    SCOPED_TRACE(way);
    id_linker::IDLinker linker;
    linker.add(source(), "newsletter", "email", by_email);
    linker.add(io::InputSource::from_df(crm), "crm", "id", crm_fields);
    EXPECT_EQ(staged_rows(linker, "source_dataset, source_id, email"),
              (std::vector<std::vector<Cell>>{{"newsletter", "Ann@Example.com", "ann@example.com"},
                                              {"newsletter", "bob@example.com", "bob@example.com"},
                                              {"crm", "c1", "ann@example.com"}}));
    const DataFrame graph = linker.process(on_email).to_duckdb_relation().query(
        "g", "SELECT source_id, profile_id FROM g ORDER BY source_id");
    const auto& profiles = graph.column("profile_id").strings();
    EXPECT_EQ(profiles[0], profiles[2]) << "Ann@Example.com and c1";
    EXPECT_NE(profiles[0], profiles[1]);
  }
}

// A record without a key value has no id to be found by again: the dataset is refused, naming
// its data rows, and nothing of it is staged.
TEST(IdentityValuesAsWritten, RecordsWithoutAKeyAreRefused) {
  const struct {
    const char* label;
    std::vector<Cell> ids;
    std::string message;
  } cases[] = {
      {"one missing", {"1", std::nullopt, "3"},
       "Dataset 'crm' has 1 record without a value in the key column 'id' (data row 2); every record needs an id "
       "of its own. Nothing of this dataset was staged."},
      {"two missing", {std::nullopt, "2", std::nullopt, "4"},
       "Dataset 'crm' has 2 records without a value in the key column 'id' (data rows 1, 3); every record needs "
       "an id of its own. Nothing of this dataset was staged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::vector<Cell>> rows;
    for (const Cell& id : c.ids) rows.push_back({id, "Ann"});
    EveryEntry entries(testing_support::text_frame({"id", "First"}, rows));
    for (auto& [way, source] : entries.sources()) {
      SCOPED_TRACE(way);
      id_linker::IDLinker linker;
      EXPECT_EQ(testing_support::error_of<ValueError>([&] {
                  linker.add(source(), "crm", "id",
                             id_linker::FieldRegistry{{"First", FieldMetadata(FieldType::Text, "first_name")}});
                }),
                c.message);
      EXPECT_EQ(staged(linker).num_rows(), 0u);
    }
  }

  // A blank id is none either, and a graph fed back is held to the same.
  id_linker::IDLinker linker;
  EXPECT_EQ(testing_support::error_of<ValueError>([&] {
              linker.add(io::InputSource::from_df(testing_support::text_frame({"id", "First"}, {{"1", "A"}, {" ", "B"}})),
                         "crm", "id", id_linker::FieldRegistry{{"First", FieldMetadata(FieldType::Text, "first_name")}});
            }),
            "Dataset 'crm' has 1 record without a value in the key column 'id' (data row 2); every record needs an id "
            "of its own. Nothing of this dataset was staged.");
  std::vector<std::string> graph_columns = {"source_id", "source_dataset", "profile_id", "created_date", "modified_date"};
  graph_columns.insert(graph_columns.end(), id_linker::IDLinker::DEFAULT_ID_GRAPH_PROPERTIES.begin(),
                       id_linker::IDLinker::DEFAULT_ID_GRAPH_PROPERTIES.end());
  std::vector<Cell> kept(graph_columns.size(), std::nullopt);
  kept[0] = "1";
  kept[1] = "crm";
  std::vector<Cell> lost = kept;
  lost[0] = std::nullopt;
  EXPECT_EQ(testing_support::error_of<ValueError>([&] {
              linker.add(io::InputSource::from_df(testing_support::text_frame(graph_columns, {kept, lost})), "graph",
                         "source_id");
            }),
            "Dataset 'graph' has 1 record without a value in the key column 'source_id' (data row 2); every record "
            "needs an id of its own. Nothing of this dataset was staged.");
  EXPECT_EQ(staged(linker).num_rows(), 0u);
}

// Decimal and wide integer columns (a warehouse's NUMBER(38,0) arrives as DECIMAL(38,0) in Arrow
// and Parquet) stage their exact digits: through a double, 2 became "2.0", 90210 "90210.0" and
// two neighbouring large ids one.
TEST(IdentityValuesAsWritten, DecimalAndWideIntegerColumnsStageTheirDigits) {
  // Parquet keeps no 128-bit integers (DuckDB writes them as doubles), so the file holds the same
  // number as a decimal of 38 digits.
  const auto select = [](const std::string& big) {
    return "SELECT * FROM (VALUES "
           "(2::DECIMAL(18,0), 90210::DECIMAL(18,0), 12345678901234567890123456789012345678::" + big + ", "
           "18446744073709551615::UBIGINT, 123.50::DECIMAL(10,2)), "
           "(9007199254740993::DECIMAL(18,0), 1234::DECIMAL(18,0), -12345678901234567890123456789012345678::" + big +
           ", 0::UBIGINT, -0.05::DECIMAL(10,2)), "
           "(9007199254740992::DECIMAL(18,0), NULL, 3::" + big + ", 7::UBIGINT, NULL)"
           ") t(id, zip, big, wide, amount)";
  };
  const id_linker::FieldRegistry registry{{"zip", FieldMetadata(FieldType::Text, "zip_code")},
                                          {"big", FieldMetadata(FieldType::Text, "city")},
                                          {"wide", FieldMetadata(FieldType::Text, "state")},
                                          {"amount", FieldMetadata(FieldType::Text, "country")}};
  const std::vector<std::vector<Cell>> expected = {
      {"2", "90210", "12345678901234567890123456789012345678", "18446744073709551615", "123.50"},
      {"9007199254740992", std::nullopt, "3", "7", std::nullopt},
      {"9007199254740993", "1234", "-12345678901234567890123456789012345678", "0", "-0.05"}};

  TemporaryDirectory dir;
  Connection scratch = io::connect_in_memory();
  scratch.execute("COPY (" + select("DECIMAL(38,0)") + ") TO " + sql::quote_literal((dir.path() / "n.parquet").string()) +
                  " (FORMAT PARQUET)");
  const std::pair<const char*, io::InputSource> sources[] = {
      {"arrow", io::InputSource::from_arrow(scratch.query_arrow(select("HUGEINT")))},
      {"arrow, decimal", io::InputSource::from_arrow(scratch.query_arrow(select("DECIMAL(38,0)")))},
      {"parquet", io::InputSource::from_parquet(dir.path() / "n.parquet")}};
  for (const auto& [way, source] : sources) {
    SCOPED_TRACE(way);
    id_linker::IDLinker linker;
    linker.add(source, "wh", "id", registry);
    EXPECT_EQ(staged_rows(linker, "source_id, zip_code, city, state, country"), expected);
    // Keyed by the large number, each record keeps its own id.
    id_linker::IDLinker by_big;
    by_big.add(source, "wh", "big",
               id_linker::FieldRegistry{{"zip", FieldMetadata(FieldType::Text, "zip_code")},
                                        {"wide", FieldMetadata(FieldType::Text, "state")}});
    EXPECT_EQ(staged_rows(by_big, "source_id"),
              (std::vector<std::vector<Cell>>{{"-12345678901234567890123456789012345678"},
                                              {"12345678901234567890123456789012345678"},
                                              {"3"}}));
  }
}

}  // namespace
}  // namespace velora
