#pragma once
// A check of the merge overrides against the clusters that linkage formed, made before the
// profile-id statements write anything.

#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"

namespace velora::id_linker {

// Merge overrides say that their records belong to one profile. When they force records that
// linkage put into one cluster onto different ids, both cannot hold: without splits only one id
// survives, and in a run with splits (anywhere) the linked cluster would end on two profiles.
// Refuses that with a ValueError naming each such cluster's forced records and their ids.
//
// Reads the person table; registers `merges_df` as the view merges_df_for_modified, which the
// merge-tracking statement registers again over the same frame.
void require_one_forced_id_per_cluster(Connection& connection, const DataFrame& merges_df);

}  // namespace velora::id_linker
