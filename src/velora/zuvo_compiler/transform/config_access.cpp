/*
 * Gives the table builders typed access to configuration values and throws an error describing the
 * value when its shape is wrong. Lookups and text checks return references into the document or to
 * shared constants, whereas iteration returns copies.
 */
#include "velora/zuvo_compiler/transform/config_access.hpp"

#include <algorithm>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"

namespace velora::zuvo_compiler::transform::detail {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for stray continuation bytes).
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// The static object outlives every call, so get_or can hand out a reference to it as its default
// fallback.
const json& none_value() {
  static const json value = nullptr;
  return value;
}

const json& empty_list() {
  static const json value = json::array();
  return value;
}

const json& empty_mapping() {
  static const json value = json::object();
  return value;
}

const json& get_or(const json& mapping, std::string_view key, const json& fallback) {
  if (!mapping.is_object()) {
    throw AttributeError("expected a mapping to read '" + std::string(key) + "' from, got " +
                         io::described_value(mapping));
  }
  auto found = mapping.find(key);
  // A key present with a null value returns that null, not the fallback. The reference is valid
  // only as long as the mapping, or the caller's fallback, lives.
  return found == mapping.end() ? fallback : *found;
}

std::vector<json> iterate(const json& value) {
  std::vector<json> items;
  if (value.is_array()) {
    items.assign(value.begin(), value.end());
  } else if (value.is_object()) {
    for (const auto& [key, ignored] : value.items()) items.emplace_back(key);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    for (size_t at = 0; at < text.size();) {
      // The cap handles a sequence cut off at the end of the text: a lead byte 0xE2 with one byte
      // after it asks for 3 but takes the 2 that remain.
      size_t length = std::min(utf8_length(static_cast<unsigned char>(text[at])), text.size() - at);
      items.emplace_back(text.substr(at, length));
      at += length;
    }
  } else {
    throw TypeError("expected a list, got " + io::described_value(value));
  }
  return items;
}

const std::string& require_text(const json& value, std::string_view what) {
  if (!value.is_string()) {
    throw TypeError(std::string(what) + " must be text, got " + io::described_value(value));
  }
  // The reference points into `value`, so it must not outlive it.
  return value.get_ref<const std::string&>();
}

std::string text_form(const json& value) { return display::str(value); }

void require_config_mapping(const json& config) { io::require_dict(config, "config"); }

}  // namespace velora::zuvo_compiler::transform::detail
