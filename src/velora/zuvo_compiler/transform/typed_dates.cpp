#include "velora/zuvo_compiler/transform/typed_dates.hpp"

#include "velora/core/text.hpp"

namespace velora::zuvo_compiler::transform {

std::optional<std::string> typed_instant_sql(std::string_view duckdb_type, const std::string& column) {
  const std::string type = text::ascii_upper(duckdb_type);
  if (type == "TIMESTAMP WITH TIME ZONE") return column;
  if (type == "TIMESTAMP") return "TRY_CAST(" + column + " AS TIMESTAMPTZ)";
  // Through TIMESTAMP: a date beyond its range (year 300000) becomes NULL, where a cast straight to
  // TIMESTAMPTZ would fail the statement even as a TRY_CAST.
  if (type == "DATE") return "TRY_CAST(TRY_CAST(" + column + " AS TIMESTAMP) AS TIMESTAMPTZ)";
  return std::nullopt;
}

}  // namespace velora::zuvo_compiler::transform
