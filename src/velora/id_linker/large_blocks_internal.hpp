#pragma once
// The large-block check over groups the run has counted already.

#include <cstdint>
#include <vector>

#include "velora/core/duckdb.hpp"
#include "velora/id_linker/large_blocks.hpp"
#include "velora/linkage/block_groups.hpp"

namespace velora::id_linker::detail {

struct RuleColumns;

// The same report for blocking rules already read (rule_columns), from their groups made once for
// the run over the staging table (AssertionError unless they were made for exactly these rules),
// so that the groups are not counted again by the linkage and the blocking diagnostics that read
// them too.
std::vector<LargeBlockReport> check_for_large_blocks(Connection& connection, const linkage::BlockGroups& groups,
                                                     const std::vector<RuleColumns>& blocking_rules,
                                                     int64_t max_block_size);

}  // namespace velora::id_linker::detail
