#include "velora/core/text.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include "velora/core/errors.hpp"

namespace velora::text {
namespace {

bool is_ascii(std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    seen |= word;
  }
  for (; i < size; ++i) seen |= static_cast<unsigned char>(data[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

icu::UnicodeString to_unicode(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw ValueError("text of " + std::to_string(text.size()) +
                     " bytes is too long for Unicode processing");
  }
  // fromUTF8 substitutes U+FFFD for ill-formed sequences.
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU hands out a process-wide singleton; looking it up once keeps the per-value cost down.
const icu::Normalizer2& nfkd_normalizer() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) {
      throw RuntimeError(std::string("ICU NFKD normalizer unavailable: ") + u_errorName(status));
    }
    return normalizer;
  }();
  return *instance;
}

icu::UnicodeString nfkd_unicode(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normalized = nfkd_normalizer().normalize(to_unicode(text), status);
  if (U_FAILURE(status)) {
    throw RuntimeError(std::string("NFKD normalisation failed: ") + u_errorName(status));
  }
  return normalized;
}

// The ASCII form of a typographic apostrophe, hyphen or dash, or 0 for any other character.
// Phone keyboards and word processors type these where people mean ' and -; dropped, they would
// make O'Brien and O’Brien two names. (Fullwidth and small forms decompose to these or to ASCII.)
char typographic_ascii(UChar32 code_point) {
  if (code_point != 0x02BC && (code_point < 0x2010 || code_point > 0x2212)) return 0;
  switch (code_point) {
    case 0x02BC:  // modifier letter apostrophe
    case 0x2018:
    case 0x2019:
    case 0x201B: return '\'';
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015:
    case 0x2212:  // minus sign
      return '-';
    default: return 0;
  }
}

// The ASCII characters of NFKD text, typographic apostrophes, hyphens and dashes as their ASCII
// forms, into `out`; true when a character dropped is a letter.
bool fold_nfkd(const icu::UnicodeString& normalized, std::string& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(normalized.length()));
  bool dropped_letter = false;
  // In UTF-16 every ASCII character is a single unit below 0x80 and no unit of any other
  // character is, so filtering units is filtering code points.
  for (std::int32_t i = 0; i < normalized.length();) {
    const char16_t unit = normalized.charAt(i);
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
      ++i;
      continue;
    }
    const UChar32 code_point = normalized.char32At(i);
    if (const char ascii = typographic_ascii(code_point)) {
      out.push_back(ascii);
      i += U16_LENGTH(code_point);
      continue;
    }
    // The accents that NFKD splits off Latin letters are combining marks, never letters; they
    // are by far the most common characters dropped, so they skip ICU's property lookup.
    const bool combining_accent = code_point >= 0x300 && code_point <= 0x36F;
    dropped_letter = dropped_letter || (!combining_accent && u_isalpha(code_point));
    i += U16_LENGTH(code_point);
  }
  return dropped_letter;
}

// Created on first use and shared: a transliterator takes milliseconds to build, and ICU
// transliterators keep no state between calls, so threads may share one.
const icu::Transliterator& latin_ascii_transliterator() {
  static const std::unique_ptr<const icu::Transliterator> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> created(
        icu::Transliterator::createInstance(icu::UnicodeString("Any-Latin; Latin-ASCII", -1, US_INV),
                                            UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !created) {
      throw RuntimeError(std::string("ICU transliterator Any-Latin; Latin-ASCII unavailable: ") +
                         u_errorName(status));
    }
    return std::unique_ptr<const icu::Transliterator>(std::move(created));
  }();
  return *instance;
}

const icu::Normalizer2& normalizer(const char* form, const icu::Normalizer2* (*get)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* found = get(status);
  if (U_FAILURE(status)) throw RuntimeError(std::string("ICU ") + form + " normalizer unavailable: " + u_errorName(status));
  return *found;
}

const icu::Normalizer2& nfkc_normalizer() {
  static const icu::Normalizer2& instance = normalizer("NFKC", icu::Normalizer2::getNFKCInstance);
  return instance;
}

const icu::Normalizer2& nfkc_casefold_normalizer() {
  static const icu::Normalizer2& instance = normalizer("NFKC_Casefold", icu::Normalizer2::getNFKCCasefoldInstance);
  return instance;
}

icu::UnicodeString normalize(const icu::Normalizer2& form, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normalized = form.normalize(text, status);
  if (U_FAILURE(status)) throw RuntimeError(std::string("Unicode normalisation failed: ") + u_errorName(status));
  return normalized;
}

// Symbols (emoji, ❤, ™), control and format characters (direction marks, joiners), and code
// points that are no characters: what the ASCII folding drops besides letters.
bool dropped_beside_letters(UChar32 code_point) {
  switch (u_charType(code_point)) {
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_UNASSIGNED: case U_PRIVATE_USE_CHAR: case U_SURROGATE:
      return true;
    default: return false;
  }
}

// Text holding a letter that ICU cannot spell in ASCII, as written: NFKC (so that composed and
// decomposed forms are one text), typographic apostrophes, hyphens and dashes as their ASCII
// forms, and what the ASCII folding drops besides letters dropped here too. ASCII is kept as it is.
std::string letters_as_written(std::string_view text) {
  const icu::UnicodeString normalized = normalize(nfkc_normalizer(), to_unicode(text));
  icu::UnicodeString kept;
  for (std::int32_t i = 0; i < normalized.length();) {
    const UChar32 code_point = normalized.char32At(i);
    i += U16_LENGTH(code_point);
    if (code_point < 0x80) {
      kept.append(code_point);
    } else if (const char ascii = typographic_ascii(code_point)) {
      kept.append(static_cast<UChar32>(ascii));
    } else if (!dropped_beside_letters(code_point)) {
      kept.append(code_point);
    }
  }
  return to_utf8(kept);
}

// ICU's transliteration into `out`; true when it still drops a letter.
bool transliterate_into(std::string_view text, std::string& out) {
  icu::UnicodeString unicode = to_unicode(text);
  latin_ascii_transliterator().transliterate(unicode);
  return fold_nfkd(normalize(nfkd_normalizer(), unicode), out);
}

std::string transliterate_to_ascii(std::string_view text) {
  std::string out;
  transliterate_into(text, out);
  return out;
}

std::string fold_or_keep(std::string_view text) {
  std::string out;
  if (!fold_nfkd(nfkd_unicode(text), out)) return out;
  if (!transliterate_into(text, out)) return out;
  return letters_as_written(text);
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Byte length of the whitespace character that `text` starts with, or 0. Every whitespace
// character is at most three bytes long in UTF-8 and starts with an ASCII byte, 0xC2 or
// 0xE1..0xE3; none of those bytes can be a continuation byte, so matching bytes is exact even
// amid ill-formed input.
std::size_t whitespace_prefix(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return is_unicode_whitespace(lead) ? 1 : 0;
  if (lead == 0xC2) {
    if (text.size() < 2) return 0;
    const auto trail = static_cast<unsigned char>(text[1]);
    return trail == 0x85 || trail == 0xA0 ? 2 : 0;
  }
  if (lead >= 0xE1 && lead <= 0xE3) {
    if (text.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (!is_continuation(b1) || !is_continuation(b2)) return 0;
    const char32_t code_point = (char32_t{lead & 0x0Fu} << 12) | (char32_t{b1 & 0x3Fu} << 6) |
                                char32_t{b2 & 0x3Fu};
    return is_unicode_whitespace(code_point) ? 3 : 0;
  }
  return 0;
}

// Byte length of the whitespace character that `text` ends with, or 0.
std::size_t whitespace_suffix(std::string_view text) {
  const std::size_t size = text.size();
  if (size == 0) return 0;
  if (static_cast<unsigned char>(text[size - 1]) < 0x80) {
    return whitespace_prefix(text.substr(size - 1));
  }
  if (size >= 2 && whitespace_prefix(text.substr(size - 2)) == 2) return 2;
  if (size >= 3 && whitespace_prefix(text.substr(size - 3)) == 3) return 3;
  return 0;
}

}  // namespace

bool is_unicode_whitespace(char32_t code_point) {
  switch (code_point) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code_point >= 0x2000 && code_point <= 0x200A;
  }
}

const std::string& whitespace_characters() {
  static const std::string characters = [] {
    icu::UnicodeString all;
    for (char32_t c = 0; c <= 0x3000; ++c) {
      if (is_unicode_whitespace(c)) all.append(static_cast<UChar32>(c));
    }
    return to_utf8(all);
  }();
  return characters;
}

std::string nfkd(std::string_view text) {
  if (is_ascii(text)) return std::string(text);  // ASCII is its own NFKD form
  return to_utf8(nfkd_unicode(text));
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toLower(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toUpper(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string strip(std::string_view text) {
  while (std::size_t n = whitespace_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = whitespace_suffix(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string ascii_fold(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  fold_nfkd(nfkd_unicode(text), out);
  return out;
}

std::string ascii_transliterate(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  if (!fold_nfkd(nfkd_unicode(text), out)) return out;
  return transliterate_to_ascii(text);
}

std::string fold_for_matching(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  return fold_or_keep(text);
}

std::string MatchingFolder::operator()(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  if (!fold_nfkd(nfkd_unicode(text), out)) return out;
  std::string key(text);
  {
    std::shared_lock lock(mutex_);
    if (const auto found = transliterated_.find(key); found != transliterated_.end()) return found->second;
  }
  if (transliterate_into(text, out)) out = letters_as_written(text);
  std::unique_lock lock(mutex_);
  transliterated_.emplace(std::move(key), out);
  return out;
}

std::string fold_case(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return to_utf8(normalize(nfkc_casefold_normalizer(), to_unicode(text)));
}

std::string capitalize(std::string_view text) {
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toLower(icu::Locale::getRoot());
  if (unicode.isEmpty()) return "";
  const UChar32 first = unicode.char32At(0);
  icu::UnicodeString head(first);
  head.toUpper(icu::Locale::getRoot());
  unicode.replace(0, U16_LENGTH(first), head);
  return to_utf8(unicode);
}

void ascii_lower_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

void ascii_upper_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

std::string ascii_lower(std::string_view text) {
  std::string result(text);
  ascii_lower_in_place(result);
  return result;
}

std::string ascii_upper(std::string_view text) {
  std::string result(text);
  ascii_upper_in_place(result);
  return result;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (true) {
    while (std::size_t n = whitespace_prefix(text.substr(i))) i += n;
    if (i == text.size()) break;
    const std::size_t start = i;
    // Continuation bytes never start whitespace, so stepping byte by byte cannot split a character.
    while (i < text.size() && whitespace_prefix(text.substr(i)) == 0) ++i;
    pieces.emplace_back(text.substr(start, i - start));
  }
  return pieces;
}

}  // namespace velora::text
