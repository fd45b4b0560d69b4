#pragma once
// Reading the configuration document the way the table builders need: each builder applies its
// own defaults to whatever the document holds when it runs, and a value of an unexpected shape
// fails with an error that says what was expected and what the value is (which the builder then
// wraps). The configuration check refuses such shapes; they reach a builder only when the caller
// changes the document after the check.

#include <string>
#include <string_view>
#include <vector>

#include "velora/zuvo_compiler/io/config_values.hpp"

namespace velora::zuvo_compiler::transform::detail {

using json = nlohmann::ordered_json;

const json& none_value();
const json& empty_list();
const json& empty_mapping();

// The value under `key` of a mapping, or `fallback` when the key is absent. A value that is not a
// mapping throws AttributeError ("expected a mapping to read 'name' from, got a list [...]").
const json& get_or(const json& mapping, std::string_view key, const json& fallback = none_value());

// The items that iterating the value yields: a list's elements, a mapping's keys, a text's
// characters. Anything else throws TypeError ("expected a list, got the number 5").
std::vector<json> iterate(const json& value);

// Throws TypeError for a list or mapping, which cannot be a set member or a mapping key; the
// text lower-cased, or AttributeError ("expected text, got the number 5") for any other value.
// The same rules as the configuration reader and check apply.
using io::lower_text;
using io::require_hashable;

// The text itself, or TypeError "<what> must be text, got <value>" for any other value.
const std::string& require_text(const json& value, std::string_view what);

// The text form of a value: a text as it is, anything else as the host displays it.
std::string text_form(const json& value);

// "Argument 'config' has incorrect type (expected dict, got <type>)" unless `config` is a mapping.
void require_config_mapping(const json& config);

}  // namespace velora::zuvo_compiler::transform::detail
