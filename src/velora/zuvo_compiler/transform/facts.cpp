/*
 * Copies configured fact tables into output tables of their own, adding the profile matched
 * through id_graph, a hash key where one can be built, and the build time. One loop takes the fact
 * sources in configuration order, checks the entry, reads the table's columns, forms the join
 * condition and passes them on as one record to the step that writes and runs the statement. The
 * id_graph table must already be filled. An incomplete entry, or one whose table or id column
 * cannot be found, is logged and skipped, whereas a failing statement ends the loop with an error.
 */
#include "velora/zuvo_compiler/transform/facts.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/text.hpp"
#include "velora/zuvo_compiler/transform/builder_run.hpp"
#include "velora/zuvo_compiler/transform/config_access.hpp"
#include "velora/zuvo_compiler/transform/row_key.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {

namespace {

using json = nlohmann::ordered_json;
using detail::get_or;
using detail::text_form;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("velora.zuvo_compiler.transform.facts");
  return instance;
}

// The columns the enrichment adds after the source's own.
const std::set<std::string>& added_columns() {
  // Kept in lower case because lowered column names are looked up here. A column newly added to
  // the statement in enrich_one belongs in this set too, or a source column of that name would
  // clash with it.
  static const std::set<std::string> names = {"profile_id", "fact_pk", "computed_at"};
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The select list of the source's columns; a column that would clash with an added column is
// renamed "source_<name>" (prefixed again while that name is taken, letter case disregarded).
std::string source_select_list(const std::string& table_ref, const std::vector<std::string>& columns,
                               const std::vector<std::string>& lowered) {
  // Starts with every source column, later ones included, so that a new name cannot collide with a
  // column not yet reached.
  std::set<std::string> taken(lowered.begin(), lowered.end());
  taken.insert(added_columns().begin(), added_columns().end());
  std::string list;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) list += ", ";
    list += table_ref + "." + sanitize_sql_identifier(columns[i]);
    if (added_columns().count(lowered[i]) == 0) continue;
    std::string renamed = columns[i];
    do {
      // With source columns profile_id and source_profile_id, the first try for profile_id is
      // taken, so it becomes source_source_profile_id and the other column keeps its name.
      renamed = "source_" + renamed;
    } while (taken.count(text::to_lower(renamed)) > 0);
    taken.insert(text::to_lower(renamed));
    list += " AS " + sanitize_sql_identifier(renamed);
  }
  return list;
}

// `entry` points into the source list held by enrich_all and must not outlive it. `columns` and
// `lowered` run parallel by index: the first gives the spelling for SQL, the second serves
// comparisons. `table_ref` is already sanitized, ready to be placed in a statement.
struct FactSource {
  const json* entry;
  std::string name;
  json suffix;
  std::string id_column;
  std::string table_ref;
  std::vector<std::string> columns;
  std::vector<std::string> lowered;
  std::string join_condition;
};

// The fact_pk item: the key function of our own where the connection has it (the same value as
// DuckDB's sha256 over the framed text, at a fraction of the cost on tables of millions of rows),
// the plain SQL form otherwise.
std::string fact_key_expr(const std::vector<std::string>& key_columns, bool fast_key) {
  if (fast_key) return build_row_key_expr(key_columns, "fact_pk");
  return build_deterministic_hash_expr(key_columns, "fact_pk", "sha256");
}

void enrich_one(Connection& con, const FactSource& fact, bool fast_key) {
  // The key covers the source id, the date column if the table has it, and the matched profile, so
  // a row's fact_pk depends on the id graph as well as on the row itself.
  std::vector<std::string> key_columns = {fact.table_ref + "." + sanitize_sql_identifier(fact.id_column)};
  const json& date_column = get_or(*fact.entry, "date_column");
  if (display::truthy(date_column) && contains(fact.lowered, detail::lower_text(date_column))) {
    key_columns.push_back(fact.table_ref + "." + sanitize_sql_identifier(date_column.get<std::string>()));
  }
  key_columns.push_back("ig.profile_id");

  // Carries its own leading comma, so the select list stays valid when this is empty and the table
  // is built without fact_pk. A source column named fact_pk is renamed in either case.
  std::string key_piece;
  try {
    key_piece = ",\n                " + fact_key_expr(key_columns, fast_key);
  } catch (const std::exception& error) {
    logger()->warn("Failed to build hash expression for fact table '{}': {}. Continuing without hash key.", fact.name,
                   error.what());
    key_piece.clear();
  }

  const std::string output = sanitize_sql_identifier("fct_zuvo_" + text_form(fact.suffix));
  // The LEFT JOIN keeps a fact row whose id has no match, with a NULL profile_id; several matches
  // give the row once per match. The alias ig is also used by the key columns and the join
  // condition, so it has to change in all of them together.
  const std::string statement =
      "\n            CREATE OR REPLACE TABLE " + output + " AS\n            SELECT\n                " +
      source_select_list(fact.table_ref, fact.columns, fact.lowered) + ",\n                ig.profile_id" + key_piece +
      ",\n                CURRENT_TIMESTAMP AS computed_at\n            FROM " + fact.table_ref +
      "\n            LEFT JOIN id_graph ig ON " + fact.join_condition + "\n            ";
  // The id appears in both the debug log and the error text, which lets a failure be traced to its
  // full statement.
  const std::string query_id = generate_query_id(statement);
  log_query_debug(statement, query_id, "enrich_fact_tables (" + fact.name + ")");
  try {
    con.execute(statement);
  } catch (const std::exception& error) {
    throw_chained(RuntimeError("Failed to execute enrichment query for fact table '" + fact.name +
                               "' in enrich_fact_tables (query_id: " + query_id + "). Error: " + error.what() +
                               ". Check DEBUG logs for full query."));
  }
}

void enrich_all(Connection& con, const json& config) {
  const std::vector<json> sources = detail::iterate(get_or(config, "sources", detail::empty_list()));
  // These are pointers into `sources`, which must stay unmodified while they are in use.
  std::vector<const json*> fact_sources;
  for (const json& entry : sources) {
    if (get_or(entry, "type") == "fact") fact_sources.push_back(&entry);
  }
  bool fast_key = false;
  // Tried once for the whole run, and only if there is a fact source. Failure costs speed, not the
  // build: fast_key stays false and the keys are computed in SQL.
  if (!fact_sources.empty()) {
    try {
      ensure_row_key_function(con);
      fast_key = true;
    } catch (const std::exception& error) {
      logger()->debug("Fact keys computed in SQL: {}", error.what());
    }
  }

  for (const json* entry : fact_sources) {
    const json& name = get_or(*entry, "name");
    const json& dim_source = get_or(*entry, "dim_source");
    const json& id_column = get_or(*entry, "id_column");
    const json& suffix = get_or(*entry, "suffix", name);
    if (!display::truthy(name) || !display::truthy(dim_source) || !display::truthy(id_column)) {
      logger()->warn("Skipping fact source '{}' - missing name, dim_source, or id_column", text_form(name));
      continue;
    }
    FactSource fact{entry, text_form(name), suffix, "", "", {}, {}, ""};
    const std::string table = sanitize_table_name(fact.name);
    fact.table_ref = sanitize_sql_identifier(table);

    // DESCRIBE doubles as the existence check: a missing table throws here and is skipped, before
    // any statement is built for it. The TypeError below ends in the same catch.
    try {
      const DataFrame description = con.query_df("DESCRIBE " + fact.table_ref);
      const Column& names = description.column("column_name");
      for (size_t row = 0; row < names.size(); ++row) {
        const auto text = names.string_at(row);
        if (!text) throw TypeError("DESCRIBE gave a column name that is not text");
        fact.columns.emplace_back(*text);
      }
    } catch (const std::exception& error) {
      logger()->warn("Could not describe fact table '{}': {}. Skipping enrichment for this fact table.", table,
                     error.what());
      continue;
    }
    for (const std::string& column : fact.columns) fact.lowered.push_back(text::to_lower(column));
    if (!contains(fact.lowered, detail::lower_text(id_column))) {
      logger()->warn("ID column '{}' not found in fact table '{}'. Skipping enrichment for this fact table.",
                     text_form(id_column), fact.name);
      continue;
    }
    fact.id_column = id_column.get<std::string>();

    // The first source of that name, of any type; none when no source has it.
    const json* dim_config = &detail::none_value();
    for (const json& candidate : sources) {
      if (get_or(candidate, "name") == dim_source) {
        dim_config = &candidate;
        break;
      }
    }
    const std::string match = build_source_dataset_match(text_form(dim_source), *dim_config);
    // Both ids are compared as text, so a numeric 42 matches a stored '42' whichever side holds
    // the number, while '042' remains a different id. The parentheses keep the dataset match one
    // condition beside the AND, whatever operators it contains.
    fact.join_condition = "(" + match + ") AND CAST(ig.source_id AS VARCHAR) = CAST(" + fact.table_ref + "." +
                          sanitize_sql_identifier(fact.id_column) + " AS VARCHAR)";
    enrich_one(con, fact, fast_key);
  }
}

}  // namespace

void enrich_fact_tables(Connection& con, const nlohmann::ordered_json& config) {
  // Checked outside run_builder, so this error reaches the caller just as it was thrown.
  detail::require_config_mapping(config);
  run_builder("enrich_fact_tables", [&] { enrich_all(con, config); });
}

}  // namespace velora::zuvo_compiler::transform
