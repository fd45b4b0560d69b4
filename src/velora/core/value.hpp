#pragma once
// One nullable cell of a DataFrame or one bound SQL parameter.

#include <cstdint>
#include <string>
#include <variant>

#include "velora/export.hpp"

namespace velora {

// Days since 1970-01-01.
struct VELORA_EXPORT Date {
  int32_t days = 0;
  friend bool operator==(const Date&, const Date&) = default;
};
// Naive date-time: microseconds since 1970-01-01 00:00:00, no zone.
struct VELORA_EXPORT Timestamp {
  int64_t micros = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
// Zone-aware instant: microseconds since the UTC epoch.
struct VELORA_EXPORT TimestampTz {
  int64_t micros = 0;
  friend bool operator==(const TimestampTz&, const TimestampTz&) = default;
};

using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Date, Timestamp, TimestampTz>;

inline bool is_null(const Value& value) { return std::holds_alternative<std::monostate>(value); }

// Text shown in messages and tests: "NULL", "true", numbers, the text itself, ISO dates.
VELORA_EXPORT std::string to_display(const Value& value);

}  // namespace velora
