/*
 * Keeps an ordered list of column names with their cleaning kind and target property, and checks
 * what enters it. Construction, add_field and configuration objects all end in the set overload
 * that takes a FieldMetadata, which is where an entry is replaced or appended. Configuration
 * values are first checked and converted by the JSON overload. Lookups go through get, a linear
 * scan by exact name on which at, get_field_type and get_field_mapping are built.
 */
#include "velora/id_linker/field_registry.hpp"

#include <algorithm>
#include <ostream>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/text.hpp"

namespace velora::id_linker {
namespace {

using json = FieldRegistry::json;

// Built from FIELD_TYPES, so a kind added there also shows up in the error message.
std::string valid_types_display() {
  std::vector<std::string> names;
  for (FieldType type : FIELD_TYPES) names.emplace_back(to_string(type));
  return display::set_display(names);
}

[[noreturn]] void throw_invalid_type(std::string_view shown) {
  throw ValueError("Invalid field type: '" + std::string(shown) + "'. Must be one of " +
                   valid_types_display());
}

// The record check applied to a kind taken from a configuration value: containers cannot take
// part in a membership test at all; any other value is shown in its str() form.
FieldType field_type_from_json(const json& value) {
  if (value.is_array() || value.is_object()) {
    throw TypeError("A field type must be a single value, not " + std::string(value.is_array() ? "a list" : "a mapping"));
  }
  // A string that names no kind falls through to the same ValueError as a number, boolean or null.
  if (value.is_string()) {
    if (auto type = parse_field_type(value.get_ref<const std::string&>())) return *type;
  }
  throw_invalid_type(display::str(value));
}

// Stripping serves the test only. " id " passes and is stored with its spaces, while "  " is
// refused.
void check_field_name(const std::string& key) {
  if (text::strip(key).empty()) throw ValueError("Field name must be a non-empty string");
}

}  // namespace

std::string_view to_string(FieldType type) {
  switch (type) {
    case FieldType::Text: return "text";
    case FieldType::Email: return "email";
    case FieldType::Phonenumber: return "phonenumber";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  throw AssertionError("unknown FieldType");
}

// Searches through to_string, so the two directions cannot drift apart. "Email" gives nullopt
// because case counts.
std::optional<FieldType> parse_field_type(std::string_view text) {
  for (FieldType type : FIELD_TYPES) {
    if (to_string(type) == text) return type;
  }
  return std::nullopt;
}

// FieldType::Text is a placeholder until the text is parsed; an unknown kind throws, so it never
// remains as a silent default.
FieldMetadata::FieldMetadata(std::string_view type_text, std::string mapping_text)
    : type(FieldType::Text), mapping(std::move(mapping_text)) {
  auto parsed = parse_field_type(type_text);
  if (!parsed) throw_invalid_type(type_text);
  type = *parsed;
}

std::ostream& operator<<(std::ostream& out, const FieldMetadata& metadata) {
  return out << "FieldMetadata(type=" << display::repr(to_string(metadata.type))
             << ", mapping=" << display::repr(std::string_view(metadata.mapping)) << ")";
}

FieldRegistry::FieldRegistry(std::initializer_list<Entry> entries) {
  for (const auto& [name, metadata] : entries) set(name, metadata);
}

FieldRegistry::FieldRegistry(const json& initial_fields) {
  if (initial_fields.is_null()) return;
  if (!initial_fields.is_object()) {
    throw TypeError("Argument 'initial_fields' has incorrect type (expected dict, got " +
                    display::type_name(initial_fields) + ")");
  }
  // The ordered JSON type yields members in the order they were inserted, which becomes the
  // registry's order.
  for (const auto& [name, value] : initial_fields.items()) set(name, value);
}

void FieldRegistry::set(const std::string& key, FieldMetadata value) {
  // Runs before entries_ is touched, so a refused name changes nothing.
  check_field_name(key);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.first == key; });
  if (it != entries_.end()) {
    // Replacing keeps the position: setting a, b and then a again leaves the order a, b.
    it->second = std::move(value);
  } else {
    entries_.emplace_back(key, std::move(value));
  }
}

void FieldRegistry::set(const std::string& key, const json& value) {
  check_field_name(key);
  if (!value.is_object()) {
    throw TypeError("Field metadata for '" + key + "' must be a FieldMetadata or a mapping with type and mapping, got " +
                    display::repr(value));
  }
  // "type" is tested first, so it is the one reported when both keys are missing.
  for (const char* required : {"type", "mapping"}) {
    if (!value.contains(required)) {
      // The missing key stays attached as the cause, as the lookup error it stands for.
      try {
        throw KeyError(display::repr(std::string_view(required)));
      } catch (const KeyError&) {
        throw_chained(ValueError(
            std::string("Field metadata must contain both 'type' and 'mapping' keys. Missing: '") +
            required + "'"));
      }
    }
  }
  // Both are filled inside the try block, and entries_ is changed only by the final set, after
  // every check has passed.
  FieldType type;
  std::string mapping;
  try {
    type = field_type_from_json(value.at("type"));
    // A property name is text; a configured number or list cannot name a staging column.
    const json& mapping_value = value.at("mapping");
    if (!mapping_value.is_string()) {
      throw TypeError("mapping must be text, got " + display::repr(mapping_value));
    }
    mapping = mapping_value.get<std::string>();
  } catch (const TypeError& error) {
    // Adds the field's name to a TypeError about the kind or the mapping and reports it as a
    // ValueError.
    throw_chained(ValueError("Invalid field metadata for '" + key + "': " + error.what()));
  }
  set(key, FieldMetadata(type, std::move(mapping)));
}

void FieldRegistry::add_field(const std::string& field_name, FieldType field_type,
                              std::string mapping) {
  set(field_name, FieldMetadata(field_type, std::move(mapping)));
}

void FieldRegistry::add_field(const std::string& field_name, std::string_view field_type,
                              std::string mapping) {
  set(field_name, FieldMetadata(field_type, std::move(mapping)));
}

// The pointer refers into the entries_ vector, so appending a new name or erasing one can leave it
// dangling. Use it before changing the registry, or copy the record.
const FieldMetadata* FieldRegistry::get(std::string_view field_name) const {
  for (const auto& entry : entries_) {
    if (entry.first == field_name) return &entry.second;
  }
  return nullptr;
}

const FieldMetadata& FieldRegistry::at(std::string_view field_name) const {
  if (const FieldMetadata* metadata = get(field_name)) return *metadata;
  throw KeyError(display::repr(field_name));
}

void FieldRegistry::erase(std::string_view field_name) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.first == field_name; });
  if (it == entries_.end()) throw KeyError(display::repr(field_name));
  // Later entries move up one place and keep their order.
  entries_.erase(it);
}

std::optional<FieldType> FieldRegistry::get_field_type(std::string_view field_name) const {
  if (const FieldMetadata* metadata = get(field_name)) return metadata->type;
  return std::nullopt;
}

// Returns a copy, which stays valid after the registry changes, unlike the pointer from get.
std::optional<std::string> FieldRegistry::get_field_mapping(std::string_view field_name) const {
  if (const FieldMetadata* metadata = get(field_name)) return metadata->mapping;
  return std::nullopt;
}

std::vector<std::string> FieldRegistry::get_all_field_names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) names.push_back(entry.first);
  return names;
}

// Runs parallel to get_all_field_names: the same index in both lists belongs to the same entry, as
// long as the registry is not changed in between.
std::vector<std::string> FieldRegistry::get_all_mappings() const {
  std::vector<std::string> mappings;
  mappings.reserve(entries_.size());
  for (const auto& entry : entries_) mappings.push_back(entry.second.mapping);
  return mappings;
}

}  // namespace velora::id_linker
