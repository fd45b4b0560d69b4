#pragma once
// Configured SQL (segment filters and cohort source expressions, metric measures and derived
// expressions) is written by the configuration's author and pasted into the builders' statements.
// It is SQL by design, but each piece must stay one expression over the run's own tables: never
// a second statement, never a read of a file, another database or an extension.
//
// Two checks, both made by DuckDB itself, and neither runs the expression:
//
// refusal() reads the expression alone, through DuckDB's parser (json_serialize_sql of
// "SELECT (<expression>)"): it must be a single SELECT of that one expression, not a star or
// COLUMNS(...) (which stand for several columns), with no call that returns a set of rows at its
// own level (unnest: a profile would get no row, or several), nor at any depth a call that waits
// (pg_sleep), reads the engine's settings, variables or query text (current_setting, getvariable,
// current_query) or reads SQL written in a string (json_serialize_plan); and every table it
// names, at any depth, must be
// a table or view of the run or a common table expression in scope there, never a table
// function, a file path (DuckDB reads 'data.csv' as a file) or a name in another catalog or
// schema. A statement terminator or a comment is refused before parsing: a comment would hide
// text from the column scans, and a line comment would swallow the rest of the line that the
// expression is pasted into. This check reads names as the parse tree shows them, so it refuses
// the plain routes before DuckDB binds anything.
//
// bound_refusal() then judges what DuckDB actually binds: the builder hands it the whole
// statement that carries the expression, in the context it will run in, and DuckDB's logical
// plan of that statement (EXPLAIN, before the optimiser) may scan the run's own tables and
// nothing else: no table function, no file or URL read as a table, whatever name led there.
// Every name is resolved by DuckDB's own binder, so a name that the parse-tree check reads one
// way and DuckDB another cannot get past it.
//
// Both are a second line. The first is DuckDB's own: a guard confines the database it is made
// for (Connection::confine), so that no file can be read or written by any route, a scalar
// function that plans SQL written in a string included, before the expression reaches a check.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::transform {

class ConfiguredSqlGuard {
 public:
  // Confines `con` for good (Connection::confine). The run's tables and views (temporary ones
  // included) are read once, when the first expression that names a table is checked: an
  // expression may read only what exists then.
  explicit ConfiguredSqlGuard(Connection& con);

  // Why `expression` must not be pasted into a statement ("it contains ';', ...", "it calls the
  // table function 'read_csv', ..."), or nullopt when it is one expression over the run's tables.
  // Never throws for a bad expression.
  std::optional<std::string> refusal(std::string_view expression);

  // The name that DuckDB's binder finds no column (or, before a ".", no table) for when it binds
  // `statement` (a builder's statement that holds configured SQL), or nullopt when it binds or
  // fails for another reason.
  // The statement is bound, never run.
  std::optional<std::string> unbound_column(std::string_view statement);

  // Why `statement`, a builder's statement that holds configured SQL, must not run: DuckDB's plan
  // of it reads something other than the run's own tables ("it reads through READ_CSV_AUTO ...").
  // nullopt when it reads nothing else. The statement is bound, never run; its parameters are
  // bound as NULL. Throws DuckDBError when DuckDB cannot bind it.
  std::optional<std::string> bound_refusal(std::string_view statement);

 private:
  const std::set<std::string>& run_tables();
  // The names a plan may give a scan of a run table, as keys of scanned_table_key: catalog,
  // schema and table, and the bare name that older DuckDB releases print.
  const std::set<std::string>& scannable_tables();

  Connection con_;
  std::optional<std::set<std::string>> tables_;            // lower-cased; read on first use
  std::optional<std::set<std::string>> scannable_tables_;  // lower-cased; read on first use
};

// The names an expression reads, as DuckDB's parser reads it: a string, a function, a type, a
// struct field or a table alias is no column reference, and a lambda's parameters are none
// inside its body. Lower-cased.
struct ExpressionNames {
  bool parsed = false;  // false: the expression is no valid SQL, and both sets are empty
  // Every part of every column reference at any depth ("t" and "x" of t.x), the names of
  // lambda parameters included: whatever may name a column of some table.
  std::set<std::string> read;
  // The columns its own level (outside its subqueries) reads from `view`, the relation it is
  // evaluated over: a bare name, the column after "<view>.", or the struct of "s.field".
  std::set<std::string> own_columns;
};
ExpressionNames expression_names(Connection& con, std::string_view expression, std::string_view view);

// "<repr of expression> is refused: <reason>", for the records of the builders.
std::string refused(std::string_view expression, std::string_view reason);

}  // namespace velora::zuvo_compiler::transform
