/*
 * Checks how a fact source's name or suffix becomes its DuckDB table name, how the output name is
 * built from the configured prefix, and how a suffix is recovered from a table name.
 */
#include <gtest/gtest.h>

#include "velora/zuvo_compiler/table_names.hpp"

namespace velora::zuvo_compiler {
namespace {

using json = nlohmann::ordered_json;

TEST(FactDuckdbTablesFromConfig, NamesEachBuildableFactSourceBySuffixOrName) {
  // Five entries must drop out: the dimension, "Fact" because the type match is case-sensitive,
  // and those lacking dim_source, id_column or name. The number 2024 is used as text, and an empty
  // suffix counts as given, so "blank" does not fall back to its name.
  const json config = json::parse(R"J({"sources": [
    {"name": "crm", "type": "dimension", "id_column": "id"},
    {"name": "orders", "type": "fact", "dim_source": "crm", "id_column": "customer_id", "suffix": "orders_v2"},
    {"name": "visits", "type": "fact", "dim_source": "crm", "id_column": "customer_id"},
    {"name": "yearly", "type": "fact", "dim_source": "crm", "id_column": "customer_id", "suffix": 2024},
    {"name": "blank", "type": "fact", "dim_source": "crm", "id_column": "customer_id", "suffix": ""},
    {"name": "returns", "type": "Fact", "dim_source": "crm", "id_column": "customer_id"},
    {"name": "no_dim", "type": "fact", "id_column": "customer_id"},
    {"name": "no_id", "type": "fact", "dim_source": "crm"},
    {"type": "fact", "dim_source": "crm", "id_column": "customer_id"},
    {"name": "visits", "type": "fact", "dim_source": "crm", "id_column": "customer_id", "suffix": "visits_b"}
  ]})J");
  const FactTableMap expected = {
      {"orders", "fct_zuvo_orders_v2"},
      {"visits", "fct_zuvo_visits_b"},  // configured twice: first place, last table
      {"yearly", "fct_zuvo_2024"},
      {"blank", "fct_zuvo_"},
  };
  EXPECT_EQ(fact_duckdb_tables_from_config(config), expected);
  // A document without sources, or a null one, gives an empty map instead of an error.
  EXPECT_TRUE(fact_duckdb_tables_from_config(json::object()).empty());
  EXPECT_TRUE(fact_duckdb_tables_from_config(json()).empty());
}

TEST(OutputFactTableName, PrefixesTheSuffixWithTheConfiguredFactName) {
  EXPECT_EQ(output_fact_table_name(json::object(), "orders"), "fct_zuvo_orders");
  EXPECT_EQ(output_fact_table_name(json{{"fact", "out_"}}, "orders"), "out_orders");
  // A null prefix counts as absent and takes the default.
  EXPECT_EQ(output_fact_table_name(json{{"fact", nullptr}}, "orders"), "fct_zuvo_orders");
  EXPECT_EQ(output_fact_table_name(json{{"fact", "db.sch.f_"}}, "x"), "db.sch.f_x");
  EXPECT_EQ(fact_suffix_from_table("fct_zuvo_orders"), "orders");
  // Just one leading prefix is stripped, so a suffix that itself begins with fct_zuvo_ survives.
  EXPECT_EQ(fact_suffix_from_table("fct_zuvo_fct_zuvo_x"), "fct_zuvo_x");
  EXPECT_EQ(fact_suffix_from_table("orders"), "orders");
}

}  // namespace
}  // namespace velora::zuvo_compiler
