#include "velora/id_linker/profile_id_assignment.hpp"

#include <exception>
#include <initializer_list>
#include <string>

#include "velora/core/errors.hpp"
#include "velora/id_linker/merge_override_check.hpp"
#include "velora/id_linker/profile_binding_sql.hpp"

namespace velora::id_linker {

namespace {

// Runs `body`, then drops `tables` whether or not it succeeded. When the body fails, its error is
// the one that reaches the caller: a drop that fails on that path is passed over.
template <class Body>
void with_scratch_tables(Connection& con, std::initializer_list<const char*> tables, Body&& body) {
  try {
    body();
  } catch (...) {
    for (const char* table : tables) {
      try {
        con.execute(std::string("DROP TABLE IF EXISTS ") + table);
      } catch (...) {
      }
    }
    throw;
  }
  for (const char* table : tables) con.execute(std::string("DROP TABLE IF EXISTS ") + table);
}

void prepare_split_detection_tables(Connection& con, const DataFrame& splits_df,
                                    const ProfileBindingSQLBuilder& builder) {
  con.register_frame("splits_df_for_cluster_detection", splits_df);
  const auto [clusters_with_splits, split_affected_clusters] = builder.build_split_detection_queries();
  con.execute(clusters_with_splits);
  con.execute(split_affected_clusters);
}

void prepare_modified_cluster_table(Connection& con, bool exclude_split_clusters,
                                    const ProfileBindingSQLBuilder& builder) {
  con.execute(builder.build_modified_clusters_query(exclude_split_clusters));
}

void prepare_merge_tracking_tables(Connection& con, const DataFrame& merges_df,
                                   const ProfileBindingSQLBuilder& builder) {
  con.register_frame("merges_df_for_modified", merges_df);
  con.execute(builder.build_merge_tracking_query());
}

void prepare_split_timestamp_tables(Connection& con, const DataFrame& splits_df,
                                    const ProfileBindingSQLBuilder& builder) {
  con.register_frame("splits_df_for_timestamps", splits_df);
  const auto [split_record_timestamps, split_source_profiles] = builder.build_split_timestamp_queries();
  con.execute(split_record_timestamps);
  con.execute(split_source_profiles);
}

void create_resolved_clusters_table(Connection& con, const ProfileBindingSQLBuilder& builder) {
  con.execute(builder.build_resolved_clusters_query());
}

void create_final_profile_state_table(Connection& con, const ProfileBindingSQLBuilder& builder) {
  con.execute(builder.build_final_profile_state_query());
}

void apply_profile_id_updates(Connection& con, const ProfileBindingSQLBuilder& builder) {
  if (!builder.has_splits) {
    con.execute(builder.build_profile_update_query());
    return;
  }
  with_scratch_tables(con, {"update_values"}, [&] {
    con.execute(builder.build_profile_update_query());
    con.execute(builder.build_update_values_apply_query());
  });
}

void apply_assign_overrides(Connection& con, const DataFrame& assigns_df, const ProfileBindingSQLBuilder& builder) {
  // The assign tables are created "if not exists": one left behind would be read with its old
  // rows by the next pass, so they never outlive this step.
  with_scratch_tables(con, {"assign_profile_info", "assign_cluster_impact"}, [&] {
    con.register_frame("assigns_df_for_final_update", assigns_df);
    con.execute(builder.build_assign_profile_info_query());
    con.execute(builder.build_assign_cluster_impact_query());
    con.execute(builder.build_assign_update_query());
    con.execute(builder.build_assign_cluster_members_update_query());
  });
}

}  // namespace

void assign_profile_ids(Connection& connection, const std::optional<DataFrame>& merges_df,
                        const std::optional<DataFrame>& splits_df, const std::optional<DataFrame>& assigns_df) {
  if (!connection.is_open()) throw ValueError("DuckDB connection is not initialized.");
  // Before the first statement, so a refused run has written no profile id.
  if (merges_df && !splits_df) require_one_forced_id_per_cluster(connection, *merges_df);

  const ProfileBindingSQLBuilder builder(/*has_splits=*/splits_df.has_value(), /*has_merges=*/merges_df.has_value());

  if (splits_df) prepare_split_detection_tables(connection, *splits_df, builder);
  prepare_modified_cluster_table(connection, builder.has_splits, builder);
  if (merges_df) prepare_merge_tracking_tables(connection, *merges_df, builder);
  if (splits_df) prepare_split_timestamp_tables(connection, *splits_df, builder);
  create_resolved_clusters_table(connection, builder);
  create_final_profile_state_table(connection, builder);
  apply_profile_id_updates(connection, builder);
  // Last of all, so an assign's forced id wins over the one the cluster resolved to.
  if (assigns_df) apply_assign_overrides(connection, *assigns_df, builder);
}

}  // namespace velora::id_linker
