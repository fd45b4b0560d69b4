#pragma once
// The rows of a raw dataset, whose registered columns DuckDB cleans, made ready for the staging
// table in one SELECT, so that they go from the loaded table into the staging table without a
// round trip through a frame (reading a million records back, relabelling them and loading them
// again cost about as much as cleaning them). Only datasets where that SELECT gives exactly
// what the frame path gives qualify; any other dataset, and every error message, stays with the
// frame path.

#include <optional>
#include <string>
#include <vector>

#include "velora/id_linker/field_registry.hpp"
#include "velora/id_linker/staged_cleaning.hpp"

namespace velora::id_linker::detail {

struct DirectStaging {
  // The unique id, dataset and id of each record, then every property, in no particular order,
  // named as the staging table's columns (listed in `columns`).
  std::string select;
  std::vector<std::string> columns;
  // The unique id, dataset and id of each record alone, read from the loaded table without
  // cleaning anything, for the checks that come before the records are staged.
  std::string record_ids;
};

// The SELECT for a dataset loaded as `cleaning` describes it, added under `dataset_name` with the
// key column `key` (lower case, as the loaded columns are); nullopt when the frame path must
// stage it: a registered column left uncleaned, a key that is missing, not text or also a
// property, a column of the run's own names, a property mapped outside `properties`, or an
// unregistered column named like a property that is not text.
std::optional<DirectStaging> direct_staging(const CleaningSelect& cleaning, const FieldRegistry& field_map,
                                            const std::vector<std::string>& properties,
                                            const std::string& dataset_name, const std::string& key);

}  // namespace velora::id_linker::detail
