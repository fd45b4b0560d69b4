/*
 * Stops a run whose merge overrides pin records of one cluster to several profile ids. One query
 * joins the overrides to the person table and returns the forced records of the torn clusters,
 * sorted by cluster; a loop then folds neighbouring rows into one text per cluster for the error.
 * The person table must already hold its cluster ids.
 */
#include "velora/id_linker/merge_override_check.hpp"

#include <string>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/id_linker/constants.hpp"

namespace velora::id_linker {

namespace {

constexpr size_t CLUSTERS_LISTED = 5;

}  // namespace

// The inner join drops overrides whose record is not in the person table. COUNT(DISTINCT) ignores
// nulls, so a cluster is torn only by two different non-null ids; two records forced onto the same
// id pass.
void require_one_forced_id_per_cluster(Connection& connection, const DataFrame& merges_df) {
  connection.register_frame("merges_df_for_modified", merges_df);
  const std::string table = constants::PERSON_TABLE_NAME;
  // Ordered throughout, so the message is the same on every run.
  const DataFrame forced = connection.query_df(
      "WITH forced AS (\n"
      "    SELECT p.cluster_id, p.source_id, p.source_dataset, m.forced_profile_id\n"
      "    FROM " + table + " p\n"
      "    JOIN merges_df_for_modified m\n"
      "        ON p.source_id = m.source_id\n"
      "        AND p.source_dataset = m.source_dataset\n"
      "),\n"
      "torn AS (\n"
      "    SELECT cluster_id FROM forced GROUP BY cluster_id HAVING COUNT(DISTINCT forced_profile_id) > 1\n"
      ")\n"
      "SELECT\n"
      "    CAST(f.cluster_id AS VARCHAR) AS cluster_id,\n"
      "    CAST(f.source_id AS VARCHAR) AS source_id,\n"
      "    CAST(f.source_dataset AS VARCHAR) AS source_dataset,\n"
      "    CAST(f.forced_profile_id AS VARCHAR) AS forced_profile_id\n"
      "FROM forced f\n"
      "JOIN torn t ON f.cluster_id = t.cluster_id\n"
      "ORDER BY f.cluster_id, f.forced_profile_id, f.source_dataset, f.source_id");
  if (forced.num_rows() == 0) return;

  const auto& clusters = forced.column("cluster_id").strings();
  const auto& ids = forced.column("source_id").strings();
  const auto& datasets = forced.column("source_dataset").strings();
  const auto& profiles = forced.column("forced_profile_id").strings();
  std::vector<std::string> listed;
  size_t cluster_count = 0;
  for (size_t row = 0; row < forced.num_rows(); ++row) {
    // Comparing with the previous row is enough because the query sorts by cluster_id, which keeps
    // a cluster's rows adjacent.
    const bool new_cluster = row == 0 || clusters[row] != clusters[row - 1];
    if (new_cluster) ++cluster_count;
    // Rows past the cap are still walked, so that cluster_count ends as the full total.
    if (cluster_count > CLUSTERS_LISTED) continue;
    const std::string record = "(" + ids[row] + ", " + datasets[row] + ") -> " + profiles[row];
    if (new_cluster) listed.push_back(record);
    else listed.back() += ", " + record;
  }
  std::string message =
      "Merge overrides force linked records onto different profile ids, so the profile id of their cluster is not "
      "determined: " + display::join(listed, "; ");
  // With 7 torn clusters, five are spelled out and the message adds "and 2 more cluster(s)".
  if (cluster_count > CLUSTERS_LISTED) {
    message += " and " + std::to_string(cluster_count - CLUSTERS_LISTED) + " more cluster(s)";
  }
  throw ValueError(message + ". Give them one forced profile id, or split one of them off.");
}

}  // namespace velora::id_linker
