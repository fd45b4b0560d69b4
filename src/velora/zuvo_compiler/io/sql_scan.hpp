#pragma once
// The lexical reading of configured SQL, as DuckDB's scanner reads it: which bytes are strings
// (also E'..', $$..$$ and $tag$..$tag$), double-quoted names or comments, and which
// identifier-shaped words of an expression name columns rather than SQL: keywords, function
// names, qualifiers, the types of casts and of typed literals (DATE '2024-01-01'), and the words
// that are syntax by their place (INTERVAL 30 DAY, EXTRACT(year FROM ...), AT TIME ZONE, the
// table after FROM). A fixed word list cannot hold the last kind: "day" or "zone" may well name
// a column elsewhere in the same expression.
//
// The configuration reader (the columns a fact source must carry), the segment builder (the
// columns a filter or cohort reads, the date casts of a filter) and the configured-SQL guard (no
// statement terminator, no comment) all read SQL through here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velora::zuvo_compiler::io {

// Character classes of the host's string methods: isalpha is the Unicode letter categories;
// isalnum adds every character with a numeric value (digits of any script, superscripts,
// fractions, Roman numerals).
bool is_alpha(char32_t code_point);
bool is_alnum(char32_t code_point);

// A maximal run of word characters (isalnum or underscore), as byte offsets into the text.
struct WordRun {
  std::size_t begin;
  std::size_t end;
};

// The word runs of `text`, left to right. Ill-formed UTF-8 bytes count as non-word characters.
std::vector<WordRun> word_runs(std::string_view text);

// Whether a word is shaped like an ASCII SQL identifier: [A-Za-z_][A-Za-z0-9_]*. A word run that
// holds any other character yields no identifier at all (it is not cut short).
bool is_ascii_identifier(std::string_view word);

// The ASCII identifiers among the word runs of `text`, lower-cased, left to right, repeats
// included. Strings and comments are not told apart: for checks that read every word written.
std::vector<std::string> identifier_words(std::string_view text);

// The ASCII identifiers of an expression that may refer to something outside it, lower-cased,
// left to right, repeats included: none inside a string or a comment, no name the expression
// declares for itself (a lambda parameter, an alias and the column names of one) and no struct
// field read from a value in brackets. Function names and keywords are left to the caller.
std::vector<std::string> reference_words(std::string_view sql);

// What each byte of an SQL text is to DuckDB's scanner.
enum class SqlByte : std::uint8_t {
  Code,            // anything else, ';' included
  LiteralOpening,  // the first byte of a string: ' (also of E'..', B'..', X'..'), or $ of $tag$
  Literal,         // the rest of a string, up to and including its closing quote or tag
  QuotedName,      // a double-quoted name, its quotes included
  Comment,         // -- to the end of the line, or /* ... */ (which nest)
};

// Classifies every byte of `sql`: '...' with doubled quotes, E'...' with backslash escapes as
// well, "..." with doubled quotes, $$...$$ and $tag$...$tag$, and both kinds of comment. A string,
// name or comment that never closes runs to the end of the text.
std::vector<SqlByte> classify_sql(std::string_view sql);

// The text for a column scan: as long as `sql`, with strings and comments blanked except for the
// opening byte of each string, shown as a single quote, so that a scan still sees where a
// literal stands. Quoted names stay as they are, but for a single quote inside one, which opens
// no string and is blanked too.
std::string mask_for_scan(std::string_view sql);

// The text with every single-quoted literal blanked: each of its characters (code points), both
// quotes included, becomes one space, a doubled quote '' counting as one character. Only the
// single quote counts here, also inside a double-quoted name or a comment. A literal that is
// never closed blanks the rest of the text.
std::string mask_single_quoted_literals(std::string_view sql);

// How a column scan tells a column from the SQL around it, beyond what every scan skips (words
// in strings and comments, numbers, words that touch a letter outside A-Z, positional syntax
// words, the type after AS or "::" and the words that continue it, a word right before a
// string, which is a type or keyword of a typed literal, the names the expression declares and
// struct fields, as reference_words reads them).
struct ColumnScanRules {
  // Lower-case words taken for SQL wherever they stand.
  const std::set<std::string, std::less<>>* keywords;
  // Whether "name (" is a call as well; otherwise only "name(", with nothing between, is.
  bool call_after_blanks;
  // Whether the "t" of "t.amount" is a qualifier rather than a column.
  bool skip_qualifiers;
};

// The identifier-shaped words of `sql` that name columns, as written, left to right, repeats
// included.
std::vector<std::string> column_words(std::string_view sql, const ColumnScanRules& rules);

}  // namespace velora::zuvo_compiler::io
