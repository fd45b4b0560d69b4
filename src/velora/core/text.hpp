#pragma once
// Unicode text helpers over UTF-8 std::string, with the semantics of the host language's string
// methods that the cleaning rules were written against. They run once per value on columns of
// millions of rows, so pure-ASCII input never reaches ICU.
//
// Ill-formed UTF-8: nfkd, to_lower and to_upper replace each ill-formed sequence with U+FFFD
// (so ascii_fold drops it). strip and split_whitespace only cut at whitespace and leave every
// other byte, ill-formed or not, as it was. Inputs longer than ICU can index (2^31-1 bytes) throw
// velora::ValueError from the functions that need ICU.

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velora::text {

// Normalisation form NFKD (compatibility decomposition).
std::string nfkd(std::string_view text);

// Full Unicode case mapping in the root locale ("ß" upper-cases to "SS", final sigma lower-cases
// to "ς").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The whitespace set of the host's isspace(): Unicode White_Space plus U+001C..U+001F.
bool is_unicode_whitespace(char32_t code_point);

// Every character of that set, as UTF-8 text (for SQL's trim(text, characters)).
const std::string& whitespace_characters();

// Removes leading and trailing whitespace (as is_unicode_whitespace).
std::string strip(std::string_view text);

// NFKD, then every code point outside ASCII dropped: accents go, compatibility characters are
// spelled out, and characters with no ASCII decomposition vanish, except typographic
// apostrophes, hyphens and dashes, which become ' and -.
std::string ascii_fold(std::string_view text);

// ascii_fold for text that loses no letter by it ("José" -> "Jose"). Text in which it would drop
// a letter (one without an ASCII decomposition: "Ł", "ß", "Ø", "Đ", and the letters of other
// scripts) is transliterated by ICU's "Any-Latin; Latin-ASCII" instead, and what that leaves
// outside ASCII dropped: "Łukasz" -> "Lukasz", "Straße" -> "Strasse", "Дмитрий" -> "Dmitrij",
// "王" -> "wang".
std::string ascii_transliterate(std::string_view text);

// The form in which text fields are compared: ascii_transliterate's ASCII text; or, for text
// holding a letter that ICU cannot spell in ASCII (Sinhala, Khmer, Lao, Tibetan, Mongolian,
// Cherokee, Vai, Runic, "Ǝ"), the text as written in NFKC, with typographic apostrophes, hyphens
// and dashes as their ASCII forms and symbols, control and format characters dropped, so that
// no letter is lost. The result is ASCII exactly when no letter had to be kept; case and blanks
// are left as they are.
std::string fold_for_matching(std::string_view text);

// fold_for_matching that transliterates each distinct text once and remembers the result, for
// columns that repeat their values. Safe to call from several threads at once.
class MatchingFolder {
 public:
  std::string operator()(std::string_view text);

 private:
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> transliterated_;
};

// Case folding with NFKC normalisation (NFKC_Casefold), which also drops default-ignorable
// characters: for comparing text in scripts and letters beyond ASCII.
std::string fold_case(std::string_view text);
// The first character upper-cased and the rest lower-cased, in the root locale.
std::string capitalize(std::string_view text);

// Case mapping of the ASCII letters A-Z and a-z only; every other byte is kept. For names that
// SQL and DuckDB compare this way (identifiers, type names), and for cleaning loops that run
// once per value.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
void ascii_lower_in_place(std::string& text);
void ascii_upper_in_place(std::string& text);

// Splits on runs of whitespace, ignoring leading and trailing whitespace; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);

}  // namespace velora::text
