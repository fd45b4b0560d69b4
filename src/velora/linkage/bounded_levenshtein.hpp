#pragma once
// Levenshtein distance that stops as soon as it exceeds a small bound. Comparison levels only ask
// whether two values are within a couple of edits, and a full distance matrix per pair is most
// of the cost of scoring e-mail addresses.

#include <cstdint>
#include <string>
#include <string_view>

#include "velora/core/duckdb.hpp"

namespace velora::linkage {

// The edit distance (insertions, deletions, substitutions of bytes) between `a` and `b` when it
// is at most `max_distance`, else `max_distance + 1`. A negative bound counts as 0.
int64_t bounded_levenshtein(std::string_view a, std::string_view b, int64_t max_distance);

// Name of the SQL function `name(a, b)` that gives bounded_levenshtein(a, b, max_distance),
// registered on the connection's database on first use.
std::string ensure_bounded_levenshtein_function(Connection& connection, int64_t max_distance);

}  // namespace velora::linkage
