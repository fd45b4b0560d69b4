#pragma once
// What each blocking rule of a run did, for callers tuning their rules.

#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"
#include "velora/linkage/block_groups.hpp"

namespace velora::id_linker {

// One mapping per rule of linkage_settings["blocking_rules"], in order, over the staged records:
//   "columns":         the rule's `columns` value as given;
//   "blocks":          keys shared by at least two staged records (all of the rule's columns
//                      holding a value: a record missing one is never paired by the rule);
//   "largest_block":   records under the most common such key (0 when there is none);
//   "candidate_pairs": record pairs the rule yields on its own, the sum of k(k-1)/2 over its
//                      blocks; pairs that several rules yield count under each of them.
// An absent or empty rule list gives an empty list. Changes none of the caller's tables (the
// rules' groups live in working tables that are dropped again).
nlohmann::ordered_json compute_blocking_diagnostics(Connection& connection, const nlohmann::ordered_json& linkage_settings);

namespace detail {

struct RuleColumns;

// The same for blocking rules already read (rule_columns). `groups`, when given, are the rules'
// groups made once for the run over the staging table (AssertionError unless they were made for
// exactly these rules); otherwise the records are grouped here.
nlohmann::ordered_json compute_blocking_diagnostics(Connection& connection, const std::vector<RuleColumns>& blocking_rules,
                                                    const linkage::BlockGroups* groups = nullptr);

}  // namespace detail

}  // namespace velora::id_linker
