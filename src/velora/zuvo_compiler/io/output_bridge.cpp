#include "velora/zuvo_compiler/io/output_bridge.hpp"

#include <random>

#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/text.hpp"

namespace velora::zuvo_compiler::io {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The warehouse's rule for a name that needs no quotes.
bool is_plain_identifier(std::string_view name) {
  if (name.empty() || !(is_letter(name.front()) || name.front() == '_')) return false;
  for (char c : name) {
    if (!(is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$')) return false;
  }
  return true;
}

bool is_blank(std::string_view text) { return text::strip(text).empty(); }

// The column as timestamps, or nullopt when any value would not survive the conversion.
std::optional<Column> parse_datetime_column(const Column& column) {
  const size_t rows = column.size();
  std::vector<int64_t> micros(rows, 0);
  std::vector<uint8_t> valid(rows, 0);
  bool zoned = false;
  bool naive = false;
  for (size_t row = 0; row < rows; ++row) {
    const auto value = column.string_at(row);
    if (!value || is_blank(*value)) continue;
    const auto parsed = datetime::parse_timestamp(text::strip(*value));
    if (!parsed) return std::nullopt;
    (parsed->has_offset ? zoned : naive) = true;
    micros[row] = parsed->micros;
    valid[row] = 1;
  }
  if (zoned && naive) return std::nullopt;
  Column converted(column.name(), zoned ? ColumnType::TimestampTz : ColumnType::Timestamp);
  converted.ints() = std::move(micros);
  converted.validity() = std::move(valid);
  return converted;
}

std::string random_hex(size_t digits) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::random_device device;
  std::mt19937_64 random((static_cast<uint64_t>(device()) << 32) ^ device());
  std::string out;
  for (size_t i = 0; i < digits; ++i) out.push_back(hex[random() % 16]);
  return out;
}

std::string column_definitions(const DataFrame& frame) {
  std::string definitions;
  for (const auto& [name, type] : snowflake_schema_from_df(frame)) {
    if (!definitions.empty()) definitions += ", ";
    definitions += name + " " + type;
  }
  return definitions;
}

void run(snowflake::Connection& con, const std::string& sql, const std::vector<Value>& params) {
  snowflake::ScopedCursor cursor(con);
  cursor->execute(sql, params);
  cursor.close();
}

void require_loaded(const snowflake::WriteResult& result, const std::string& database, const std::string& schema,
                    const std::string& table_name) {
  if (!result.success) {
    throw ValueError("Failed to write data to Snowflake table " + database + "." + schema + "." + table_name);
  }
}

}  // namespace

bool is_datetime_column_name(std::string_view col_name) {
  if (col_name.empty()) return false;
  const std::string lowered = text::to_lower(col_name);
  for (const char* suffix : DATETIME_COLUMN_SUFFIXES) {
    if (lowered.ends_with(suffix)) return true;
  }
  for (const char* part : DATETIME_COLUMN_SUBSTRINGS) {
    if (lowered.find(part) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> snowflake_schema_from_df(const DataFrame& df) {
  std::vector<std::pair<std::string, std::string>> schema;
  for (const auto& column : df.columns()) {
    const char* type = "VARCHAR";
    switch (column.type()) {
      case ColumnType::TimestampTz: type = "TIMESTAMP_TZ"; break;
      case ColumnType::Timestamp: type = "TIMESTAMP_NTZ"; break;
      case ColumnType::Date: type = "DATE"; break;
      case ColumnType::Int64: type = "NUMBER(38,0)"; break;
      case ColumnType::Double: type = "FLOAT"; break;
      case ColumnType::Bool: type = "BOOLEAN"; break;
      case ColumnType::String: type = "VARCHAR"; break;
    }
    schema.emplace_back(column.name(), type);
  }
  return schema;
}

DataFrame normalize_datetime_columns_for_snowflake(const DataFrame& df) {
  DataFrame copy = df;
  for (auto& column : copy.columns()) {
    // Only text is read as dates: numbers and flags say nothing about a calendar.
    if (column.type() != ColumnType::String || !is_datetime_column_name(column.name())) continue;
    if (auto converted = parse_datetime_column(column)) column = std::move(*converted);
  }
  return copy;
}

void write_snowflake_with_connection(const DataFrame& df, snowflake::Connection& con, const std::string& database,
                                     const std::string& schema, const std::string& table_name,
                                     const WriteMode& mode) {
  const bool replace = mode == "replace";
  const DataFrame frame = normalize_datetime_columns_for_snowflake(df);
  for (const auto& column : frame.columns()) {
    if (!is_plain_identifier(column.name())) {
      throw ValueError("Column name " + display::repr(std::string_view(column.name())) +
                       " is not a valid unquoted Snowflake identifier: it must start with a letter or an "
                       "underscore and hold only letters, digits, underscores and dollar signs");
    }
  }
  bool zoned = false;
  for (const auto& column : frame.columns()) {
    if (column.type() == ColumnType::TimestampTz) {
      zoned = true;
      break;
    }
  }
  const std::string full_name = database + "." + schema + "." + table_name;
  snowflake::WritePandasOptions options;
  options.database = database;
  options.schema = schema;
  options.quote_identifiers = false;
  options.use_logical_type = true;

  if (!replace) {
    if (zoned) {
      run(con, "CREATE TABLE IF NOT EXISTS identifier(?) (" + column_definitions(frame) + ")", {full_name});
    }
    options.auto_create_table = !zoned;
    require_loaded(con.write_pandas(frame, table_name, options), database, schema, table_name);
    return;
  }
  if (frame.num_columns() == 0) {
    // Nothing to stage: the bulk write handles the empty table itself.
    options.auto_create_table = true;
    options.overwrite = true;
    require_loaded(con.write_pandas(frame, table_name, options), database, schema, table_name);
    return;
  }

  // Load into a fresh table first, so that a failed load never costs the caller the table they had.
  const std::string load_table = "VELORA_LOAD_" + random_hex(16);
  const std::string load_name = database + "." + schema + "." + load_table;
  bool load_table_made = false;
  try {
    if (zoned) {
      run(con, "CREATE TABLE identifier(?) (" + column_definitions(frame) + ")", {load_name});
    }
    load_table_made = true;
    options.auto_create_table = !zoned;
    require_loaded(con.write_pandas(frame, load_table, options), database, schema, table_name);
    run(con, "CREATE OR REPLACE TABLE identifier(?) AS SELECT * FROM identifier(?)", {full_name, load_name});
  } catch (...) {
    if (load_table_made) {
      try {
        run(con, "DROP TABLE IF EXISTS identifier(?)", {load_name});
      } catch (...) {
        // The load's own error is the one the caller needs to see.
      }
    }
    throw;
  }
  run(con, "DROP TABLE IF EXISTS identifier(?)", {load_name});
}

}  // namespace velora::zuvo_compiler::io
