#include "velora/id_linker/staged_cleaning.hpp"

#include <algorithm>
#include <optional>

#include "velora/core/sql_text.hpp"
#include "velora/core/text.hpp"
#include "velora/id_linker/scrub_data.hpp"

namespace velora::id_linker::detail {
namespace {

const char* function_name(FieldType kind) {
  switch (kind) {
    case FieldType::Text: return "velora_clean_text";
    case FieldType::Email: return "velora_clean_email";
    case FieldType::Phonenumber: return "velora_clean_phone";
  }
  return "";
}

void register_cleaning_functions(Connection& con) {
  for (FieldType kind : FIELD_TYPES) {
    const char* name = function_name(kind);
    const Value present =
        con.query_value("SELECT count(*) FROM duckdb_functions() WHERE function_name = ?", {std::string(name)});
    if (std::get<int64_t>(present) > 0) continue;
    con.register_text_column_function(name, [kind](const Column& values, Column& out) {
      clean_values(values, kind, out);
    });
  }
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Equal values of these types always have equal texts, so a value's cleaning can be shared by
// every row that holds it. (Not so for floating point: -0.0 equals 0.0.)
bool shares_cleaning_by_value(duckdb_type type) {
  switch (type) {
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT: return true;
    default: return false;
  }
}

}  // namespace

CleaningSelect cleaning_select(Connection& con, std::string_view table, const FieldRegistry& field_map,
                               const std::vector<std::string>& left_raw) {
  const std::string source = sql::quote_identifier(table);
  std::vector<std::string> names;
  std::vector<duckdb_type> types;
  {
    QueryResult columns = con.query("SELECT * FROM " + source + " LIMIT 0");
    names = columns.column_names();
    for (size_t index = 0; index < names.size(); ++index) types.push_back(columns.column_type(index));
  }

  CleaningSelect select;
  bool every_column_present = true;
  for (const auto& [name, metadata] : field_map) every_column_present &= contains(names, name);
  if (every_column_present) {
    for (const auto& [name, metadata] : field_map) {
      if (!contains(left_raw, name)) select.cleaned_columns.push_back(name);
    }
  }
  if (select.cleaned_columns.empty()) {
    select.sql = "SELECT * FROM " + source;
    return select;
  }
  register_cleaning_functions(con);

  // Rows are put back in table order by the row id, which a column of that name would hide.
  bool can_join = true;
  for (const auto& name : names) can_join &= text::to_lower(name) != "rowid";

  std::string distinct_values;  // the WITH list
  std::string projection;
  std::string joins;
  for (size_t index = 0; index < names.size(); ++index) {
    const std::string column = "t." + sql::quote_identifier(names[index]);
    if (!projection.empty()) projection += ", ";
    if (!contains(select.cleaned_columns, names[index])) {
      projection += column;
      continue;
    }
    const FieldType kind = field_map.get(names[index])->type;
    const std::string function = function_name(kind);
    if (can_join && kind != FieldType::Text && shares_cleaning_by_value(types[index])) {
      const std::string values = "v" + std::to_string(index);
      if (!distinct_values.empty()) distinct_values += ", ";
      distinct_values += values + " AS MATERIALIZED (SELECT value, " + function +
                         "(value) AS cleaned FROM (SELECT DISTINCT " + sql::quote_identifier(names[index]) +
                         " AS value FROM " + source + " WHERE " + sql::quote_identifier(names[index]) +
                         " IS NOT NULL))";
      joins += " LEFT JOIN " + values + " ON " + column + " = " + values + ".value";
      projection += values + ".cleaned";
    } else {
      // A value of a type that a frame reads as text is cleaned as that text.
      const bool read_as_text = !frame_column_type(types[index]).has_value();
      projection += function + "(" + (read_as_text ? "CAST(" + column + " AS VARCHAR)" : column) + ")";
    }
    projection += " AS " + sql::quote_identifier(names[index]);
  }

  select.sql = (distinct_values.empty() ? "" : "WITH " + distinct_values + " ") + "SELECT " + projection +
               " FROM " + source + " AS t" + joins + (joins.empty() ? "" : " ORDER BY t.rowid");
  return select;
}

}  // namespace velora::id_linker::detail
