/*
 * Renders JSON values, text and floats in the notation of the host language, for use in messages.
 * Each function that takes a JSON value switches on its stored type, and str() falls back to
 * repr() for whatever is not text. repr() walks objects and arrays recursively, handing keys and
 * strings to the text overload and floats to float_repr(). The list and set forms quote their
 * items through that same text overload, so escaping is decided in one place. Nothing here keeps
 * state between calls; binary and discarded JSON values end in an AssertionError.
 */
#include "velora/core/host_display.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "velora/core/errors.hpp"

namespace velora::display {
namespace {

// The host prints a character as is unless it is a control, format, surrogate, private-use,
// unassigned or separator character (the plain space excepted).
bool is_printable(char32_t code_point) {
  // The plain space is itself a U_SPACE_SEPARATOR, so it has to be let through before the switch
  // rejects that category.
  if (code_point == U' ') return true;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Writes exactly `digits` lowercase hex digits, highest first, keeping leading zeros: U+00A0 with
// prefix x and 2 digits gives \xa0.
void append_hex_escape(std::string& out, char prefix, char32_t code_point, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(HEX[(code_point >> shift) & 0xF]);
  }
}

// The ICU macro checks neither the code point nor the room left. Four bytes is the longest UTF-8
// sequence, and the caller passes only code points that came out of the decoder in repr().
void append_utf8(std::string& out, char32_t code_point) {
  char buffer[4];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, code_point);
  out.append(buffer, length);
}

[[noreturn]] void unsupported() {
  throw AssertionError("binary or discarded JSON values have no host display form");
}

}  // namespace

std::string type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::object: return "dict";
    case json::value_t::array: return "list";
    case json::value_t::string: return "str";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "NoneType";
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  unsupported();
}

bool truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
    case json::value_t::array: return !value.empty();
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    // Signed and unsigned numbers are each read in their own storage type, so a value above the
    // int64 range is not converted on the way.
    case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return value.get<double>() != 0.0;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::null: return false;
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  unsupported();
}

std::string repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // With both kinds of quote present the single quote wins and the inner single quotes are
  // escaped; with only single quotes, it's becomes "it's" and needs no escape.
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    UChar32 decoded;
    // Advances i past at least one byte even on ill-formed input, so the loop ends. The U+FFFD it
    // then yields counts as printable and is written out as UTF-8.
    U8_NEXT_OR_FFFD(bytes, i, size, decoded);
    const auto c = static_cast<char32_t>(decoded);
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (is_printable(c)) {
      append_utf8(out, c);
    } else if (c <= 0xFF) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex_escape(out, 'u', c, 4);
    } else {
      append_hex_escape(out, 'U', c, 8);
    }
  }
  out.push_back(quote);
  return out;
}

std::string repr(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // The explicit string_view picks the text overload; a std::string converts equally well to
        // json, which would make the call ambiguous.
        out += repr(std::string_view(key));
        out += ": ";
        out += repr(item);
      }
      return out + "}";
    }
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case json::value_t::string: return repr(std::string_view(value.get_ref<const std::string&>()));
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float: return float_repr(value.get<double>());
    case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case json::value_t::null: return "None";
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  unsupported();
}

// Only a top-level string loses its quotes: "a" gives a, but ["a"] gives ['a'], because nested
// items go through repr().
std::string str(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

std::string float_repr(double value) {
  // NaN and the infinities leave first, since their text has no exponent for the parsing below to
  // find.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+15", then re-laid out.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_pos = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e_pos);
  // atoi accepts the leading plus sign and zeros of "+15" or "-05"; the copy supplies the
  // terminator it needs.
  const int exponent = std::atoi(std::string(scientific.substr(e_pos + 1)).c_str());

  std::string out;
  // The sign is taken off the text rather than from a comparison with zero, so negative zero comes
  // out as -0.0.
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int n_digits = static_cast<int>(digits.size());
  // Position of the decimal point relative to the digit string: value = 0.DIGITS * 10^point.
  const int point = exponent + 1;

  // Equivalent to a decimal exponent from -4 to 15: 0.0001 (point -3) is still written out in
  // full, while 0.00001 (point -4) and 1e16 (point 17) take the exponent form.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      // 0.05 has digits "5" and point -1, so one zero goes between "0." and the 5.
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point < n_digits) {
      // 123.45 has digits "12345" and point 3, which splits them into 123 and 45.
      out += digits.substr(0, static_cast<std::size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(point));
    } else {
      out += digits;
      // 1200 has digits "12" and point 4, so two zeros are added; the ".0" then keeps a whole
      // float distinct from an integer.
      out.append(static_cast<std::size_t>(point - n_digits), '0');
      out += ".0";
    }
    return out;
  }

  out.push_back(digits.front());
  if (n_digits > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const std::string magnitude = std::to_string(std::abs(exponent));
  // The exponent has at least two digits: 1e-05, but 1e+100.
  if (magnitude.size() < 2) out.push_back('0');
  out += magnitude;
  return out;
}

std::string list_display(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += repr(std::string_view(items[i]));
  }
  return out + "]";
}

std::string set_display(const std::vector<std::string>& items) {
  // An empty pair of braces is already what repr() gives for an empty object, so the empty set
  // needs its own form.
  if (items.empty()) return "set()";
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += repr(std::string_view(items[i]));
  }
  return out + "}";
}

// Items go in verbatim, without quoting or escaping; an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace velora::display
