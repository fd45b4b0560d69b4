#pragma once
// The display forms of the host language (type names, truthiness, str() and repr()) that
// configuration error messages quote. Messages must match the original system's text byte for
// byte, so these follow the host's rules exactly rather than any C++ convention.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora::display {

using json = nlohmann::ordered_json;

// "dict", "list", "str", "int", "float", "bool" or "NoneType".
std::string type_name(const json& value);

// False for null, false, 0, 0.0, and empty text, lists and dicts; true otherwise (NaN included).
bool truthy(const json& value);

// The quoted form of a text: single quotes unless it holds ' and no "; backslash escapes for
// \\, \n, \r, \t and the quote; \xNN, \uNNNN or \UNNNNNNNN for non-printable characters.
// Ill-formed UTF-8 is shown as U+FFFD.
std::string repr(std::string_view text);

// repr of the equivalent host value: {'a': 1, 'b': [True, None]}, 'x', 1.0, ...
std::string repr(const json& value);

// Text as it is; every other value as its repr.
std::string str(const json& value);

// Shortest text that reads back to the same double, laid out as the host prints floats:
// "1.0", "0.1", "1e-05", "1e+16", "inf", "nan".
std::string float_repr(double value);

// "['a', 'b']": each item quoted as by repr.
std::string list_display(const std::vector<std::string>& items);

// "{'a', 'b'}", or "set()" when empty. Items are shown in the order given.
std::string set_display(const std::vector<std::string>& items);

std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace velora::display
