#pragma once
// What each blocking rule of a run did, for callers tuning their rules.

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"

namespace velora::id_linker {

// One mapping per rule of linkage_settings["blocking_rules"], in order, over the staged records:
//   "columns":         the rule's `columns` value as given;
//   "blocks":          keys shared by at least two staged records (all of the rule's columns
//                      holding a value: a record missing one is never paired by the rule);
//   "largest_block":   records under the most common such key (0 when there is none);
//   "candidate_pairs": record pairs the rule yields on its own, the sum of k(k-1)/2 over its
//                      blocks; pairs that several rules yield count under each of them.
// An absent or empty rule list gives an empty list. Reads only; changes nothing.
nlohmann::ordered_json compute_blocking_diagnostics(Connection& connection, const nlohmann::ordered_json& linkage_settings);

}  // namespace velora::id_linker
