/*
 * Converts between day or microsecond counts since 1970-01-01 and calendar dates, writes them as
 * text, and reads dates and times back from text. Both parsers turn the text into year, month and
 * day, get the day count from days_from_civil, and convert it back with civil_from_days to reject
 * dates that do not exist. parse_timestamp reads fixed-width text by position, while
 * parse_timestamp_text runs a small left-to-right Reader through date, time and zone in that
 * order. Results are plain values with no shared state; text that does not fit gives nullopt
 * rather than an exception.
 */
#include "velora/core/datetime.hpp"

#include <array>
#include <cstdio>

namespace velora::datetime {

// Howard Hinnant's civil-date algorithms: exact over the whole proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // end of the counted year and needs no special case. For 2024-03-05 the year stays 2024; for
  // 2024-01-05 it becomes 2023.
  year -= month <= 2;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative years are
  // shifted by 399 first to round down: year -1 gives -400 / 400 = -1, which keeps yoe within
  // 0..399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  // Day of the year counted from 1 March. March is month 0 here and February is 11; (153 * m + 2)
  // / 5 gives the days before month m, so April (m = 1) starts at 31.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2024-03-05: era 5, yoe 24, doy
  // 4, doe 8770, so 730485 + 8770 - 719468 = 19787.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Undoes days_from_civil step by step. Day 19787 becomes 739255 after the shift, then era 5, doe
// 8770, yoe 24 and doy 4, which is March (mp 0) and day 5 of 2024.
CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // The subtracted and added terms take the leap days out of doe before dividing by 365; without
  // them the last days of some years would be counted in the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so the calendar
  // year is one higher for them.
  return {year + (month <= 2), month, day};
}

std::string format_date(int64_t days) {
  const CivilDate date = civil_from_days(days);
  // The year is padded to at least four digits, but a longer or negative one is written in full;
  // the buffer has room for the widest 64-bit year.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month,
                date.day);
  return buffer;
}

std::string format_timestamp(int64_t micros) {
  int64_t days = micros / MICROS_PER_DAY;
  int64_t rest = micros % MICROS_PER_DAY;
  // Division truncates toward zero, so a time before 1970 leaves a negative rest. Moving one day
  // back makes it positive: -1 becomes day -1 with 86399999999 microseconds left, written as
  // 1969-12-31 23:59:59.999999.
  if (rest < 0) {
    rest += MICROS_PER_DAY;
    --days;
  }
  const int64_t seconds = rest / MICROS_PER_SECOND;
  const int64_t fraction = rest % MICROS_PER_SECOND;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, " %02lld:%02lld:%02lld.%06lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                static_cast<long long>(fraction));
  return format_date(days) + buffer;
}

std::string format_timestamp_utc(int64_t micros) { return format_timestamp(micros) + "+00:00"; }

namespace {

// Reads exactly `count` digits. On failure neither `pos` nor `out` changes, and the length is
// checked before the first character is touched.
bool read_digits(std::string_view text, size_t& pos, size_t count, int64_t& out) {
  if (pos + count > text.size()) return false;
  int64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

}  // namespace

std::optional<ParsedTimestamp> parse_timestamp(std::string_view text) {
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0;
  // The conditions run left to right: each length check comes before the read at `pos`, and the ++
  // steps over the dash as it is compared.
  if (!read_digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
      !read_digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
      !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  // The range check comes before the casts and the arithmetic, which expect a month of 1..12.
  // Whether the month really has that day is settled by converting back: 2023-02-30 comes back as
  // 2 March, and 2 is not 30.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (civil_from_days(days).day != static_cast<unsigned>(day)) return std::nullopt;  // e.g. 2023-02-30
  int64_t micros = days * MICROS_PER_DAY;
  if (pos == text.size()) return ParsedTimestamp{micros, false};
  if (text[pos] != ' ' && text[pos] != 'T') return std::nullopt;
  ++pos;
  int64_t hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
      !read_digits(text, pos, 2, minute)) {
    return std::nullopt;
  }
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!read_digits(text, pos, 2, second)) return std::nullopt;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      int64_t fraction = 0;
      size_t digits = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Digits past the sixth are dropped, not rounded, but still counted so that more than nine
        // are refused. Shorter fractions are then padded: ".5" reads as 5 and is multiplied by ten
        // five times, giving 500000 microseconds.
        if (digits < 6) fraction = fraction * 10 + (text[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0 || digits > 9) return std::nullopt;
      for (size_t i = digits; i < 6; ++i) fraction *= 10;
      micros += fraction;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  micros += ((hour * 60 + minute) * 60 + second) * MICROS_PER_SECOND;
  if (pos == text.size()) return ParsedTimestamp{micros, false};
  if (text[pos] == 'Z' && pos + 1 == text.size()) return ParsedTimestamp{micros, true};
  if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
  const int64_t sign = text[pos++] == '+' ? 1 : -1;
  int64_t offset_hours = 0, offset_minutes = 0;
  if (!read_digits(text, pos, 2, offset_hours)) return std::nullopt;
  // The minutes may be left out, and so may the colon: "+05", "+0530" and "+05:30" are accepted. A
  // colon with nothing after it fails in read_digits.
  if (pos < text.size()) {
    if (text[pos] == ':') ++pos;
    if (!read_digits(text, pos, 2, offset_minutes)) return std::nullopt;
  }
  if (pos != text.size() || offset_hours > 23 || offset_minutes > 59) return std::nullopt;
  // The written time is ahead of UTC by a positive offset, so the offset is subtracted:
  // 12:00+02:00 is stored as 10:00 UTC, and 12:00-02:00 as 14:00.
  micros -= sign * (offset_hours * 60 + offset_minutes) * 60 * MICROS_PER_SECOND;
  return ParsedTimestamp{micros, true};
}

namespace {

constexpr std::array<std::string_view, 12> MONTH_NAMES = {"january", "february", "march",     "april",
                                                         "may",     "june",     "july",      "august",
                                                         "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> WEEKDAY_NAMES = {"monday", "tuesday",  "wednesday", "thursday",
                                                           "friday", "saturday", "sunday"};

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// A full name, or its first three letters.
template <size_t N>
std::optional<unsigned> name_index(const std::array<std::string_view, N>& names, std::string_view word) {
  // `word` must already be in lower case, as Reader::word gives it. The result counts from 0; an
  // empty word matches nothing.
  for (size_t i = 0; i < N; ++i) {
    if (word == names[i] || (word.size() == 3 && names[i].substr(0, 3) == word)) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

// Reads the text left to right; each read either consumes what it asks for or fails.
class Reader {
 public:
  // Holds a view and a position, so copying it is cheap. The parsers try an uncertain form on a
  // copy called `probe` and assign it back when the form fits, which is how they step back without
  // an undo. The text behind the view must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  // Past the end this gives a zero character, which is no digit, letter or separator, so callers
  // can test the next character without checking for the end first.
  char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  // Compares without regard to case, so 'T' and 'Z' are also accepted as small letters. The
  // position moves when the character matches and stays put otherwise.
  bool accept(char ch) {
    if (done() || lower(text_[pos_]) != lower(ch)) return false;
    ++pos_;
    return true;
  }
  // Returns how many blanks were passed, so a caller that needs at least one can tell.
  size_t skip_blanks() {
    const size_t start = pos_;
    while (!done() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    return pos_ - start;
  }
  // At most `max` digits from here, at least `min` of them; else nothing is consumed.
  std::optional<int64_t> number(size_t min, size_t max) {
    // Stops after `max` digits even when more follow, and leaves those for the next read. On
    // "20240305", number(4, 4) would take 2024 and leave 0305, which is why read_date tries the
    // eight-digit form first.
    size_t end = pos_;
    while (end < text_.size() && end - pos_ < max && is_digit(text_[end])) ++end;
    if (end - pos_ < min || end - pos_ > max) return std::nullopt;
    int64_t value = 0;
    for (; pos_ < end; ++pos_) value = value * 10 + (text_[pos_] - '0');
    return value;
  }
  // The run of letters here, lower-cased.
  std::string word() {
    std::string out;
    while (!done() && is_letter(text_[pos_])) out += lower(text_[pos_++]);
    return out;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool is_date_separator(char ch) { return ch == '-' || ch == '/' || ch == '.'; }

std::optional<unsigned> read_month_name(Reader& in) {
  const std::string word = in.word();
  if (word == "sept") return 9;  // as common as "Sep"
  const auto index = name_index(MONTH_NAMES, word);
  if (!index) return std::nullopt;
  return *index + 1;
}

// Reads the date; `day_month` is set when it is written as day and month before the year, the
// one form whose reading depends on `order`.
std::optional<CivilDate> read_date(Reader& in, DayMonthOrder order, bool& day_month) {
  if (is_letter(in.peek())) {
    // The weekday is read on a copy, because the word may be a month name instead, which the next
    // block must still see. The weekday is not compared with the date.
    Reader probe = in;
    if (name_index(WEEKDAY_NAMES, probe.word())) {
      in = probe;
      in.accept(',');
      if (in.skip_blanks() == 0) return std::nullopt;
    }
  }
  if (is_letter(in.peek())) {  // "March 5, 2024", "Mar 5 2024", "Mar. 5, 2024"
    const auto month = read_month_name(in);
    if (!month) return std::nullopt;
    in.accept('.');
    if (in.skip_blanks() == 0) return std::nullopt;
    const auto day = in.number(1, 2);
    if (!day) return std::nullopt;
    const bool comma = in.accept(',');
    // A comma or a blank must part day and year: "March 5,2024" and "March 5 2024" both pass,
    // while "March 52024" does not.
    if (in.skip_blanks() == 0 && !comma) return std::nullopt;
    const auto year = in.number(4, 4);
    if (!year) return std::nullopt;
    return CivilDate{*year, *month, static_cast<unsigned>(*day)};
  }
  Reader probe = in;
  if (const auto compact = probe.number(8, 8)) {  // "20240305"
    in = probe;
    return CivilDate{*compact / 10000, static_cast<unsigned>(*compact / 100 % 100), static_cast<unsigned>(*compact % 100)};
  }
  if (const auto year = in.number(4, 4)) {  // "2024-03-05", "2024/3/5", "2024.03.05"
    // The separator found here must also stand between month and day, so "2024-03/05" is refused.
    const char separator = in.peek();
    if (!is_date_separator(separator) || !in.accept(separator)) return std::nullopt;
    const auto month = in.number(1, 2);
    if (!month || !in.accept(separator)) return std::nullopt;
    const auto day = in.number(1, 2);
    if (!day) return std::nullopt;
    return CivilDate{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)};
  }
  const auto first = in.number(1, 2);
  if (!first) return std::nullopt;
  const char separator = in.peek();
  // Day, month name and year. The name settles which part is the month, so `day_month` stays unset
  // and `order` plays no part; the same holds for "05-Mar-2024" below.
  if (separator == ' ') {  // "5 March 2024"
    in.skip_blanks();
    const auto month = read_month_name(in);
    if (!month) return std::nullopt;
    in.accept(',');
    if (in.skip_blanks() == 0) return std::nullopt;
    const auto year = in.number(4, 4);
    if (!year) return std::nullopt;
    return CivilDate{*year, *month, static_cast<unsigned>(*first)};
  }
  if (!is_date_separator(separator) || !in.accept(separator)) return std::nullopt;
  if (is_letter(in.peek())) {  // "05-Mar-2024"
    const auto month = read_month_name(in);
    if (!month || !in.accept(separator)) return std::nullopt;
    const auto year = in.number(4, 4);
    if (!year) return std::nullopt;
    return CivilDate{*year, *month, static_cast<unsigned>(*first)};
  }
  const auto second = in.number(1, 2);  // "03/05/2024"
  if (!second || !in.accept(separator)) return std::nullopt;
  const auto year = in.number(4, 4);
  if (!year) return std::nullopt;
  // Set before the numbers are checked for range. only_day_month_order depends on this:
  // "25/03/2024" read month first fails later in parse_text, yet must still be known as the
  // ambiguous form.
  day_month = true;
  const bool day_first = order == DayMonthOrder::DayFirst;
  // With "03/05/2024", MonthFirst gives 5 March and DayFirst gives 3 May.
  return CivilDate{*year, static_cast<unsigned>(day_first ? *second : *first),
                   static_cast<unsigned>(day_first ? *first : *second)};
}

// Microseconds into the day of "H:MM[:SS[.f]]" with an optional am/pm.
std::optional<int64_t> read_time(Reader& in) {
  const auto hour = in.number(1, 2);
  if (!hour || !in.accept(':')) return std::nullopt;
  const auto minute = in.number(2, 2);
  if (!minute) return std::nullopt;
  int64_t second = 0;
  int64_t fraction = 0;
  if (in.accept(':')) {
    const auto read = in.number(2, 2);
    if (!read) return std::nullopt;
    second = *read;
    if (in.accept('.')) {
      size_t digits = 0;
      while (is_digit(in.peek())) {
        const int digit = in.peek() - '0';
        in.accept(in.peek());
        if (digits < 6) fraction = fraction * 10 + digit;
        ++digits;
      }
      if (digits == 0 || digits > 9) return std::nullopt;
      for (size_t i = digits; i < 6; ++i) fraction *= 10;
    }
  }
  int64_t hours = *hour;
  // Looks for am or pm on a copy, because the next word may be a zone: in "10:00 UTC" the reader
  // must stay before the blank so that read_zone gets "UTC".
  Reader probe = in;
  probe.skip_blanks();
  const std::string meridiem = probe.word();
  if (meridiem == "am" || meridiem == "pm") {
    if (hours < 1 || hours > 12) return std::nullopt;
    // 12 counts as 0 before the half day is added, so 12 am is hour 0, 12 pm is hour 12 and 3 pm
    // is hour 15.
    hours = hours % 12 + (meridiem == "pm" ? 12 : 0);
    in = probe;
  }
  // 24:00 (ISO 8601's end of a day) is the next midnight; no later time of that hour exists.
  const bool end_of_day = hours == 24 && *minute == 0 && second == 0 && fraction == 0;
  if ((hours > 23 && !end_of_day) || *minute > 59 || second > 59) return std::nullopt;
  // For 24:00 this is a full day, so adding it to the date lands on midnight of the next day.
  return ((hours * 60 + *minute) * 60 + second) * MICROS_PER_SECOND + fraction;
}

// The zone's offset from UTC in microseconds: "Z", "UTC", "GMT", "+HH", "+HHMM", "+HH:MM".
std::optional<int64_t> read_zone(Reader& in) {
  if (in.accept('Z')) return 0;
  if (is_letter(in.peek())) {
    const std::string name = in.word();
    if (name == "utc" || name == "gmt") return 0;
    return std::nullopt;
  }
  const char sign = in.peek();
  if ((sign != '+' && sign != '-') || !in.accept(sign)) return std::nullopt;
  const auto offset_hours = in.number(2, 2);
  if (!offset_hours) return std::nullopt;
  int64_t offset_minutes = 0;
  const bool colon = in.accept(':');
  // After a colon the minutes are required; without one they are read if a digit follows, so "+05"
  // stands alone and "+05:" fails.
  if (colon || is_digit(in.peek())) {
    const auto minutes = in.number(2, 2);
    if (!minutes) return std::nullopt;
    offset_minutes = *minutes;
  }
  if (*offset_hours > 23 || offset_minutes > 59) return std::nullopt;
  // The value is positive east of UTC and the caller subtracts it: "+05:30" is 330 minutes, or
  // 19,800,000,000 microseconds.
  return (sign == '+' ? 1 : -1) * (*offset_hours * 60 + offset_minutes) * 60 * MICROS_PER_SECOND;
}

std::optional<ParsedTimestamp> parse_text(std::string_view text, DayMonthOrder order, bool& day_month) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Blanks at both ends are already gone, so the reader being done means the whole text was
  // understood.
  Reader in(text);
  const auto date = read_date(in, order, day_month);
  // Year 0 is a placeholder, never a date (the calendar would make it 1 BC).
  if (!date || date->year == 0 || date->month < 1 || date->month > 12 || date->day < 1 || date->day > 31) {
    return std::nullopt;
  }
  const int64_t days = days_from_civil(date->year, date->month, date->day);
  if (civil_from_days(days).day != date->day) return std::nullopt;  // e.g. 2023-02-30
  int64_t micros = days * MICROS_PER_DAY;
  if (in.done()) return ParsedTimestamp{micros, false};

  // A time is tried if "T" or a blank is followed by a digit. Otherwise the copy is dropped and
  // the reader still stands right after the date, so "2024-03-05 UTC" goes on to read_zone.
  Reader probe = in;
  const bool t_separator = probe.accept('T');
  const size_t blanks = probe.skip_blanks();
  if ((t_separator || blanks > 0) && is_digit(probe.peek())) {
    in = probe;
    const auto time = read_time(in);
    if (!time) return std::nullopt;
    micros += *time;
    if (in.done()) return ParsedTimestamp{micros, false};
  }
  in.skip_blanks();
  const auto offset = read_zone(in);
  // Leftover text that is not a zone fails here, as do characters after one. A zone may follow a
  // bare date, which then means midnight in that zone.
  if (!offset || !in.done()) return std::nullopt;
  return ParsedTimestamp{micros - *offset, true};
}

}  // namespace

std::optional<ParsedTimestamp> parse_timestamp_text(std::string_view text, DayMonthOrder order) {
  bool day_month = false;
  return parse_text(text, order, day_month);
}

std::optional<DayMonthOrder> only_day_month_order(std::string_view text) {
  bool day_month = false;
  // Tries both orders. For "25/03/2024" month first fails on month 25 and day first succeeds, so
  // the answer is DayFirst. When both succeed or both fail, the text does not settle the order.
  const bool month_first = parse_text(text, DayMonthOrder::MonthFirst, day_month).has_value();
  // The first try has set `day_month` if the text has the two-number form, even when that try
  // failed. Other forms leave it false, and the order means nothing for them.
  if (!day_month) return std::nullopt;
  const bool day_first = parse_text(text, DayMonthOrder::DayFirst, day_month).has_value();
  if (month_first == day_first) return std::nullopt;
  return month_first ? DayMonthOrder::MonthFirst : DayMonthOrder::DayFirst;
}

}  // namespace velora::datetime
