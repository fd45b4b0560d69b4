#pragma once
// Override rows that name no staged record: they do nothing, which the run must say rather than
// report success in silence.

#include <optional>
#include <string>

#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"

namespace velora::id_linker::detail {

// The warning for the rows of `overrides_df` (the store's table) whose (source_dataset,
// source_id) names no record of the staging table, or nullopt when every row names one. It gives
// their number and the first few by dataset and id, and for each of those a staged record that
// differs from it only in letter case or blanks, when there is one. Registers and unregisters a
// scratch view; changes nothing else.
std::optional<std::string> unmatched_overrides_warning(Connection& connection, const DataFrame& overrides_df);

}  // namespace velora::id_linker::detail
