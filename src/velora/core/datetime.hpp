#pragma once
// Calendar arithmetic for the day and microsecond counts DuckDB and DataFrame use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora::datetime {

constexpr int64_t MICROS_PER_SECOND = 1'000'000;
constexpr int64_t MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(int64_t days);

// "YYYY-MM-DD"
std::string format_date(int64_t days);
// "YYYY-MM-DD HH:MM:SS.ffffff" (always six fraction digits).
std::string format_timestamp(int64_t micros);
// format_timestamp followed by "+00:00": the text form of a zoned instant stored in UTC.
std::string format_timestamp_utc(int64_t micros);

// Parses "YYYY-MM-DD", "YYYY-MM-DD[ T]HH:MM[:SS[.f{1,9}]]" with an optional "Z" or "±HH[:MM]"
// offset. The result is UTC microseconds when an offset is present, else the naive reading.
struct ParsedTimestamp {
  int64_t micros;
  bool has_offset;
};
std::optional<ParsedTimestamp> parse_timestamp(std::string_view text);

// The order of day and month in a date written as two numbers before the year ("03/05/2024").
enum class DayMonthOrder { MonthFirst, DayFirst };

// Parses a date or date-time in the forms that exports and spreadsheets write, besides those of
// parse_timestamp; letters in any case, blanks around the text ignored:
//   date   "2024-03-05", "2024/3/5", "2024.03.05" (year first, one or two digit month and day);
//          "03/05/2024", "3-5-2024", "03.05.2024" (day and month in `order`); "20240305";
//          "March 5, 2024", "Mar. 5 2024", "5 Mar 2024", "05-Mar-2024" (English month names,
//          their first three letters, or "Sept"); an optional weekday first ("Tue, 05 Mar 2024").
//   time   after "T" or blanks: "H:MM", "HH:MM:SS", "HH:MM:SS.f" (up to 9 digits), optionally
//          followed by "am"/"pm" (hours 1 to 12); "24:00" and "24:00:00" are the next midnight.
//   zone   after the date or the time, optionally after a blank: "Z", "UTC", "GMT", "+HH",
//          "+HHMM", "+HH:MM" (or "-").
// Years have four digits; there is no year 0. Anything else, and a date or time that does not
// exist, gives nullopt. As with parse_timestamp, a zoned value comes back in UTC, any other as
// written.
std::optional<ParsedTimestamp> parse_timestamp_text(std::string_view text,
                                                    DayMonthOrder order = DayMonthOrder::MonthFirst);

// The one order in which parse_timestamp_text reads `text` as a date: DayFirst for "25/03/2024",
// MonthFirst for "03/25/2024". Nullopt for text that both orders read ("03/05/2024"), that
// neither reads, and for every other form.
std::optional<DayMonthOrder> only_day_month_order(std::string_view text);

}  // namespace velora::datetime
