#pragma once
// What a compiler run's database holds: whether a table exists, how many rows it has, and which
// configured sources have been loaded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::io {

// Whether a table or view of exactly `table_name` (letter case included) exists.
bool table_exists(Connection& con, std::string_view table_name);

// The row count of the table; DuckDBError when it does not exist.
int64_t table_row_count(Connection& con, std::string_view table_name);

// The configured names of the sources (entries of `sources` that have a name) whose tables exist,
// in configuration order, each once.
std::vector<std::string> loaded_source_names(Connection& con, const nlohmann::ordered_json& config);

}  // namespace velora::zuvo_compiler::io
