#pragma once
// Which columns of one raw dataset carry identity information, how each is cleaned and which
// identity property it becomes. The identity builder takes a registry per added dataset; the
// scrubber cleans and renames the registered columns by it.

#include <array>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/export.hpp"

namespace velora::id_linker {

// The cleaning kind of a source column. Its text forms are "text", "email" and "phonenumber".
enum class FieldType { Text, Email, Phonenumber };

// The three kinds in their fixed order.
inline constexpr std::array<FieldType, 3> FIELD_TYPES = {FieldType::Text, FieldType::Email,
                                                         FieldType::Phonenumber};

// "text", "email" or "phonenumber".
VELORA_EXPORT std::string_view to_string(FieldType type);
// The kind of an exact, case-sensitive text form; nullopt for anything else.
VELORA_EXPORT std::optional<FieldType> parse_field_type(std::string_view text);

// One registry entry: a plain mutable record. Only construction from a kind's text checks it;
// later changes of the fields are not checked.
struct VELORA_EXPORT FieldMetadata {
  FieldType type;
  // The identity property (a staging-table column) that the source column becomes. Stored as given.
  std::string mapping;

  FieldMetadata(FieldType type, std::string mapping) : type(type), mapping(std::move(mapping)) {}
  // Throws ValueError "Invalid field type: '<type>'. Must be one of {...}" for an unknown kind.
  FieldMetadata(std::string_view type, std::string mapping);

  friend bool operator==(const FieldMetadata&, const FieldMetadata&) = default;
};

// FieldMetadata(type='text', mapping='first_name')
VELORA_EXPORT std::ostream& operator<<(std::ostream& out, const FieldMetadata& metadata);

// Ordered map from source column name to its FieldMetadata. Names are stored exactly as given
// (not trimmed, not lower-cased) and compared exactly; entries keep insertion order, and
// assigning to an existing name replaces its record at its place. Two names may share a property.
class VELORA_EXPORT FieldRegistry {
 public:
  using json = nlohmann::ordered_json;
  using Entry = std::pair<std::string, FieldMetadata>;
  using const_iterator = std::vector<Entry>::const_iterator;

  FieldRegistry() = default;
  // Each pair is assigned in order through set(), so a later duplicate name replaces the earlier
  // record at the earlier place.
  FieldRegistry(std::initializer_list<Entry> entries);
  // From a configuration value: null or an object whose values are objects with "type" and
  // "mapping". Anything else is a TypeError; the first failing entry ends construction.
  explicit FieldRegistry(const json& initial_fields);

  // Item assignment. ValueError "Field name must be a non-empty string" for an empty or
  // whitespace-only name. A failed assignment leaves the registry as it was.
  void set(const std::string& key, FieldMetadata value);
  // Item assignment of a configuration object holding "type" and "mapping" (further keys are
  // ignored). ValueError for a missing key, an unknown kind, or a kind or mapping of the wrong
  // JSON type; TypeError when `value` is not an object.
  void set(const std::string& key, const json& value);

  // Builds the record first, so an invalid kind is reported before a blank name.
  void add_field(const std::string& field_name, FieldType field_type, std::string mapping);
  void add_field(const std::string& field_name, std::string_view field_type, std::string mapping);

  std::optional<FieldType> get_field_type(std::string_view field_name) const;
  std::optional<std::string> get_field_mapping(std::string_view field_name) const;
  std::vector<std::string> get_all_field_names() const;
  // Every entry's mapping in insertion order, repeats included.
  std::vector<std::string> get_all_mappings() const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view field_name) const { return get(field_name) != nullptr; }
  // The record of exactly that name, or nullptr.
  const FieldMetadata* get(std::string_view field_name) const;
  // Throws KeyError naming the field when it is absent.
  const FieldMetadata& at(std::string_view field_name) const;
  // Throws KeyError naming the field when it is absent.
  void erase(std::string_view field_name);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const FieldRegistry&, const FieldRegistry&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace velora::id_linker
