#pragma once
// Shared pieces of the fuzz targets. A target treats exceptions by kind:
// every refusal the library documents is a velora::Error and is caught; any other exception
// reaches libFuzzer as an abort, like a crash or a sanitizer report.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "velora/core/logging.hpp"

namespace velora::fuzz {

// Fails the run when a documented property of a result does not hold.
#define VELORA_FUZZ_REQUIRE(condition)                                                        \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Log records are formatted for nobody here; writing them would drown libFuzzer's own output.
inline void quiet_logs() { set_log_level(spdlog::level::off); }

}  // namespace velora::fuzz
