/*
 * Checks the catalogue lookups and the row filter against a real DuckDB database in memory. Each
 * test opens its own connection and creates the tables it needs, so none depends on another. The
 * filter test also uses the lookups to see what is left of a table.
 */
#include <gtest/gtest.h>

#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/io/duckdb_catalogue.hpp"
#include "velora/zuvo_compiler/io/duckdb_filters.hpp"

namespace velora::zuvo_compiler::io {
namespace {

using json = nlohmann::ordered_json;

TEST(DuckdbCatalogue, ExistenceIsExactAndCountsNeedTheTable) {
  Connection con = velora::io::connect_in_memory();
  con.execute("CREATE TABLE \"Customers\" AS SELECT * FROM range(3)");
  con.execute("CREATE TABLE empty_one (a INT)");
  EXPECT_TRUE(table_exists(con, "Customers"));
  // DuckDB itself would find the table under either spelling; the lookup compares the stored name
  // exactly.
  EXPECT_FALSE(table_exists(con, "customers"));
  EXPECT_FALSE(table_exists(con, "missing"));
  EXPECT_EQ(table_row_count(con, "Customers"), 3);
  EXPECT_EQ(table_row_count(con, "empty_one"), 0);
  EXPECT_THROW(table_row_count(con, "missing"), DuckDBError);
  EXPECT_FALSE(table_exists(con, "it's \"odd\""));  // bound, never pasted
}

TEST(DuckdbCatalogue, LoadedSourceNamesAreTheConfiguredSourcesWithTables) {
  Connection con = velora::io::connect_in_memory();
  con.execute("CREATE TABLE src_crm (id INT)");  // empty, but loaded
  con.execute("CREATE TABLE src_orders AS SELECT 1 AS id");
  const json config = json::parse(R"J({"sources": [
    {"name": "orders", "type": "fact"}, {"name": "web", "type": "dimension"}, {"type": "dimension"},
    {"name": "crm", "type": "dimension"}, {"name": "orders", "type": "fact"}
  ]})J");
  // The order is that of the configuration, not of table creation. `orders` appears once though
  // configured twice, `web` has no table, and the source without a name is passed over.
  EXPECT_EQ(loaded_source_names(con, config), (std::vector<std::string>{"orders", "crm"}));
  EXPECT_TRUE(loaded_source_names(con, json::object()).empty());
}

TEST(FilterTableByLikePatterns, KeepsRowsMatchingAnyPatternWithoutRegardToCase) {
  Connection con = velora::io::connect_in_memory();
  // Rows 1 and 2 match `crm%`, 5 matches `O'Brien` and 6 matches `shop_a`. A NULL dataset matches
  // no LIKE pattern, so row 4 goes.
  con.execute(R"(CREATE TABLE id_graph AS SELECT * FROM (VALUES
    (1, 'crm_2024'), (2, 'CRM_2023'), (3, 'web'), (4, NULL), (5, 'o''brien'), (6, 'shop_a'), (7, 'shop%b'), (8, 'x')
  ) t(id, source_dataset))");
  // Column named in another letter case than the loaded (lower-cased) one; quotes are literal.
  filter_table_by_like_patterns(con, "id_graph", "Source_Dataset", {"crm%", "O'Brien", "shop_a"});
  const DataFrame kept = con.query_df("SELECT id FROM id_graph ORDER BY id");
  EXPECT_EQ(kept.num_rows(), 4u);
  std::vector<int64_t> ids;
  for (size_t row = 0; row < kept.num_rows(); ++row) ids.push_back(std::get<int64_t>(kept.column(0).at(row)));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 5, 6}));

  // The filter rewrites the table in place, so this call works on the four rows left. With no
  // match the table stays, empty.
  filter_table_by_like_patterns(con, "id_graph", "source_dataset", {"nothing"});
  EXPECT_TRUE(table_exists(con, "id_graph"));
  EXPECT_EQ(table_row_count(con, "id_graph"), 0);
  EXPECT_THROW(filter_table_by_like_patterns(con, "id_graph", "no_column", {"x"}), ValueError);
}

}  // namespace
}  // namespace velora::zuvo_compiler::io
