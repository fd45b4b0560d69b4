/*
 * Writes a data frame to a Snowflake table. Date-like text columns are first converted and column
 * names checked, before any statement runs. In replace mode the rows go into a load table with a
 * random name, and commit then rebuilds the target from it; any other mode writes straight to the
 * target. A staged table keeps only a pointer to the connection, so the connection must outlive
 * it. Frames with zoned timestamps get their table from an explicit CREATE TABLE, others from the
 * bulk write.
 */
#include "velora/zuvo_compiler/io/output_bridge.hpp"

#include <random>
#include <utility>

#include "velora/core/cleanup.hpp"
#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/text.hpp"

namespace velora::zuvo_compiler::io {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The warehouse's rule for a name that needs no quotes.
bool is_plain_identifier(std::string_view name) {
  // The first character has a stricter rule than the rest: total_1$ passes, while 1st and $x fail.
  // Letters outside ASCII fail too.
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
  // Rows start out as null, so a cell that is skipped below needs no further handling.
  std::vector<int64_t> micros(rows, 0);
  std::vector<uint8_t> valid(rows, 0);
  bool zoned = false;
  bool naive = false;
  for (size_t row = 0; row < rows; ++row) {
    const auto value = column.string_at(row);
    // Blank text becomes null and does not stop the conversion. A column with nothing but blanks
    // and nulls ends as a Timestamp column of nulls.
    if (!value || is_blank(*value)) continue;
    const auto parsed = datetime::parse_timestamp(text::strip(*value));
    // One unreadable value leaves the whole column as text, so no value is lost.
    if (!parsed) return std::nullopt;
    (parsed->has_offset ? zoned : naive) = true;
    micros[row] = parsed->micros;
    valid[row] = 1;
  }
  // Values with and without an offset do not fit one timestamp type: 2024-01-01T00:00:00Z beside
  // 2024-01-01T00:00:00 keeps the column as text.
  if (zoned && naive) return std::nullopt;
  Column converted(column.name(), zoned ? ColumnType::TimestampTz : ColumnType::Timestamp);
  converted.ints() = std::move(micros);
  converted.validity() = std::move(valid);
  return converted;
}

std::string random_hex(size_t digits) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::random_device device;
  // Two draws from the device fill the upper and lower half of the 64-bit seed.
  std::mt19937_64 random((static_cast<uint64_t>(device()) << 32) ^ device());
  std::string out;
  for (size_t i = 0; i < digits; ++i) out.push_back(hex[random() % 16]);
  return out;
}

// Names go into the definition unquoted, so the frame must have passed the name check in
// prepare_write.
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

// The names passed in are those of the caller's target, so a failed staged load reports the table
// that was asked for and not the random load table.
void require_loaded(const snowflake::WriteResult& result, const std::string& database, const std::string& schema,
                    const std::string& table_name) {
  if (!result.success) {
    throw ValueError("Failed to write data to Snowflake table " + database + "." + schema + "." + table_name);
  }
}

}  // namespace

bool is_datetime_column_name(std::string_view col_name) {
  if (col_name.empty()) return false;
  // Lowering the name makes the match independent of letter case, as long as the listed suffixes
  // and parts are lower case themselves.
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
      // An int64 has at most 19 digits, so 38 digits without decimals hold it exactly.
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
  // The conversion works on a copy, so the caller's frame keeps its text.
  DataFrame copy = df;
  for (auto& column : copy.columns()) {
    // Only text is read as dates: numbers and flags say nothing about a calendar.
    if (column.type() != ColumnType::String || !is_datetime_column_name(column.name())) continue;
    if (auto converted = parse_datetime_column(column)) column = std::move(*converted);
  }
  return copy;
}

namespace {

// The frame as the warehouse takes it, after the checks that come before anything is sent.
struct PreparedWrite {
  DataFrame frame;
  // Set when at least one column is TimestampTz. The writers then create the table from
  // column_definitions, which gives that column the type TIMESTAMP_TZ, and turn off automatic
  // creation.
  bool zoned = false;
  snowflake::WritePandasOptions options;
};

PreparedWrite prepare_write(const DataFrame& df, const std::string& database, const std::string& schema) {
  PreparedWrite prepared{normalize_datetime_columns_for_snowflake(df), false, {}};
  for (const auto& column : prepared.frame.columns()) {
    // The names are later used without quotes, both in CREATE TABLE and in the bulk write, so one
    // that needs quotes must fail here.
    if (!is_plain_identifier(column.name())) {
      throw ValueError("Column name " + display::repr(std::string_view(column.name())) +
                       " is not a valid unquoted Snowflake identifier: it must start with a letter or an "
                       "underscore and hold only letters, digits, underscores and dollar signs");
    }
    prepared.zoned = prepared.zoned || column.type() == ColumnType::TimestampTz;
  }
  prepared.options.database = database;
  prepared.options.schema = schema;
  prepared.options.quote_identifiers = false;
  prepared.options.use_logical_type = true;
  return prepared;
}

}  // namespace

StagedSnowflakeTable::StagedSnowflakeTable(std::function<void()> commit, std::function<void()> discard)
    : commit_(std::move(commit)), discard_(std::move(discard)) {}

// A moved-from std::function has an unspecified state, so the callbacks are exchanged for null.
// Otherwise the old object's destructor could drop the load table that the new one now owns.
StagedSnowflakeTable::StagedSnowflakeTable(StagedSnowflakeTable&& other) noexcept
    : commit_(std::exchange(other.commit_, nullptr)), discard_(std::exchange(other.discard_, nullptr)) {}

StagedSnowflakeTable& StagedSnowflakeTable::operator=(StagedSnowflakeTable&& other) noexcept {
  if (this != &other) {
    // The load table held so far is dropped before the other one is taken over. Without the
    // self-check, assigning an object to itself would drop its own table.
    discard();
    commit_ = std::exchange(other.commit_, nullptr);
    discard_ = std::exchange(other.discard_, nullptr);
  }
  return *this;
}

StagedSnowflakeTable::~StagedSnowflakeTable() { discard(); }

void StagedSnowflakeTable::commit() {
  if (!commit_) throw ValueError("This staged warehouse table was committed or discarded already");
  // Whatever happens now, the load table is the commit's to clean up.
  const std::function<void()> commit = std::exchange(commit_, nullptr);
  // Both callbacks are cleared before the commit runs. If it throws, a second commit fails with
  // ValueError and the destructor does not drop the table again.
  discard_ = nullptr;
  commit();
}

void StagedSnowflakeTable::discard() noexcept {
  // Clearing this first makes a later commit fail instead of reading a dropped load table.
  commit_ = nullptr;
  if (!discard_) return;
  try {
    // The callback is taken out before it is called, so it runs at most once even when it throws.
    std::exchange(discard_, nullptr)();
  } catch (...) {
    // Dropping a load table is cleanup: the error that made the caller give up matters more.
  }
}

StagedSnowflakeTable stage_snowflake_with_connection(const DataFrame& df, snowflake::Connection& con,
                                                     const std::string& database, const std::string& schema,
                                                     const std::string& table_name) {
  PreparedWrite prepared = prepare_write(df, database, schema);
  snowflake::Connection* connection = &con;
  if (prepared.frame.num_columns() == 0) {
    // Nothing to stage: the bulk write replaces the table itself.
    return StagedSnowflakeTable(
        [connection, prepared = std::move(prepared), database, schema, table_name]() mutable {
          // The options are set and the write is made only at commit, so a discarded stage leaves
          // the target untouched. The lambda owns the prepared frame, as the caller's may be gone
          // by then.
          prepared.options.auto_create_table = true;
          prepared.options.overwrite = true;
          require_loaded(connection->write_pandas(prepared.frame, table_name, prepared.options), database, schema,
                         table_name);
        },
        nullptr);
  }

  // Load into a fresh table first, so that a failed load never costs the caller the table they had.
  const std::string full_name = database + "." + schema + "." + table_name;
  // Sixteen hex digits give 2^64 possible names, so loads running at the same time in one schema
  // are very unlikely to meet.
  const std::string load_table = "VELORA_LOAD_" + random_hex(16);
  const std::string load_name = database + "." + schema + "." + load_table;
  if (prepared.zoned) {
    run(con, "CREATE TABLE identifier(?) (" + column_definitions(prepared.frame) + ")", {load_name});
  }
  // From here on the load table may exist: a staged table that is not committed drops it.
  auto drop_load = [connection, load_name] { run(*connection, "DROP TABLE IF EXISTS identifier(?)", {load_name}); };
  // This object exists before the bulk write starts. If the write throws or reports failure below,
  // its destructor drops the load table.
  StagedSnowflakeTable staged(
      [connection, full_name, load_name, drop_load] {
        run_then_clean_up(
            [&] {
              // A single statement replaces the target, so a failure while selecting leaves the
              // old table in place. The drop of the load table is handed over as the cleanup step.
              run(*connection, "CREATE OR REPLACE TABLE identifier(?) AS SELECT * FROM identifier(?)",
                  {full_name, load_name});
            },
            drop_load);
      },
      drop_load);
  // With zoned columns the load table was created above; otherwise the bulk write has to create
  // it.
  prepared.options.auto_create_table = !prepared.zoned;
  require_loaded(con.write_pandas(prepared.frame, load_table, prepared.options), database, schema, table_name);
  return staged;
}

void write_snowflake_with_connection(const DataFrame& df, snowflake::Connection& con, const std::string& database,
                                     const std::string& schema, const std::string& table_name,
                                     const WriteMode& mode) {
  if (mode == "replace") {
    // The staged table is a temporary: if staging throws, commit is never reached and the target
    // is unchanged.
    stage_snowflake_with_connection(df, con, database, schema, table_name).commit();
    return;
  }
  PreparedWrite prepared = prepare_write(df, database, schema);
  if (prepared.zoned) {
    // A table that is already there keeps its columns and rows; the frame's definitions count only
    // when it is new.
    run(con, "CREATE TABLE IF NOT EXISTS identifier(?) (" + column_definitions(prepared.frame) + ")",
        {database + "." + schema + "." + table_name});
  }
  prepared.options.auto_create_table = !prepared.zoned;
  // No load table stands between here, so an error comes from the write to the target itself.
  require_loaded(con.write_pandas(prepared.frame, table_name, prepared.options), database, schema, table_name);
}

}  // namespace velora::zuvo_compiler::io
