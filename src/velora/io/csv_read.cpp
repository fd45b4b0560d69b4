#include "velora/io/csv_read.hpp"

#include <algorithm>
#include <array>

#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/text.hpp"
#include "velora/io/table_file_io_internal.hpp"

namespace velora::io {

namespace {

// DuckDB's detection reports an option it left unset by this text.
constexpr std::string_view UNSET = "(empty)";
constexpr std::string_view ISO_DATE_FORMAT = "%Y-%m-%d";

constexpr std::array<std::string_view, 10> INTEGER_TYPES{"TINYINT",  "SMALLINT",  "INTEGER", "BIGINT",
                                                         "HUGEINT",  "UTINYINT",  "USMALLINT", "UINTEGER",
                                                         "UBIGINT",  "UHUGEINT"};

bool is_integer_type(std::string_view type) {
  const std::string upper = text::to_upper(type);
  return std::find(INTEGER_TYPES.begin(), INTEGER_TYPES.end(), upper) != INTEGER_TYPES.end();
}

bool is_text_type(std::string_view type) { return text::to_upper(type) == "VARCHAR"; }

std::string option_text(const Column& column, size_t row) {
  const std::optional<std::string_view> value = column.string_at(row);
  if (!value || *value == UNSET) return "";
  return std::string(*value);
}

std::string text_at(const Column& column, size_t row) { return std::string(column.string_at(row).value_or("")); }

std::optional<std::string> optional_text(const Column& column, size_t row) {
  const std::optional<std::string_view> value = column.string_at(row);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// The column's text converted to an integer type, and an error instead of a value that the
// conversion would change (DuckDB rounds "5.5" to 6).
std::string checked_integer(const std::string& name, const std::string& type) {
  const std::string value = detail::quote_ident(name);
  const std::string as_type = "TRY_CAST(" + value + " AS " + type + ")";
  return "CASE WHEN " + as_type + " = TRY_CAST(" + value + " AS DOUBLE) THEN " + as_type + " WHEN " + value +
         " IS NULL THEN NULL ELSE error(concat(" + sql::quote_literal("CSV column " + name + ": the value ") + ", " +
         value + ", " + sql::quote_literal(" does not fit " + type) + ")) END";
}

}  // namespace

std::optional<CsvRead> CsvRead::detect(Connection& con, const std::filesystem::path& path,
                                       const std::vector<std::string>& text_columns,
                                       const std::vector<std::string>& read_columns) {
  DataFrame found;
  try {
    found = con.query("SELECT Delimiter, Quote, Escape, NewLineDelimiter, Comment, CAST(SkipRows AS BIGINT), "
                      "DateFormat, TimestampFormat, unnest(Columns, recursive := true) FROM sniff_csv(" +
                      read_path_literal(path) + ", header = true)")
                .to_df();
  } catch (const DuckDBError&) {
    return std::nullopt;
  }
  if (found.num_rows() == 0) return std::nullopt;

  Dialect dialect;
  dialect.delimiter = option_text(found.column(0), 0);
  dialect.quote = option_text(found.column(1), 0);
  dialect.escape = option_text(found.column(2), 0);
  dialect.new_line = option_text(found.column(3), 0);
  if (dialect.new_line != "\\n" && dialect.new_line != "\\r" && dialect.new_line != "\\r\\n") dialect.new_line.clear();
  dialect.comment = option_text(found.column(4), 0);
  dialect.skip_rows = std::get<int64_t>(found.column(5).at(0));

  const auto lowered = [](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) out.push_back(text::to_lower(name));
    return out;
  };
  const std::vector<std::string> text_names = lowered(text_columns);
  const std::vector<std::string> read_names = lowered(read_columns);
  const auto named = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), text::to_lower(name)) != names.end();
  };
  std::vector<FileColumn> columns;
  for (size_t row = 0; row < found.num_rows(); ++row) {
    FileColumn column{text_at(found.column(8), row), text_at(found.column(9), row)};
    if (named(text_names, column.name) || (!read_names.empty() && !named(read_names, column.name))) {
      column.type = "VARCHAR";
    }
    columns.push_back(std::move(column));
  }
  // The detection names the ISO form for any date column it found no format for; read through
  // a format, every date would be parsed by the slower general parser.
  std::optional<std::string> date_format = optional_text(found.column(6), 0);
  if (date_format == ISO_DATE_FORMAT) date_format.reset();
  return CsvRead(path, std::move(dialect), std::move(date_format), optional_text(found.column(7), 0),
                 std::move(columns));
}

template <class ReadType>
std::string CsvRead::read_expr(const Dialect& dialect, ReadType read_type) const {
  std::string types;
  for (const auto& column : columns_) {
    if (!types.empty()) types += ", ";
    types += sql::quote_literal(column.name) + ": " + sql::quote_literal(read_type(column));
  }
  std::string expr = "read_csv(" + read_path_literal(path_) + ", auto_detect = false, header = true" +
                     ", delim = " + sql::quote_literal(dialect.delimiter) + ", quote = " +
                     sql::quote_literal(dialect.quote) + ", escape = " + sql::quote_literal(dialect.escape);
  if (!dialect.new_line.empty()) expr += ", new_line = " + sql::quote_literal(dialect.new_line);
  expr += ", skip = " + std::to_string(dialect.skip_rows) + ", comment = " + sql::quote_literal(dialect.comment) +
          ", columns = {" + types + "}";
  if (date_format_) expr += ", dateformat = " + sql::quote_literal(*date_format_);
  if (timestamp_format_) expr += ", timestampformat = " + sql::quote_literal(*timestamp_format_);
  return expr + ")";
}

FileProjection CsvRead::projection() const {
  FileProjection out;
  std::string items;
  for (const auto& column : columns_) {
    const std::string lower = text::to_lower(column.name);
    const std::string source = detail::quote_ident(column.name);
    std::string item = source;
    std::string type = column.type;
    if (detail::is_timestamptz_duckdb_type(type)) {
      item = "strftime(timezone('UTC', " + source + "), '%Y-%m-%d %H:%M:%S.%f') || '+00:00'";
      type = "VARCHAR";
    } else if (is_integer_type(type)) {
      item = checked_integer(column.name, type);
    }
    if (!items.empty()) items += ", ";
    items += item + " AS " + detail::quote_ident(lower);
    out.column_names.push_back(lower);
    out.column_definitions.emplace_back(lower, std::move(type));
  }
  const std::string read = read_expr(dialect_, [](const FileColumn& column) {
    return is_integer_type(column.type) ? std::string("VARCHAR") : column.type;
  });
  out.projection = "(SELECT " + items + " FROM " + read + ")";
  return out;
}

std::vector<std::pair<size_t, std::string>> CsvRead::widened_types(Connection& con, const Dialect& dialect) const {
  // One pass over the file with every column read as text: per typed column, whether each value
  // converts as the typed read would (an integer without changing), and for an integer column
  // whether each value is a number at all.
  std::string checks = "count(*)";
  std::vector<size_t> typed;
  const auto every_value = [&](const std::string& value, const std::string& fits) {
    checks += ", coalesce(bool_and(" + value + " IS NULL OR coalesce(" + fits + ", false)), true)";
  };
  for (size_t i = 0; i < columns_.size(); ++i) {
    const FileColumn& column = columns_[i];
    if (is_text_type(column.type)) continue;
    const std::string value = detail::quote_ident(column.name);
    const std::string upper = text::to_upper(column.type);
    if (is_integer_type(column.type)) {
      every_value(value, "TRY_CAST(" + value + " AS " + column.type + ") = TRY_CAST(" + value + " AS DOUBLE)");
      every_value(value, "TRY_CAST(" + value + " AS DOUBLE) IS NOT NULL");
    } else if (upper == "DATE" && date_format_) {
      every_value(value, "try_strptime(" + value + ", " + sql::quote_literal(*date_format_) + ") IS NOT NULL");
    } else if (upper.rfind("TIMESTAMP", 0) == 0 && timestamp_format_) {
      every_value(value, "try_strptime(" + value + ", " + sql::quote_literal(*timestamp_format_) + ") IS NOT NULL");
    } else {
      every_value(value, "TRY_CAST(" + value + " AS " + column.type + ") IS NOT NULL");
    }
    typed.push_back(i);
  }
  const std::string read = read_expr(dialect, [](const FileColumn&) { return std::string("VARCHAR"); });
  const DataFrame result = con.query("SELECT " + checks + " FROM " + read).to_df();
  std::vector<std::pair<size_t, std::string>> widened;
  size_t next = 1;
  const auto holds = [&] { return std::get<bool>(result.column(next++).at(0)); };
  for (const size_t index : typed) {
    if (is_integer_type(columns_[index].type)) {
      const bool integers = holds();
      const bool numbers = holds();
      // As DuckDB's own detection would type the column had it seen every row.
      if (!integers) widened.emplace_back(index, numbers ? "DOUBLE" : "VARCHAR");
    } else if (!holds()) {
      widened.emplace_back(index, "VARCHAR");
    }
  }
  return widened;
}

bool CsvRead::fit_whole_file(Connection& con) {
  Dialect standard = dialect_;
  if (standard.quote.empty()) standard.quote = "\"";
  if (standard.escape.empty()) standard.escape = standard.quote;
  std::vector<Dialect> candidates{dialect_};
  if (!(standard == dialect_)) candidates.push_back(standard);

  for (const Dialect& dialect : candidates) {
    std::vector<std::pair<size_t, std::string>> widened;
    try {
      widened = widened_types(con, dialect);
    } catch (const DuckDBError&) {
      continue;  // the file cannot be read this way at all
    }
    if (widened.empty() && dialect == dialect_) return false;
    dialect_ = dialect;
    for (const auto& [index, type] : widened) columns_[index].type = type;
    return true;
  }
  return false;
}

}  // namespace velora::io
