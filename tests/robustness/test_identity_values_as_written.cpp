// Identity values reach the staging table as the dataset writes them, whichever way the dataset
// enters: a CSV file (whose column types DuckDB would otherwise guess from its rows), a Parquet
// file, a frame, an Arrow table, a warehouse query, and the graph of an earlier run fed back as a
// CSV or Parquet file. The same rows stage the same values from each.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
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

}  // namespace
}  // namespace velora
