/*
 * Keeps a run's degradation notes in a temporary table on its connection and explains measures
 * that fail on text columns. A note is a builder name plus a one-line check name; recording
 * creates the table on demand, while clearing and listing first test that it exists, so both work
 * on a run that recorded nothing. Clearing removes one builder's notes and leaves the others. The
 * text-column search is separate: it only queries the source table and returns its findings as a
 * string.
 */
#include "velora/zuvo_compiler/transform/degradations.hpp"

#include <set>

#include "velora/core/host_display.hpp"
#include "velora/core/text.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {

namespace {

// A temporary table: it lives and dies with the run's connection and is no output of the run.
constexpr const char* TABLE = "velora_degradations";

// Long enough for a reason and the value that caused it, short enough for one line of a summary.
constexpr size_t REASON_LENGTH = 300;
constexpr size_t VALUE_LENGTH = 60;

// The limit counts bytes and excludes the dots, so a cut result can be up to length + 3 bytes.
// With length 60 and a two-byte character at bytes 59 and 60, the cut moves back to 59 and drops
// that character whole.
std::string cut(std::string text, size_t length) {
  if (text.size() <= length) return text;
  size_t end = length;
  // Never in the middle of a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// Tests for the table, not for rows: it stays true after every note has been cleared.
bool recorded_anything(Connection& con) {
  const Value count = con.query_value(
      "SELECT count(*) FROM duckdb_tables() WHERE temporary AND table_name = ?", {std::string(TABLE)});
  return std::get<int64_t>(count) > 0;
}

}  // namespace

std::string degradation_check_name(std::string_view prefix, std::string_view column, std::string_view outcome,
                                   std::string_view reason) {
  // Only the first line of the reason is kept, so a multi-line database error still gives a
  // one-line name; without a newline, find returns npos and substr takes everything.
  std::string line(text::strip(reason.substr(0, reason.find('\n'))));
  return std::string(prefix) + "_" + std::string(column) + "_degraded: " + std::string(outcome) + ": " +
         cut(std::move(line), REASON_LENGTH);
}

void clear_degradations(Connection& con, std::string_view builder) {
  if (!recorded_anything(con)) return;
  con.execute(std::string("DELETE FROM ") + TABLE + " WHERE builder = ?", {std::string(builder)});
}

void record_degradation(Connection& con, std::string_view builder, std::string_view check_name) {
  con.execute(std::string("CREATE TEMP TABLE IF NOT EXISTS ") + TABLE +
              " (seq BIGINT, builder VARCHAR, check_name VARCHAR)");
  // max(seq) over an empty table is NULL but still yields one row, so the first note gets 1 and
  // later ones follow in recording order.
  con.execute(std::string("INSERT INTO ") + TABLE + " SELECT coalesce(max(seq), 0) + 1, ?, ? FROM " + TABLE,
              {std::string(builder), std::string(check_name)});
}

std::vector<Degradation> recorded_degradations(Connection& con) {
  std::vector<Degradation> degradations;
  if (!recorded_anything(con)) return degradations;
  const DataFrame rows = con.query_df(std::string("SELECT builder, check_name FROM ") + TABLE + " ORDER BY seq");
  for (size_t row = 0; row < rows.num_rows(); ++row) {
    degradations.push_back({std::string(*rows.column(0).string_at(row)), std::string(*rows.column(1).string_at(row))});
  }
  return degradations;
}

std::optional<std::string> numbers_read_as_text(Connection& con, std::string_view table, std::string_view expression,
                                                std::string_view source) {
  const DataFrame text_columns = con.query_df(
      "SELECT column_name FROM information_schema.columns WHERE table_name = ? AND data_type = 'VARCHAR' "
      "ORDER BY ordinal_position",
      {std::string(table)});
  const std::vector<std::string> words = io::identifier_words(expression);
  const std::set<std::string> named(words.begin(), words.end());
  std::vector<std::string> findings;
  for (size_t row = 0; row < text_columns.num_rows(); ++row) {
    const std::string column(*text_columns.column(0).string_at(row));
    // Only text columns that the expression mentions are scanned, compared by lower-cased name.
    if (!named.count(text::to_lower(column))) continue;
    const std::string c = sanitize_sql_identifier(column);
    // NULL and blank values don't count as bad, and surrounding spaces are ignored: ' 12.5 '
    // passes, 'n/a' is reported.
    const std::string not_a_number =
        "NULLIF(trim(" + c + "), '') IS NOT NULL AND TRY_CAST(trim(" + c + ") AS DOUBLE) IS NULL";
    // Also when no value of the column reads as a number: amounts written for another locale
    // ("120,50", "$120.50") fail the measure the same way.
    const DataFrame found = con.query_df("SELECT arg_min(" + c + ", rowid) FILTER (WHERE " + not_a_number +
                                         ") AS first_value, min(rowid) FILTER (WHERE " + not_a_number +
                                         ") AS first_row FROM " + sanitize_sql_identifier(table));
    // A NULL here means the filter matched no row, so the column holds no offending value.
    if (found.column(0).is_null(0)) continue;
    // Both aggregates share one filter, so value and row belong together; rowid starts at 0, hence
    // rowid 4 is reported as data row 5.
    findings.push_back("column '" + column + "' of " + std::string(source) + " was read as text: its value " +
                       display::repr(std::string_view(cut(std::string(*found.column(0).string_at(0)), VALUE_LENGTH))) +
                       " in data row " + std::to_string(found.column(1).ints()[0] + 1) + " is not a number");
  }
  if (findings.empty()) return std::nullopt;
  return display::join(findings, "; ");
}

}  // namespace velora::zuvo_compiler::transform
