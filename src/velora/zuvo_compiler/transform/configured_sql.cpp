#include "velora/zuvo_compiler/transform/configured_sql.hpp"

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/host_display.hpp"
#include "velora/core/text.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using json = nlohmann::json;

const char* const RUN_TABLES_ONLY = "configured SQL may read only the run's own tables";

// A statement terminator or comment outside strings and quoted names, read as DuckDB reads them.
std::optional<std::string> lexical_refusal(std::string_view sql) {
  const std::vector<io::detail::SqlByte> kinds = io::detail::classify_sql(sql);
  for (std::size_t at = 0; at < sql.size(); ++at) {
    if (kinds[at] == io::detail::SqlByte::Comment) {
      return "it contains a comment ('--' or '/*'), which configured SQL may not hold";
    }
    if (kinds[at] == io::detail::SqlByte::Code && sql[at] == ';') {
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

// Walks the parse tree for what the expression reads. Table references sit under "from_table"
// of a query and under "left" and "right" of a join; each must be of a kind that reads only
// tables (a table, a join, a subquery, VALUES or nothing), and a table must be one of the run's
// or a common table expression of an enclosing query.
class TableReadCheck {
 public:
  using RunTables = std::function<const std::set<std::string>&()>;
  explicit TableReadCheck(RunTables run_tables) : run_tables_(std::move(run_tables)) {}

  std::optional<std::string> walk(const json& node) {
    if (node.is_array()) {
      for (const json& item : node) {
        if (auto problem = walk(item)) return problem;
      }
      return std::nullopt;
    }
    if (!node.is_object()) return std::nullopt;

    const std::size_t scope = ctes_.size();
    for (const json& entry : member(member(node, "cte_map"), "map")) {
      ctes_.push_back(text::to_lower(text_of(member(entry, "key"))));
    }
    std::optional<std::string> problem;
    if (auto from = node.find("from_table"); from != node.end()) problem = table_reference(*from);
    if (!problem && text_of(member(node, "type")) == "JOIN") {
      problem = table_reference(member(node, "left"));
      if (!problem) problem = table_reference(member(node, "right"));
    }
    for (auto item = node.begin(); !problem && item != node.end(); ++item) problem = walk(item.value());
    ctes_.resize(scope);
    return problem;
  }

 private:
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

}  // namespace

ConfiguredSqlGuard::ConfiguredSqlGuard(Connection& con) : con_(con) {}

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
  try {
    return TableReadCheck([this]() -> const std::set<std::string>& { return run_tables(); }).walk(statements);
  } catch (const std::exception& error) {
    return std::string("it could not be checked: ") + error.what();
  }
}

std::string refused(std::string_view expression, std::string_view reason) {
  return display::repr(expression) + " is refused: " + std::string(reason);
}

}  // namespace velora::zuvo_compiler::transform
