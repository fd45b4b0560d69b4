#pragma once
// The DuckDB statements that give every cluster of the person table a stable profile id and carry
// created and modified dates forward across runs, merges, splits and assigns.
//
// The builder only writes text: it holds no connection and runs nothing. The runner
// (assign_profile_ids) registers the override frames under the fixed view names below and runs
// each text in order. Every text is one statement ending with ';'. The person table's name comes
// from the constants module and is written bare; every other name is fixed text.
//
// Tables made (all temporary):
//   clusters_with_splits, split_affected_clusters     split detection        (if not exists)
//   modified_clusters                                 modified clusters      (plain)
//   merge_modified_clusters                           merge tracking         (if not exists)
//   split_record_timestamps, split_source_profiles    split timestamps       (if not exists)
//   resolved_clusters, final_profile_state            resolution             (plain)
//   update_values                                     split-aware update     (plain; runner drops it)
//   assign_profile_info, assign_cluster_impact        assign overrides       (if not exists; runner drops them)
// Views read: splits_df_for_cluster_detection, splits_df_for_timestamps, merges_df_for_modified,
// assigns_df_for_final_update.

#include <string>
#include <utility>

namespace velora::id_linker {

class ProfileBindingSQLBuilder {
 public:
  explicit ProfileBindingSQLBuilder(bool has_splits = false, bool has_merges = false)
      : has_splits(has_splits), has_merges(has_merges) {}

  // Read at every call: changing them changes what later calls return.
  bool has_splits;  // the run has split overrides: split-aware resolution and update
  bool has_merges;  // the run has merge overrides: merge timestamps tag their clusters

  // --- tracking ---------------------------------------------------------------------------
  // First: clusters holding a record named by a split. Second: clusters whose records carry
  // more than one distinct profile id (all clusters, not only split ones).
  std::pair<std::string, std::string> build_split_detection_queries() const;
  // Clusters where records with a profile id and records without one meet (new records joined an
  // existing profile); optionally leaving out the clusters that hold a split record.
  std::string build_modified_clusters_query(bool exclude_split_clusters = false) const;
  // Per cluster holding a merged record, the latest of those merges' timestamps.
  std::string build_merge_tracking_query() const;
  // First: one row per split record with its forced id and split time. Second: the profiles left
  // behind in split clusters, each with the time of the split in its own cluster. Override times
  // are compared as the points in time they name, whether given as text or as date-times.
  std::pair<std::string, std::string> build_split_timestamp_queries() const;

  // --- resolution and update --------------------------------------------------------------
  // Per cluster: its canonical profile id (with merges, that of a record a merge names, which
  // carries the forced id; else that of its oldest record carrying one, the smallest of equally
  // old ones), created date and modification tag.
  std::string build_resolved_clusters_query() const;
  // The same table, made by grouping the person table's records by cluster rather than by a
  // window over them followed by DISTINCT, which costs several times more at a million records.
  std::string build_grouped_resolved_clusters_query() const;
  // Per final profile id (and, with splits, per profile a split left behind): its final modified
  // date.
  std::string build_final_profile_state_query() const;
  // Without splits the UPDATE of the person table; with splits the CREATE of update_values.
  std::string build_profile_update_query() const;
  // With splits: applies update_values to the person table.
  std::string build_update_values_apply_query() const;

  // --- assign overrides, run in this order after the profile update -----------------------
  std::string build_assign_profile_info_query() const;
  std::string build_assign_cluster_impact_query() const;
  std::string build_assign_update_query() const;
  std::string build_assign_cluster_members_update_query() const;

 private:
  std::string resolved_clusters_from(const std::string& cluster_identity) const;
  // The records (alias p) that a merge override names, joined as alias m (null where none does).
  static std::string merged_records_join();
  std::string merge_timestamp_clause() const;
  std::string modified_date_logic() const;
  std::string modifications_ctes() const;
  std::string split_joins() const;
  std::string profile_id_case() const;
  std::string split_record_modified_date() const;
  std::string created_date_case() const;
  std::string modified_date_case() const;
  std::string profile_state_with_splits() const;
  std::string profile_state_without_splits() const;
  std::string update_with_splits() const;
  std::string update_without_splits() const;
};

}  // namespace velora::id_linker
