#pragma once
// The deterministic row key of build_deterministic_hash_expr with "sha256", computed by a
// function of our own: the framing and the hash in one pass over each row instead of a chain of
// string operations and DuckDB's sha256. Same value, far less work on tables of millions of rows.

#include <string>
#include <string_view>
#include <vector>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::transform {

// The SQL name of the key function; it takes one or more VARCHAR arguments.
inline constexpr const char* ROW_KEY_FUNCTION = "velora_sha256_row_key";

// The key of one row's values: "<bytes>:<text>" per value, "~" for NULL, joined by "|", then
// SHA-256 as lower-case hex.
std::string row_key(const std::vector<const std::string*>& values);

// Registers ROW_KEY_FUNCTION on the connection's database unless it is there already. Throws
// DuckDBError when it can be neither found nor registered.
void ensure_row_key_function(Connection& con);

// One select item: the key of `columns` (SQL expressions, each cast to VARCHAR) AS `alias`. The
// value equals that of build_deterministic_hash_expr(columns, alias, "sha256"); needs
// ensure_row_key_function. ValueError for an empty column list.
std::string build_row_key_expr(const std::vector<std::string>& columns, std::string_view alias);

}  // namespace velora::zuvo_compiler::transform
