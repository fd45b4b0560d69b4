#include "velora/io/csv_read.hpp"

#include <algorithm>
#include <array>

#include "velora/core/cleanup.hpp"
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

// DuckDB's detection of the file (one row per column: the dialect, then the column's name and
// type); nullopt when it finds no reading. `options` are further options of sniff_csv.
std::optional<DataFrame> sniff(Connection& con, const std::filesystem::path& path, std::string_view options = "") {
  DataFrame found;
  try {
    found = con.query("SELECT Delimiter, Quote, Escape, NewLineDelimiter, Comment, CAST(SkipRows AS BIGINT), "
                      "DateFormat, TimestampFormat, unnest(Columns, recursive := true) FROM sniff_csv(" +
                      read_path_literal(path) + ", header = true" + std::string(options) + ")")
                .to_df();
  } catch (const DuckDBError& error) {
    if (is_out_of_memory(error)) throw;  // not a file the detection refuses
    return std::nullopt;
  }
  if (found.num_rows() == 0) return std::nullopt;
  return found;
}

// The field count DuckDB reports for a line that has another number of fields than the header
// ("Expected Number of Columns: 4 Found: 3").
std::optional<size_t> fields_found(std::string_view message) {
  constexpr std::string_view FOUND = "Found: ";
  const size_t at = message.find(FOUND);
  if (at == std::string_view::npos) return std::nullopt;
  size_t count = 0;
  size_t digits = 0;
  for (size_t i = at + FOUND.size(); i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i, ++digits) {
    count = count * 10 + static_cast<size_t>(message[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return count;
}

std::string csv_file_name(const std::filesystem::path& path) { return "The CSV file '" + path.string() + "'"; }

}  // namespace

std::optional<CsvRead> CsvRead::detect(Connection& con, const std::filesystem::path& path,
                                       const std::vector<std::string>& text_columns,
                                       const std::vector<std::string>& read_columns) {
  const std::optional<DataFrame> sniffed = sniff(con, path);
  if (!sniffed) return std::nullopt;
  const DataFrame& found = *sniffed;
  const Dialect dialect = dialect_of(found);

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
  CsvRead read(path, dialect, std::move(date_format), optional_text(found.column(7), 0), std::move(columns));
  if (read.columns_.size() == 1) {
    refuse_ragged_sample(con, path);
    return read;
  }
  for (const auto& column : read.columns_) read.header_.push_back(column.name);
  // Reading the header line costs as much as the detection, so only where a name may be one
  // that the detection made up for a repeated one.
  if (may_be_renamed(read.header_)) {
    read.header_ = header_fields(con, path, dialect, read.columns_.size());
    refuse_repeated_names(path, read.header_);
  }
  return read;
}

bool CsvRead::may_be_renamed(const std::vector<std::string>& names) {
  // DuckDB names the second "first" (or "First") of a header "first_1", the third "first_2".
  std::vector<std::string> lowered;
  for (const auto& name : names) lowered.push_back(text::to_lower(name));
  for (const auto& name : lowered) {
    const size_t underscore = name.rfind('_');
    if (underscore == std::string::npos || underscore + 1 == name.size()) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(underscore) + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (std::find(lowered.begin(), lowered.end(), name.substr(0, underscore)) != lowered.end()) return true;
  }
  return false;
}

CsvRead::Dialect CsvRead::dialect_of(const DataFrame& found) {
  Dialect dialect;
  dialect.delimiter = option_text(found.column(0), 0);
  dialect.quote = option_text(found.column(1), 0);
  dialect.escape = option_text(found.column(2), 0);
  dialect.new_line = option_text(found.column(3), 0);
  if (dialect.new_line != "\\n" && dialect.new_line != "\\r" && dialect.new_line != "\\r\\n") dialect.new_line.clear();
  dialect.comment = option_text(found.column(4), 0);
  dialect.skip_rows = std::get<int64_t>(found.column(5).at(0));
  return dialect;
}

std::string CsvRead::dialect_options(const Dialect& dialect) {
  std::string options = "delim = " + sql::quote_literal(dialect.delimiter) + ", quote = " +
                        sql::quote_literal(dialect.quote) + ", escape = " + sql::quote_literal(dialect.escape);
  if (!dialect.new_line.empty()) options += ", new_line = " + sql::quote_literal(dialect.new_line);
  return options + ", skip = " + std::to_string(dialect.skip_rows) + ", comment = " + sql::quote_literal(dialect.comment);
}

namespace {

// read_csv's columns option for `count` text columns named c1, c2, ...
std::string text_columns_option(size_t count) {
  std::string columns;
  for (size_t i = 1; i <= count; ++i) {
    columns += (columns.empty() ? "" : ", ") + sql::quote_literal("c" + std::to_string(i)) + ": 'VARCHAR'";
  }
  return "columns = {" + columns + "}";
}

}  // namespace

std::vector<std::string> CsvRead::header_fields(Connection& con, const std::filesystem::path& path,
                                                const Dialect& dialect, size_t fields) {
  // The header as a line of data; padding, so that a short line further on cannot fail the read.
  const DataFrame line = con.query("SELECT * FROM read_csv(" + read_path_literal(path) +
                                   ", auto_detect = false, header = false, " + dialect_options(dialect) + ", " +
                                   text_columns_option(fields) + ", null_padding = true, ignore_errors = true) LIMIT 1")
                             .to_df();
  std::vector<std::string> header;
  if (line.num_rows() == 0) return header;
  for (size_t i = 0; i < line.num_columns(); ++i) header.push_back(text_at(line.column(i), 0));
  // Fields that only padding made: the header ends at its last field.
  while (!header.empty() && line.column(header.size() - 1).is_null(0)) header.pop_back();
  return header;
}

void CsvRead::refuse_repeated_names(const std::filesystem::path& path, const std::vector<std::string>& header) {
  std::vector<std::string> lowered;
  for (const auto& name : header) lowered.push_back(text::to_lower(name));
  for (size_t later = 1; later < lowered.size(); ++later) {
    const auto first = std::find(lowered.begin(), lowered.begin() + static_cast<std::ptrdiff_t>(later), lowered[later]);
    if (first == lowered.begin() + static_cast<std::ptrdiff_t>(later)) continue;
    const size_t earlier = static_cast<size_t>(first - lowered.begin());
    throw ValueError(csv_file_name(path) + " repeats a column name in its header: " +
                     sql::quote_literal(header[earlier]) + " (column " + std::to_string(earlier + 1) + ") and " +
                     sql::quote_literal(header[later]) + " (column " + std::to_string(later + 1) +
                     ") both name the column " + sql::quote_literal(lowered[later]) +
                     ". Give every column a name of its own.");
  }
}

void CsvRead::refuse_ragged_lines(Connection& con, const std::filesystem::path& path, const Dialect& dialect,
                                  const std::vector<std::string>& header) {
  if (header.empty()) return;
  constexpr const char* REJECTS = "_velora_csv_rejects";
  constexpr const char* REJECT_SCANS = "_velora_csv_reject_scans";
  std::optional<std::pair<int64_t, size_t>> ragged;  // line, fields
  run_then_clean_up(
      [&] {
        // Every line read against the header; DuckDB keeps the lines it cannot read aside.
        con.execute("SELECT count(*) FROM read_csv(" + read_path_literal(path) + ", auto_detect = false, header = true, " +
                    dialect_options(dialect) + ", " + text_columns_option(header.size()) +
                    ", store_rejects = true, rejects_table = '" + REJECTS + "', rejects_scan = '" + REJECT_SCANS + "')");
        const DataFrame first = con.query_df(std::string("SELECT CAST(line AS BIGINT), error_message FROM ") + REJECTS +
                                             " WHERE error_message LIKE 'Expected Number of Columns:%' ORDER BY line LIMIT 1");
        if (first.num_rows() == 0) return;
        if (const auto fields = fields_found(text_at(first.column(1), 0))) {
          ragged.emplace(std::get<int64_t>(first.column(0).at(0)), *fields);
        }
      },
      [&] {
        con.execute(std::string("DROP TABLE IF EXISTS ") + REJECTS);
        con.execute(std::string("DROP TABLE IF EXISTS ") + REJECT_SCANS);
      });
  if (!ragged) return;
  std::string names;
  for (const auto& name : header) names += (names.empty() ? "" : ", ") + name;
  throw ValueError(csv_file_name(path) + " has " + std::to_string(ragged->second) + " fields on line " +
                   std::to_string(ragged->first) + ", but its header has " + std::to_string(header.size()) + " (" +
                   names + "). Every line needs one field per column.");
}

void CsvRead::refuse_ragged_sample(Connection& con, const std::filesystem::path& path) {
  const std::optional<DataFrame> padded = sniff(con, path, ", null_padding = true");
  if (!padded || padded->num_rows() < 2) return;
  // With standard quoting: a quoted delimiter is no field of its own, and a quote left open is
  // another fault than a line's width, reported as such.
  const Dialect dialect = with_standard_quoting(dialect_of(*padded));
  refuse_ragged_lines(con, path, dialect, header_fields(con, path, dialect, padded->num_rows()));
}

void CsvRead::refuse_ragged_lines(Connection& con) const {
  // What the detection did not see: a file whose only ragged lines lie beyond its sample. Read
  // with standard quoting, so that a quoted delimiter the sample did not show is no field of its own.
  if (columns_.size() > 1) refuse_ragged_lines(con, path_, with_standard_quoting(dialect_), header_);
}

CsvRead::Dialect CsvRead::with_standard_quoting(Dialect dialect) {
  if (dialect.quote.empty()) dialect.quote = "\"";
  if (dialect.escape.empty()) dialect.escape = dialect.quote;
  return dialect;
}

template <class ReadType>
std::string CsvRead::read_expr(const Dialect& dialect, ReadType read_type) const {
  std::string types;
  for (const auto& column : columns_) {
    if (!types.empty()) types += ", ";
    types += sql::quote_literal(column.name) + ": " + sql::quote_literal(read_type(column));
  }
  std::string expr = "read_csv(" + read_path_literal(path_) + ", auto_detect = false, header = true, " +
                     dialect_options(dialect) + ", columns = {" + types + "}";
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
  const Dialect standard = with_standard_quoting(dialect_);
  std::vector<Dialect> candidates{dialect_};
  if (!(standard == dialect_)) candidates.push_back(standard);

  for (const Dialect& dialect : candidates) {
    std::vector<std::pair<size_t, std::string>> widened;
    try {
      widened = widened_types(con, dialect);
    } catch (const DuckDBError& error) {
      // Out of memory says nothing about the file; the caller would report the first read's
      // error, a value that did not fit, in its place.
      if (is_out_of_memory(error)) throw;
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

namespace velora::io {

std::vector<std::string> csv_column_names(Connection& con, const std::filesystem::path& path) {
  if (const std::optional<CsvRead> read = CsvRead::detect(con, path, {}); read && read->header().size() > 1) {
    return read->header();
  }
  // A file the detection reads as one column, or not at all: named as DuckDB's own reader names it.
  const DataFrame described =
      con.query_df("DESCRIBE SELECT * FROM read_csv_auto(" + read_path_literal(path) + ", header = true)");
  std::vector<std::string> names = described.column("column_name").strings();
  check_csv_columns_detected(path, names.size());
  return names;
}

}  // namespace velora::io
