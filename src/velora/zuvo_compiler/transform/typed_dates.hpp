#pragma once
// Date and timestamp columns that a builder reads as instants. A column that DuckDB already holds
// as a date or timestamp is read as it is: reading it back through its text gives the same
// instant at many times the cost.

#include <optional>
#include <string>
#include <string_view>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::transform {

// Whether the session's time zone is UTC (every compiler connection's), in which a naive
// timestamp stands for the instant of the same microseconds. False when it cannot be read.
bool session_is_utc(Connection& con);

// The instant (TIMESTAMP WITH TIME ZONE) that a value of `column` (an SQL expression) stands for
// when the column's DuckDB type is DATE, TIMESTAMP or TIMESTAMP WITH TIME ZONE: a naive value in
// the session's time zone, as the zone-aware cast of its text reads it, and NULL for a date beyond
// the timestamp range, which no cast of its text reads either. nullopt for any other type, whose
// values are read through their text. `session_utc` (see session_is_utc) lets a naive value skip
// the time-zone conversion, the costliest step of a scan of millions of dates.
std::optional<std::string> typed_instant_sql(std::string_view duckdb_type, const std::string& column,
                                             bool session_utc);

}  // namespace velora::zuvo_compiler::transform
