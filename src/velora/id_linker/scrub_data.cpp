#include "velora/id_linker/scrub_data.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/text.hpp"
#include "velora/id_linker/email_validator.hpp"
#include "velora/id_linker/scrub_data_internal.hpp"

namespace velora::id_linker {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The ASCII members of the host's whitespace set; the rest of the set is not ASCII.
bool is_ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

std::string_view strip_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Values of non-text columns, in the host's str() form.

std::string timestamp_text(int64_t micros) {
  std::string text = datetime::format_timestamp(micros);
  if (text.size() > 7 && text.compare(text.size() - 7, 7, ".000000") == 0) text.resize(text.size() - 7);
  return text;
}

// The text of a non-null cell; false for nulls and NaN, which count as missing.
bool cell_text(const Column& column, std::size_t row, std::string& out) {
  if (column.is_null(row)) return false;
  switch (column.type()) {
    case ColumnType::String:
      out = column.strings()[row];
      return true;
    case ColumnType::Int64: {
      char buffer[24];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, column.ints()[row]);
      out.assign(buffer, result.ptr);
      return true;
    }
    case ColumnType::Double: {
      const double value = column.doubles()[row];
      if (std::isnan(value)) return false;
      out = display::float_repr(value);
      return true;
    }
    case ColumnType::Bool:
      out = column.ints()[row] != 0 ? "True" : "False";
      return true;
    case ColumnType::Date:
      out = datetime::format_date(column.ints()[row]);
      return true;
    case ColumnType::Timestamp:
      out = timestamp_text(column.ints()[row]);
      return true;
    case ColumnType::TimestampTz:
      out = timestamp_text(column.ints()[row]) + "+00:00";
      return true;
  }
  return false;
}

// Runs `clean(text, out) -> bool` over every non-null value of `column` and stores `out` in the
// same row of `cleaned`, a text column of the same length whose rows start null; false leaves the
// row null.
template <class Clean>
void clean_into(const Column& column, Column& cleaned, Clean& clean) {
  const std::size_t rows = column.size();
  auto& strings = cleaned.strings();
  auto& valid = cleaned.validity();
  std::string text;
  std::string scratch;
  const bool is_text = column.type() == ColumnType::String;
  for (std::size_t row = 0; row < rows; ++row) {
    if (is_text) {
      if (column.is_null(row)) continue;
      if (!clean(std::string_view(column.strings()[row]), scratch)) continue;
    } else {
      if (!cell_text(column, row, text)) continue;
      if (!clean(std::string_view(text), scratch)) continue;
    }
    strings[row].swap(scratch);
    valid[row] = 1;
  }
}

// Runs `clean(text, out) -> bool` over every non-null value of the named column and stores `out`,
// or null when it returns false. A text column is rewritten in place, reusing its buffers; any
// other column is replaced by a text column at the same place.
template <class Clean>
void clean_column(DataFrame& df, std::string_view name, Clean&& clean) {
  Column& column = df.column(name);
  const std::size_t rows = column.size();
  std::string scratch;
  if (column.type() == ColumnType::String) {
    auto& strings = column.strings();
    auto& valid = column.validity();
    for (std::size_t row = 0; row < rows; ++row) {
      if (!valid[row]) continue;
      if (clean(std::string_view(strings[row]), scratch)) {
        strings[row].swap(scratch);
      } else {
        valid[row] = 0;
        strings[row].clear();
      }
    }
    return;
  }
  Column cleaned(column.name(), ColumnType::String);
  cleaned.resize(rows);
  clean_into(column, cleaned, clean);
  column = std::move(cleaned);
}

// ---------------------------------------------------------------------------------------------
// Text

enum class CaseMode { Lower, Upper, Capitalize, Keep };

CaseMode case_mode(std::string_view text_case) {
  if (text_case == "lower") return CaseMode::Lower;
  if (text_case == "upper") return CaseMode::Upper;
  if (text_case == "capitalize") return CaseMode::Capitalize;
  return CaseMode::Keep;
}

// The case of text that kept letters beyond ASCII (text::fold_for_matching), mapped by Unicode rules.
std::string unicode_case(std::string_view text, CaseMode mode) {
  switch (mode) {
    case CaseMode::Lower: return text::fold_case(text);
    case CaseMode::Upper: return text::to_upper(text);
    case CaseMode::Capitalize: return text::capitalize(text);
    case CaseMode::Keep: break;
  }
  return std::string(text);
}

// `fold(text) -> std::string` is text::fold_for_matching, or a caching form of it.
template <class Fold>
bool clean_text_into(std::string_view text, CaseMode mode, std::string& out, Fold& fold) {
  if (is_ascii(text)) {
    out.assign(strip_ascii(text));
  } else {
    // Unicode work is refused only for text beyond ICU's 32-bit lengths; such a value cannot be
    // cleaned and becomes null like any other.
    try {
      out = fold(text::strip(text));
      // Blanks beside a dropped symbol ("😀 Anna") are trimmed once it is gone.
      if (!is_ascii(out)) {
        out = text::strip(unicode_case(out, mode));
        return !out.empty();
      }
    } catch (const Error&) {
      return false;
    }
    const std::string_view trimmed = strip_ascii(out);
    if (trimmed.size() != out.size()) out.assign(trimmed);
  }
  switch (mode) {
    case CaseMode::Lower: text::ascii_lower_in_place(out); break;
    case CaseMode::Upper: text::ascii_upper_in_place(out); break;
    case CaseMode::Capitalize:
      text::ascii_lower_in_place(out);
      if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
      break;
    case CaseMode::Keep: break;
  }
  return !out.empty();
}

// ---------------------------------------------------------------------------------------------
// E-mail

void normalize_alias_into(std::string_view email, std::string& out) {
  if (is_ascii(email)) {
    out.assign(strip_ascii(email));
    text::ascii_lower_in_place(out);
  } else {
    out = text::to_lower(text::strip(email));
  }
  const std::size_t at = out.find('@');
  std::size_t local_end = at == std::string::npos ? out.size() : at;
  const std::size_t plus = out.find('+');
  if (plus < local_end) {
    out.erase(plus, local_end - plus);
    local_end = plus;
  }
  if (at == std::string::npos) {
    out.push_back('@');
    return;
  }
  const std::string_view domain = std::string_view(out).substr(local_end + 1);
  if (domain == WEBMAIL_DOMAIN || domain == WEBMAIL_SECOND_DOMAIN) {
    const auto dots_end = std::remove(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(local_end), '.');
    out.erase(dots_end, out.begin() + static_cast<std::ptrdiff_t>(local_end));
  }
}

struct EmailCleaner {
  ValidatedEmail validated;

  bool operator()(std::string_view email, std::string& out) {
    if (validate_email_into(email, validated) != nullptr) return false;
    normalize_alias_into(validated.email, out);
    // A local part made only of an alias tag leaves "@domain": no address, and one that every
    // such record would share.
    return out.front() != '@';
  }
};

void check_no_delivery_check(bool validate_delivery) {
  if (validate_delivery) {
    throw RuntimeError("E-mail deliverability checks are not supported; only the syntax is validated");
  }
}

// ---------------------------------------------------------------------------------------------
// Phone

constexpr char32_t INVALID_CODE_POINT = 0xFFFFFFFF;
// The longest text libphonenumber parses, in characters.
constexpr std::size_t MAX_PHONE_INPUT = 250;

// The code point starting at byte `i` and its length; ill-formed bytes come one at a time as
// INVALID_CODE_POINT, which matches nothing.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + i);
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size() - i, 4));
  int32_t offset = 0;
  UChar32 c;
  U8_NEXT(bytes, offset, length, c);
  if (c < 0) return {INVALID_CODE_POINT, 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(offset)};
}

// Decimal digits in the Unicode sense (general category Nd).
bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return c != INVALID_CODE_POINT && u_isdigit(static_cast<UChar32>(c));
}

// Hyphens, dashes and minus signs beyond ASCII, which word processors and phone keyboards type
// between the digits of a number.
bool is_unicode_dash(char32_t c) {
  return (c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFE58 || c == 0xFE63 || c == 0xFF0D;
}

// Digits and what people write between them: blanks, hyphens, parentheses, dots and slashes.
bool in_run_class(char32_t c) {
  return is_digit(c) || c == '-' || c == '(' || c == ')' || c == '.' || c == '/' ||
         (c != INVALID_CODE_POINT && text::is_unicode_whitespace(c));
}

// The leftmost match of \+?\d[\d\s\-\(\)./]{7,}\d, taken as long as possible, except that a slash
// between two whole numbers ends it ("503-214-1074 / 503-214-1075" holds two numbers, as with a
// comma between them; "089/1234567" is one). In linear time: when no match starts at a position,
// none starts inside the run that follows it either.
struct PhoneRun {
  std::string_view text;
  std::size_t characters;
};

// Whether a whole number, a match of the pattern on its own, starts at byte `i` (after blanks and
// an opening parenthesis) and ends before the next slash.
bool whole_number_at(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const auto [c, length] = decode_at(text, i);
    if (c != '(' && (c == INVALID_CODE_POINT || !text::is_unicode_whitespace(c))) break;
    i += length;
  }
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size() || !is_digit(decode_at(text, i).first)) return false;
  std::size_t characters = 0;
  std::size_t span = 0;  // characters up to the last digit
  while (i < text.size()) {
    const auto [c, length] = decode_at(text, i);
    if (c == '/' || !in_run_class(c)) break;
    ++characters;
    if (is_digit(c)) span = characters;
    i += length;
  }
  return span >= 9;
}

std::optional<PhoneRun> find_phone_run(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    auto [c, length] = decode_at(text, i);
    std::size_t digit_at = i;
    if (c == '+') {
      if (i + 1 >= text.size()) return std::nullopt;
      digit_at = i + 1;
      std::tie(c, length) = decode_at(text, digit_at);
      if (!is_digit(c)) {
        i = digit_at;  // the next character may itself start a match ("++1...")
        continue;
      }
    }
    if (!is_digit(c)) {
      i += length;
      continue;
    }
    std::size_t p = digit_at + length;
    std::size_t consumed = 0;
    std::size_t match_end = 0;
    std::size_t match_consumed = 0;
    while (p < text.size()) {
      const auto [next, next_length] = decode_at(text, p);
      if (!in_run_class(next)) break;
      if (next == '/' && match_end != 0 && whole_number_at(text, p + 1)) break;
      if (consumed >= 7 && is_digit(next)) {
        match_end = p + next_length;
        match_consumed = consumed + 1;
      }
      ++consumed;
      p += next_length;
    }
    if (match_end != 0) {
      return PhoneRun{text.substr(start, match_end - start), match_consumed + 1 + (digit_at - start)};
    }
    i = p;
  }
  return std::nullopt;
}

// A whole number written with a fraction of zeros ("2125550123.0", as a floating-point column
// prints it) without the fraction, whose dot would otherwise read as a separator; any other
// text as it is.
std::string_view without_zero_fraction(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot + 1 == text.size()) return text;
  const std::size_t digits_from = !text.empty() && text.front() == '+' ? 1 : 0;
  if (dot == digits_from) return text;
  for (std::size_t i = digits_from; i < dot; ++i) {
    if (text[i] < '0' || text[i] > '9') return text;
  }
  for (std::size_t i = dot + 1; i < text.size(); ++i) {
    if (text[i] != '0') return text;
  }
  return text.substr(0, dot);
}

// libphonenumber's utility is a process-wide singleton whose methods are safe to share.
const PhoneNumberUtil& phone_util() {
  static const PhoneNumberUtil* const util = PhoneNumberUtil::GetInstance();
  return *util;
}

// Whether a phone-like run is written with ASCII digits, blanks, hyphens, parentheses, dots and
// slashes only, after an optional leading "+", and holds at least three digits. libphonenumber
// reads such a run by its digits alone: it is a viable number whatever the punctuation, carries
// no extension, and every later step works on its digits (after the "+", which marks the country
// code).
bool is_plain_run(std::string_view run, std::size_t& digits) {
  digits = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const char c = run[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (!(c == ' ' || c == '-' || c == '(' || c == ')' || c == '.' || c == '/' || (c == '+' && i == 0))) {
      return false;
    }
  }
  return digits >= 3;
}

class PhoneCleaner {
 public:
  explicit PhoneCleaner(std::string_view region_code) : util_(phone_util()), region_(region_code) {}

  bool operator()(std::string_view phone_num, std::string& out) {
    if (!first_step(phone_num, out, /*digits_of_plain_runs=*/false)) return false;
    match_.swap(out);
    return verdict(match_, out);
  }

  // The text whose libphonenumber verdict is the value's cleaned form, in `out`; false when the
  // value cleans to null without one. With `digits_of_plain_runs`, a plain run (is_plain_run) is
  // handed on as its digits after an optional "+", which libphonenumber reads as it reads the
  // run, so that one number written in several styles needs one verdict.
  bool first_step(std::string_view phone_num, std::string& out, bool digits_of_plain_runs) {
    const std::string_view stripped = is_ascii(phone_num) ? strip_ascii(phone_num) : with_ascii_separators(phone_num);
    // Without a phone-like run there is no number: what is left ("N/A", "0", "911", "1234567")
    // is a placeholder or a fragment that would link everyone who wrote it.
    const std::optional<PhoneRun> run = find_phone_run(without_zero_fraction(stripped));
    if (!run) return false;
    // libphonenumber refuses longer input as too long, but only after running its regular
    // expressions over all of it, which takes quadratic time on long runs of digits.
    if (run->characters > MAX_PHONE_INPUT) return false;
    std::size_t digits = 0;
    if (digits_of_plain_runs && is_plain_run(run->text, digits)) {
      out.clear();
      for (char c : run->text) {
        if ((c >= '0' && c <= '9') || c == '+') out.push_back(c);
      }
    } else {
      out.assign(run->text);
    }
    return true;
  }

  // The E.164 form of a phone-like run that libphonenumber holds valid; false otherwise.
  bool verdict(const std::string& run, std::string& out) {
    if (util_.Parse(run, region_, &number_) != PhoneNumberUtil::NO_PARSING_ERROR) return false;
    if (!util_.IsValidNumber(number_)) return false;
    out.clear();
    util_.Format(number_, PhoneNumberUtil::E164, &out);
    return true;
  }

 private:
  // The text with its Unicode dashes and blanks written as "-" and " " (libphonenumber reads them
  // alike, and so the run is as plain as one typed in ASCII), stripped.
  std::string_view with_ascii_separators(std::string_view text) {
    stripped_.clear();
    for (std::size_t i = 0; i < text.size();) {
      const auto [c, length] = decode_at(text, i);
      if (is_unicode_dash(c)) {
        stripped_.push_back('-');
      } else if (c != INVALID_CODE_POINT && text::is_unicode_whitespace(c)) {
        stripped_.push_back(' ');
      } else {
        stripped_.append(text.substr(i, length));
      }
      i += length;
    }
    return strip_ascii(stripped_);
  }

  const PhoneNumberUtil& util_;
  std::string region_;
  PhoneNumber number_;
  std::string match_;
  std::string stripped_;
};

// ---------------------------------------------------------------------------------------------
// Frames

void lower_labels(DataFrame& df) {
  for (Column& column : df.columns()) column.set_name(text::to_lower(column.name()));
}

// Values in first-seen order without repeats: the host's set, shown in a stable order.
void push_unique(std::vector<std::string>& items, const std::string& item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

// Gives each registered (and by now cleaned) column its property's name. A registered column
// always wins over an unregistered column that already bears that name, which is dropped: staging
// it would put a raw, uncleaned value under an identity property. Several registered columns of
// one property become one column, at the place of the first of them in registry order, holding
// row by row the first non-null value in registry order, so a missing or refused value in one
// column does not hide a good one in another.
void relabel(DataFrame& df, const FieldRegistry& field_map) {
  std::vector<std::string> properties;
  for (const auto& [name, metadata] : field_map) push_unique(properties, metadata.mapping);
  const std::vector<std::string> labels = df.column_names();  // the merge below moves columns out

  // Keyed by the label of the property's first registered column.
  std::vector<std::pair<std::string, Column>> merged;
  for (const std::string& property : properties) {
    std::optional<std::pair<std::string, Column>> target;
    for (const auto& [name, metadata] : field_map) {
      if (metadata.mapping != property) continue;
      Column& source = df.column(name);
      if (source.type() != ColumnType::String) throw AssertionError("A cleaned column must hold text: " + name);
      if (!target) {
        target.emplace(name, std::move(source));
        continue;
      }
      auto& strings = target->second.strings();
      auto& valid = target->second.validity();
      for (std::size_t row = 0; row < valid.size(); ++row) {
        if (!valid[row] && source.validity()[row]) {
          strings[row] = std::move(source.strings()[row]);
          valid[row] = 1;
        }
      }
    }
    target->second.set_name(property);
    merged.push_back(std::move(*target));
  }

  std::vector<Column> relabelled;
  for (std::size_t index = 0; index < labels.size(); ++index) {
    const std::string& label = labels[index];
    if (field_map.get(label) != nullptr) {
      for (auto& [first_label, column] : merged) {
        if (first_label == label) relabelled.push_back(std::move(column));
      }
    } else if (std::find(properties.begin(), properties.end(), label) == properties.end()) {
      relabelled.push_back(std::move(df.column(index)));
    }
  }
  df = DataFrame(std::move(relabelled));
}

// Cleans the registered columns, except those named in `already_cleaned`, which hold cleaned
// values already.
void clean_registered(DataFrame& df, const FieldRegistry& field_map,
                      const std::vector<std::string>& id_graph_properties,
                      const std::vector<std::string>& already_cleaned = {}) {
  std::vector<std::string> missing;
  for (const auto& [name, metadata] : field_map) {
    if (!df.has_column(name)) push_unique(missing, name);
  }
  if (!missing.empty()) {
    throw AssertionError("Missing columns to clean: " + display::set_display(missing));
  }
  for (const auto& [name, metadata] : field_map) {
    if (std::find(already_cleaned.begin(), already_cleaned.end(), name) != already_cleaned.end()) continue;
    switch (metadata.type) {
      case FieldType::Text: clean_text_fields(df, name, "lower"); break;
      case FieldType::Phonenumber: clean_phone_numbers(df, name); break;
      case FieldType::Email: clean_email(df, name); break;
    }
  }
  std::vector<std::string> unmapped;
  for (const auto& [name, metadata] : field_map) {
    if (std::find(id_graph_properties.begin(), id_graph_properties.end(), metadata.mapping) ==
        id_graph_properties.end()) {
      push_unique(unmapped, metadata.mapping);
    }
  }
  if (!unmapped.empty()) {
    throw AssertionError("These column labels cannot be mapped to id graph: " +
                         display::set_display(unmapped));
  }
}

}  // namespace

DataFrame scrub_dataframe(DataFrame& df, const FieldRegistry* field_map,
                          const std::vector<std::string>& id_graph_properties) {
  if (field_map == nullptr) {
    lower_labels(df);
    return df;
  }
  clean_registered(df, *field_map, id_graph_properties);
  DataFrame relabelled = df;
  relabel(relabelled, *field_map);
  return relabelled;
}

DataFrame scrub_dataframe(DataFrame&& df, const FieldRegistry* field_map,
                          const std::vector<std::string>& id_graph_properties) {
  if (field_map == nullptr) {
    lower_labels(df);
  } else {
    clean_registered(df, *field_map, id_graph_properties);
    relabel(df, *field_map);
  }
  return std::move(df);
}

DataFrame scrub_partly_cleaned_dataframe(DataFrame&& df, const FieldRegistry& field_map,
                                        const std::vector<std::string>& id_graph_properties,
                                        const std::vector<std::string>& already_cleaned) {
  clean_registered(df, field_map, id_graph_properties, already_cleaned);
  relabel(df, field_map);
  return std::move(df);
}

void clean_values(const Column& values, FieldType kind, Column& out) {
  switch (kind) {
    case FieldType::Text: {
      text::MatchingFolder folder;
      detail::clean_text_values(values, folder, out);
      return;
    }
    case FieldType::Email: {
      EmailCleaner clean;
      clean_into(values, out, clean);
      return;
    }
    case FieldType::Phonenumber: {
      PhoneCleaner clean(DEFAULT_REGION_CODE);
      clean_into(values, out, clean);
      return;
    }
  }
}

namespace detail {

void clean_text_values(const Column& values, text::MatchingFolder& folder, Column& out) {
  auto clean = [&folder](std::string_view text, std::string& cleaned) {
    return clean_text_into(text, CaseMode::Lower, cleaned, folder);
  };
  clean_into(values, out, clean);
}

void phone_stages(const Column& values, Column& out) {
  PhoneCleaner cleaner(DEFAULT_REGION_CODE);
  auto stage = [&cleaner](std::string_view value, std::string& staged) {
    return cleaner.first_step(value, staged, /*digits_of_plain_runs=*/true);
  };
  clean_into(values, out, stage);
}

void phones_from_stages(const Column& stages, Column& out) {
  PhoneCleaner cleaner(DEFAULT_REGION_CODE);
  std::string run;
  auto finish = [&cleaner, &run](std::string_view stage, std::string& cleaned) {
    run.assign(stage);
    return cleaner.verdict(run, cleaned);
  };
  clean_into(stages, out, finish);
}

}  // namespace detail

DataFrame& clean_text_fields(DataFrame& df, std::string_view text_col, std::string_view text_case) {
  const CaseMode mode = case_mode(text_case);
  text::MatchingFolder folder;
  clean_column(df, text_col, [mode, &folder](std::string_view text, std::string& out) {
    return clean_text_into(text, mode, out, folder);
  });
  return df;
}

DataFrame& clean_email(DataFrame& df, std::string_view email_col, bool validate_delivery) {
  check_no_delivery_check(validate_delivery);
  clean_column(df, email_col, EmailCleaner{});
  return df;
}

DataFrame& clean_phone_numbers(DataFrame& df, std::string_view phone_num_col, std::string_view region_code) {
  clean_column(df, phone_num_col, PhoneCleaner(region_code));
  return df;
}

std::string to_ascii(std::string_view text) { return text::ascii_transliterate(text); }

std::optional<std::string> clean_text(std::string_view text, std::string_view text_case) {
  std::string out;
  auto fold = [](std::string_view value) { return text::fold_for_matching(value); };
  if (!clean_text_into(text, case_mode(text_case), out, fold)) return std::nullopt;
  return out;
}

std::optional<std::string> validate_and_normalize_email(std::string_view email, bool validate_delivery) {
  check_no_delivery_check(validate_delivery);
  std::string out;
  if (!EmailCleaner{}(email, out)) return std::nullopt;
  return out;
}

std::string normalize_email_alias(std::string_view email) {
  std::string out;
  normalize_alias_into(email, out);
  return out;
}

std::optional<std::string> clean_phone_number(std::string_view phone_num, std::string_view region_code) {
  std::string out;
  if (!PhoneCleaner(region_code)(phone_num, out)) return std::nullopt;
  return out;
}

}  // namespace velora::id_linker
