#pragma once
// The configuration reader's literal masking, which its tests and fuzz target check on their own.

#include <string>
#include <string_view>

namespace velora::zuvo_compiler::io {

// The expression with every single-quoted string literal blanked: each of its characters (code
// points), both quotes included, becomes one space, a doubled quote '' counting as one
// character. A literal that is never closed blanks the rest of the text.
std::string _mask_string_literals(std::string_view sql_expr);

}  // namespace velora::zuvo_compiler::io
