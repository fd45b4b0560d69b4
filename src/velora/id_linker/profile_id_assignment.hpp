#pragma once
// The profile-id step of an identity run: after clustering, gives every cluster of the person
// table its stable profile id and keeps created and modified dates right through merges, splits
// and assigns, by running the statements of ProfileBindingSQLBuilder in a fixed order.

#include <optional>

#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"

namespace velora::id_linker {

// Runs the profile-id statements on `connection`, whose person table holds every staged record
// with its cluster_id. Each override frame is absent when the run has no override of that kind;
// a present split frame makes the run split-aware and a present merge frame merge-aware.
//
// The frames are registered as views for the statements that read them and stay registered,
// like every tracking table the statements create, until the connection closes. The scratch
// tables update_values, assign_profile_info and assign_cluster_impact are dropped after their
// step, also when one of its statements fails; a failing statement stops the sequence with the
// database's own error, and the statements already run keep their effect.
//
// The profile update writes what the builder's UPDATE statements set, but builds the person table
// anew in one statement (same columns and types, in its own row order) instead of updating every
// row in place; a table or constraint that depends on the person table makes that write fail.
//
// Every tie is broken the same way on every run, whatever order DuckDB's threads read the rows
// in: a cluster takes the id of its oldest record that carries one, the smallest of equally old
// ones; a record touched by several overrides takes the latest of their dates.
//
// Throws ValueError "DuckDB connection is not initialized." when the connection is closed, and,
// before any statement runs, ValueError when merge overrides force records of one cluster onto
// different profile ids (see merge_override_check.hpp).
void assign_profile_ids(Connection& connection,
                        const std::optional<DataFrame>& merges_df = std::nullopt,
                        const std::optional<DataFrame>& splits_df = std::nullopt,
                        const std::optional<DataFrame>& assigns_df = std::nullopt);

}  // namespace velora::id_linker
