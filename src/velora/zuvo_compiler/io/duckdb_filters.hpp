#pragma once
// Row filters applied to a loaded table in place. The configuration reader's identity-graph
// dataset filter (get_id_graph_dimension_patterns, build_id_graph_where_clause) is built beside
// them, in duckdb_filters.cpp, and declared with the reader's API in config_reader.hpp.

#include <string>
#include <string_view>
#include <vector>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::io {

// Keeps only the rows of `table_name` whose `column` value matches at least one of `patterns`
// by SQL LIKE ("%" and "_" wildcards) without regard to letter case; a NULL value matches
// nothing. Patterns are bound as parameters, so any character in them is literal text apart
// from the two wildcards. `column` is found among the table's columns without regard to letter
// case (ValueError when it has none such). The table stays, also when no row is left. With no
// patterns there is nothing to filter by and the table is left unchanged.
void filter_table_by_like_patterns(Connection& con, std::string_view table_name, std::string_view column,
                                   const std::vector<std::string>& patterns);

}  // namespace velora::zuvo_compiler::io
