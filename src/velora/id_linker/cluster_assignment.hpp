#pragma once
// The clustering step of an identity run: links the staged records (deterministically, or with
// the probabilistic model when linkage_model is "prob"), writes every staged record with its
// cluster into the person table, and reports the blocking diagnostics.

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"
#include "velora/core/phase_timings.hpp"
#include "velora/id_linker/linkage_settings.hpp"
#include "velora/linkage/block_groups.hpp"

namespace velora::id_linker {

// Links the records of the staging table by the linkage settings and creates the person table
// (every staging column plus cluster_id, one row per staged record; a record linked to nothing
// is a cluster of its own). The person table is created, never replaced: a second run on one
// connection fails with the database's error.
//
// Settings read: `linkage_model` ("prob" selects the probabilistic model; anything else or
// absent is deterministic), `blocking_rules` (absent: none, so no pairs), and for "prob" only
// `comparisons` (required) and `matching_rules` (at least one rule, else ValueError). A listed
// comparison applies only to a staging column among first_name and last_name (Jaro-Winkler at
// 0.9 and 0.7), birthdate (exact) and email (Levenshtein at 1 and 2 edits); others are skipped.
// They are read whole (read_linkage_settings) before anything runs.
// The probabilistic model estimates the prior from the matching rules at recall 0.8 and u from
// 10,000 random pairs, then keeps the pairs at or above `match_threshold`. Matching rules that
// match no pair of two or more staged records give a prior of 0, with which nothing could link:
// ValueError naming the rules, before any pair is scored and before the person table exists.
//
// `step_timings` is emptied, then receives, in order, "assign_clusters_predict" or
// "assign_clusters_deterministic_link", "assign_clusters_cluster_pairwise" and
// "assign_clusters_to_table". Returns the blocking diagnostics (compute_blocking_diagnostics)
// taken after the person table exists.
//
// `groups`, when given, are the blocking rules' groups over the staging table that the run made
// for its large-block check; the block keys and the diagnostics are then read from them instead
// of grouping the records again.
nlohmann::ordered_json assign_clusters(Connection& connection, const nlohmann::ordered_json& linkage_settings,
                                       double match_threshold, PhaseTimings& step_timings,
                                       const linkage::BlockGroups* groups = nullptr);

// The same from settings already read (read_linkage_settings), as an identity run reads them once.
nlohmann::ordered_json assign_clusters(Connection& connection, const detail::LinkageSettings& settings,
                                       double match_threshold, PhaseTimings& step_timings,
                                       const linkage::BlockGroups* groups = nullptr);

}  // namespace velora::id_linker
