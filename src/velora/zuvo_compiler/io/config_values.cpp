/*
 * Compares, looks up and checks JSON configuration values by the host language's rules, which
 * differ from the JSON library's own. Typed access comes after a check of the kind, so a value of
 * the wrong shape ends in a TypeError or AttributeError that names it. Equality is the base for
 * set membership: ValueSet scans its items with host_equal, which calls itself for the contents of
 * lists and mappings. ValueSet stores copies, while find, entries and mapping_entry hand out
 * pointers or references into the caller's document, which must outlive them.
 */
#include "velora/zuvo_compiler/io/config_values.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/text.hpp"

namespace velora::zuvo_compiler::io {
namespace {

bool is_integral(const json& value) {
  return value.is_boolean() || value.is_number_integer();  // number_integer covers unsigned too
}

std::int64_t as_signed(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return value.get<std::int64_t>();
}

// An unsigned value above INT64_MAX would wrap when read as signed: 18446744073709551615 would
// become -1 and equal a real -1. Such values are therefore compared as unsigned, and one of them
// never equals a value that fits.
bool integral_equal(const json& a, const json& b) {
  const bool a_big = a.is_number_unsigned() && a.get<std::uint64_t>() > INT64_MAX;
  const bool b_big = b.is_number_unsigned() && b.get<std::uint64_t>() > INT64_MAX;
  if (a_big || b_big) {
    return a_big && b_big && a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  return as_signed(a) == as_signed(b);
}

double as_double(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return value.get<double>();
}

// Enough of a value to recognise it in the document.
constexpr size_t SHOWN_LENGTH = 60;

}  // namespace

std::string described_value(const json& value) {
  // The replace handler swaps invalid UTF-8 for a replacement character. The default handler would
  // throw here and hide the error that is being reported.
  std::string shown = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (shown.size() > SHOWN_LENGTH) {
    // The limit counts bytes, so the cut moves back while it stands on a UTF-8 continuation byte.
    // If a two-byte character fills bytes 59 and 60, the cut goes from 60 to 59 and the character
    // is left out whole.
    size_t end = SHOWN_LENGTH;
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;  // whole characters only
    shown = shown.substr(0, end) + "...";
  }
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return shown;
    case json::value_t::string: return "text " + shown;
    case json::value_t::array: return "a list " + shown;
    case json::value_t::object: return "a mapping " + shown;
    default: return "the number " + shown;
  }
}


void throw_argument_type(std::string_view argument, std::string_view expected, const json& value) {
  throw TypeError("Argument '" + std::string(argument) + "' has incorrect type (expected " +
                  std::string(expected) + ", got " + display::type_name(value) + ")");
}

void require_dict(const json& value, std::string_view argument) {
  if (!value.is_object()) throw_argument_type(argument, "dict", value);
}

// Numbers and booleans come first because they may be equal across JSON types: true equals 1 and
// 1.0, but the text "1" does not.
bool host_equal(const json& a, const json& b) {
  const bool a_number = a.is_number() || a.is_boolean();
  const bool b_number = b.is_number() || b.is_boolean();
  if (a_number || b_number) {
    if (!(a_number && b_number)) return false;
    // Two integers are compared without double, which cannot hold every integer above 2^53.
    if (is_integral(a) && is_integral(b)) return integral_equal(a, b);
    return as_double(a) == as_double(b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null: return true;
    case json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!host_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      // With equal sizes, finding each key of one mapping in the other is enough. Key order does
      // not count, whereas the == of an ordered JSON object would compare it.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !host_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// The pointer leads into the mapping itself. Adding or removing keys may move the entries and
// leave it dangling.
const json* find(const json& mapping, std::string_view key) {
  auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

bool given(const json* value) { return value != nullptr && display::truthy(*value); }

// The elements of a list are returned unchecked; callers pass each through mapping_entry when they
// need a mapping. Null falls to the last case and fails with TypeError, so callers replace an
// absent key with an empty list first.
std::vector<const json*> entries(const json& value) {
  std::vector<const json*> result;
  switch (value.type()) {
    case json::value_t::array:
      result.reserve(value.size());
      for (const auto& item : value) result.push_back(&item);
      return result;
    case json::value_t::string:
    case json::value_t::object: {
      // The host goes through the characters or keys, which are texts without get().
      const bool empty = value.is_string() ? value.get_ref<const std::string&>().empty() : value.empty();
      if (!empty) throw AttributeError("expected a list of mappings, got " + described_value(value));
      return result;
    }
    default: throw TypeError("expected a list of mappings, got " + described_value(value));
  }
}

const json& mapping_entry(const json& entry) {
  if (!entry.is_object()) throw AttributeError("expected a mapping, got " + described_value(entry));
  return entry;
}

void require_hashable(const json& value) {
  if (value.is_array() || value.is_object()) {
    throw TypeError("expected a single value (text or a number), got " + described_value(value));
  }
}

void ValueSet::add(const json& value) {
  // The check stands before the scan so that a list or mapping fails even while the set is empty.
  require_hashable(value);
  for (const auto& item : items_) {
    // The first of several equal values stays: after 1, adding true or 1.0 changes nothing and
    // items() still holds 1.
    if (host_equal(item, value)) return;
  }
  items_.push_back(value);
}

bool ValueSet::contains(const json& value) const {
  require_hashable(value);
  for (const auto& item : items_) {
    if (host_equal(item, value)) return true;
  }
  return false;
}

std::string lower_text(const json& value) {
  if (!value.is_string()) throw AttributeError("expected text, got " + described_value(value));
  return text::to_lower(value.get_ref<const std::string&>());
}

bool blank_text(const json& value) {
  if (!value.is_string()) throw AttributeError("expected text, got " + described_value(value));
  return text::strip(value.get_ref<const std::string&>()).empty();
}

}  // namespace velora::zuvo_compiler::io
