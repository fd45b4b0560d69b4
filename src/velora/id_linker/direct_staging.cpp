#include "velora/id_linker/direct_staging.hpp"

#include <algorithm>

#include "velora/core/sql_text.hpp"
#include "velora/id_linker/constants.hpp"

namespace velora::id_linker::detail {
namespace {

namespace c = constants;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::optional<DirectStaging> direct_staging(const CleaningSelect& cleaning, const FieldRegistry& field_map,
                                            const std::vector<std::string>& properties,
                                            const std::string& dataset_name, const std::string& key) {
  const std::vector<std::string>& columns = cleaning.columns;
  const auto index_of = [&](std::string_view name) -> std::optional<size_t> {
    const auto found = std::find(columns.begin(), columns.end(), name);
    if (found == columns.end()) return std::nullopt;
    return static_cast<size_t>(found - columns.begin());
  };

  // Every registered column cleaned, and each one's property in the list.
  std::vector<std::string> mapped;
  for (const auto& [name, metadata] : field_map) {
    if (!contains(cleaning.cleaned_columns, name) || !contains(properties, metadata.mapping)) return std::nullopt;
    if (!contains(mapped, metadata.mapping)) mapped.push_back(metadata.mapping);
  }
  if (mapped.empty()) return std::nullopt;

  // The key is a text column of its own: neither registered nor a property.
  const auto key_index = index_of(key);
  if (!key_index || cleaning.types[*key_index] != DUCKDB_TYPE_VARCHAR) return std::nullopt;
  if (field_map.get(key) != nullptr || contains(properties, key) || contains(mapped, key)) return std::nullopt;

  // No column that would bring profile data or stand in for one the run makes itself.
  for (const char* own : {c::UNIQUE_ID_COLUMN_NAME, c::SOURCE_DATASET_COLUMN_NAME, c::PROFILE_ID_COLUMN_NAME,
                          c::CREATED_DATE_COLUMN_NAME, c::MODIFIED_DATE_COLUMN_NAME}) {
    if (index_of(own)) return std::nullopt;
  }
  if (key != c::SOURCE_ID_COLUMN_NAME && index_of(c::SOURCE_ID_COLUMN_NAME)) return std::nullopt;

  const std::string key_value = cleaning.expressions[*key_index];
  const std::string dataset = sql::quote_literal(dataset_name);
  DirectStaging staging;
  std::string items = dataset + " || '__' || COALESCE(" + key_value + ", 'None') AS " + c::UNIQUE_ID_COLUMN_NAME +
                      ", " + dataset + " AS " + c::SOURCE_DATASET_COLUMN_NAME + ", " + key_value + " AS " +
                      c::SOURCE_ID_COLUMN_NAME;
  staging.columns = {c::UNIQUE_ID_COLUMN_NAME, c::SOURCE_DATASET_COLUMN_NAME, c::SOURCE_ID_COLUMN_NAME};
  staging.record_ids = "SELECT " + items + cleaning.from_table;
  for (const std::string& property : properties) {
    std::string value;
    if (contains(mapped, property)) {
      // The first non-null cleaned value among the property's registered columns, in registry order.
      size_t sources = 0;
      for (const auto& [name, metadata] : field_map) {
        if (metadata.mapping != property) continue;
        value += (sources++ == 0 ? "" : ", ") + cleaning.expressions[*index_of(name)];
      }
      if (sources > 1) value = "COALESCE(" + value + ")";
    } else if (const auto raw = index_of(property); raw && field_map.get(property) == nullptr) {
      // An unregistered column named like a property is staged as it stands.
      if (cleaning.types[*raw] != DUCKDB_TYPE_VARCHAR) return std::nullopt;
      value = cleaning.expressions[*raw];
    } else {
      continue;
    }
    items += ", " + value + " AS " + sql::quote_identifier(property);
    staging.columns.push_back(property);
  }
  // Without the cleaning's ORDER BY: staged records are read by key, and sorting every record
  // back into the file's order cost more than writing them.
  staging.select = cleaning.with + "SELECT " + items + cleaning.from;
  return staging;
}

}  // namespace velora::id_linker::detail
