#pragma once
// Cleaning of a loaded dataset inside DuckDB, so that it runs on the worker threads DuckDB may
// use instead of one value at a time on the caller's thread. The cleaners of scrub_data run as
// vectorised scalar functions over the table, and e-mail addresses and phone numbers, which real
// files repeat, are cleaned once per distinct value; a phone number goes to libphonenumber once
// per connection, in whichever plain style it is written. What comes back is what
// scrub_dataframe would have made of the same frame, value for value.

#include <string>
#include <string_view>
#include <vector>

#include "velora/core/duckdb.hpp"
#include "velora/id_linker/field_registry.hpp"

namespace velora::id_linker::detail {

struct CleaningSelect {
  // SELECT of every column of the table in its order and its row order, each cleaned column
  // under its own name with its cleaned text.
  std::string sql;
  // The registered columns that the SELECT cleans, in registry order.
  std::vector<std::string> cleaned_columns;

  // The table's columns and their types, in order, and the SELECT's parts, for a caller that
  // selects other expressions over the same rows: `with` ("WITH ..." or empty) comes first,
  // `expressions` gives each column's value (raw or cleaned) in the order of `columns`, then
  // `from` and `order_by` (empty where the rows come in table order without it). The raw
  // values (`expressions` of uncleaned columns) can also be read with `from_table` alone: the
  // table as t, without what the cleaned values join.
  std::vector<std::string> columns;
  std::vector<duckdb_type> types;
  std::string with;
  std::vector<std::string> expressions;
  std::string from;
  std::string order_by;
  std::string from_table;
};

// The SELECT that reads `table` back with its registered columns cleaned by their kinds. Columns
// named in `left_raw` are not cleaned there (they must be read by other rules first), nor are any
// when a registered column is missing from the table, so that the scrubber's own check reports it.
// Registers the cleaning functions on the connection's database the first time, and first runs
// libphonenumber over the table's phone numbers that no earlier call on the connection met (the
// verdicts stay in a temporary table of the connection for later calls).
CleaningSelect cleaning_select(Connection& con, std::string_view table, const FieldRegistry& field_map,
                               const std::vector<std::string>& left_raw);

}  // namespace velora::id_linker::detail
