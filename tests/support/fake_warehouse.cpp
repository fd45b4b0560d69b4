/*
 * Imitates a warehouse connection on top of an in-memory DuckDB database. A statement given to a
 * cursor is logged, compared with the scripted answers, then tried as one of the warehouse's own
 * commands, and only after that rewritten and run on DuckDB. The outcome is kept as a list of
 * frames with one read position that the row and frame fetches share. The warehouse and its
 * cursors hold the same State through shared pointers, so sessions, stages, scripts and logs are
 * common to them. DuckDB failures during statements are rethrown as DatabaseError, the type a
 * scripted error also uses.
 */
#include "support/fake_warehouse.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/core/text.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/snowflake/type_codes.hpp"

namespace velora::testing_support {

using snowflake::ColumnDescription;
using snowflake::DatabaseError;
using snowflake::Description;

namespace {

// Brings scripts and executed statements to the same form, so " SELECT 1 ; " and "SELECT 1"
// compare equal. Text made only of blanks and semicolons becomes empty. The casts are needed
// because std::isspace is undefined for negative char values.
std::string trim_statement(const std::string& sql) {
  size_t begin = 0;
  size_t end = sql.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(sql[begin]))) ++begin;
  while (end > begin && (std::isspace(static_cast<unsigned char>(sql[end - 1])) || sql[end - 1] == ';')) --end;
  return sql.substr(begin, end - begin);
}

// Splits a written object name at the dots that lie outside double quotes.
std::vector<std::string> split_name(const std::string& written) {
  // Starting with one part means that empty text yields one empty part, and callers can use back()
  // without a check. "a..b" gives three parts with an empty one in the middle.
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (char c : written) {
    // A doubled quote inside a quoted name flips the flag twice and so stays inside the name. The
    // quotes remain in the parts, because later steps need them to tell quoted names from plain
    // ones.
    if (c == '"') quoted = !quoted;
    if (c == '.' && !quoted) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Case-insensitive patterns, compiled once each.
const std::regex& re(const std::string& pattern) {
  // One cache per thread needs no lock. Map nodes don't move on insertion, so a returned reference
  // stays valid when further patterns are added.
  static thread_local std::map<std::string, std::regex> cache;
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern, std::regex::icase)).first;
  return it->second;
}

// Matches a possibly dotted name whose quoted stretches may hold blanks, such as "my schema".t. It
// contains exactly one capture group, so a pattern that embeds it must count that group when
// numbering the ones after it.
constexpr const char* NAME = R"(((?:"(?:[^"]|"")*"|[^\s"(),;])+))";

// Describes a column from its frame kind alone. Only Int64 gets a precision and scale, 38 and 0,
// since the other kinds carry no such detail.
ColumnDescription describe_kind(const std::string& name, ColumnType type) {
  ColumnDescription column;
  column.name = name;
  column.is_nullable = true;
  int64_t code = 2;
  switch (type) {
    case ColumnType::Int64:
      code = 0;
      column.precision = 38;
      column.scale = 0;
      break;
    case ColumnType::Double: code = 1; break;
    case ColumnType::String: code = 2; break;
    case ColumnType::Date: code = 3; break;
    case ColumnType::Timestamp: code = 8; break;
    case ColumnType::TimestampTz: code = 7; break;
    case ColumnType::Bool: code = 13; break;
  }
  column.type = code;
  return column;
}

// Used for reports, for scripted batches without a description and as the fallback for queries; a
// decimal scale can't be recovered this way.
Description describe_frame(const DataFrame& frame) {
  Description description;
  for (const auto& column : frame.columns()) description.push_back(describe_kind(column.name(), column.type()));
  return description;
}

// The warehouse's description of a DuckDB column type as DESCRIBE prints it.
ColumnDescription describe_duckdb_type(const std::string& name, const std::string& type_text) {
  ColumnDescription column;
  column.name = name;
  column.is_nullable = true;
  // Upper case lets the comparisons below be exact.
  const std::string type = text::ascii_upper(type_text);
  std::smatch match;
  if (std::regex_match(type, match, std::regex(R"(DECIMAL\((\d+),\s*(\d+)\))"))) {
    column.type = int64_t{0};
    // DECIMAL(10,2) gives precision 10 and scale 2, the detail that a frame's column kind can't
    // supply.
    column.precision = std::stoll(match[1]);
    column.scale = std::stoll(match[2]);
  } else if (type == "BIGINT" || type == "INTEGER" || type == "SMALLINT" || type == "TINYINT" || type == "HUGEINT" ||
             type == "UBIGINT" || type == "UINTEGER" || type == "USMALLINT" || type == "UTINYINT") {
    column.type = int64_t{0};
    column.precision = 38;
    column.scale = 0;
  } else if (type == "DOUBLE" || type == "FLOAT") {
    column.type = int64_t{1};
  } else if (type == "BOOLEAN") {
    column.type = int64_t{13};
  } else if (type == "DATE") {
    column.type = int64_t{3};
  } else if (type == "TIMESTAMP WITH TIME ZONE") {
    column.type = int64_t{7};
  } else if (type.rfind("TIMESTAMP", 0) == 0) {
    // The order of the tests matters: the zoned type also begins with TIMESTAMP, so it is matched
    // first, and TIMESTAMP begins with TIME, so it has to come before the TIME test.
    column.type = int64_t{8};
  } else if (type.rfind("TIME", 0) == 0) {
    column.type = int64_t{12};
  } else if (type == "BLOB") {
    column.type = int64_t{11};
  } else {
    // VARCHAR ends here, and so does any type without a branch of its own, which is then reported
    // as text.
    column.type = int64_t{2};
  }
  return column;
}

// The way back from a description to a frame kind, used to give a result without batches its
// columns. Codes without a case, and types not held as an integer, become String.
ColumnType kind_of(const ColumnDescription& column) {
  const auto* code = std::get_if<int64_t>(&column.type);
  if (!code) return ColumnType::String;
  switch (*code) {
    // A fixed-point column with scale 2 needs fractions and becomes Double; with scale 0 or no
    // scale it is Int64.
    case 0: return column.scale.value_or(0) == 0 ? ColumnType::Int64 : ColumnType::Double;
    case 1: return ColumnType::Double;
    case 3: return ColumnType::Date;
    case 4:
    case 8: return ColumnType::Timestamp;
    case 6:
    case 7: return ColumnType::TimestampTz;
    case 13: return ColumnType::Bool;
    default: return ColumnType::String;
  }
}


// Applies `rewrite` to the stretches of `sql` that lie outside quotes.
template <class F>
std::string outside_quotes(const std::string& sql, F rewrite) {
  // Text is gathered in `plain` until a quote opens, then rewritten as one piece, so a pattern
  // can't match across a quoted part. The callback must accept empty text, for instance when the
  // statement starts with a quote.
  std::string out;
  std::string plain;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      out += c;
      // In 'it''s' the first inner quote closes the literal and the second reopens it at once.
      // Only an empty stretch lies between them, so the literal comes out unchanged.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      out += rewrite(plain);
      plain.clear();
      out += c;
      quote = c;
      continue;
    }
    plain += c;
  }
  // The stretch after the last quote has not been rewritten yet; without this step the tail of the
  // statement would be lost.
  out += rewrite(plain);
  return out;
}

// The warehouse's type names in table definitions, as DuckDB spells them.
std::string translate_types(const std::string& sql) {
  return outside_quotes(sql, [](const std::string& text) {
    std::string out = std::regex_replace(text, re(R"(\bTIMESTAMP_(?:TZ|LTZ)\b)"), "TIMESTAMPTZ");
    out = std::regex_replace(out, re(R"(\bTIMESTAMP_NTZ\b)"), "TIMESTAMP");
    // A bare NUMBER must be handled before one with arguments. It becomes DECIMAL(38,0), while
    // NUMBER(10,2) is left for the next line and becomes DECIMAL(10,2). In the other order a bare
    // NUMBER would end up with DuckDB's own default precision and scale.
    out = std::regex_replace(out, re(R"(\bNUMBER\b(?!\s*\())"), "DECIMAL(38,0)");
    out = std::regex_replace(out, re(R"(\bNUMBER\b)"), "DECIMAL");
    out = std::regex_replace(out, re(R"(\bFLOAT\b)"), "DOUBLE");
    out = std::regex_replace(out, re(R"(\b(?:VARIANT|OBJECT)\b)"), "VARCHAR");
    return out;
  });
}

}  // namespace

// One part of a name written in a statement, as the warehouse stores it; an unquoted part that is
// no plain name is a syntax error there.
static std::string stored_part(const std::string& written) {
  // The two accepted forms are a part in double quotes and a plain name of letters, digits, _ and
  // $ that doesn't start with a digit. So my_t$1 is stored as MY_T$1, while a-b, 2x and an empty
  // part are refused.
  const bool quoted = written.size() >= 2 && written.front() == '"' && written.back() == '"';
  const bool plain = !written.empty() && !std::isdigit(static_cast<unsigned char>(written.front())) &&
                     std::all_of(written.begin(), written.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
                     });
  if (!quoted && !plain) throw DatabaseError("SQL compilation error: syntax error: unexpected '" + written + "'");
  return warehouse_name(written);
}

// Applies the warehouse's case rule: lnk_stage and LNK_STAGE are the same name, "Core" keeps its
// case. It doesn't validate, so callers that need a syntax error go through stored_part instead.
std::string warehouse_name(const std::string& written) {
  if (written.size() >= 2 && written.front() == '"' && written.back() == '"') {
    std::string inner = written.substr(1, written.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      // Skips the second quote of a doubled pair, so "a""b" is stored as a"b.
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return out;
  }
  return text::ascii_upper(written);
}

// --- shared state ------------------------------------------------------------------------------

struct Script {
  // A script applies when the trimmed statement equals this text, or merely contains it if
  // `contains` is set. The methods that add scripts fill exactly one of result and error, and
  // execute relies on that when it reads the result without a check.
  std::string text;
  bool contains = false;
  std::optional<ScriptedResult> result;
  std::optional<std::string> error;
};

// Records stay in the list after a close, which keeps both the counts and the ids derived from the
// list size correct.
struct CursorRecord {
  size_t id = 0;
  bool closed = false;
};

// Owned jointly by the warehouse and its cursors, so a cursor can still run after the
// FakeWarehouse object is gone.
struct FakeWarehouse::State {
  velora::Connection db;
  TemporaryDirectory stage_root;
  // Mirrors DuckDB's current database and schema and completes names written with fewer than three
  // parts. Both change only through use().
  std::string database;
  std::string schema;
  std::vector<ExecutedStatement> statements;
  std::vector<WarehouseEvent> events;
  std::vector<CursorRecord> cursors;
  std::vector<Script> scripts;
  std::optional<std::string> cursor_error;
  // Zero means that a whole result is served as one batch.
  size_t batch_rows = 0;
  bool batches_supported = true;
  std::map<std::string, std::string> file_formats;             // name -> TYPE
  std::map<std::string, std::optional<std::string>> stages;    // name -> file format
  // Holds the paths of the copies under stage_root, not those of the uploaded originals.
  std::map<std::string, std::vector<std::filesystem::path>> staged;
  std::vector<WritePandasCall> writes;
  // Once set, this and the error below apply to every later write, and the error is tested first.
  std::optional<snowflake::WriteResult> write_result;
  std::optional<std::string> write_error;

  std::string quoted(const std::string& name) const { return sql::quote_identifier(name); }

  // Looks before attaching because ATTACH fails on a name already in use. Each new database gets
  // its own in-memory store.
  void ensure_database(const std::string& name) {
    const Value count = db.query_value("SELECT count(*) FROM duckdb_databases() WHERE database_name = ?", {name});
    if (std::get<int64_t>(count) == 0) db.execute("ATTACH ':memory:' AS " + quoted(name));
  }

  void ensure_schema(const std::string& database_name, const std::string& schema_name) {
    ensure_database(database_name);
    db.execute("CREATE SCHEMA IF NOT EXISTS " + quoted(database_name) + "." + quoted(schema_name));
  }

  // The two fields are set after DuckDB has accepted the switch, so a failure leaves them matching
  // the session. The USE also makes unqualified names in passed-through SQL resolve to the same
  // place.
  void use(const std::string& database_name, const std::string& schema_name) {
    ensure_schema(database_name, schema_name);
    db.execute("USE " + quoted(database_name) + "." + quoted(schema_name));
    database = database_name;
    schema = schema_name;
  }

  // A written warehouse name (one to three parts) as a fully qualified DuckDB name, creating its
  // database and schema on first use.
  std::string qualify(const std::string& written) {
    std::vector<std::string> parts = split_name(written);
    // Every part is checked before anything is created, so a malformed name leaves no new database
    // or schema behind.
    for (auto& part : parts) part = stored_part(part);
    std::string db_name = database;
    std::string schema_name = schema;
    if (parts.size() == 3) {
      db_name = parts[0];
      schema_name = parts[1];
    } else if (parts.size() == 2) {
      schema_name = parts[0];
    } else if (parts.size() != 1) {
      // split_name returns at least one part, so this is reached only with four or more.
      throw DatabaseError("SQL compilation error: invalid object name " + written);
    }
    ensure_schema(db_name, schema_name);
    // With ANALYTICS and Core current, graph resolves to ANALYTICS, Core, GRAPH, while
    // db2.s2.events brings its own database and schema.
    return quoted(db_name) + "." + quoted(schema_name) + "." + quoted(parts.back());
  }
};

namespace {

using State = FakeWarehouse::State;

// `batch` and `row` point at the next unread row. All fetch forms advance the same pair, so they
// can be mixed and each continues where the last one stopped.
struct ResultState {
  std::optional<Description> description;
  std::vector<DataFrame> batches;
  size_t batch = 0;
  size_t row = 0;
  std::optional<std::string> fetch_error;

  // Readers call this only once the batches are used up, so the rows before a scripted failure are
  // still delivered. The error isn't cleared, and each later read at the end throws again.
  void fail_if_scripted() const {
    if (fetch_error) throw DatabaseError(*fetch_error);
  }

  std::optional<snowflake::Row> next_row() {
    // A loop rather than a single step, since several batches in a row may be empty or already
    // read.
    while (batch < batches.size() && row >= batches[batch].num_rows()) {
      ++batch;
      row = 0;
    }
    if (batch >= batches.size()) {
      fail_if_scripted();
      return std::nullopt;
    }
    const DataFrame& frame = batches[batch];
    snowflake::Row values;
    for (const auto& column : frame.columns()) values.push_back(column.at(row));
    ++row;
    return values;
  }

  // Keeps the column names and kinds of a result that has no batches left, so callers can still
  // look columns up. Without a description the frame has no columns.
  DataFrame empty_frame() const {
    DataFrame frame;
    if (description) {
      for (const auto& column : *description) frame.columns().emplace_back(column.name, kind_of(column));
    }
    return frame;
  }

  // Joins everything unread. With batches of 4, 4 and 2 rows and one row already fetched, it takes
  // 3, 4 and 2 and returns 9. If a fetch error is scripted, the gathered rows are dropped with the
  // exception.
  DataFrame rest_as_frame() {
    std::optional<DataFrame> out;
    for (; batch < batches.size(); ++batch, row = 0) {
      std::vector<size_t> rows;
      for (size_t r = row; r < batches[batch].num_rows(); ++r) rows.push_back(r);
      DataFrame part = batches[batch].take(rows);
      if (!out) {
        // The first part supplies the columns even when it has no rows, so an empty query result
        // still comes back with its header.
        out = std::move(part);
      } else {
        out->append(part);
      }
    }
    fail_if_scripted();
    return out ? *out : empty_frame();
  }

  // Returns what is left of the current batch. Unlike next_row it doesn't skip empty ones: a batch
  // without rows, or one already read row by row, comes back as a frame with zero rows, and only
  // nullopt marks the end.
  std::optional<DataFrame> next_batch() {
    if (batch < batches.size()) {
      std::vector<size_t> rows;
      for (size_t r = row; r < batches[batch].num_rows(); ++r) rows.push_back(r);
      DataFrame part = batches[batch].take(rows);
      ++batch;
      row = 0;
      return part;
    }
    fail_if_scripted();
    return std::nullopt;
  }
};

// Runs statements against the shared state and keeps just the latest result. Closing blocks
// execute and the direct row and frame fetches, but the shared records stay.
class FakeCursor : public snowflake::Cursor {
 public:
  FakeCursor(std::shared_ptr<State> state, size_t id) : state_(std::move(state)), id_(id) {}

  snowflake::Cursor& execute(std::string_view sql) override { return execute(sql, {}); }

  snowflake::Cursor& execute(std::string_view sql, const std::vector<Value>& params) override {
    // Logged before any check, so statements that are refused, scripted to fail or rejected by
    // DuckDB still show up in the logs.
    state_->statements.push_back({std::string(sql), params, id_});
    state_->events.push_back({WarehouseEvent::Kind::Execute, id_, std::string(sql)});
    if (closed_) throw DatabaseError("Cursor is closed in execute.");
    // A new object instead of clearing the old one, because a batch reader from the previous
    // statement may still hold it. If this statement fails, the cursor is left with an empty
    // result rather than the earlier rows.
    result_ = std::make_shared<ResultState>();
    const std::string text = trim_statement(std::string(sql));
    // Scripts are tried in the order they were added and the first match wins. They aren't used
    // up, so repeating the statement repeats the answer, and a match never reaches DuckDB.
    for (const auto& script : state_->scripts) {
      const bool hit = script.contains ? text.find(script.text) != std::string::npos : text == script.text;
      if (!hit) continue;
      if (script.error) throw DatabaseError(*script.error);
      result_->description = script.result->description;
      result_->batches = script.result->batches;
      result_->fetch_error = script.result->fetch_error;
      // A script may give only frames; the first one then supplies the description, even if it has
      // no rows.
      if (!result_->description && !result_->batches.empty()) {
        result_->description = describe_frame(result_->batches.front());
      }
      return *this;
    }
    try {
      // The warehouse's own commands come first, since DuckDB would reject forms such as PUT or
      // CREATE STAGE.
      if (!run_warehouse_statement(text)) run_on_duckdb(text, params);
    } catch (const DuckDBError& error) {
      throw DatabaseError(error.what());
    }
    return *this;
  }

  // Works on a closed cursor too, as it doesn't go through results().
  std::optional<Description> description() const override { return result_ ? result_->description : std::nullopt; }

  std::optional<snowflake::Row> fetchone() override { return results().next_row(); }

  std::vector<snowflake::Row> fetchall() override {
    std::vector<snowflake::Row> rows;
    while (auto row = results().next_row()) rows.push_back(std::move(*row));
    return rows;
  }

  DataFrame fetch_pandas_all() override { return results().rest_as_frame(); }

  bool has_fetch_pandas_batches() const override { return state_->batches_supported; }

  snowflake::FrameBatches fetch_pandas_batches() override {
    // The base class supplies the error for a connector without batch support.
    if (!state_->batches_supported) return snowflake::Cursor::fetch_pandas_batches();
    // The reader shares ownership of this result, so it can go on after the cursor runs another
    // statement or is closed.
    std::shared_ptr<ResultState> result = result_;
    if (!result) throw DatabaseError("No result: execute a statement first.");
    return snowflake::FrameBatches([result] { return result->next_batch(); });
  }

  void close() override {
    // A repeated close does nothing, so there is at most one Close event per cursor.
    if (closed_) return;
    closed_ = true;
    state_->events.push_back({WarehouseEvent::Kind::Close, id_, ""});
    for (auto& record : state_->cursors) {
      if (record.id == id_) record.closed = true;
    }
  }

  bool is_closed() const override { return closed_; }

 private:
  // Guards the row and whole-frame fetches. The closed test comes first, so a closed cursor
  // reports that even when it never ran a statement.
  ResultState& results() {
    if (closed_) throw DatabaseError("Cursor is closed.");
    if (!result_) throw DatabaseError("No result: execute a statement first.");
    return *result_;
  }

  void set_rows(DataFrame frame, std::optional<Description> description) {
    result_->description = std::move(description);
    const size_t rows = frame.num_rows();
    // Cuts the frame by the batch size in force when the statement runs. Ten rows with a step of 4
    // start at 0, 4 and 8 and give 4, 4 and 2 rows.
    const size_t step = state_->batch_rows == 0 ? std::max<size_t>(rows, 1) : state_->batch_rows;
    // An empty frame is kept as one batch; the loop below would add none, and its columns would be
    // lost to the batch readers.
    if (rows == 0) {
      result_->batches.push_back(std::move(frame));
      return;
    }
    for (size_t start = 0; start < rows; start += step) {
      std::vector<size_t> positions;
      for (size_t r = start; r < std::min(rows, start + step); ++r) positions.push_back(r);
      result_->batches.push_back(frame.take(positions));
    }
  }

  // Handles the statements DuckDB has no form for; false when `text` is not one of them.
  bool run_warehouse_statement(const std::string& text) {
    // regex_match has to cover the whole trimmed statement, not just its start. PUT and COPY INTO
    // leave a report as the result, while the other commands leave no description and no rows.
    std::smatch m;
    if (std::regex_match(text, m, re(R"(USE\s+DATABASE\s+(.+))"))) {
      // Changing the database also resets the schema to PUBLIC, so a USE SCHEMA has to follow this
      // statement, not precede it.
      state_->use(warehouse_name(trim_statement(m[1])), "PUBLIC");
      return true;
    }
    if (std::regex_match(text, m, re(R"(USE\s+SCHEMA\s+(.+))"))) {
      // Splitting respects quotes, so a dot inside a quoted schema name doesn't separate a
      // database. A single name stays within the current database.
      std::vector<std::string> parts = split_name(trim_statement(m[1]));
      if (parts.size() == 2) {
        state_->use(warehouse_name(parts[0]), warehouse_name(parts[1]));
      } else {
        state_->use(state_->database, warehouse_name(parts.back()));
      }
      return true;
    }
    // Accepted without effect, because the fake keeps no warehouse or role.
    if (std::regex_match(text, m, re(R"(USE\s+(?:WAREHOUSE|ROLE)\s+.+)"))) return true;
    if (std::regex_match(text, m, re(std::string(R"(CREATE\s+(?:OR\s+REPLACE\s+)?(?:TEMP\s+|TEMPORARY\s+)?FILE\s+FORMAT\s+(?:IF\s+NOT\s+EXISTS\s+)?)") +
                                      NAME + R"(([\s\S]*))"))) {
      std::smatch type;
      // The match object holds iterators into the searched text, so the options need a named
      // string that outlives it.
      const std::string options = m[2];
      const std::string format_type =
          std::regex_search(options, type, re(R"(TYPE\s*=\s*'?(\w+)'?)")) ? text::ascii_upper(type[1].str()) : "CSV";
      // A format without a TYPE is recorded as CSV. The statement for lnk_fmt with TYPE =
      // 'PARQUET' stores LNK_FMT with PARQUET.
      state_->file_formats[warehouse_name(m[1])] = format_type;
      return true;
    }
    if (std::regex_match(text, m, re(std::string(R"(CREATE\s+(?:OR\s+REPLACE\s+)?(?:TEMP\s+|TEMPORARY\s+)?STAGE\s+(?:IF\s+NOT\s+EXISTS\s+)?)") +
                                      NAME + R"(([\s\S]*))"))) {
      std::smatch format;
      const std::string options = m[2];
      std::optional<std::string> format_name;
      if (std::regex_search(options, format, re(std::string(R"(FILE_FORMAT\s*=\s*(?:\(\s*FORMAT_NAME\s*=\s*)?'?)") + NAME))) {
        std::string name = format[1];
        // The name pattern also accepts single quotes, so for FORMAT_NAME = 'lnk_fmt' it captures
        // the closing one, which has to be removed before the lookup.
        if (!name.empty() && name.back() == '\'') name.pop_back();
        format_name = warehouse_name(name);
      }
      const std::string stage = warehouse_name(m[1]);
      state_->stages[stage] = format_name;
      // Creating a stage again empties its file list, and for a new stage this makes the empty
      // entry.
      state_->staged[stage].clear();
      return true;
    }
    // The file URI as the warehouse reads it: a quoted literal (quotes inside doubled), or, unquoted,
    // a path without blanks.
    if (std::regex_match(text, m, re(R"(PUT\s+'file://((?:[^']|'')*)'\s+@([^\s/]+)(/\S*)?(?:\s[\s\S]*)?)"))) {
      put(std::filesystem::path(std::regex_replace(m[1].str(), std::regex("''"), "'")), warehouse_name(m[2]));
      return true;
    }
    // The stage name ends at the first slash or blank, so "@lnk_stage/ AUTO_COMPRESS = FALSE"
    // gives lnk_stage. The options are matched but not used.
    if (std::regex_match(text, m, re(R"(PUT\s+file://(\S+)\s+@([^\s/]+)(/\S*)?(?:\s[\s\S]*)?)"))) {
      put(std::filesystem::path(m[1].str()), warehouse_name(m[2]));
      return true;
    }
    if (std::regex_match(text, m, re(std::string(R"(COPY\s+INTO\s+)") + NAME + R"(\s+FROM\s+@([^\s/]+)(/\S*)?([\s\S]*))"))) {
      // Group 1 is the table from the shared name pattern, 2 the stage, 3 an optional path and 4
      // the remaining options.
      copy_into(m[1], warehouse_name(m[2]), m[4]);
      return true;
    }
    return false;
  }

  // Copies the file into the stage's own directory, so a later COPY INTO no longer depends on the
  // source. Both checks run before the disk is touched.
  void put(const std::filesystem::path& source, const std::string& stage) {
    if (!state_->stages.count(stage)) throw DatabaseError("Stage '" + stage + "' does not exist or not authorized.");
    if (!std::filesystem::is_regular_file(source)) throw DatabaseError("File doesn't exist: " + source.string());
    const auto directory = state_->stage_root.path() / stage;
    std::filesystem::create_directories(directory);
    const auto target = directory / source.filename();
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    auto& files = state_->staged[stage];
    // Uploading the same file name again replaces the copy. Listing it twice would make COPY INTO
    // load its rows twice.
    if (std::find(files.begin(), files.end(), target) == files.end()) files.push_back(target);
    DataFrame report({Column("source", ColumnType::String), Column("status", ColumnType::String)});
    report.column(0).push_back(source.filename().string());
    report.column(1).push_back(std::string("UPLOADED"));
    set_rows(report, describe_frame(report));
  }

  // Picks the file format, loads each staged file and reports the rows each one added.
  void copy_into(const std::string& table, const std::string& stage, const std::string& options) {
    if (!state_->stages.count(stage)) throw DatabaseError("Stage '" + stage + "' does not exist or not authorized.");
    std::optional<std::string> format_name = state_->stages[stage];
    std::smatch m;
    // A format named in the statement takes the place of the stage's own.
    if (std::regex_search(options, m, re(R"(FORMAT_NAME\s*=\s*'([^']*)')"))) format_name = warehouse_name(m[1]);
    std::string type = "CSV";
    // An explicit TYPE wins over a named format, and CSV remains if neither gives an answer.
    // FORMAT_NAME = 'lnk_fmt' has no TYPE of its own, so PARQUET comes from the recorded format.
    if (std::regex_search(options, m, re(R"(TYPE\s*=\s*'?(\w+)'?)"))) {
      type = text::ascii_upper(m[1].str());
    } else if (format_name && state_->file_formats.count(*format_name)) {
      type = state_->file_formats[*format_name];
    }
    const std::string target = state_->qualify(table);
    DataFrame report({Column("file", ColumnType::String), Column("status", ColumnType::String),
                      Column("rows_loaded", ColumnType::Int64)});
    for (const auto& file : state_->staged[stage]) {
      // Tested per file, so copying from an empty stage gives an empty report whatever the format
      // is.
      if (type != "PARQUET") throw DatabaseError("The stand-in warehouse loads only Parquet files, not " + type);
      const Value before = state_->db.query_value("SELECT count(*) FROM " + target);
      // BY NAME pairs columns by name regardless of case and leaves table columns missing from the
      // file at their default. A file with source_id fills SOURCE_ID, and PROFILE_ID stays null.
      state_->db.execute("INSERT INTO " + target + " BY NAME SELECT * FROM read_parquet(" +
                         sql::quote_literal(file.string()) + ")");
      const Value after = state_->db.query_value("SELECT count(*) FROM " + target);
      report.column(0).push_back(file.filename().string());
      report.column(1).push_back(std::string("LOADED"));
      // The difference between the two counts is this file's share: 0 before and 1 after gives 1.
      report.column(2).push_back(std::get<int64_t>(after) - std::get<int64_t>(before));
    }
    set_rows(report, describe_frame(report));
  }

  // `identifier(?)` markers become the bound name, written as a qualified DuckDB name.
  std::string substitute_identifiers(const std::string& text, std::vector<Value>& params) {
    std::string out;
    // Collects the values of the ordinary markers in their order. The values used for names are
    // left out, so the remaining question marks still line up with what DuckDB is given.
    std::vector<Value> kept;
    size_t param = 0;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      // Quoted text is copied as it is, so a question mark inside a literal uses up no parameter.
      if (quote) {
        if (c == quote) quote = 0;
        out += c;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        out += c;
        continue;
      }
      if (c != '?') {
        out += c;
        continue;
      }
      std::smatch m;
      // A marker needs "identifier(" at the end of the output so far and a closing parenthesis as
      // the next character that isn't blank. The value must be a string, otherwise the question
      // mark stays an ordinary one.
      const bool marker = std::regex_search(out, m, re(R"(identifier\s*\(\s*$)")) && i + 1 < text.size() &&
                          text.find_first_not_of(" \t\n", i + 1) != std::string::npos &&
                          text[text.find_first_not_of(" \t\n", i + 1)] == ')';
      if (marker && param < params.size() && std::holds_alternative<std::string>(params[param])) {
        // Removes the "identifier(" already written, puts the qualified name in its place and
        // moves to the closing parenthesis, which the loop's own step then passes. With
        // db2.s2.events bound, "CREATE TABLE identifier(?) (id" continues as the DB2, S2, EVENTS
        // name followed by " (id".
        out.erase(static_cast<size_t>(m.position(0)));
        out += state_->qualify(std::get<std::string>(params[param]));
        i = text.find(')', i);
        ++param;
        continue;
      }
      if (param < params.size()) kept.push_back(params[param]);
      ++param;
      out += c;
    }
    params = std::move(kept);
    return out;
  }

  void run_on_duckdb(const std::string& text, const std::vector<Value>& params) {
    std::vector<Value> bound = params;
    std::string statement = substitute_identifiers(text, bound);
    // Types are translated only in definitions, so a query that happens to use such a word as a
    // column name isn't changed.
    if (std::regex_search(statement, re(R"(^\s*(?:CREATE|ALTER)\b)"))) statement = translate_types(statement);
    DataFrame frame = state_->db.query_df(statement, bound);
    // A statement without result columns leaves the description unset.
    if (frame.num_columns() == 0) return;
    Description description = describe_frame(frame);
    // DESCRIBE recovers what the frame lacks, such as scale 2 for DECIMAL(10,2). It is sent
    // without values, so a statement that still has bound parameters keeps the description read
    // off the frame.
    if (bound.empty() && std::regex_search(statement, re(R"(^\s*(?:SELECT|WITH|FROM|VALUES)\b)"))) {
      try {
        DataFrame types = state_->db.query_df("DESCRIBE " + statement);
        // Cleared only after DESCRIBE has succeeded, so a failure there leaves the first
        // description intact.
        description.clear();
        for (size_t r = 0; r < types.num_rows(); ++r) {
          description.push_back(describe_duckdb_type(std::string(*types.column(0).string_at(r)),
                                                     std::string(*types.column(1).string_at(r))));
        }
      } catch (const DuckDBError&) {
        // Keep the description read off the frame.
      }
    }
    set_rows(std::move(frame), std::move(description));
  }

  std::shared_ptr<State> state_;
  size_t id_;
  bool closed_ = false;
  // Null until the first execute; until then the description is empty and the fetches throw.
  std::shared_ptr<ResultState> result_;
};

}  // namespace

// --- FakeWarehouse -----------------------------------------------------------------------------

FakeWarehouse::FakeWarehouse(std::string database, std::string schema) : state_(std::make_shared<State>()) {
  // The connection has to be in place before use() runs SQL on it. The initial names are taken as
  // given, without folding to upper case.
  state_->db = io::connect_in_memory();
  state_->use(database, schema);
}

FakeWarehouse::~FakeWarehouse() = default;

// The cursors work on this same database, so tables made here are visible to them, but statements
// run directly on it appear in no log.
velora::Connection FakeWarehouse::duckdb() const { return state_->db; }

void FakeWarehouse::script_result(const std::string& sql, ScriptedResult result) {
  // Trimmed the same way as in execute; without that a trailing semicolon would prevent the match.
  state_->scripts.push_back({trim_statement(sql), false, std::move(result), std::nullopt});
}

void FakeWarehouse::script_result(const std::string& sql, const DataFrame& frame) {
  ScriptedResult result;
  result.batches.push_back(frame);
  script_result(sql, std::move(result));
}

void FakeWarehouse::script_error(const std::string& sql, const std::string& message) {
  state_->scripts.push_back({trim_statement(sql), false, std::nullopt, message});
}

void FakeWarehouse::fail_when_contains(const std::string& fragment, const std::string& message) {
  // The fragment is kept exactly as given, blanks included, and is looked for anywhere in the
  // trimmed statement.
  state_->scripts.push_back({fragment, true, std::nullopt, message});
}

// Passing nullopt lets cursors open again.
void FakeWarehouse::fail_cursor(std::optional<std::string> message) { state_->cursor_error = std::move(message); }

// Applies to statements run afterwards; scripted batches keep the shape they were given.
void FakeWarehouse::set_batch_rows(size_t rows) { state_->batch_rows = rows; }

void FakeWarehouse::set_fetch_pandas_batches(bool supported) { state_->batches_supported = supported; }

void FakeWarehouse::script_write_result(snowflake::WriteResult result) { state_->write_result = std::move(result); }

void FakeWarehouse::fail_writes(const std::string& message) { state_->write_error = message; }

// Returns a copy, so a list taken earlier doesn't grow with later statements.
std::vector<ExecutedStatement> FakeWarehouse::statements() const { return state_->statements; }

std::vector<WarehouseEvent> FakeWarehouse::events() const { return state_->events; }

std::vector<std::string> FakeWarehouse::statement_texts() const {
  std::vector<std::string> texts;
  for (const auto& statement : state_->statements) texts.push_back(statement.sql);
  return texts;
}

// Attempts refused by fail_cursor left no record and aren't counted.
size_t FakeWarehouse::cursors_opened() const { return state_->cursors.size(); }

size_t FakeWarehouse::cursors_closed() const {
  return static_cast<size_t>(
      std::count_if(state_->cursors.begin(), state_->cursors.end(), [](const CursorRecord& c) { return c.closed; }));
}

std::vector<WritePandasCall> FakeWarehouse::writes() const { return state_->writes; }

// Folds the name as the statements do, so has_stage("LNK_STAGE") finds a stage created as
// lnk_stage.
bool FakeWarehouse::has_stage(const std::string& name) const { return state_->stages.count(warehouse_name(name)) > 0; }

// An unknown stage gives an empty list, the same answer as a stage without files.
std::vector<std::filesystem::path> FakeWarehouse::staged_files(const std::string& stage) const {
  auto it = state_->staged.find(warehouse_name(stage));
  return it == state_->staged.end() ? std::vector<std::filesystem::path>{} : it->second;
}

std::optional<std::string> FakeWarehouse::file_format_type(const std::string& name) const {
  auto it = state_->file_formats.find(warehouse_name(name));
  if (it == state_->file_formats.end()) return std::nullopt;
  return it->second;
}

std::string FakeWarehouse::current_database() const { return state_->database; }

std::string FakeWarehouse::current_schema() const { return state_->schema; }

std::unique_ptr<snowflake::Cursor> FakeWarehouse::cursor() {
  // Fails before anything is recorded, so a refused cursor has no id, no count and no event.
  if (state_->cursor_error) throw DatabaseError(*state_->cursor_error);
  // Ids start at 1 and stay unique because records aren't removed. Write events, which belong to
  // no cursor, use 0.
  const size_t id = state_->cursors.size() + 1;
  state_->cursors.push_back({id, false});
  state_->events.push_back({WarehouseEvent::Kind::Open, id, ""});
  return std::make_unique<FakeCursor>(state_, id);
}

snowflake::WriteResult FakeWarehouse::write_pandas(const DataFrame& frame, const std::string& table_name,
                                                   const snowflake::WritePandasOptions& options) {
  // Recorded before the scripted outcomes are considered, so failed writes are listed too.
  state_->writes.push_back({frame, table_name, options});
  state_->events.push_back({WarehouseEvent::Kind::Write, 0, table_name});
  if (state_->write_error) throw DatabaseError(*state_->write_error);
  if (state_->write_result) return *state_->write_result;

  // Unquoted, the connector writes the names into its statements as they are given.
  auto name_of = [&](const std::string& name) { return options.quote_identifiers ? name : stored_part(name); };
  // Names given in the options are folded or kept according to quote_identifiers, while the
  // session's own names are already in stored form and are used directly.
  const std::string database = options.database ? name_of(*options.database) : state_->database;
  const std::string schema = options.schema ? name_of(*options.schema) : state_->schema;
  const std::string table = name_of(table_name);
  state_->ensure_schema(database, schema);
  const std::string target = state_->quoted(database) + "." + state_->quoted(schema) + "." + state_->quoted(table);
  // Table names are compared without case because DuckDB treats them so; an existing "Labels"
  // counts as present when LABELS is written.
  const Value found = state_->db.query_value(
      "SELECT count(*) FROM duckdb_tables() WHERE database_name = ? AND schema_name = ? AND lower(table_name) = lower(?)",
      {database, schema, table});
  const bool exists = std::get<int64_t>(found) > 0;

  // Renaming works on a copy, so the caller's frame and the recorded call keep the original column
  // names.
  DataFrame renamed = frame;
  for (auto& column : renamed.columns()) column.set_name(name_of(column.name()));
  std::string definitions;
  for (const auto& column : renamed.columns()) {
    if (!definitions.empty()) definitions += ", ";
    definitions += state_->quoted(column.name()) + " " + sql_type_name(column.type());
  }
  try {
    // Overwriting with auto-create rebuilds the table with the frame's columns. Without
    // auto-create a missing table is an error. An existing table that isn't overwritten gets the
    // rows appended.
    if (options.auto_create_table && (options.overwrite || !exists)) {
      state_->db.execute("CREATE OR REPLACE TABLE " + target + " (" + definitions + ")");
    } else if (!exists) {
      throw DatabaseError("Table '" + table + "' does not exist or not authorized.");
    } else if (options.overwrite) {
      // Only the rows go; the table keeps its own column definitions.
      state_->db.execute("DELETE FROM " + target);
    }
    // A frame without columns gives the INSERT nothing to select, so it stops after the table has
    // been prepared.
    if (renamed.num_columns() > 0) {
      state_->db.register_frame("__fake_warehouse_write", renamed);
      try {
        // Matching by name lets the frame's column order differ from the table's.
        state_->db.execute("INSERT INTO " + target + " BY NAME SELECT * FROM \"__fake_warehouse_write\"");
      } catch (...) {
        // The name is released on failure as well as on success, so the next write can register it
        // again.
        state_->db.unregister("__fake_warehouse_write");
        throw;
      }
      state_->db.unregister("__fake_warehouse_write");
    }
  } catch (const DuckDBError& error) {
    throw DatabaseError(error.what());
  }
  // The row count is taken from the frame that was passed in, not from counting the table.
  return {true, 1, static_cast<int64_t>(frame.num_rows()), "LOADED"};
}

}  // namespace velora::testing_support
