#include "velora/zuvo_compiler/transform/typed_dates.hpp"

#include <exception>

#include "velora/core/text.hpp"

namespace velora::zuvo_compiler::transform {

namespace {

// The instant of a naive TIMESTAMP expression in the session's zone.
std::string naive_instant(const std::string& timestamp, bool session_utc) {
  const std::string converted = "TRY_CAST(" + timestamp + " AS TIMESTAMPTZ)";
  if (!session_utc) return converted;
  return "CASE WHEN isfinite(" + timestamp + ") THEN make_timestamptz(epoch_us(" + timestamp + ")) ELSE " +
         converted + " END";
}

}  // namespace

bool session_is_utc(Connection& con) {
  try {
    const Value zone = con.query_value("SELECT current_setting('TimeZone')");
    const auto* name = std::get_if<std::string>(&zone);
    return name != nullptr && *name == "UTC";
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> typed_instant_sql(std::string_view duckdb_type, const std::string& column,
                                             bool session_utc) {
  const std::string type = text::ascii_upper(duckdb_type);
  if (type == "TIMESTAMP WITH TIME ZONE") return column;
  if (type == "TIMESTAMP") return naive_instant(column, session_utc);
  // Through TIMESTAMP: a date beyond its range (year 300000) becomes NULL, where a cast straight to
  // TIMESTAMPTZ would fail the statement even as a TRY_CAST.
  if (type == "DATE") return naive_instant("TRY_CAST(" + column + " AS TIMESTAMP)", session_utc);
  // Seconds, milliseconds and nanoseconds: their microseconds, as the run keeps times.
  if (type.starts_with("TIMESTAMP_")) return naive_instant("TRY_CAST(" + column + " AS TIMESTAMP)", session_utc);
  return std::nullopt;
}

}  // namespace velora::zuvo_compiler::transform
