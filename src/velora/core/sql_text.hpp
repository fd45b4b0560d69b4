#pragma once
// Quoting for names and literals that enter SQL text.

#include <string>
#include <string_view>

namespace velora::sql {

// "name" with inner double quotes doubled.
std::string quote_identifier(std::string_view name);
// 'text' with inner single quotes doubled.
std::string quote_literal(std::string_view text);

}  // namespace velora::sql
