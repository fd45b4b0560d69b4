#pragma once
// Lexical helpers for configured SQL: reading literals, quoted names and comments as DuckDB's
// scanner does, and, for the scans that take the identifier-shaped words of an expression for
// column names, finding the words that are syntax by their place rather than by their spelling.
// A fixed word list cannot hold the latter: "day" or "zone" may well name a column elsewhere in
// the same expression.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velora/zuvo_compiler/io/config_values.hpp"

namespace velora::zuvo_compiler::io::detail {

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

// For each run of `runs` (the word runs of `masked`, an expression whose string literals are
// blanked, with or without their opening quote kept), whether it is one of:
//   - the unit after an INTERVAL value (INTERVAL 30 DAY, INTERVAL '3' months, INTERVAL (n) decade);
//   - the date part of EXTRACT(<part> FROM ...);
//   - a word of AT TIME ZONE, WITH TIME ZONE or WITHOUT TIME ZONE;
//   - a word of a multi-word type name (TIMESTAMP WITH TIME ZONE, DOUBLE PRECISION, CHARACTER
//     VARYING) or of SIMILAR TO;
//   - the table after a query's FROM (not EXTRACT's or IS DISTINCT FROM's) or after JOIN.
// Letter case does not matter.
std::vector<bool> positional_syntax_words(std::string_view masked, const std::vector<WordRun>& runs);

}  // namespace velora::zuvo_compiler::io::detail
