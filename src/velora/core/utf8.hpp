#pragma once
// Well-formed UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF. DuckDB keeps text only in that form, and a value it cannot read must be refused
// where it enters rather than stored changed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velora::utf8 {

// Where and why a text stops being well-formed UTF-8.
struct Fault {
  size_t position = 0;        // byte offset of the sequence that does not decode
  size_t valid_after = 0;     // bytes after its lead byte that were still well-formed
  unsigned char lead = 0;     // the sequence's first byte
  const char* reason = "";    // "invalid start byte", "invalid continuation byte", "unexpected end of data"
};

// The first ill-formed sequence of `text`, or nothing when it is well-formed.
std::optional<Fault> first_fault(std::string_view text);

// "0xff": a byte as lower-case hexadecimal.
std::string hex_byte(unsigned char byte);

}  // namespace velora::utf8
