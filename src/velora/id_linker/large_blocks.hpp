#pragma once
// The large-block guard: a blocking rule compares every pair of records that share its key, so
// linkage is refused while any rule groups more staged records under one key than a limit.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"
#include "velora/core/value.hpp"
#include "velora/export.hpp"

namespace velora::id_linker {

// One blocking rule's oversized blocks.
struct VELORA_EXPORT LargeBlockReport {
  nlohmann::ordered_json columns;  // the rule's `columns` value as given
  // Largest first: the key values in the rule's column order (text for text columns, the
  // column's own kind otherwise), then the block's record count (int64).
  std::vector<std::vector<Value>> blocks;
  int64_t max_block_size = 0;
};

// For each rule of linkage_settings["blocking_rules"], the staged-record groups per key of more than
// `max_block_size` records. A group counts only when at least two of its key values are not NULL
// (for a one-column rule: when its value is not NULL). Rules without such a group are left out,
// so an empty result means linkage may go ahead. Reads only; changes nothing.
VELORA_EXPORT std::vector<LargeBlockReport> check_for_large_blocks(Connection& connection,
                                                                   const nlohmann::ordered_json& linkage_settings,
                                                                   int64_t max_block_size = 100);

// The text of the refusal raised (as RuntimeError) when the report is not empty.
VELORA_EXPORT std::string large_block_refusal_message(const std::vector<LargeBlockReport>& reports);

}  // namespace velora::id_linker
