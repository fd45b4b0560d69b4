#include "velora/zuvo_compiler/io/duckdb_filters.hpp"

#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"

namespace velora::zuvo_compiler::io {

void filter_table_by_like_patterns(Connection& con, std::string_view table_name, std::string_view column,
                                   const std::vector<std::string>& patterns) {
  if (patterns.empty()) return;
  // The configured column may differ in letter case from the loaded (lower-cased) one.
  const DataFrame columns = con.query_df(
      "SELECT column_name FROM information_schema.columns WHERE table_name = ? AND lower(column_name) = lower(?) "
      "ORDER BY column_name = ? DESC, ordinal_position",
      {std::string(table_name), std::string(column), std::string(column)});
  if (columns.num_rows() == 0) {
    throw ValueError("Column '" + std::string(column) + "' not found in table '" + std::string(table_name) + "'");
  }
  const std::string resolved = sql::quote_identifier(*columns.column(0).string_at(0));
  const std::string value = "UPPER(CAST(" + resolved + " AS VARCHAR))";
  std::string matches;
  std::vector<Value> params;
  for (const auto& pattern : patterns) {
    if (!matches.empty()) matches += " OR ";
    matches += value + " LIKE UPPER(?)";
    params.emplace_back(pattern);
  }
  con.execute("DELETE FROM " + sql::quote_identifier(table_name) + " WHERE NOT COALESCE(" + matches + ", FALSE)",
              params);
}

}  // namespace velora::zuvo_compiler::io
