#include "velora/id_linker/profile_binding_sql.hpp"

#include "velora/id_linker/constants.hpp"

namespace velora::id_linker {

namespace {

// The person table is the module's own constant, so it goes into the text bare.
std::string person_table() { return constants::PERSON_TABLE_NAME; }

}  // namespace

// --- tracking -------------------------------------------------------------------------------

std::pair<std::string, std::string> ProfileBindingSQLBuilder::build_split_detection_queries() const {
  const std::string table = person_table();
  std::string clusters_with_splits =
      "CREATE TEMP TABLE IF NOT EXISTS clusters_with_splits AS\n"
      "SELECT DISTINCT p.cluster_id\n"
      "FROM " + table + " p\n"
      "INNER JOIN splits_df_for_cluster_detection s\n"
      "    ON p.source_id = s.source_id\n"
      "    AND p.source_dataset = s.source_dataset;";
  std::string split_affected_clusters =
      "CREATE TEMP TABLE IF NOT EXISTS split_affected_clusters AS\n"
      "SELECT\n"
      "    cluster_id,\n"
      "    COUNT(DISTINCT profile_id) as num_profiles\n"
      "FROM " + table + "\n"
      "WHERE profile_id IS NOT NULL\n"
      "GROUP BY cluster_id\n"
      "HAVING COUNT(DISTINCT profile_id) > 1;";
  return {std::move(clusters_with_splits), std::move(split_affected_clusters)};
}

std::string ProfileBindingSQLBuilder::build_modified_clusters_query(bool exclude_split_clusters) const {
  std::string sql =
      "CREATE TEMP TABLE modified_clusters AS\n"
      "SELECT cluster_id\n"
      "FROM " + person_table() + "\n"
      "GROUP BY cluster_id\n"
      "HAVING COUNT(CASE WHEN profile_id IS NOT NULL THEN 1 END) > 0\n"
      "    AND COUNT(CASE WHEN profile_id IS NULL THEN 1 END) > 0";
  if (exclude_split_clusters) {
    // A split cluster's dates are governed by its split, not by new records joining it.
    sql += "\n    AND cluster_id NOT IN (SELECT DISTINCT cluster_id FROM clusters_with_splits)";
  }
  sql += ";";
  return sql;
}

std::string ProfileBindingSQLBuilder::build_merge_tracking_query() const {
  return "CREATE TEMP TABLE IF NOT EXISTS merge_modified_clusters AS\n"
         "SELECT DISTINCT\n"
         "    p.cluster_id,\n"
         "    MAX(CAST(m.timestamp AS TIMESTAMP WITH TIME ZONE)) as merge_timestamp\n"
         "FROM " + person_table() + " p\n"
         "INNER JOIN merges_df_for_modified m\n"
         "    ON p.source_id = m.source_id\n"
         "    AND p.source_dataset = m.source_dataset\n"
         "GROUP BY p.cluster_id;";
}

std::pair<std::string, std::string> ProfileBindingSQLBuilder::build_split_timestamp_queries() const {
  const std::string table = person_table();
  // Clustering ran after the split's forced id was written, so a split record's profile_id is
  // that forced id. Override times may be text; they are compared as the points in time they name.
  std::string split_record_timestamps =
      "CREATE TEMP TABLE IF NOT EXISTS split_record_timestamps AS\n"
      "SELECT\n"
      "    p.cluster_id,\n"
      "    p.source_id,\n"
      "    p.source_dataset,\n"
      "    p.profile_id as split_profile_id,\n"
      "    CAST(s.timestamp AS TIMESTAMP WITH TIME ZONE) as split_timestamp\n"
      "FROM " + table + " p\n"
      "INNER JOIN splits_df_for_timestamps s\n"
      "    ON p.source_id = s.source_id\n"
      "    AND p.source_dataset = s.source_dataset;";
  // Each profile left behind takes the time of the split in its own cluster (the latest, when
  // its cluster was split more than once or it sits in several split clusters).
  std::string split_source_profiles =
      "CREATE TEMP TABLE IF NOT EXISTS split_source_profiles AS\n"
      "WITH cluster_split_timestamps AS (\n"
      "    SELECT cluster_id, MAX(split_timestamp) as split_timestamp\n"
      "    FROM split_record_timestamps\n"
      "    GROUP BY cluster_id\n"
      ")\n"
      "SELECT\n"
      "    p.profile_id,\n"
      "    MAX(cst.split_timestamp) as split_timestamp\n"
      "FROM " + table + " p\n"
      "INNER JOIN cluster_split_timestamps cst ON p.cluster_id = cst.cluster_id\n"
      "WHERE p.profile_id IS NOT NULL\n"
      "AND p.profile_id NOT IN (SELECT DISTINCT split_profile_id FROM split_record_timestamps)\n"
      "GROUP BY p.profile_id;";
  return {std::move(split_record_timestamps), std::move(split_source_profiles)};
}

// --- resolution -----------------------------------------------------------------------------

std::string ProfileBindingSQLBuilder::merge_timestamp_clause() const {
  return has_merges ? "LEFT JOIN merge_modified_clusters mmc ON ci.cluster_id = mmc.cluster_id" : "";
}

std::string ProfileBindingSQLBuilder::modified_date_logic() const {
  if (has_merges) {
    return "CASE\n"
           "        WHEN ci.cluster_id IN (SELECT cluster_id FROM modified_clusters) THEN now()\n"
           "        WHEN mmc.merge_timestamp IS NOT NULL THEN CAST(mmc.merge_timestamp AS TIMESTAMP WITH TIME ZONE)\n"
           "        ELSE CAST(NULL AS TIMESTAMP WITH TIME ZONE)\n"
           "    END";
  }
  return "CASE\n"
         "        WHEN ci.cluster_id IN (SELECT cluster_id FROM modified_clusters) THEN now()\n"
         "        ELSE NULL\n"
         "    END";
}

std::string ProfileBindingSQLBuilder::build_resolved_clusters_query() const {
  // The canonical id is taken from a record that carries one (stored, or forced by a merge)
  // before any record without one, and among those from the oldest. Ordering by created date
  // alone would let a record without an id win, and the cluster's existing id would then be
  // replaced by a fresh UUID. Every record of one earlier run shares its created date, so the
  // smallest id breaks ties: otherwise the order DuckDB's threads read the rows in would decide.
  // With merges, a record a merge names comes first: the cluster takes the forced id even where
  // an older record carries an id stored by an earlier run.
  if (!has_merges) {
    return resolved_clusters_from(
        "    SELECT DISTINCT\n"
        "        cluster_id,\n"
        "        FIRST_VALUE(profile_id) OVER (\n"
        "            PARTITION BY cluster_id\n"
        "            ORDER BY CASE WHEN profile_id IS NOT NULL THEN 0 ELSE 1 END, created_date ASC NULLS LAST, profile_id ASC\n"
        "        ) as canonical_profile_id,\n"
        "        MIN(created_date) OVER (PARTITION BY cluster_id) as canonical_created_date\n"
        "    FROM " + person_table() + "\n");
  }
  return resolved_clusters_from(
      "    SELECT DISTINCT\n"
      "        p.cluster_id,\n"
      "        FIRST_VALUE(p.profile_id) OVER (\n"
      "            PARTITION BY p.cluster_id\n"
      "            ORDER BY CASE WHEN p.profile_id IS NOT NULL THEN 0 ELSE 1 END, CASE WHEN m.source_id IS NOT NULL THEN 0 "
      "ELSE 1 END, p.created_date ASC NULLS LAST, p.profile_id ASC\n"
      "        ) as canonical_profile_id,\n"
      "        MIN(p.created_date) OVER (PARTITION BY p.cluster_id) as canonical_created_date\n"
      "    FROM " + person_table() + " p\n" + merged_records_join());
}

std::string ProfileBindingSQLBuilder::build_grouped_resolved_clusters_query() const {
  // The record a merge names (with merges), else the oldest record that carries an id, records
  // without a created date last, the smallest id of equally old ones.
  if (!has_merges) {
    return resolved_clusters_from(
        "    SELECT\n"
        "        cluster_id,\n"
        "        arg_min(profile_id, (created_date IS NULL, created_date, profile_id)) FILTER (WHERE profile_id IS NOT NULL)\n"
        "            as canonical_profile_id,\n"
        "        MIN(created_date) as canonical_created_date\n"
        "    FROM " + person_table() + "\n"
        "    GROUP BY cluster_id\n");
  }
  return resolved_clusters_from(
      "    SELECT\n"
      "        p.cluster_id,\n"
      "        arg_min(p.profile_id, (m.source_id IS NULL, p.created_date IS NULL, p.created_date, p.profile_id))\n"
      "            FILTER (WHERE p.profile_id IS NOT NULL) as canonical_profile_id,\n"
      "        MIN(p.created_date) as canonical_created_date\n"
      "    FROM " + person_table() + " p\n" + merged_records_join() +
      "    GROUP BY p.cluster_id\n");
}

std::string ProfileBindingSQLBuilder::merged_records_join() {
  return "    LEFT JOIN (SELECT DISTINCT source_id, source_dataset FROM merges_df_for_modified) m\n"
         "        ON p.source_id = m.source_id\n"
         "        AND p.source_dataset = m.source_dataset\n";
}

std::string ProfileBindingSQLBuilder::resolved_clusters_from(const std::string& cluster_identity) const {
  std::string sql =
      "CREATE TEMP TABLE resolved_clusters AS\n"
      "WITH cluster_identity AS (\n" + cluster_identity +
      ")\n"
      "SELECT\n"
      "    ci.cluster_id,\n"
      "    COALESCE(ci.canonical_profile_id, uuidv7()::VARCHAR) as final_profile_id,\n"
      "    COALESCE(ci.canonical_created_date, now()) as final_created_date,\n"
      "    " + modified_date_logic() + " as modified_date_tag\n"
      "FROM cluster_identity ci";
  const std::string merge_join = merge_timestamp_clause();
  if (!merge_join.empty()) sql += "\n" + merge_join;
  sql += ";";
  return sql;
}

std::string ProfileBindingSQLBuilder::modifications_ctes() const {
  return "new_modifications AS (\n"
         "    SELECT\n"
         "        final_profile_id,\n"
         "        MAX(modified_date_tag) as new_modified_date\n"
         "    FROM resolved_clusters\n"
         "    GROUP BY final_profile_id\n"
         "),\n"
         "existing_modifications AS (\n"
         "    SELECT\n"
         "        profile_id,\n"
         "        MAX(modified_date) as existing_modified_date\n"
         "    FROM " + person_table() + "\n"
         "    WHERE profile_id IS NOT NULL\n"
         "    GROUP BY profile_id\n"
         ")";
}

std::string ProfileBindingSQLBuilder::profile_state_without_splits() const {
  return "CREATE TEMP TABLE final_profile_state AS\n"
         "WITH " + modifications_ctes() + "\n"
         "SELECT\n"
         "    nm.final_profile_id,\n"
         "    GREATEST(nm.new_modified_date, em.existing_modified_date) as final_modified_date\n"
         "FROM new_modifications nm\n"
         "LEFT JOIN existing_modifications em ON nm.final_profile_id = em.profile_id;";
}

std::string ProfileBindingSQLBuilder::profile_state_with_splits() const {
  // Besides the clusters' final ids, every profile a split left behind gets a state: its records
  // keep their id whether or not it is their cluster's final one, and are dated by the split.
  return "CREATE TEMP TABLE final_profile_state AS\n"
         "WITH " + modifications_ctes() + ",\n"
         "stated_profiles AS (\n"
         "    SELECT final_profile_id, new_modified_date FROM new_modifications\n"
         "    UNION ALL\n"
         "    SELECT ssp.profile_id, CAST(NULL AS TIMESTAMP WITH TIME ZONE) FROM split_source_profiles ssp\n"
         "    ANTI JOIN new_modifications nm ON ssp.profile_id = nm.final_profile_id\n"
         ")\n"
         "SELECT\n"
         "    nm.final_profile_id,\n"
         "    CASE\n"
         "        WHEN ssp.split_timestamp IS NOT NULL AND nm.final_profile_id IN (\n"
         "            SELECT profile_id FROM " + person_table() +
         " WHERE cluster_id IN (SELECT cluster_id FROM modified_clusters)\n"
         "        ) THEN now()\n"
         "        WHEN ssp.split_timestamp IS NOT NULL THEN CAST(ssp.split_timestamp AS TIMESTAMP WITH TIME ZONE)\n"
         "        ELSE GREATEST(nm.new_modified_date, em.existing_modified_date)\n"
         "    END as final_modified_date\n"
         "FROM stated_profiles nm\n"
         "LEFT JOIN existing_modifications em ON nm.final_profile_id = em.profile_id\n"
         "LEFT JOIN split_source_profiles ssp ON nm.final_profile_id = ssp.profile_id;";
}

std::string ProfileBindingSQLBuilder::build_final_profile_state_query() const {
  return has_splits ? profile_state_with_splits() : profile_state_without_splits();
}

// --- update ---------------------------------------------------------------------------------

std::string ProfileBindingSQLBuilder::update_without_splits() const {
  const std::string table = person_table();
  // A record without a created date takes the profile's final modified date, so records that
  // joined an existing profile are dated by the change that brought them in.
  return "UPDATE " + table + "\n"
         "SET\n"
         "    profile_id = rc.final_profile_id,\n"
         "    created_date = COALESCE(\n"
         "        " + table + ".created_date,\n"
         "        COALESCE(fps.final_modified_date, now())\n"
         "    ),\n"
         "    modified_date = fps.final_modified_date\n"
         "FROM resolved_clusters rc\n"
         "JOIN final_profile_state fps ON rc.final_profile_id = fps.final_profile_id\n"
         "WHERE " + table + ".cluster_id = rc.cluster_id;";
}

std::string ProfileBindingSQLBuilder::profile_id_case() const {
  return "CASE\n"
         "        WHEN p.profile_id IS NOT NULL THEN p.profile_id\n"
         "        WHEN p.profile_id IS NULL AND sac.cluster_id IS NOT NULL THEN uuidv7()::VARCHAR\n"
         "        ELSE rc.final_profile_id\n"
         "    END as final_profile_id";
}

// A split record's modified date: the statement's time when new records joined its cluster,
// else the time of its split.
std::string ProfileBindingSQLBuilder::split_record_modified_date() const {
  return "CASE\n"
         "                WHEN scn.cluster_id IS NOT NULL THEN now()\n"
         "                ELSE CAST(srt.split_timestamp AS TIMESTAMP WITH TIME ZONE)\n"
         "            END";
}

std::string ProfileBindingSQLBuilder::created_date_case() const {
  // A record that carries an id but no created date (a raw record split off or merged onto a
  // profile) is dated like any new profile: by its profile's change, else by this statement.
  return "CASE\n"
         "        WHEN srt.split_timestamp IS NOT NULL THEN COALESCE(\n"
         "            p.created_date,\n"
         "            " + split_record_modified_date() + "\n"
         "        )\n"
         "        WHEN p.profile_id IS NOT NULL THEN COALESCE(p.created_date, fps.final_modified_date, now())\n"
         "        ELSE COALESCE(fps.final_modified_date, now())\n"
         "    END as final_created_date";
}

std::string ProfileBindingSQLBuilder::modified_date_case() const {
  // A profile left behind by a split is dated by its split, also where another id is its
  // cluster's final one.
  return "CASE\n"
         "        WHEN p.profile_id IS NULL AND sac.cluster_id IS NOT NULL THEN CAST(NULL AS TIMESTAMP WITH TIME ZONE)\n"
         "        WHEN srt.split_timestamp IS NOT NULL THEN\n"
         "            " + split_record_modified_date() + "\n"
         "        WHEN ssp.profile_id IS NOT NULL THEN fps.final_modified_date\n"
         "        WHEN p.profile_id IS NOT NULL AND p.profile_id != rc.final_profile_id THEN p.modified_date\n"
         "        ELSE fps.final_modified_date\n"
         "    END as final_modified_date";
}

std::string ProfileBindingSQLBuilder::split_joins() const {
  return "LEFT JOIN split_affected_clusters sac ON p.cluster_id = sac.cluster_id\n"
         "LEFT JOIN split_record_timestamps srt\n"
         "    ON p.source_id = srt.source_id\n"
         "    AND p.source_dataset = srt.source_dataset\n"
         "LEFT JOIN split_source_profiles ssp ON p.profile_id = ssp.profile_id\n"
         "LEFT JOIN split_clusters_with_new_records scn ON p.cluster_id = scn.cluster_id";
}

std::string ProfileBindingSQLBuilder::update_with_splits() const {
  // The split clusters that new records joined, found once rather than per record.
  return "CREATE TEMP TABLE update_values AS\n"
         "WITH split_clusters_with_new_records AS (\n"
         "    SELECT DISTINCT cluster_id\n"
         "    FROM " + person_table() + "\n"
         "    WHERE profile_id IS NULL\n"
         "    AND cluster_id IN (SELECT cluster_id FROM split_record_timestamps)\n"
         ")\n"
         "SELECT\n"
         "    p.source_id,\n"
         "    p.source_dataset,\n"
         "    p.cluster_id,\n"
         "    " + profile_id_case() + ",\n"
         "    " + created_date_case() + ",\n"
         "    " + modified_date_case() + "\n"
         "FROM " + person_table() + " p\n"
         "JOIN resolved_clusters rc ON p.cluster_id = rc.cluster_id\n"
         "LEFT JOIN final_profile_state fps ON COALESCE(p.profile_id, rc.final_profile_id) = fps.final_profile_id\n" +
         split_joins() + ";";
}

std::string ProfileBindingSQLBuilder::build_profile_update_query() const {
  return has_splits ? update_with_splits() : update_without_splits();
}

std::string ProfileBindingSQLBuilder::build_update_values_apply_query() const {
  const std::string table = person_table();
  return "UPDATE " + table + "\n"
         "SET\n"
         "    profile_id = uv.final_profile_id,\n"
         "    created_date = uv.final_created_date,\n"
         "    modified_date = uv.final_modified_date\n"
         "FROM update_values uv\n"
         "WHERE " + table + ".source_id = uv.source_id\n"
         "    AND " + table + ".source_dataset = uv.source_dataset;";
}

// --- assign overrides -----------------------------------------------------------------------

std::string ProfileBindingSQLBuilder::build_assign_profile_info_query() const {
  return "CREATE TEMP TABLE IF NOT EXISTS assign_profile_info AS\n"
         "SELECT\n"
         "    a.source_id,\n"
         "    a.source_dataset,\n"
         "    a.forced_profile_id,\n"
         "    a.timestamp as assign_timestamp,\n"
         "    p.created_date as record_original_created_date,\n"
         "    p.cluster_id as source_cluster_id,\n"
         "    p.profile_id as source_profile_id\n"
         "FROM assigns_df_for_final_update a\n"
         "JOIN " + person_table() + " p\n"
         "    ON p.source_id = a.source_id\n"
         "    AND p.source_dataset = a.source_dataset;";
}

std::string ProfileBindingSQLBuilder::build_assign_cluster_impact_query() const {
  return "CREATE TEMP TABLE IF NOT EXISTS assign_cluster_impact AS\n"
         "WITH assign_details AS (\n"
         "    SELECT\n"
         "        api.source_cluster_id,\n"
         "        api.source_profile_id,\n"
         "        api.forced_profile_id,\n"
         "        api.assign_timestamp,\n"
         "        MAX(p.modified_date) as existing_dest_modified_date\n"
         "    FROM assign_profile_info api\n"
         "    LEFT JOIN " + person_table() + " p\n"
         "        ON p.profile_id = api.forced_profile_id\n"
         "    GROUP BY api.source_cluster_id, api.source_profile_id, api.forced_profile_id, api.assign_timestamp\n"
         ")\n"
         "SELECT\n"
         "    ad.source_cluster_id,\n"
         "    ad.source_profile_id,\n"
         "    ad.forced_profile_id,\n"
         "    ad.assign_timestamp,\n"
         "    ad.existing_dest_modified_date,\n"
         "    CASE\n"
         "        WHEN ad.source_cluster_id IN (SELECT cluster_id FROM modified_clusters) THEN now()\n"
         "        ELSE GREATEST(\n"
         "            CAST(ad.assign_timestamp AS TIMESTAMP WITH TIME ZONE),\n"
         "            COALESCE(ad.existing_dest_modified_date, CAST(ad.assign_timestamp AS TIMESTAMP WITH TIME ZONE))\n"
         "        )\n"
         "    END as final_modified_date\n"
         "FROM assign_details ad;";
}

std::string ProfileBindingSQLBuilder::build_assign_update_query() const {
  const std::string table = person_table();
  // A record moved under two timestamps matches two rows of the impact table; it takes the later
  // date, rather than whichever row the database happens to meet first.
  return "UPDATE " + table + "\n"
         "SET\n"
         "    profile_id = moved.forced_profile_id,\n"
         "    created_date = moved.record_original_created_date,\n"
         "    modified_date = moved.final_modified_date\n"
         "FROM (\n"
         "    SELECT\n"
         "        api.source_id,\n"
         "        api.source_dataset,\n"
         "        api.forced_profile_id,\n"
         "        api.record_original_created_date,\n"
         "        MAX(aci.final_modified_date) as final_modified_date\n"
         "    FROM assign_profile_info api\n"
         "    JOIN assign_cluster_impact aci\n"
         "        ON api.source_cluster_id = aci.source_cluster_id\n"
         "        AND api.source_profile_id = aci.source_profile_id\n"
         "        AND api.forced_profile_id = aci.forced_profile_id\n"
         "    GROUP BY api.source_id, api.source_dataset, api.forced_profile_id, api.record_original_created_date\n"
         ") moved\n"
         "WHERE " + table + ".source_id = moved.source_id\n"
         "    AND " + table + ".source_dataset = moved.source_dataset;";
}

std::string ProfileBindingSQLBuilder::build_assign_cluster_members_update_query() const {
  const std::string table = person_table();
  // Moved records already carry the date set by the move. They are told apart by dataset and id:
  // a record of another dataset that shares a moved record's source id is a different record.
  // A record touched by several moves (two moves out of its cluster, or one out of its cluster
  // and one into its profile) takes the latest of their dates.
  return "UPDATE " + table + "\n"
         "SET modified_date = (\n"
         "    SELECT MAX(aci.final_modified_date)\n"
         "    FROM assign_cluster_impact aci\n"
         "    WHERE " + table + ".cluster_id = aci.source_cluster_id\n"
         "        OR " + table + ".profile_id = aci.forced_profile_id\n"
         ")\n"
         "WHERE (\n"
         "    " + table + ".cluster_id IN (SELECT source_cluster_id FROM assign_cluster_impact)\n"
         "    OR " + table + ".profile_id IN (SELECT forced_profile_id FROM assign_cluster_impact)\n"
         ")\n"
         "AND (" + table + ".source_id, " + table + ".source_dataset) NOT IN (\n"
         "    SELECT (source_id, source_dataset) FROM assign_profile_info\n"
         ");";
}

}  // namespace velora::id_linker
