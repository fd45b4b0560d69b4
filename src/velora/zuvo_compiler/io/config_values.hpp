#pragma once
// Reading configuration values the way the configuration reader, the configuration check, the
// table builders and the compiler all do: lookups in a configuration document with the host
// language's semantics (equality, truthiness, iteration, set membership) and the errors it raises
// on values of an unexpected shape; plus, in detail, the word scanner that finds identifier-shaped
// names in SQL text.
//
// The configuration is data written by people, so a value of the wrong shape must fail with the
// same kind of error and text the host would give, never with undefined behaviour.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/text.hpp"

namespace velora::zuvo_compiler::io {

using json = nlohmann::ordered_json;

// How a configuration value is named in messages: its kind and, shortened, its YAML/JSON text
// ("text \"consent\"", "the number 200", "a list [\"crm\"]", "a mapping {...}", "null").
std::string described_value(const json& value);

// TypeError "Argument '<argument>' has incorrect type (expected <expected>, got <type>)".
[[noreturn]] void throw_argument_type(std::string_view argument, std::string_view expected,
                                      const json& value);
// Throws the argument type error unless `value` is a mapping.
void require_dict(const json& value, std::string_view argument);

// The host's ==: numbers and booleans compare by value (True == 1 == 1.0), texts exactly,
// lists element by element, mappings by their key-value pairs.
bool host_equal(const json& a, const json& b);

// The value under `key` of a mapping, or nullptr when the key is absent. `mapping` must be an
// object (callers check the shape first).
const json* find(const json& mapping, std::string_view key);

// A value is given when it is present and truthy (not null, false, zero, or empty).
bool given(const json* value);

// The entries of a value that is gone through as a list of mappings. A list gives its elements;
// an empty text or mapping gives nothing; a non-empty text or mapping fails with AttributeError,
// anything else with TypeError, each naming what was expected and what the value is.
std::vector<const json*> entries(const json& value);

// `entry` itself when it is a mapping; otherwise AttributeError "expected a mapping, got <value>".
const json& mapping_entry(const json& entry);

// TypeError for lists and mappings, which cannot be compared with names or set members.
void require_hashable(const json& value);

// A set of configuration values with the host's membership rules: adding or looking up a list or
// mapping fails as unhashable; members compare by host_equal. Insertion order is kept.
class ValueSet {
 public:
  void add(const json& value);
  bool contains(const json& value) const;
  const std::vector<json>& items() const { return items_; }

 private:
  std::vector<json> items_;
};

// The text of `value` lower-cased by the Unicode rules; AttributeError "expected text, got
// <value>" when it is not text.
std::string lower_text(const json& value);

// Whether `value` is text made only of whitespace (the empty text included); AttributeError
// "expected text, got <value>" when it is not text.
bool blank_text(const json& value);

}  // namespace velora::zuvo_compiler::io
