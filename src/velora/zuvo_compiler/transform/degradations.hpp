#pragma once
// The record of what a run's table builders could not build as configured.
//
// A builder that cannot build a metric or a segment keeps going with a constant column (a metric
// or a cohort NULL, a filter segment FALSE for every profile), and a metric can come out NULL for
// every profile although its source has rows. The output tables then look complete. Each such
// column is recorded in the run's own database, where the output checks read it back as a failed
// check, so that a degraded run is never reported as passed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::transform {

// A degraded output column as a check: its name carries the table's check prefix, the column,
// what it became and why ("metrics_revenue_degraded: set to NULL for every profile: <reason>").
struct Degradation {
  std::string builder;
  std::string check_name;
};

// "<prefix>_<column>_degraded: <outcome>: <reason>", the reason on one line and cut to a readable
// length (a database error can run over many lines).
std::string degradation_check_name(std::string_view prefix, std::string_view column, std::string_view outcome,
                                   std::string_view reason);

// Forgets what an earlier run of `builder` on this connection recorded: a builder run again
// records its columns afresh.
void clear_degradations(Connection& con, std::string_view builder);

// Records one degraded column for `builder`.
void record_degradation(Connection& con, std::string_view builder, std::string_view check_name);

// Everything recorded on this connection, in the order recorded; empty when nothing was.
std::vector<Degradation> recorded_degradations(Connection& con);

// Why a numeric expression over `table` fails on text: for each column of the table that
// `expression` names and that was loaded as text with a value that is not a number, "column
// '<column>' of <source> was read as text: its value '<value>' in data row <n> is not a number"
// (the first such value in load order; also when no value reads as a number, as amounts written
// for another locale do). nullopt when no named column is like that.
std::optional<std::string> numbers_read_as_text(Connection& con, std::string_view table, std::string_view expression,
                                                std::string_view source);

}  // namespace velora::zuvo_compiler::transform
