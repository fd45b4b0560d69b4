/*
 * Looks up tables and row counts in the run's database with one query per call. The list of loaded
 * sources joins this to the configuration: each name is turned into its table name and looked up,
 * and entries of the wrong shape are passed over without an error.
 */
#include "velora/zuvo_compiler/io/duckdb_catalogue.hpp"

#include <algorithm>

#include "velora/core/host_display.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::io {

namespace {

// A double is cut to its whole part; any other kind of value, null included, counts as 0.
int64_t as_count(const Value& value) {
  if (const auto* count = std::get_if<int64_t>(&value)) return *count;
  if (const auto* count = std::get_if<double>(&value)) return static_cast<int64_t>(*count);
  return 0;
}

}  // namespace

bool table_exists(Connection& con, std::string_view table_name) {
  const Value found = con.query_value("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = ?",
                                      {std::string(table_name)});
  return as_count(found) > 0;
}

int64_t table_row_count(Connection& con, std::string_view table_name) {
  // A table name cannot be bound as a parameter, so it is quoted into the statement.
  return as_count(con.query_value("SELECT COUNT(*) FROM " + sql::quote_identifier(table_name)));
}

std::vector<std::string> loaded_source_names(Connection& con, const nlohmann::ordered_json& config) {
  std::vector<std::string> names;
  if (!config.is_object()) return names;
  auto sources = config.find("sources");
  if (sources == config.end() || !sources->is_array()) return names;
  for (const auto& source : *sources) {
    if (!source.is_object()) continue;
    auto name = source.find("name");
    if (name == source.end() || !display::truthy(*name)) continue;
    const std::string text = display::str(*name);
    if (std::find(names.begin(), names.end(), text) != names.end()) continue;
    // The lookup uses the sanitized name, but the result keeps the configured text.
    if (table_exists(con, transform::sanitize_table_name(text))) names.push_back(text);
  }
  return names;
}

}  // namespace velora::zuvo_compiler::io
