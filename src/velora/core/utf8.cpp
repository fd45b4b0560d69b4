#include "velora/core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velora::utf8 {

namespace {

// Most identifying text is ASCII; eight bytes are tested at a time until the first that is not.
size_t ascii_prefix(const unsigned char* bytes, size_t size) {
  constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if (word & HIGH_BITS) break;
  }
  while (i < size && bytes[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::optional<Fault> first_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = ascii_prefix(bytes, size);
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // shorter forms exist
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // shorter forms exist
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    if (length == 0) return Fault{i, 0, lead, "invalid start byte"};
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= size) return Fault{i, k - 1, lead, "unexpected end of data"};
      const unsigned char byte = bytes[i + k];
      const bool ok = k == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
      if (!ok) return Fault{i, k - 1, lead, "invalid continuation byte"};
    }
    i += length;
  }
  return std::nullopt;
}

std::string hex_byte(unsigned char byte) {
  static constexpr char HEX[] = "0123456789abcdef";
  return std::string("0x") + HEX[byte >> 4] + HEX[byte & 0xF];
}

}  // namespace velora::utf8
