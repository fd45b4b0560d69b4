/*
 * Loads tabular data from five kinds of source into a named DuckDB table, creating that table when
 * it is absent. A source record carries a kind and a payload; loading branches on the kind, and
 * each branch works out lower-cased columns, makes sure the table exists and then inserts by
 * column name. Frames and Arrow tables pass through a temporarily registered view, files are read
 * by DuckDB itself, and warehouse results arrive as frames that take the same route as a caller's
 * frame. Once the rows are in, the table's column names are lower-cased and the expected columns
 * checked, in that order.
 */
#include "velora/io/input_source.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "velora/core/cleanup.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/text.hpp"
#include "velora/io/csv_read.hpp"
#include "velora/io/input_source_internal.hpp"
#include "velora/io/table_file_io_internal.hpp"
#include "velora/snowflake/type_codes.hpp"

namespace velora::io {

std::string_view to_string(SourceKind kind) {
  switch (kind) {
    case SourceKind::DF: return "df";
    case SourceKind::CSV: return "csv";
    case SourceKind::PARQUET: return "parquet";
    case SourceKind::SNOWFLAKE: return "snowflake";
    case SourceKind::ARROW: return "arrow";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

namespace {

// Two source columns that become one name after lower-casing would make the insert ambiguous;
// refuse them before any table is created or any row inserted.
void check_unique_names(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  std::vector<std::string> duplicates;
  for (const auto& name : names) {
    // The first test spots a repeat, the second keeps each repeated name listed once: a, b, a, a,
    // b reports a, b. The comparison is exact, so names must arrive already lower-cased, or "ID"
    // and "id" would pass as different.
    if (!seen.insert(name).second && std::find(duplicates.begin(), duplicates.end(), name) == duplicates.end()) {
      duplicates.push_back(name);
    }
  }
  if (!duplicates.empty()) {
    throw ValueError("Source has duplicate column names after lower-casing: " + display::list_display(duplicates));
  }
}

// Inserts through a registered relation and unregisters it on every path.
template <class Register>
void insert_registered(Connection& con, std::string_view table_name, const std::vector<std::string>& columns,
                       std::string_view select_sql, Register register_view) {
  // Registration stands before the guarded step, so the cleanup runs only once there is a view to
  // remove. The view name is shared by all inserts, which is why it must be gone before the next
  // batch registers its own.
  register_view();
  run_then_clean_up([&] { detail::append_named_select(con, table_name, select_sql, columns); },
                    [&] { con.unregister(detail::INGEST_VIEW); });
}

// A column of fetched warehouse values: the kind they share; whole and fractional numbers
// together as doubles; anything else mixed, or all null, as text.
Column column_of_values(std::string name, const std::vector<snowflake::Row>& rows, size_t index) {
  // Holds the variant index of the first non-null value; later values are compared with it. It
  // stays empty when every value is null, which leaves the column as text.
  std::optional<size_t> kind;
  bool mixed = false;
  bool numeric = true;
  for (const auto& row : rows) {
    const Value& value = row.at(index);
    if (is_null(value)) continue;
    // A bool is neither alternative, so a column mixing true and 1 is not numeric and becomes
    // text.
    numeric &= std::holds_alternative<int64_t>(value) || std::holds_alternative<double>(value);
    if (!kind) kind = value.index();
    else if (*kind != value.index()) mixed = true;
  }
  ColumnType type = ColumnType::String;
  // With 1, null and 2.5 the kinds differ but all are numbers, so the column is Double. With 1 and
  // "x" numeric is false, neither branch applies and the type stays String.
  if (kind && mixed && numeric) {
    type = ColumnType::Double;
  } else if (kind && !mixed) {
    // The labels are positions in the Value variant, so reordering its alternatives would silently
    // change the types chosen here. An index without a label falls back to text.
    switch (*kind) {
      case 1: type = ColumnType::Bool; break;
      case 2: type = ColumnType::Int64; break;
      case 3: type = ColumnType::Double; break;
      case 5: type = ColumnType::Date; break;
      case 6: type = ColumnType::Timestamp; break;
      case 7: type = ColumnType::TimestampTz; break;
      default: type = ColumnType::String;
    }
  }
  Column column(std::move(name), type);
  column.reserve(rows.size());
  for (const auto& row : rows) {
    const Value& value = row.at(index);
    if (is_null(value)) {
      // A null still takes a slot, which keeps this column's rows in line with those of its
      // neighbours.
      column.push_null();
    } else if (type == ColumnType::String && !std::holds_alternative<std::string>(value)) {
      // Needed for mixed columns: a String column can hold values of other kinds, and these are
      // turned into their display text first.
      column.push_back(to_display(value));
    } else {
      column.push_back(value);
    }
  }
  return column;
}

// Strips blanks at both ends and keeps inner ones. For "  a b " begin is 2 and end is 4, so three
// characters, "a b", are kept; text of blanks alone gives an empty string.
std::string trim_blanks(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string_view::npos) return "";
  const size_t end = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

// The scale written in a type name such as "FIXED(38,2)".
std::optional<int64_t> scale_in_name(std::string_view upper_name) {
  // In "FIXED(38,2)" the bracket is at 5, the comma at 8 and the closing bracket at 10, so one
  // character, "2", is taken from position 9. "FIXED(38)" has no comma and gives no scale.
  const size_t open = upper_name.find('(');
  const size_t comma = upper_name.find(',', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || comma == std::string_view::npos) return std::nullopt;
  const std::string digits = trim_blanks(upper_name.substr(comma + 1, upper_name.find(')', comma) - comma - 1));
  // Accepting digits alone means a sign or a letter yields no scale instead of an exception. A
  // digit string too long for 64 bits passes this test and makes stoll throw std::out_of_range.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(digits);
}

}  // namespace

// --- constructors --------------------------------------------------------------------------------

InputSource InputSource::from_df(std::shared_ptr<const DataFrame> df) {
  if (!df) throw TypeError("from_df requires a pandas DataFrame");
  Fields fields;
  fields.kind = SourceKind::DF;
  fields.df = std::move(df);
  return InputSource(std::move(fields));
}

// Moves the frame into shared ownership, so this overload can never meet the null case.
InputSource InputSource::from_df(DataFrame df) { return from_df(std::make_shared<const DataFrame>(std::move(df))); }

// Both fields are needed: the kind picks the branch in load_into, while file_type picks the reader
// in append_file.
InputSource InputSource::from_csv(std::filesystem::path file_path) {
  Fields fields;
  fields.kind = SourceKind::CSV;
  fields.file_path = std::move(file_path);
  fields.file_type = "csv";
  return InputSource(std::move(fields));
}

InputSource InputSource::from_parquet(std::filesystem::path file_path) {
  Fields fields;
  fields.kind = SourceKind::PARQUET;
  fields.file_path = std::move(file_path);
  fields.file_type = "parquet";
  return InputSource(std::move(fields));
}

InputSource InputSource::from_snowflake(snowflake::Connection* con, std::string sql) {
  // Stripping serves this test alone; the stored SQL keeps its blanks. A null connection is
  // accepted here and raises AssertionError at load time.
  if (text::strip(sql).empty()) throw ValueError("from_snowflake requires a non-empty SQL string");
  Fields fields;
  fields.kind = SourceKind::SNOWFLAKE;
  fields.snowflake_con = con;
  fields.snowflake_sql = std::move(sql);
  return InputSource(std::move(fields));
}

InputSource InputSource::from_arrow(ArrowTable table) {
  if (!table.has_schema()) throw TypeError("from_arrow requires a pyarrow.Table");
  Fields fields;
  fields.kind = SourceKind::ARROW;
  fields.arrow_table = std::move(table);
  return InputSource(std::move(fields));
}

std::shared_ptr<const DataFrame> InputSource::as_dataframe() const {
  // A kind held as text, even "df", makes get_if return null, so no frame is handed back for it.
  const auto* kind = std::get_if<SourceKind>(&fields_.kind);
  return kind && *kind == SourceKind::DF ? fields_.df : nullptr;
}

// --- loading -------------------------------------------------------------------------------------

void InputSource::load_into(Connection& con, std::string_view table_name,
                            const std::vector<std::string>& expected_columns,
                            const std::vector<std::string>& text_columns,
                            const std::vector<std::string>& read_columns) const {
  // The variant holds one of the two forms, so one of these pointers is set and the other null.
  // The branches below rely on that.
  const auto* kind = std::get_if<SourceKind>(&fields_.kind);
  const auto* text_kind = std::get_if<std::string>(&fields_.kind);
  if (kind && *kind == SourceKind::DF) {
    // The named constructors fill the payload, but a record built directly from Fields may lack
    // it; the same holds for the other payload checks.
    if (!fields_.df) throw AssertionError("");
    detail::append_dataframe(con, table_name, *fields_.df);
  } else if ((kind && (*kind == SourceKind::CSV || *kind == SourceKind::PARQUET)) ||
             (text_kind && (*text_kind == "csv" || *text_kind == "parquet"))) {
    append_file(con, table_name, expected_columns, text_columns, read_columns);
  } else if (kind && *kind == SourceKind::SNOWFLAKE) {
    append_snowflake(con, table_name);
  } else if (kind && *kind == SourceKind::ARROW) {
    if (!fields_.arrow_table) throw AssertionError("");
    detail::append_arrow(con, table_name, *fields_.arrow_table, text_columns);
  } else {
    // Without a text kind the enum pointer is set, so it can be read here. A text kind such as
    // "arrow" also ends up here, since text is recognised only for the two file kinds.
    const std::string shown = text_kind ? *text_kind : std::to_string(static_cast<int>(*kind));
    throw RuntimeError("Unsupported InputSource kind: " + shown);
  }
  // Must come before the validation. A table that already existed may carry upper-case column
  // names, which this step brings to the form used everywhere else.
  normalize_table_columns_lower(con, table_name);
  validate_table_columns(con, table_name, expected_columns);
}

void InputSource::append_file(Connection& con, std::string_view table_name,
                              const std::vector<std::string>& expected_columns,
                              const std::vector<std::string>& text_columns,
                              const std::vector<std::string>& read_columns) const {
  if (!fields_.file_path || !fields_.file_type) throw AssertionError("");
  const std::filesystem::path& path = *fields_.file_path;
  // Only the existence check expands the path in this function; the readers below and the error
  // message get it as given.
  if (!std::filesystem::is_regular_file(expand_user(path))) {
    throw FileNotFoundError("File not found: " + path.string());
  }
  const std::string& file_type = *fields_.file_type;
  // The reader follows file_type and not the kind, so a record of kind CSV with file_type
  // "parquet" is read as Parquet.
  if (!detail::is_file_source_type(file_type)) {
    throw ValueError("Unsupported file type: " + display::repr(std::string_view(file_type)));
  }
  // Stays empty for Parquet. The recovery steps further down use this to tell whether a second
  // attempt is possible.
  std::optional<CsvRead> csv;
  if (file_type == "csv") csv = CsvRead::detect(con, path, text_columns, read_columns);
  // Only the columns to be read, once the file's own names have been checked.
  const auto selected = [&](FileProjection all) {
    if (read_columns.empty()) return all;
    FileProjection some = select_columns(all, read_columns);
    // When none of the requested columns was found, the check gets the file's full name list to
    // report against. A request that matches in part is returned without a check here.
    if (some.column_names.empty()) check_expected_columns(table_name, read_columns, all.column_names);
    return some;
  };
  FileProjection projection = csv ? csv->projection() : file_read_projection(con, detail::read_expr(path, file_type));
  // A decimal or wide integer read as text keeps its exact digits (the insert converts it).
  for (auto& [name, type] : projection.column_definitions) {
    // Only the definition for a new table changes; the projection's SQL stays as it is. A table
    // that already exists keeps its own column type.
    if (detail::is_text_column(text_columns, name) && detail::is_exact_number_type(type)) type = "VARCHAR";
  }
  // This check and the next two look at the whole file's columns, so they must run before the
  // projection is narrowed. A duplicate name is therefore refused even when that column was not
  // asked for.
  if (file_type == "csv") check_csv_columns_detected(path, projection.column_names.size());
  check_unique_names(projection.column_names);
  if (!read_columns.empty()) check_expected_columns(table_name, expected_columns, projection.column_names);
  projection = selected(std::move(projection));
  // Must be read before ensure_table, after which the table exists in either case. It decides
  // whether later steps may drop the table: one that was there before the load is never dropped.
  const bool creates_table = !detail::table_exists(con, table_name);
  // A line with more or fewer fields than the header fails a read: the file is refused naming it,
  // and a table made for it dropped again.
  const auto refuse_ragged_lines = [&] {
    try {
      // Returning normally means no ragged line was reported, and the callers then rethrow
      // DuckDB's own error.
      csv->refuse_ragged_lines(con);
    } catch (const ValueError&) {
      if (creates_table) con.execute("DROP TABLE IF EXISTS " + detail::quote_ident(table_name));
      throw;
    }
  };
  detail::ensure_table(con, table_name, projection.column_definitions);
  try {
    detail::append_named_select(con, table_name, projection.projection, projection.column_names);
    return;
  } catch (const DuckDBError& error) {
    // A failed insert leaves the table as it was; a CSV file whose later rows do not fit its
    // sample is read again with the columns that do not fit widened. Running out of memory is no
    // sign of such rows.
    if (!csv || is_out_of_memory(error)) throw;
    if (!csv->fit_whole_file(con)) {
      refuse_ragged_lines();
      // Rethrows the DuckDB error, as the ValueError handling inside the lambda is over by now. A
      // table created by this load stays in place on this path.
      throw;
    }
  }
  // fit_whole_file may have changed the column types, so the projection is built anew and narrowed
  // again. The retry sits outside the catch block, so a second failure gets its own handler.
  projection = selected(csv->projection());
  // The table made for the first attempt still has the narrower types: a BIGINT column would not
  // keep a later 2.5. An older table keeps its types, and the insert converts to them.
  if (creates_table) {
    con.execute("DROP TABLE " + detail::quote_ident(table_name));
    detail::ensure_table(con, table_name, projection.column_definitions);
  }
  try {
    detail::append_named_select(con, table_name, projection.projection, projection.column_names);
  } catch (const DuckDBError&) {
    // There is no third attempt: either a ragged line is named or the second error goes out
    // unchanged.
    refuse_ragged_lines();
    throw;
  }
}

void InputSource::append_snowflake(Connection& con, std::string_view table_name) const {
  if (fields_.snowflake_con == nullptr || !fields_.snowflake_sql) throw AssertionError("");
  // Closes the cursor if anything below throws; the ordinary path closes it explicitly at the end.
  snowflake::ScopedCursor cursor(*fields_.snowflake_con);
  cursor->execute(*fields_.snowflake_sql);
  const std::optional<snowflake::Description> description = cursor->description();
  // Creating the table from the description gives a query without rows a typed table too. It also
  // fixes the types before any batch arrives: append_dataframe then finds the table, and
  // timestamps it writes as text are converted to the typed columns.
  if (description && !description->empty()) {
    const std::vector<ColumnDefinition> definitions = detail::description_to_duckdb_columns(*description);
    std::vector<std::string> names;
    for (const auto& definition : definitions) names.push_back(definition.first);
    check_unique_names(names);
    detail::ensure_table(con, table_name, definitions);
  }
  snowflake::FrameBatches batches =
      cursor->has_fetch_pandas_batches() ? cursor->fetch_pandas_batches() : detail::fetchall_batches(*cursor);
  while (std::optional<DataFrame> batch = batches.next()) {
    // An empty batch is skipped without ending the loop, as later batches may still hold rows.
    if (batch->num_rows() == 0 || batch->num_columns() == 0) continue;
    detail::append_dataframe(con, table_name, *batch);
  }
  cursor.close();
}

namespace detail {

bool table_exists(Connection& con, std::string_view table_name) {
  const Value count = con.query_value("SELECT COUNT(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?)",
                                      {std::string(table_name)});
  // A count of any other type is taken as no table.
  const auto* number = std::get_if<int64_t>(&count);
  return number && *number > 0;
}

void ensure_table(Connection& con, std::string_view table_name, const std::vector<ColumnDefinition>& columns) {
  // An existing table is accepted as it is; its columns are not compared with the definitions. A
  // mismatch shows up only when the insert fails.
  if (table_exists(con, table_name)) return;
  if (columns.empty()) throw ValueError("Cannot create table without column definitions");
  std::string definitions;
  for (const auto& [name, type] : columns) {
    if (!definitions.empty()) definitions += ", ";
    // The name is quoted but the type goes into the SQL as written, so it must be a valid DuckDB
    // type.
    definitions += quote_ident(name) + " " + type;
  }
  con.execute("CREATE TABLE " + quote_ident(table_name) + " (" + definitions + ")");
}

std::string column_list_sql(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    out += quote_ident(column);
  }
  return out;
}

void append_named_select(Connection& con, std::string_view table_name, std::string_view select_sql,
                         const std::vector<std::string>& columns) {
  // An empty list would produce an INSERT with no columns, which is not valid SQL.
  if (columns.empty()) return;
  // The same list on both sides pairs columns by name, so the table may order them differently or
  // have more of them, which then get their defaults. The select_sql text must be able to follow
  // FROM: a view name, a table function or a bracketed query.
  const std::string list = column_list_sql(columns);
  con.execute("INSERT INTO " + quote_ident(table_name) + " (" + list + ") SELECT " + list + " FROM " +
              std::string(select_sql));
}

std::string pandas_dtype_to_duckdb(ColumnType type) {
  switch (type) {
    case ColumnType::Bool: return "BOOLEAN";
    case ColumnType::Int64: return "BIGINT";
    case ColumnType::Double: return "DOUBLE";
    // Dates land here too, so a table created from a frame stores them as text.
    default: return "VARCHAR";
  }
}

std::string arrow_format_to_duckdb(std::string_view format, bool dictionary) {
  // Must come first: the format of a dictionary column describes its indexes, so 'i' would
  // otherwise turn text categories into BIGINT.
  if (dictionary) return "VARCHAR";
  if (format.size() == 1) {
    switch (format[0]) {
      // 'L' is unsigned 64-bit, whose upper half does not fit BIGINT; append_arrow picks VARCHAR
      // instead for such columns when they are listed as text.
      case 'c': case 'C': case 's': case 'S': case 'i': case 'I': case 'l': case 'L': return "BIGINT";
      case 'e': case 'f': case 'g': return "DOUBLE";
      case 'b': return "BOOLEAN";
      default: return "VARCHAR";
    }
  }
  if (format == "tdD" || format == "tdm") return "DATE";
  // The third character is the unit and the zone follows the colon: "tsu:" has length 4 and no
  // zone, while "tsu:UTC" is longer and gets a zoned type.
  if (format.size() >= 4 && format.substr(0, 2) == "ts" && format[3] == ':') {
    return format.size() > 4 ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP";
  }
  if (format.substr(0, 2) == "d:") return "DOUBLE";
  return "VARCHAR";
}

void append_dataframe(Connection& con, std::string_view table_name, const DataFrame& df) {
  std::vector<std::string> columns;
  for (const auto& column : df.columns()) columns.push_back(text::to_lower(column.name()));
  // A frame without columns is ignored, and no table is created for it.
  if (columns.empty()) return;
  check_unique_names(columns);
  // The frame is registered as it is (registering copies it into DuckDB, and the caller's frame
  // is never changed); the projection renames the columns and writes timestamps as text, in
  // DuckDB's own parallel scan rather than value by value here.
  std::vector<ColumnDefinition> definitions;
  std::string items;
  for (size_t i = 0; i < df.num_columns(); ++i) {
    const Column& column = df.column(i);
    std::string source = quote_ident(column.name());
    std::string type = pandas_dtype_to_duckdb(column.type());
    if (column.type() == ColumnType::Timestamp) {
      // %f writes six digits, so the text always has the same width and sorts in time order for
      // four-digit years.
      source = "strftime(" + source + ", '%Y-%m-%d %H:%M:%S.%f')";
      type = "VARCHAR";
    } else if (column.type() == ColumnType::TimestampTz) {
      // timezone('UTC', ...) turns the instant into plain UTC time, so the text does not depend on
      // the session's time zone. 12:30 at +02:00 is written as 10:30:00.000000+00:00.
      source = "strftime(timezone('UTC', " + source + "), '%Y-%m-%d %H:%M:%S.%f') || '+00:00'";
      type = "VARCHAR";
    }
    if (!items.empty()) items += ", ";
    // The view still has the frame's own names, so the source side uses those and the alias gives
    // the lower-cased name that the insert selects by.
    items += source + " AS " + quote_ident(columns[i]);
    definitions.emplace_back(columns[i], std::move(type));
  }
  ensure_table(con, table_name, definitions);
  const std::string projection = "(SELECT " + items + " FROM " + quote_ident(INGEST_VIEW) + ")";
  insert_registered(con, table_name, columns, projection, [&] { con.register_frame(INGEST_VIEW, df); });
}

bool is_text_column(const std::vector<std::string>& text_columns, std::string_view name) {
  // Both sides are lowered at comparison time, so callers may pass names in any case.
  const std::string lower = text::to_lower(name);
  return std::any_of(text_columns.begin(), text_columns.end(),
                     [&](const std::string& column) { return text::to_lower(column) == lower; });
}

bool is_exact_number_type(std::string_view type_name) {
  const std::string upper = text::ascii_upper(trim_blanks(type_name));
  // Decimal types carry precision and scale, as in "DECIMAL(18,3)", so they are matched by prefix;
  // the integer types have no parameters and must match whole.
  return upper.rfind("DECIMAL", 0) == 0 || upper.rfind("NUMERIC", 0) == 0 || upper == "HUGEINT" ||
         upper == "UHUGEINT" || upper == "UBIGINT";
}

void append_arrow(Connection& con, std::string_view table_name, const ArrowTable& table,
                  const std::vector<std::string>& text_columns) {
  // Repeats the constructor's check because a record built directly from Fields does not pass
  // through from_arrow.
  if (!table.has_schema()) throw TypeError("from_arrow requires a pyarrow.Table");
  std::vector<std::string> columns;
  for (const auto& name : table.column_names()) columns.push_back(text::to_lower(name));
  if (columns.empty()) return;
  check_unique_names(columns);
  // Renaming before registration gives the view lower-cased names, so it can be selected from
  // directly, without the aliasing query that frames need.
  const ArrowTable renamed = table.rename_columns(columns);
  std::vector<ColumnDefinition> definitions;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string format = renamed.column_format(i);
    const bool dictionary = renamed.column_is_dictionary(i);
    // Decimals (d:precision,scale) and unsigned 64-bit integers (L) that are read as text are
    // loaded as their digits; the insert converts them.
    const bool exact_number = !dictionary && (format.rfind("d:", 0) == 0 || format == "L");
    // A column of format "d:38,2" becomes VARCHAR when listed as text and DOUBLE otherwise.
    definitions.emplace_back(columns[i], exact_number && is_text_column(text_columns, columns[i])
                                             ? std::string("VARCHAR")
                                             : arrow_format_to_duckdb(format, dictionary));
  }
  ensure_table(con, table_name, definitions);
  insert_registered(con, table_name, columns, quote_ident(INGEST_VIEW), [&] { con.register_arrow(INGEST_VIEW, renamed); });
}

snowflake::FrameBatches fetchall_batches(snowflake::Cursor& cursor) {
  // Held by shared pointer so that copies of the callable share one flag and the result is fetched
  // once.
  auto done = std::make_shared<bool>(false);
  // The cursor is captured by reference, so it must outlive the returned batches.
  return snowflake::FrameBatches([&cursor, done]() -> std::optional<DataFrame> {
    if (*done) return std::nullopt;
    *done = true;
    const std::optional<snowflake::Description> description = cursor.description();
    if (!description || description->empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& column : *description) names.push_back(text::to_lower(column.name));
    const std::vector<snowflake::Row> rows = cursor.fetchall();
    // A result without rows ends the sequence at once; the table, if any, comes from the
    // description in append_snowflake.
    if (rows.empty()) return std::nullopt;
    DataFrame frame;
    for (size_t i = 0; i < names.size(); ++i) frame.columns().push_back(column_of_values(names[i], rows, i));
    return frame;
  });
}

std::vector<ColumnDefinition> description_to_duckdb_columns(const snowflake::Description& description) {
  std::vector<ColumnDefinition> columns;
  for (const auto& column : description) {
    // The scale travels with the type name because a bare "FIXED" does not tell whether the column
    // has fractions.
    columns.emplace_back(text::to_lower(column.name),
                         snowflake_type_to_duckdb(snowflake_description_type_name(column.type), column.scale));
  }
  return columns;
}

std::string snowflake_description_type_name(const snowflake::TypeField& type) {
  if (const auto* name = std::get_if<std::string>(&type)) return *name;
  const auto found = snowflake::field_type_name(std::get<int64_t>(type));
  // An unknown type code is treated as TEXT, which maps to VARCHAR.
  return found ? std::string(*found) : "TEXT";
}

std::string snowflake_type_to_duckdb(std::string_view type_name, std::optional<int64_t> scale) {
  static const std::map<std::string, std::string, std::less<>> TYPES{
      {"FIXED", "BIGINT"},
      {"NUMBER", "DOUBLE"},
      {"DECIMAL", "DOUBLE"},
      {"INT", "BIGINT"},
      {"INTEGER", "BIGINT"},
      {"BIGINT", "BIGINT"},
      {"FLOAT", "DOUBLE"},
      {"DOUBLE", "DOUBLE"},
      // The warehouse's REAL is double precision, like its FLOAT.
      {"REAL", "DOUBLE"},
      {"TEXT", "VARCHAR"},
      {"VARCHAR", "VARCHAR"},
      {"STRING", "VARCHAR"},
      {"BOOLEAN", "BOOLEAN"},
      {"DATE", "DATE"},
      {"TIMESTAMP", "TIMESTAMP"},
      {"TIMESTAMP_NTZ", "TIMESTAMP"},
      {"TIMESTAMP_LTZ", "TIMESTAMP WITH TIME ZONE"},
      {"TIMESTAMP_TZ", "TIMESTAMP WITH TIME ZONE"},
      {"BINARY", "BLOB"},
      {"VARIANT", "VARCHAR"},
      {"OBJECT", "VARCHAR"},
      {"ARRAY", "VARCHAR"},
  };
  const std::string upper = text::to_upper(type_name);
  // Cuts off the parameters: "varchar(16)" becomes the key "VARCHAR". Without a bracket find
  // returns npos and the whole name is kept.
  const std::string key = trim_blanks(std::string_view(upper).substr(0, upper.find('(')));
  const auto it = TYPES.find(key);
  if (it == TYPES.end()) return "VARCHAR";
  // A FIXED column with digits after the point would lose its fraction as BIGINT.
  if (key == "FIXED") {
    // A given scale wins over the name, even when it is 0: "FIXED(38,2)" with scale 0 stays
    // BIGINT, while without a given scale the 2 is read from the name and the result is DOUBLE.
    const std::optional<int64_t> digits = scale ? scale : scale_in_name(upper);
    if (digits && *digits != 0) return "DOUBLE";
  }
  return it->second;
}

}  // namespace detail

}  // namespace velora::io
