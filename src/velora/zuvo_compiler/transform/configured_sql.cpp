#include "velora/zuvo_compiler/transform/configured_sql.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/text.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using json = nlohmann::json;

const char* const RUN_TABLES_ONLY = "configured SQL may read only the run's own tables";

// A statement terminator or comment outside strings and quoted names, read as DuckDB reads them.
std::optional<std::string> lexical_refusal(std::string_view sql) {
  const std::vector<io::SqlByte> kinds = io::classify_sql(sql);
  for (std::size_t at = 0; at < sql.size(); ++at) {
    if (kinds[at] == io::SqlByte::Comment) {
      return "it contains a comment ('--' or '/*'), which configured SQL may not hold";
    }
    if (kinds[at] == io::SqlByte::Code && sql[at] == ';') {
      return "it contains ';', and configured SQL is a single expression, never a statement or a script";
    }
  }
  return std::nullopt;
}

const json& member(const json& node, const char* key) {
  static const json null_value;
  if (!node.is_object()) return null_value;
  auto found = node.find(key);
  return found == node.end() ? null_value : *found;
}

bool empty_or_null(const json& value) { return value.is_null() || (value.is_array() && value.empty()); }

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Whether the parsed statement is exactly "SELECT (<one expression>)": no FROM, WHERE, GROUP BY,
// HAVING, QUALIFY, sample, modifiers (ORDER BY, LIMIT, DISTINCT) or common table expressions,
// and one item in the select list.
bool is_single_expression(const json& statements) {
  if (!statements.is_array() || statements.size() != 1) return false;
  const json& node = member(statements[0], "node");
  return text_of(member(node, "type")) == "SELECT_NODE" && member(node, "select_list").is_array() &&
         member(node, "select_list").size() == 1 && text_of(member(member(node, "from_table"), "type")) == "EMPTY" &&
         member(node, "where_clause").is_null() && empty_or_null(member(node, "group_expressions")) &&
         empty_or_null(member(node, "group_sets")) && member(node, "having").is_null() &&
         member(node, "qualify").is_null() && member(node, "sample").is_null() &&
         empty_or_null(member(node, "modifiers")) && empty_or_null(member(member(node, "cte_map"), "map"));
}

// Whether the expression holds a star ('*', 't.*', COLUMNS(...)) outside the subqueries inside
// it: a star stands for several columns, and each would become a column of the builder's table.
// A subquery's own select list is the subquery's business ("EXISTS (SELECT * ...)").
bool holds_star(const json& node) {
  if (node.is_array()) return std::any_of(node.begin(), node.end(), [](const json& item) { return holds_star(item); });
  if (!node.is_object()) return false;
  if (text_of(member(node, "class")) == "STAR") return true;
  for (auto item = node.begin(); item != node.end(); ++item) {
    if (item.key() != "subquery" && holds_star(item.value())) return true;
  }
  return false;
}

// Calls that have no place in configured SQL at any depth, with why.
const std::map<std::string, std::string, std::less<>> FORBIDDEN_CALLS = {
    {"pg_sleep", "waits, and configured SQL must never hold a run up"},
    {"sleep_ms", "waits, and configured SQL must never hold a run up"},
    {"current_setting", "reads the engine's settings; configured SQL reads only the run's own tables"},
    {"getvariable", "reads the engine's variables; configured SQL reads only the run's own tables"},
    {"current_query", "reads the text of the statement; configured SQL reads only the run's own tables"},
    {"json_serialize_plan", "plans SQL written inside a string, where no check of configured SQL can read it"},
    {"json_serialize_sql", "plans SQL written inside a string, where no check of configured SQL can read it"},
};

// Calls that return a set of rows where they stand in a select list: one row for each element
// of a list or field of a struct, none for an empty list.
const std::set<std::string, std::less<>> SET_RETURNING_CALLS = {"unnest", "generate_subscripts",
                                                                  "regexp_split_to_table"};

// The first call of the parse tree that configured SQL may not make. Set-returning calls count
// only at the expression's own level, outside the subqueries in it, whose rows are theirs.
std::optional<std::string> call_refusal(const json& node, bool own_level = true) {
  if (node.is_array()) {
    for (const json& item : node) {
      if (auto problem = call_refusal(item, own_level)) return problem;
    }
    return std::nullopt;
  }
  if (!node.is_object()) return std::nullopt;
  const std::string function = text::to_lower(text_of(member(node, "function_name")));
  if (!function.empty()) {
    if (auto found = FORBIDDEN_CALLS.find(function); found != FORBIDDEN_CALLS.end()) {
      return "it calls " + function + ", which " + found->second;
    }
    if (own_level && SET_RETURNING_CALLS.count(function)) {
      return "it calls " + function +
             ", which returns a set of rows (none for an empty list), but configured SQL gives exactly one value for "
             "each profile";
    }
  }
  for (auto item = node.begin(); item != node.end(); ++item) {
    if (auto problem = call_refusal(item.value(), own_level && item.key() != "subquery")) return problem;
  }
  return std::nullopt;
}

// Walks the parse tree for what the expression reads. Table references sit under "from_table"
// of a query and under "left" and "right" of a join; each must be of a kind that reads only
// tables (a table, a join, a subquery, VALUES or nothing), and a table must be one of the run's
// or a common table expression in scope there.
//
// A common table expression is in scope where DuckDB binds its name to it: in the query of its
// WITH and in the bodies of the expressions defined after it, never in its own body (DuckDB
// reads a name like "data.csv" there as the file) or in an earlier one's; only the recursive
// half of a WITH RECURSIVE union sees its own name.
class TableReadCheck {
 public:
  using RunTables = std::function<const std::set<std::string>&()>;
  explicit TableReadCheck(RunTables run_tables) : run_tables_(std::move(run_tables)) {}

  // `recursive_name`: the name of the common table expression whose body `node` is.
  std::optional<std::string> walk(const json& node, const std::string* recursive_name = nullptr) {
    if (node.is_array()) {
      for (const json& item : node) {
        if (auto problem = walk(item)) return problem;
      }
      return std::nullopt;
    }
    if (!node.is_object()) return std::nullopt;

    const std::size_t scope = ctes_.size();
    std::optional<std::string> problem = enter_ctes(node);
    if (!problem) {
      if (auto from = node.find("from_table"); from != node.end()) problem = table_reference(*from);
    }
    if (!problem && text_of(member(node, "type")) == "JOIN") {
      problem = table_reference(member(node, "left"));
      if (!problem) problem = table_reference(member(node, "right"));
    }
    const bool recursive = recursive_name != nullptr && text_of(member(node, "type")) == "RECURSIVE_CTE_NODE" &&
                           text::to_lower(text_of(member(node, "cte_name"))) == *recursive_name;
    for (auto item = node.begin(); !problem && item != node.end(); ++item) {
      if (item.key() == "cte_map") continue;
      if (recursive && item.key() == "right") {
        ctes_.push_back(*recursive_name);
        problem = walk(item.value());
        ctes_.pop_back();
      } else {
        problem = walk(item.value());
      }
    }
    ctes_.resize(scope);
    return problem;
  }

 private:
  // Checks the body of each common table expression of `node` in turn, each with the names
  // defined before it in scope, and leaves every name in scope for the rest of `node`.
  std::optional<std::string> enter_ctes(const json& node) {
    for (const json& entry : member(member(node, "cte_map"), "map")) {
      const std::string name = text::to_lower(text_of(member(entry, "key")));
      const json& definition = member(entry, "value");
      for (auto item = definition.begin(); definition.is_object() && item != definition.end(); ++item) {
        if (item.key() != "query") {
          if (auto problem = walk(item.value())) return problem;
          continue;
        }
        for (auto part = item.value().begin(); item.value().is_object() && part != item.value().end(); ++part) {
          if (auto problem = walk(part.value(), part.key() == "node" ? &name : nullptr)) return problem;
        }
      }
      ctes_.push_back(name);
    }
    return std::nullopt;
  }

  std::optional<std::string> table_reference(const json& reference) {
    const std::string type = text_of(member(reference, "type"));
    if (type == "EMPTY" || type == "JOIN" || type == "SUBQUERY" || type == "EXPRESSION_LIST") return std::nullopt;
    if (type == "TABLE_FUNCTION") {
      return "it calls the table function '" + text_of(member(member(reference, "function"), "function_name")) +
             "', and " + RUN_TABLES_ONLY;
    }
    if (type != "BASE_TABLE") {
      const std::string kind = type == "SHOW_REF" ? "DESCRIBE or SUMMARIZE" : type.empty() ? "source" : type;
      return "it reads from a " + kind + ", and " + RUN_TABLES_ONLY;
    }

    const std::string catalog = text_of(member(reference, "catalog_name"));
    const std::string schema = text_of(member(reference, "schema_name"));
    const std::string table = text_of(member(reference, "table_name"));
    if (!catalog.empty() || !schema.empty()) {
      std::string qualified = catalog.empty() ? schema : catalog + "." + schema;
      return "it reads '" + qualified + "." + table +
             "'; configured SQL names the run's own tables without a catalog or schema";
    }
    const std::string lowered = text::to_lower(table);
    for (const std::string& cte : ctes_) {
      if (cte == lowered) return std::nullopt;
    }
    if (run_tables_().count(lowered)) return std::nullopt;
    return "it reads '" + table + "', which is not a table of this run; " + RUN_TABLES_ONLY;
  }

  RunTables run_tables_;
  std::vector<std::string> ctes_;  // names of the common table expressions in scope, lower-cased
};

// The logical operators of DuckDB's plans that read nothing themselves: their rows come from
// their children, from the statement's own text (VALUES, a SELECT without FROM) or from another
// part of the same plan (a common table expression, the outer side of a correlated subquery).
// Every other operator is a read: a scan of a table (SEQ_SCAN) or a table function, which DuckDB
// names after itself (READ_CSV_AUTO for a file name read as a table, RANGE, DUCKDB_TABLES...).
const std::set<std::string, std::less<>> NON_READING_OPERATORS = {
    "PROJECTION", "FILTER",         "AGGREGATE",       "WINDOW",        "UNNEST",   "LIMIT",
    "ORDER_BY",   "TOP_N",          "SAMPLE",          "DISTINCT",      "PIVOT",    "COMPARISON_JOIN",
    "ANY_JOIN",   "DELIM_JOIN",     "DEPENDENT_JOIN",  "ASOF_JOIN",     "POSITIONAL_JOIN",
    "CROSS_PRODUCT", "JOIN",        "UNION",           "EXCEPT",        "INTERSECT", "CTE",
    "REC_CTE",    "CTE_SCAN",       "DELIM_GET",       "EXPRESSION_GET", "DUMMY_SCAN", "EMPTY_RESULT",
    "CREATE_TABLE"};

// The name a plan gives a scanned table ("memory.main.t", '"temp".main.t', or a bare "t" in
// older releases) as its lower-cased parts, each unquoted, joined by '\x1f'.
std::string scanned_table_key(std::string_view name) {
  std::string key;
  bool quoted = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '"') {
      if (quoted && i + 1 < name.size() && name[i + 1] == '"') {
        key += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == '.' && !quoted) {
      key += '\x1f';
    } else {
      key += c;
    }
  }
  return text::to_lower(key);
}

// Walks DuckDB's logical plan of a statement: every operator must read nothing itself or scan a
// table of the run.
std::optional<std::string> plan_refusal(const json& node, const std::set<std::string>& run_tables) {
  if (node.is_array()) {
    for (const json& item : node) {
      if (auto problem = plan_refusal(item, run_tables)) return problem;
    }
    return std::nullopt;
  }
  if (!node.is_object()) return std::nullopt;
  const std::string name = text::strip(text_of(member(node, "name")));
  if (name == "SEQ_SCAN") {
    const std::string table = text_of(member(member(node, "extra_info"), "Table"));
    if (!run_tables.count(scanned_table_key(table))) {
      return "it reads through a scan of the table '" + table + "', which is not a table of this run; " +
             RUN_TABLES_ONLY;
    }
  } else if (!NON_READING_OPERATORS.count(name)) {
    return "it reads through " + (name.empty() ? std::string("an unnamed operator") : name) +
           " in DuckDB's plan of it; " + RUN_TABLES_ONLY;
  }
  return plan_refusal(member(node, "children"), run_tables);
}

// Sets explain_output to 'all' while it lives, so that EXPLAIN shows the plan as bound, before
// the optimiser drops anything from it; then puts the connection's own setting back.
class ExplainBoundPlans {
 public:
  explicit ExplainBoundPlans(Connection& con)
      : con_(con), previous_(to_display(con.query_value("SELECT current_setting('explain_output')"))) {
    con_.execute("SET explain_output = 'all'");
  }
  ~ExplainBoundPlans() {
    try {
      con_.execute("SET explain_output = " + sql::quote_literal(previous_));
    } catch (const std::exception&) {
      // The connection is gone; nothing to put back.
    }
  }
  ExplainBoundPlans(const ExplainBoundPlans&) = delete;
  ExplainBoundPlans& operator=(const ExplainBoundPlans&) = delete;

 private:
  Connection& con_;
  std::string previous_;
};

}  // namespace

ConfiguredSqlGuard::ConfiguredSqlGuard(Connection& con) : con_(con) { con_.confine(); }

const std::set<std::string>& ConfiguredSqlGuard::run_tables() {
  if (!tables_) {
    tables_.emplace();
    const DataFrame names = con_.query_df(
        "SELECT table_name FROM information_schema.tables WHERE table_catalog IN (current_database(), 'temp')");
    for (size_t row = 0; row < names.num_rows(); ++row) {
      if (auto name = names.column(0).string_at(row)) tables_->insert(text::to_lower(*name));
    }
  }
  return *tables_;
}

const std::set<std::string>& ConfiguredSqlGuard::scannable_tables() {
  if (!scannable_tables_) {
    scannable_tables_.emplace(run_tables());
    const DataFrame names = con_.query_df(
        "SELECT table_catalog || chr(31) || table_schema || chr(31) || table_name FROM information_schema.tables "
        "WHERE table_catalog IN (current_database(), 'temp')");
    for (size_t row = 0; row < names.num_rows(); ++row) {
      if (auto name = names.column(0).string_at(row)) scannable_tables_->insert(text::to_lower(*name));
    }
  }
  return *scannable_tables_;
}

std::optional<std::string> ConfiguredSqlGuard::refusal(std::string_view expression) {
  if (auto problem = lexical_refusal(expression)) return problem;

  json tree;
  try {
    // Bound as a parameter, so the expression reaches the parser as it is written.
    const Value serialised = con_.query_value("SELECT CAST(json_serialize_sql(CAST(? AS VARCHAR)) AS VARCHAR)",
                                              {Value{"SELECT (" + std::string(expression) + ")"}});
    tree = json::parse(to_display(serialised));
  } catch (const std::exception& error) {
    return std::string("it could not be checked: ") + error.what();
  }
  if (member(tree, "error").is_boolean() && member(tree, "error").get<bool>()) {
    if (text_of(member(tree, "error_type")) == "parser") {
      return "it is not valid SQL: " + text_of(member(tree, "error_message"));
    }
    return "it is not a single SQL expression";
  }
  const json& statements = member(tree, "statements");
  if (!is_single_expression(statements)) return "it is not a single SQL expression";
  if (holds_star(member(member(statements[0], "node"), "select_list"))) {
    return "it holds '*' or COLUMNS(...), which stands for several columns; configured SQL is one expression of "
           "one value";
  }
  if (auto problem = call_refusal(member(member(statements[0], "node"), "select_list"))) return problem;
  try {
    return TableReadCheck([this]() -> const std::set<std::string>& { return run_tables(); }).walk(statements);
  } catch (const std::exception& error) {
    return std::string("it could not be checked: ") + error.what();
  }
}

std::optional<std::string> ConfiguredSqlGuard::bound_refusal(std::string_view statement) {
  json plan;
  try {
    ExplainBoundPlans bound_plans(con_);
    // Prepared, so the text can only ever be one statement.
    PreparedStatement explain = con_.prepare("EXPLAIN (FORMAT JSON) " + std::string(statement));
    // A parameter stands for a value, never for what is read; NULL lets the plan be made.
    for (size_t index = 1; index <= explain.parameter_count(); ++index) explain.bind(index, Value{});
    const DataFrame rows = explain.execute().to_df();
    for (size_t row = 0; row < rows.num_rows() && plan.is_null(); ++row) {
      if (rows.column(0).string_at(row) == std::optional<std::string_view>("logical_plan")) {
        plan = json::parse(std::string(rows.column(1).string_at(row).value_or("")));
      }
    }
  } catch (const DuckDBError& error) {
    // The confined database refuses, before it opens anything, a file that binding the
    // statement would read (a file named as a table, a view that reads one).
    const std::string message = error.what();
    if (!message.starts_with("Permission Error")) throw;
    return "it reads a file, which DuckDB refused (" + message.substr(0, message.find('\n')) + "); " +
           RUN_TABLES_ONLY;
  }
  if (plan.is_null()) throw DuckDBError("DuckDB gave no plan of the statement as bound");
  return plan_refusal(plan, scannable_tables());
}

std::optional<std::string> ConfiguredSqlGuard::unbound_column(std::string_view statement) {
  try {
    const json bound = json::parse(to_display(con_.query_value(
        "SELECT CAST(json_serialize_plan(CAST(? AS VARCHAR)) AS VARCHAR)", {Value{std::string(statement)}})));
    if (text_of(member(bound, "error_subtype")) == "COLUMN_NOT_FOUND") return text_of(member(bound, "name"));
    // "d.age" where no table d is in scope: d names no column either (DuckDB gives this case no
    // subtype of its own).
    const std::string message = text_of(member(bound, "error_message"));
    const std::string prefix = "Referenced table \"";
    if (text_of(member(bound, "error_type")) == "binder" && message.starts_with(prefix)) {
      const size_t end = message.find("\" not found", prefix.size());
      if (end != std::string::npos) return message.substr(prefix.size(), end - prefix.size());
    }
  } catch (const std::exception&) {
    // Nothing to say about columns; the statement's own run reports what is wrong with it.
  }
  return std::nullopt;
}

namespace {

// Collects the column references of a parse tree into `names`. `parameters` holds the lambda
// parameters in scope; `own_level` whether `node` is outside every subquery of the expression.
class ColumnReferences {
 public:
  ColumnReferences(std::string view, ExpressionNames& names) : view_(text::to_lower(view)), names_(names) {}

  void walk(const json& node, bool own_level) {
    if (node.is_array()) {
      for (const json& item : node) walk(item, own_level);
      return;
    }
    if (!node.is_object()) return;
    const std::string kind = text_of(member(node, "class"));
    if (kind == "COLUMN_REF") {
      reference(member(node, "column_names"), own_level);
      return;
    }
    if (kind == "LAMBDA") {
      const size_t scope = parameters_.size();
      collect_parameters(member(node, "lhs"));
      walk(member(node, "expr"), own_level);
      parameters_.resize(scope);
      return;
    }
    for (auto item = node.begin(); item != node.end(); ++item) {
      walk(item.value(), own_level && item.key() != "subquery");
    }
  }

 private:
  void reference(const json& parts, bool own_level) {
    std::vector<std::string> names;
    for (const json& part : parts) names.push_back(text::to_lower(text_of(part)));
    if (names.empty()) return;
    for (const std::string& name : names) names_.read.insert(name);
    if (names.size() == 1 && std::find(parameters_.begin(), parameters_.end(), names[0]) != parameters_.end()) return;
    if (!own_level) return;
    names_.own_columns.insert(names.size() > 1 && names[0] == view_ ? names[1] : names[0]);
  }

  // A lambda's parameters: "x -> ..." has one column reference, "(x, y) -> ..." a row of them.
  void collect_parameters(const json& lhs) {
    if (text_of(member(lhs, "class")) == "COLUMN_REF") {
      const json& parts = member(lhs, "column_names");
      if (parts.is_array() && parts.size() == 1) {
        parameters_.push_back(text::to_lower(text_of(parts[0])));
        names_.read.insert(parameters_.back());
      }
      return;
    }
    for (const json& child : member(lhs, "children")) collect_parameters(child);
  }

  std::string view_;
  ExpressionNames& names_;
  std::vector<std::string> parameters_;
};

}  // namespace

ExpressionNames expression_names(Connection& con, std::string_view expression, std::string_view view) {
  ExpressionNames names;
  json tree;
  try {
    tree = json::parse(to_display(con.query_value("SELECT CAST(json_serialize_sql(CAST(? AS VARCHAR)) AS VARCHAR)",
                                                  {Value{"SELECT (" + std::string(expression) + ")"}})));
  } catch (const std::exception&) {
    return names;
  }
  const json& statements = member(tree, "statements");
  if (!is_single_expression(statements)) return names;
  names.parsed = true;
  ColumnReferences(std::string(view), names).walk(member(member(statements[0], "node"), "select_list"), true);
  return names;
}

std::string refused(std::string_view expression, std::string_view reason) {
  return display::repr(expression) + " is refused: " + std::string(reason);
}

}  // namespace velora::zuvo_compiler::transform
