#pragma once
// SHA-256 of short texts as lower-case hex, the form DuckDB's sha256() returns. Uses the CPU's
// SHA instructions where it has them and a portable implementation otherwise; both give the
// same digest.

#include <string>
#include <string_view>

namespace velora {

inline constexpr size_t SHA256_HEX_LENGTH = 64;

// Writes the 64 hex digits of SHA-256(data) to `out` (no terminator).
void sha256_hex(std::string_view data, char* out);

std::string sha256_hex(std::string_view data);

namespace detail {
// The portable implementation alone, so that tests can compare it with the accelerated one.
void sha256_hex_portable(std::string_view data, char* out);
// Whether sha256_hex uses the CPU's SHA instructions on this machine.
bool sha256_uses_cpu_instructions();
}  // namespace detail

}  // namespace velora
