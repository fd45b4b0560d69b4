#include "velora/id_linker/staged_cleaning.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "velora/core/sql_text.hpp"
#include "velora/core/text.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/id_linker/scrub_data_internal.hpp"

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

constexpr const char* PHONE_STAGE_FUNCTION = "velora_phone_stage";
constexpr const char* PHONE_FROM_STAGE_FUNCTION = "velora_phone_from_stage";
// Every phone verdict of the connection's adds so far, by stage text: the same number recurs
// across the datasets of one identity run, often written in other styles.
constexpr const char* PHONE_VERDICTS_TABLE = "_id_linker_phone_verdicts";

void register_function(Connection& con, const char* name, Connection::TextColumnFunction fn) {
  const Value present =
      con.query_value("SELECT count(*) FROM duckdb_functions() WHERE function_name = ?", {std::string(name)});
  if (std::get<int64_t>(present) == 0) con.register_text_column_function(name, std::move(fn));
}

void register_cleaning_functions(Connection& con) {
  // Names in other scripts recur across the chunks and datasets of a run: each distinct one is
  // transliterated once per database.
  auto folder = std::make_shared<text::MatchingFolder>();
  register_function(con, function_name(FieldType::Text), [folder](const Column& values, Column& out) {
    clean_text_values(values, *folder, out);
  });
  for (FieldType kind : {FieldType::Email, FieldType::Phonenumber}) {
    register_function(con, function_name(kind),
                      [kind](const Column& values, Column& out) { clean_values(values, kind, out); });
  }
  register_function(con, PHONE_STAGE_FUNCTION, phone_stages);
  register_function(con, PHONE_FROM_STAGE_FUNCTION, phones_from_stages);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Equal values of text and whole-number types always have equal texts, so a value's cleaning can
// be shared by every row that holds it. (Not so for floating point: -0.0 equals 0.0.)
bool shares_cleaning_by_value(duckdb_type type) {
  return type == DUCKDB_TYPE_VARCHAR || frame_column_type(type) == ColumnType::Int64;
}

}  // namespace

CleaningSelect cleaning_select(Connection& con, std::string_view table, const FieldRegistry& field_map,
                               const std::vector<std::string>& left_raw) {
  const std::string source = sql::quote_identifier(table);
  CleaningSelect select;
  {
    QueryResult columns = con.query("SELECT * FROM " + source + " LIMIT 0");
    select.columns = columns.column_names();
    for (size_t index = 0; index < select.columns.size(); ++index) select.types.push_back(columns.column_type(index));
  }
  const std::vector<std::string>& names = select.columns;
  const std::vector<duckdb_type>& types = select.types;
  for (const auto& name : names) select.expressions.push_back("t." + sql::quote_identifier(name));
  select.from = " FROM " + source + " AS t";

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

  // Rows are put back in table order by the row id, which a column of that name would hide;
  // without it, every value is cleaned where it stands.
  bool can_join = true;
  for (const auto& name : names) can_join &= text::to_lower(name) != "rowid";

  // A value of a type that a frame reads as text is cleaned as that text.
  auto argument = [&](size_t index) {
    const std::string column = "t." + sql::quote_identifier(names[index]);
    return frame_column_type(types[index]) ? column : "CAST(" + column + " AS VARCHAR)";
  };

  std::string distinct_values;  // the WITH list
  std::string phone_stages;     // every phone column's stage texts, for the verdicts
  std::string joins;
  for (size_t index = 0; index < names.size(); ++index) {
    if (!contains(select.cleaned_columns, names[index])) continue;
    const FieldType kind = field_map.get(names[index])->type;
    const std::string values = "v" + std::to_string(index);
    std::string& expression = select.expressions[index];
    if (can_join && kind == FieldType::Phonenumber) {
      const std::string stage = std::string(PHONE_STAGE_FUNCTION) + "(" + argument(index) + ")";
      if (!phone_stages.empty()) phone_stages += " UNION ALL ";
      phone_stages += "SELECT " + stage + " AS stage FROM " + source + " AS t";
      joins += " LEFT JOIN " + std::string(PHONE_VERDICTS_TABLE) + " AS " + values + " ON " + stage + " = " +
               values + ".stage";
      expression = values + ".cleaned";
    } else if (can_join && kind == FieldType::Email && shares_cleaning_by_value(types[index])) {
      const std::string column = sql::quote_identifier(names[index]);
      if (!distinct_values.empty()) distinct_values += ", ";
      distinct_values += values + " AS MATERIALIZED (SELECT value, " + function_name(kind) +
                         "(value) AS cleaned FROM (SELECT DISTINCT " + column + " AS value FROM " + source +
                         " WHERE " + column + " IS NOT NULL))";
      joins += " LEFT JOIN " + values + " ON t." + column + " = " + values + ".value";
      expression = values + ".cleaned";
    } else {
      expression = std::string(function_name(kind)) + "(" + argument(index) + ")";
    }
  }

  if (!phone_stages.empty()) {
    // The verdicts this dataset needs and no earlier one gave, one per stage text.
    con.execute(std::string("CREATE TEMP TABLE IF NOT EXISTS ") + PHONE_VERDICTS_TABLE +
                " (stage VARCHAR, cleaned VARCHAR)");
    con.execute(std::string("INSERT INTO ") + PHONE_VERDICTS_TABLE + " SELECT stage, " + PHONE_FROM_STAGE_FUNCTION +
                "(stage) FROM (SELECT DISTINCT stage FROM (" + phone_stages + ") WHERE stage IS NOT NULL) AS n " +
                "WHERE NOT EXISTS (SELECT 1 FROM " + PHONE_VERDICTS_TABLE + " AS known WHERE known.stage = n.stage)");
  }
  select.with = distinct_values.empty() ? "" : "WITH " + distinct_values + " ";
  select.from += joins;
  if (!joins.empty()) select.order_by = " ORDER BY t.rowid";
  std::string projection;
  for (size_t index = 0; index < names.size(); ++index) {
    if (!projection.empty()) projection += ", ";
    projection += select.expressions[index];
    if (contains(select.cleaned_columns, names[index])) projection += " AS " + sql::quote_identifier(names[index]);
  }
  select.sql = select.with + "SELECT " + projection + select.from + select.order_by;
  return select;
}

}  // namespace velora::id_linker::detail
