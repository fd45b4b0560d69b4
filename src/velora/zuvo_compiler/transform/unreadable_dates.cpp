/*
 * Counts, in one aggregate query, the values of a column that are present but come out NULL
 * through the caller's parsing expression, and logs a single warning with the earliest such value.
 * The public function only wraps the internal one, so that an exception there ends the report and
 * not the build.
 */
#include "velora/zuvo_compiler/transform/unreadable_dates.hpp"

#include <string>

#include "velora/core/unreadable_dates_message.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {

namespace {
void warn(Connection& con, spdlog::logger& logger, std::string_view table, std::string_view column,
          std::string_view parsed, std::string_view owner, std::string_view role, std::string_view consequence,
          bool holds_text);
}  // namespace

void warn_about_unreadable_dates(Connection& con, spdlog::logger& logger, std::string_view table,
                                 std::string_view column, std::string_view parsed, std::string_view owner,
                                 std::string_view role, std::string_view consequence, bool holds_text) {
  // Only a report: a column the builder cannot read at all fails its own statement, with its own message.
  try {
    warn(con, logger, table, column, parsed, owner, role, consequence, holds_text);
  } catch (const std::exception&) {
  }
}

namespace {

void warn(Connection& con, spdlog::logger& logger, std::string_view table, std::string_view column,
          std::string_view parsed, std::string_view owner, std::string_view role, std::string_view consequence,
          bool holds_text) {
  const std::string c = sanitize_sql_identifier(column);
  // Blank text counts as absent: of ten values with two blank and one unreadable, the warning says
  // 1 of 8.
  const std::string given = (holds_text ? sql_trim_blanks(c) : c) + " IS NOT NULL";
  // The parentheses keep an operator inside the caller's expression from binding to IS NULL.
  const std::string unreadable = given + " AND (" + std::string(parsed) + ") IS NULL";
  // Both example columns take the lowest rowid under the same filter, so the value and row number
  // describe one row.
  const DataFrame found = con.query_df("SELECT count(*) FILTER (WHERE " + given + ") AS given, count(*) FILTER (WHERE " +
                                       unreadable + ") AS unreadable, arg_min(CAST(" + c + " AS VARCHAR), rowid) " +
                                       "FILTER (WHERE " + unreadable + ") AS example, min(rowid) FILTER (WHERE " +
                                       unreadable + ") AS example_row FROM " + sanitize_sql_identifier(table));
  // An aggregate without GROUP BY returns one row even for an empty table, so index 0 exists.
  const int64_t unreadable_count = found.column(1).ints()[0];
  // Must precede the example: with no match its columns are NULL.
  if (unreadable_count == 0) return;
  // rowid starts at 0, so rowid 0 is shown as data row 1.
  const std::vector<UnreadableDate> example{
      {std::string(*found.column(2).string_at(0)), found.column(3).ints()[0] + 1}};
  logger.warn("{}", unreadable_dates_message(owner, unreadable_count, found.column(0).ints()[0], role, column, example,
                                             consequence));
}

}  // namespace

}  // namespace velora::zuvo_compiler::transform
