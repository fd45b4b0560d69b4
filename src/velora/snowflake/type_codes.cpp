/*
 * Both lookups scan FIELD_ID_TO_NAME from the front, one by code and the other by name.
 */
#include "velora/snowflake/type_codes.hpp"

namespace velora::snowflake {

// The returned view points at a string literal, so it never dangles.
std::optional<std::string_view> field_type_name(int64_t code) {
  for (const auto& [id, name] : FIELD_ID_TO_NAME) {
    if (id == code) return name;
  }
  return std::nullopt;
}

std::optional<int64_t> field_type_code(std::string_view name) {
  for (const auto& [id, entry] : FIELD_ID_TO_NAME) {
    if (entry == name) return id;
  }
  return std::nullopt;
}

}  // namespace velora::snowflake
