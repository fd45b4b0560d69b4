/*
 * Binds a source's measures against an empty copy of its table and turns the column names that
 * DuckDB cannot resolve into one message. The caller's connection serves only to describe the
 * table; the copy and the guard that binds the measures live on a scratch connection. The copy
 * must exist before the first measure is bound, since each one is wrapped in a SELECT from it.
 */
#include "velora/zuvo_compiler/transform/measure_columns.hpp"

#include <set>
#include <vector>

#include "velora/core/host_display.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/text.hpp"
#include "velora/zuvo_compiler/transform/configured_sql.hpp"

namespace velora::zuvo_compiler::transform {

namespace {

using json = nlohmann::ordered_json;

// Gives a shared null for a non-object or an absent key, so callers test the type instead of
// catching. The result refers into the node, which must outlive it.
const json& member(const json& node, const char* key) {
  static const json none;
  if (!node.is_object()) return none;
  const auto found = node.find(key);
  return found == node.end() ? none : *found;
}

struct Header {
  std::vector<std::string> names;  // as the table spells them
  std::string definition;          // the column list of a CREATE TABLE
};

Header header_of(Connection& con, std::string_view table) {
  const DataFrame described = con.query_df("DESCRIBE " + sql::quote_identifier(table));
  Header header;
  for (size_t row = 0; row < described.num_rows(); ++row) {
    header.names.emplace_back(*described.column("column_name").string_at(row));
    if (!header.definition.empty()) header.definition += ", ";
    header.definition += sql::quote_identifier(header.names.back()) + " " +
                         std::string(*described.column("column_type").string_at(row));
  }
  return header;
}

}  // namespace

std::optional<std::string> missing_measure_columns(Connection& con, const CompilerConfig& config,
                                                   const json& source_config, std::string_view table) {
  const json& name = member(source_config, "name");
  const json& metrics = member(config, "metrics");
  if (!name.is_string() || !metrics.is_array()) return std::nullopt;

  Header header;
  Connection scratch;
  try {
    header = header_of(con, table);
    scratch = Connection::open_in_memory();
    // Nothing of the caller's is here to protect, but a measure may still name a file.
    scratch.execute("SET enable_external_access = false");
    // The copy keeps the table's name and column types, so a measure that qualifies a column with
    // the table name, or depends on a type, binds as it would over the real table.
    scratch.execute("CREATE TABLE " + sql::quote_identifier(table) + " (" + header.definition + ")");
  } catch (const std::exception&) {
    return std::nullopt;  // a header DuckDB cannot copy is checked by the metrics builder alone
  }
  std::set<std::string> columns;
  for (const std::string& column : header.names) columns.insert(text::to_lower(column));

  ConfiguredSqlGuard guard(scratch);
  std::vector<std::string> missing;
  std::vector<std::string> readers;
  for (const json& metric : metrics) {
    const json& measure = member(metric, "measure");
    if (member(metric, "source") != name || !measure.is_string()) continue;
    const std::string& sql = measure.get_ref<const std::string&>();
    if (text::strip(sql).empty() || guard.refusal(sql)) continue;
    // At most one name comes back per measure, so a measure that reads two absent columns reports
    // just one of them.
    const std::optional<std::string> unbound =
        guard.unbound_column("SELECT (" + sql + ") FROM " + sql::quote_identifier(table));
    // A name the table does have, whatever its letter case, failed to bind for another reason and
    // is not reported.
    if (!unbound || columns.count(text::to_lower(*unbound))) continue;
    missing.push_back(text::to_lower(*unbound));
    readers.push_back("'" + display::str(member(metric, "name")) + "'");
  }
  scratch.close();
  if (missing.empty()) return std::nullopt;
  // The set sorts and removes repeats, while readers keeps one entry per metric: two metrics that
  // both lack "amt" give one column and two names, hence the plural wording below.
  const std::set<std::string> sorted_missing(missing.begin(), missing.end());
  const std::set<std::string> sorted_columns(columns.begin(), columns.end());
  return "Table " + display::repr(table) + " is missing expected columns: " +
         display::list_display({sorted_missing.begin(), sorted_missing.end()}) +
         (readers.size() == 1 ? " (read by the measure of metric " : " (read by the measures of metrics ") +
         display::join(readers, ", ") + "). Found columns: " +
         display::list_display({sorted_columns.begin(), sorted_columns.end()});
}

}  // namespace velora::zuvo_compiler::transform
