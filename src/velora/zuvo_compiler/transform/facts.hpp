#pragma once
// The fact enrichment: one `fct_zuvo_<suffix>` table per fact source, every row and column of the
// source with the profile id of the identity-graph record its id refers to.

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::transform {

// Builds (CREATE OR REPLACE) one table per usable fact source (`type` "fact"), named "fct_zuvo_"
// followed by the source's `suffix` (its `name` when it has no `suffix` key). Each holds the
// source table's columns, then `profile_id` (always the identity graph's; NULL for a row whose id
// matches no graph record of the `dim_source` dataset), then `fact_pk` (a sha256 key over the id,
// the `date_column` when the table has it, and the profile id) and `computed_at`.
//
// A source column named `profile_id`, `fact_pk` or `computed_at` (in any letter case) is kept
// under the name "source_" followed by its own name, with further "source_" prefixes until the
// name is taken by no other column, so that it never shadows or duplicates an added column.
//
// A fact source without `name`, `dim_source` or `id_column`, whose table cannot be described, or
// whose table lacks the id column is skipped with a warning on
// "velora.zuvo_compiler.transform.facts". Throws TypeError when `config` is not a mapping;
// RuntimeError "Failed to execute enrichment query for fact table '<name>' in enrich_fact_tables
// (query_id: <id>). Error: <cause>. Check DEBUG logs for full query." when a statement fails; and
// RuntimeError "Unexpected error in enrich_fact_tables transformation: <cause>" for any other
// failure, the cause chained. Tables finished before a failure stay.
void enrich_fact_tables(Connection& con, const nlohmann::ordered_json& config);

}  // namespace velora::zuvo_compiler::transform
