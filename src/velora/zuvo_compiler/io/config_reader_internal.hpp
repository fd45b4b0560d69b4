#pragma once
// The configuration reader's literal masking, which its tests and fuzz target check on their own,
// and what the compiler's loads expect beside the measures they bind.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/zuvo_compiler/types.hpp"

namespace velora::zuvo_compiler::io {

// The expression with every single-quoted string literal blanked: each of its characters (code
// points), both quotes included, becomes one space, a doubled quote '' counting as one
// character. A literal that is never closed blanks the rest of the text.
std::string _mask_string_literals(std::string_view sql_expr);

// get_expected_columns without the columns of a fact source's measures: the compiler's load binds
// the measures over the loaded table instead of reading their words (see
// transform/measure_columns.hpp).
std::vector<std::string> get_expected_columns_without_measures(const CompilerConfig& config,
                                                               const ConfigSourceType& source_type,
                                                               const nlohmann::ordered_json* source_config);

}  // namespace velora::zuvo_compiler::io
