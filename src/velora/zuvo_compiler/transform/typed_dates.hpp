#pragma once
// Date and timestamp columns that a builder reads as instants. A column that DuckDB already holds
// as a date or timestamp is read as it is: reading it back through its text gives the same
// instant at many times the cost.

#include <optional>
#include <string>
#include <string_view>

namespace velora::zuvo_compiler::transform {

// The instant (TIMESTAMP WITH TIME ZONE) that a value of `column` (an SQL expression) stands for
// when the column's DuckDB type is DATE, TIMESTAMP or TIMESTAMP WITH TIME ZONE: a naive value in
// the session's time zone, as the zone-aware cast of its text reads it, and NULL for a date beyond
// the timestamp range, which no cast of its text reads either. nullopt for any other type, whose
// values are read through their text.
std::optional<std::string> typed_instant_sql(std::string_view duckdb_type, const std::string& column);

}  // namespace velora::zuvo_compiler::transform
