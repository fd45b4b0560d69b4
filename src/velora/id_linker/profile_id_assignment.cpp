#include "velora/id_linker/profile_id_assignment.hpp"

#include <exception>
#include <initializer_list>
#include <string>

#include "velora/core/any_insertion_order.hpp"
#include "velora/core/cleanup.hpp"
#include "velora/core/errors.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/merge_override_check.hpp"
#include "velora/id_linker/profile_binding_sql.hpp"

namespace velora::id_linker {

namespace {

// Runs `body`, then drops `tables` whether or not it succeeded, each of them even when dropping
// another fails. When the body fails, its error is the one that reaches the caller.
template <class Body>
void with_scratch_tables(Connection& con, std::initializer_list<const char*> tables, Body&& body) {
  run_then_clean_up(body, [&] {
    std::exception_ptr first_failure;
    for (const char* table : tables) {
      try {
        con.execute(std::string("DROP TABLE IF EXISTS ") + table);
      } catch (...) {
        if (!first_failure) first_failure = std::current_exception();
      }
    }
    if (first_failure) std::rethrow_exception(first_failure);
  });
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
  con.execute(builder.build_grouped_resolved_clusters_query());
}

void create_final_profile_state_table(Connection& con, const ProfileBindingSQLBuilder& builder) {
  con.execute(builder.build_final_profile_state_query());
}

// The SQL type of a person-table column, which a written value takes as an UPDATE would give it.
std::string person_column_type(Connection& con, const char* column) {
  return std::get<std::string>(con.query_value(
      "SELECT data_type FROM duckdb_columns() WHERE schema_name = 'main' AND table_name = ? AND column_name = ?",
      {Value{std::string(constants::PERSON_TABLE_NAME)}, Value{std::string(column)}}));
}

// Where the person table's new profile ids and dates come from: `rows` (alias v, at most one row
// per record) joined to each record (alias p) on `match`; `matched` tells a record that found its
// row, and the three expressions give its values.
struct WrittenProfiles {
  std::string rows;
  std::string match;
  std::string matched;
  std::string profile_id;
  std::string created_date;
  std::string modified_date;
};

// Writes the profile ids and dates into the person table by building it anew in one statement: a
// record that finds its row takes the three values, cast to the column types; one that does not
// keeps its own, as an UPDATE would leave it. Updating every row in place costs many times more,
// and by how much depends on the order the table's rows happen to be in (up to 30 times a full
// rewrite when they came from a shuffled join); a rewrite costs the same in any order.
void rewrite_person_table(Connection& con, const WrittenProfiles& written) {
  const std::string table = constants::PERSON_TABLE_NAME;
  const auto column = [&](const char* name, const std::string& value) {
    return "CASE WHEN " + written.matched + " THEN CAST(" + value + " AS " + person_column_type(con, name) +
           ") ELSE p." + name + " END AS " + name;
  };
  con.execute("CREATE OR REPLACE TABLE " + table + " AS SELECT p.* REPLACE (" +
              column(constants::PROFILE_ID_COLUMN_NAME, written.profile_id) + ", " +
              column(constants::CREATED_DATE_COLUMN_NAME, written.created_date) + ", " +
              column(constants::MODIFIED_DATE_COLUMN_NAME, written.modified_date) + ") FROM " + table +
              " AS p LEFT JOIN (" + written.rows + ") AS v ON " + written.match);
}

// What build_profile_update_query's UPDATE sets without splits: each record of a resolved cluster
// takes the cluster's final id, its own created date (else the profile's final modified date,
// else the statement's time) and the profile's final modified date.
void write_resolved_profiles(Connection& con) {
  rewrite_person_table(con, {.rows = "SELECT rc.cluster_id, rc.final_profile_id, fps.final_modified_date "
                                     "FROM resolved_clusters rc "
                                     "JOIN final_profile_state fps ON rc.final_profile_id = fps.final_profile_id",
                             .match = "p.cluster_id = v.cluster_id",
                             .matched = "v.cluster_id IS NOT NULL",
                             .profile_id = "v.final_profile_id",
                             .created_date = "COALESCE(p.created_date, COALESCE(v.final_modified_date, now()))",
                             .modified_date = "v.final_modified_date"});
}

// What build_update_values_apply_query's UPDATE sets: each record takes its row of update_values.
// A record named by two split overrides has two rows; the UPDATE takes one of them, and this the
// one of the later split, so that the outcome never depends on the order rows are read in.
void write_update_values(Connection& con) {
  rewrite_person_table(
      con, {.rows = "SELECT * FROM update_values QUALIFY row_number() OVER (PARTITION BY source_id, source_dataset "
                    "ORDER BY final_modified_date DESC NULLS LAST, final_profile_id, final_created_date) = 1",
            .match = "p.source_id = v.source_id AND p.source_dataset = v.source_dataset",
            .matched = "v.source_id IS NOT NULL",
            .profile_id = "v.final_profile_id",
            .created_date = "v.final_created_date",
            .modified_date = "v.final_modified_date"});
}

void apply_profile_id_updates(Connection& con, const ProfileBindingSQLBuilder& builder) {
  if (!builder.has_splits) {
    write_resolved_profiles(con);
    return;
  }
  with_scratch_tables(con, {"update_values"}, [&] {
    con.execute(builder.build_profile_update_query());
    write_update_values(con);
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
  if (merges_df) require_one_forced_id_per_cluster(connection, *merges_df);

  const ProfileBindingSQLBuilder builder(/*has_splits=*/splits_df.has_value(), /*has_merges=*/merges_df.has_value());
  // Every table of the sequence is read by its keys (cluster, profile, record), the person table
  // included, so DuckDB may write their rows in any order; kept in order, the rows of a table
  // made from a grouping would be written by one thread.
  const AnyInsertionOrder any_order(connection);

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
