#pragma once
// A check of the merge overrides against the clusters that linkage formed, made before the
// profile-id statements write anything.

#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"

namespace velora::id_linker {

// Without split overrides a cluster takes one profile id. When merge overrides force records of
// one cluster onto different ids, only one of them can hold, and which one depends on the order
// in which the database reads the records: the result would change between runs of the same
// input. Refuses that with a ValueError naming each such cluster's forced records and their ids.
//
// Reads the person table; registers `merges_df` as the view merges_df_for_modified, which the
// merge-tracking statement registers again over the same frame.
void require_one_forced_id_per_cluster(Connection& connection, const DataFrame& merges_df);

}  // namespace velora::id_linker
