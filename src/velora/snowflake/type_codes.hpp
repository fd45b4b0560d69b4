#pragma once
// The connector's type-code table: the integer type codes a cursor description may carry, and
// the warehouse type name of each.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace velora::snowflake {

inline constexpr std::array<std::pair<int64_t, std::string_view>, 17> FIELD_ID_TO_NAME{{
    {0, "FIXED"},
    {1, "REAL"},
    {2, "TEXT"},
    {3, "DATE"},
    {4, "TIMESTAMP"},
    {5, "VARIANT"},
    {6, "TIMESTAMP_LTZ"},
    {7, "TIMESTAMP_TZ"},
    {8, "TIMESTAMP_NTZ"},
    {9, "OBJECT"},
    {10, "ARRAY"},
    {11, "BINARY"},
    {12, "TIME"},
    {13, "BOOLEAN"},
    {14, "GEOGRAPHY"},
    {15, "GEOMETRY"},
    {16, "VECTOR"},
}};

// The name of `code` in FIELD_ID_TO_NAME, or nullopt for a code the table lacks.
std::optional<std::string_view> field_type_name(int64_t code);

// The code of `name` (exact, upper-case) in FIELD_ID_TO_NAME, or nullopt.
std::optional<int64_t> field_type_code(std::string_view name);

}  // namespace velora::snowflake
