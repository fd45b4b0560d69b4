#pragma once
// Lexical helpers of the scans that take the identifier-shaped words of an SQL expression for
// column names: blanking string literals, and finding the words that are syntax by their place
// rather than by their spelling. A fixed word list cannot hold the latter: "day" or "zone" may
// well name a column elsewhere in the same expression.

#include <string>
#include <string_view>
#include <vector>

#include "velora/zuvo_compiler/io/config_values.hpp"

namespace velora::zuvo_compiler::io::detail {

// The expression with every single-quoted string literal blanked: each of its characters (code
// points), both quotes included, becomes one space, a doubled quote '' counting as one
// character; a literal that is never closed blanks the rest. With `keep_openings` the opening
// quote of each literal stays, so that a scan can still see where a literal stands.
std::string mask_literals(std::string_view sql, bool keep_openings);

// For each run of `runs` (the word runs of `masked`, an expression whose string literals are
// blanked, with or without their opening quote kept), whether it is one of:
//   - the unit after an INTERVAL value (INTERVAL 30 DAY, INTERVAL '3' months, INTERVAL (n) decade);
//   - the date part of EXTRACT(<part> FROM ...);
//   - a word of AT TIME ZONE, WITH TIME ZONE or WITHOUT TIME ZONE.
// Letter case does not matter.
std::vector<bool> positional_syntax_words(std::string_view masked, const std::vector<WordRun>& runs);

}  // namespace velora::zuvo_compiler::io::detail
