/*
 * Narrows rows to those whose dataset matches a LIKE pattern, in two ways: by deleting from a
 * loaded table, or by building a condition for a warehouse query. Both join one LIKE per pattern
 * with OR and upper-case both sides, and both take an empty pattern list to mean no filter. The
 * delete binds its patterns as parameters, while the condition is plain text and carries them as
 * escaped literals.
 */
#include "velora/zuvo_compiler/io/duckdb_filters.hpp"

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"

namespace velora::zuvo_compiler::io {
namespace {

using json = nlohmann::ordered_json;

// Quotes and backslashes are doubled so that the pattern stays one literal: it's becomes 'it''s'.
std::string pattern_literal(std::string_view pattern) {
  std::string result = "'";
  for (char c : pattern) {
    if (c == '\'') {
      result += "''";
    } else if (c == '\\') {
      result += "\\\\";  // the warehouse reads a backslash in a literal as an escape
    } else {
      result.push_back(c);
    }
  }
  result.push_back('\'');
  return result;
}

}  // namespace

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
  // The query puts a column of exactly the given spelling first, then goes by table order, so the
  // first row is the best match. From here on the column's own spelling is used.
  const std::string resolved = sql::quote_identifier(*columns.column(0).string_at(0));
  // The cast lets LIKE work on columns that are not text, such as numeric ids.
  const std::string value = "UPPER(CAST(" + resolved + " AS VARCHAR))";
  std::string matches;
  std::vector<Value> params;
  for (const auto& pattern : patterns) {
    if (!matches.empty()) matches += " OR ";
    // Each pattern adds one placeholder and one parameter in the same step, which keeps their
    // order and number equal.
    matches += value + " LIKE UPPER(?)";
    params.emplace_back(pattern);
  }
  // For a NULL value the whole OR is NULL, and so is its negation, which DELETE would pass over.
  // COALESCE makes it FALSE, so the row is deleted.
  con.execute("DELETE FROM " + sql::quote_identifier(table_name) + " WHERE NOT COALESCE(" + matches + ", FALSE)",
              params);
}

// ---------------------------------------------------------------------------------------------
// The identity-graph dataset filter of the configuration reader, declared in config_reader.hpp:
// the patterns of the dimension sources, and the condition that a warehouse query of the graph
// carries (a graph loaded from a file goes through filter_table_by_like_patterns instead).

std::vector<std::string> get_id_graph_dimension_patterns(const CompilerConfig& config) {
  require_dict(config, "config");
  static const json EMPTY_LIST = json::array();
  std::vector<std::string> patterns;
  // Keeps patterns in the order first seen. Duplicates are found by exact text, so two spellings
  // that differ in letter case both stay.
  auto take = [&patterns](const std::string& pattern) {
    for (const auto& seen : patterns) {
      if (seen == pattern) return;
    }
    patterns.push_back(pattern);
  };
  const json* sources = find(config, "sources");
  // A missing key reads as an empty list, but an explicit null reaches entries and fails with
  // TypeError.
  for (const json* entry : entries(sources != nullptr ? *sources : EMPTY_LIST)) {
    const json& source = mapping_entry(*entry);
    const json* type = find(source, "type");
    if (type == nullptr || !type->is_string() || *type != "dimension") continue;
    const json* pattern = find(source, "dataset_pattern");
    if (pattern == nullptr) continue;
    if (pattern->is_array()) {
      for (const auto& item : *pattern) {
        if (item.is_string() && !item.get_ref<const std::string&>().empty()) take(item.get<std::string>());
      }
    } else if (pattern->is_string()) {
      take(pattern->get<std::string>());
    }
  }
  return patterns;
}

std::optional<std::string> build_id_graph_where_clause(const json& id_graph_config,
                                                       const std::vector<std::string>& patterns) {
  require_dict(id_graph_config, "id_graph_config");
  if (patterns.empty()) return std::nullopt;
  const json* column_value = find(id_graph_config, "source_dataset_column");
  if (!given(column_value)) return std::nullopt;
  const std::string column_name = display::str(*column_value);
  // A name that passes as an identifier goes in bare, so the warehouse applies its rule for
  // unquoted names; another name needs quotes to be valid.
  const std::string column =
      is_ascii_identifier(column_name) ? column_name : sql::quote_identifier(column_name);

  // The parentheses hold the OR together when the condition is joined to others with AND. Patterns
  // A% and B% on column ds give (UPPER(ds) LIKE UPPER('A%') OR UPPER(ds) LIKE UPPER('B%')).
  std::string clause = "(";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) clause += " OR ";
    clause += "UPPER(" + column + ") LIKE UPPER(" + pattern_literal(patterns[i]) + ")";
  }
  clause += ")";
  return clause;
}

}  // namespace velora::zuvo_compiler::io
