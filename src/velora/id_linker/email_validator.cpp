/*
 * Checks one e-mail address and rewrites it into a normal form, using ICU for what lies outside
 * ASCII. validate_email_into drives the work: it strips and splits the address, runs the local
 * part through check_local_part and NFC, brings the domain to lower-case ASCII by hand or through
 * idna_forms, and then lets check_ascii_domain judge it. The first refusal ends the run. The order
 * matters, because later steps index into text that earlier ones showed to be non-empty and well
 * formed. validate_email follows the same path and turns a refusal into an exception.
 */
#include "velora/id_linker/email_validator.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "velora/core/text.hpp"

namespace velora::id_linker {
namespace {

// Limits in bytes, not characters. The local part is counted after NFC, and the domain and its
// labels in their ASCII form, so a non-ASCII domain is measured by its longer or shorter "xn--"
// spelling.
constexpr std::size_t MAX_ADDRESS = 254;
constexpr std::size_t MAX_LOCAL_PART = 64;
constexpr std::size_t MAX_DOMAIN = 253;
constexpr std::size_t MAX_LABEL = 63;
// No address that passes can be longer than this before normalisation; refusing longer input at
// once keeps the work per value bounded and within ICU's 32-bit lengths.
constexpr std::size_t MAX_INPUT_BYTES = 4096;

// The refusals are string literals, so a returned pointer stays valid for the whole run and nobody
// has to free it; nullptr stands for success.
constexpr const char* EMPTY = "The email address is empty.";
constexpr const char* TOO_LONG = "The email address is too long.";
constexpr const char* NOT_UTF8 = "The email address is not valid UTF-8.";
constexpr const char* NO_AT = "An email address must have an @-sign.";
constexpr const char* NOTHING_BEFORE_AT = "There must be something before the @-sign.";
constexpr const char* NOTHING_AFTER_AT = "There must be something after the @-sign.";
constexpr const char* LOCAL_BAD_CHARS = "The part before the @-sign contains invalid characters.";
constexpr const char* LOCAL_LEADING_DOT = "An email address cannot start with a period.";
constexpr const char* LOCAL_TRAILING_DOT =
    "An email address cannot have a period immediately before the @-sign.";
constexpr const char* DOUBLE_DOT = "An email address cannot have two periods in a row.";
constexpr const char* LOCAL_TOO_LONG = "The part before the @-sign is too long.";
constexpr const char* DOMAIN_LITERAL = "Address literals are not accepted after the @-sign.";
constexpr const char* DOMAIN_IDNA =
    "The part after the @-sign is not a valid internationalized domain name.";
constexpr const char* DOMAIN_TOO_LONG = "The part after the @-sign is too long.";
constexpr const char* DOMAIN_TRAILING_DOT = "An email address cannot end with a period.";
constexpr const char* DOMAIN_LEADING_DOT =
    "An email address cannot have a period immediately after the @-sign.";
constexpr const char* DOMAIN_BAD_CHARS = "The part after the @-sign contains invalid characters.";
constexpr const char* LABEL_TOO_LONG = "A label of the part after the @-sign is too long.";
constexpr const char* LABEL_HYPHEN =
    "A label of the part after the @-sign cannot start or end with a hyphen.";
constexpr const char* DOMAIN_NO_DOT =
    "The part after the @-sign is not valid. It should have a period.";
constexpr const char* DOMAIN_BAD_TLD =
    "The part after the @-sign is not valid. It is not within a valid top-level domain.";
constexpr const char* DOMAIN_SPECIAL_USE =
    "The part after the @-sign is a special-use or reserved name that cannot be used with email.";

// Compared with the last label only: "printer.local" is refused, "local.example.com" is not. A
// bare "localhost" has one label and already fails with DOMAIN_NO_DOT.
constexpr std::array<std::string_view, 6> SPECIAL_USE_TLDS = {"arpa", "invalid", "local",
                                                              "localhost", "onion", "test"};

// RFC 5322 atext, which the dot-atom local part is made of.
constexpr std::array<bool, 128> make_atext_table() {
  // Entries start as false, so whatever is not listed below is refused, including space, quotes
  // and a further "@". The dot is absent too, as check_local_part handles it before the lookup.
  std::array<bool, 128> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-/=?^_`{|}~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 128> ATEXT = make_atext_table();

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Bytes of 0x80 and above match neither range, whether char is signed or not.
bool is_ascii_space(char c) {
  // The ASCII members of the host's whitespace set.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// Returns a view into the caller's buffer without copying; an all-whitespace text gives an empty
// view.
std::string_view strip_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// U8_NEXT advances i past each sequence and sets c negative when it is ill-formed. The length is
// narrowed to 32 bits, so the caller must bound the size first.
bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Works as a list of admitted general categories. Separators and the "other" group (control,
// format, surrogate, private use, unassigned) are left out of the mask and so refused.
bool is_allowed_non_ascii(UChar32 c) {
  constexpr uint32_t allowed = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(c) & allowed) != 0;
}

// Dot-atom check over a well-formed UTF-8 local part.
const char* check_local_part(std::string_view local) {
  // front() and back() need a non-empty local part, which validate_email_into makes sure of before
  // the call.
  if (local.front() == '.') return LOCAL_LEADING_DOT;
  if (local.back() == '.') return LOCAL_TRAILING_DOT;
  const auto* bytes = reinterpret_cast<const uint8_t*>(local.data());
  const auto length = static_cast<int32_t>(local.size());
  bool previous_dot = false;
  int32_t i = 0;
  while (i < length) {
    const uint8_t byte = bytes[i];
    if (byte < 0x80) {
      ++i;
      if (byte == '.') {
        if (previous_dot) return DOUBLE_DOT;
        // The flag survives only until the next byte that is not a dot, so "a..b" is refused at
        // its second dot while "a.b.c" passes.
        previous_dot = true;
        continue;
      }
      previous_dot = false;
      // The index stays within the 128 entries because this branch handles only bytes below 0x80.
      if (!ATEXT[byte]) return LOCAL_BAD_CHARS;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !is_allowed_non_ascii(c) || text::is_unicode_whitespace(static_cast<char32_t>(c))) {
      return LOCAL_BAD_CHARS;
    }
    previous_dot = false;
  }
  return nullptr;
}

const icu::Normalizer2& nfc() {
  // ICU owns this instance, so it is held as a plain pointer and must not be deleted. If the
  // lambda throws, the static stays uninitialised and the next call tries again.
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
      throw RuntimeError(std::string("ICU NFC normalizer unavailable: ") + u_errorName(status));
    }
    return normalizer;
  }();
  return *instance;
}

// IDNA objects are immutable and safe to share between threads.
const icu::IDNA& uts46() {
  // Unlike the NFC instance, this object belongs to the caller, hence the unique_ptr.
  // Non-transitional processing keeps characters such as "ß" instead of mapping them to "ss". STD3
  // rules are not requested, so ASCII such as "_" can pass the conversion and is left for
  // check_ascii_domain to refuse.
  static const std::unique_ptr<const icu::IDNA> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<const icu::IDNA> idna(icu::IDNA::createUTS46Instance(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
            UIDNA_CHECK_CONTEXTJ,
        status));
    if (U_FAILURE(status) || !idna) {
      throw RuntimeError(std::string("ICU IDNA unavailable: ") + u_errorName(status));
    }
    return idna;
  }();
  return *instance;
}

// Expects well-formed UTF-8, since fromUTF8 would silently replace bad sequences with U+FFFD. "e"
// followed by U+0301 takes 3 bytes and comes out as the 2-byte "é".
bool normalize_nfc(std::string_view text, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString normalized = nfc().normalize(unicode, status);
  if (U_FAILURE(status)) return false;
  // toUTF8String appends, so the reused buffer has to be emptied first.
  out.clear();
  normalized.toUTF8String(out);
  return true;
}

// Compares with lower-case "xn--" only, so the domain must be lower-cased beforehand. Each label
// is tested, not just the first: in "mail.xn--bcher-kva.de" the second one matches. A trailing dot
// leaves start at the end of the text, where substr still gives an empty view.
bool has_punycode_label(std::string_view ascii_domain) {
  std::size_t start = 0;
  while (true) {
    if (ascii_domain.substr(start, 4) == "xn--") return true;
    const std::size_t dot = ascii_domain.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// Converts through IDNA into the lower-case ASCII and Unicode forms.
bool idna_forms(std::string_view domain, std::string& ascii, std::string& unicode) {
  const icu::IDNA& idna = uts46();
  const icu::StringPiece piece(domain.data(), static_cast<int32_t>(domain.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::IDNAInfo ascii_info;
  ascii.clear();
  icu::StringByteSink<std::string> ascii_sink(&ascii);
  idna.nameToASCII_UTF8(piece, ascii_sink, ascii_info, status);
  // Two separate outcomes: status reports that the call itself failed, while the info object
  // collects faults found in the name. Either one refuses the domain.
  if (U_FAILURE(status) || ascii_info.hasErrors()) return false;
  icu::IDNAInfo unicode_info;
  unicode.clear();
  icu::StringByteSink<std::string> unicode_sink(&unicode);
  idna.nameToUnicodeUTF8(piece, unicode_sink, unicode_info, status);
  return U_SUCCESS(status) && !unicode_info.hasErrors();
}

// Checks the lower-case ASCII form of a domain.
const char* check_ascii_domain(std::string_view domain) {
  // Expects a non-empty domain already in lower case; an upper-case letter would end as
  // DOMAIN_BAD_CHARS.
  if (domain.size() > MAX_DOMAIN) return DOMAIN_TOO_LONG;
  if (domain.front() == '.') return DOMAIN_LEADING_DOT;
  if (domain.back() == '.') return DOMAIN_TRAILING_DOT;
  std::size_t labels = 0;
  std::string_view last;
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    const std::string_view label = domain.substr(start, end - start);
    // Leading and trailing dots were refused above, so an empty label here can only lie between
    // two dots. The hyphen test below also relies on the label having a first and last character.
    if (label.empty()) return DOUBLE_DOT;
    if (label.size() > MAX_LABEL) return LABEL_TOO_LONG;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return DOMAIN_BAD_CHARS;
    }
    if (label.front() == '-' || label.back() == '-') return LABEL_HYPHEN;
    ++labels;
    last = label;
    // After the last label this becomes size() + 1, which ends the loop.
    start = end + 1;
  }
  if (labels < 2) return DOMAIN_NO_DOT;
  if (!(last.front() >= 'a' && last.front() <= 'z')) return DOMAIN_BAD_TLD;
  for (std::string_view special : SPECIAL_USE_TLDS) {
    if (last == special) return DOMAIN_SPECIAL_USE;
  }
  return nullptr;
}

}  // namespace

const char* validate_email_into(std::string_view address, ValidatedEmail& out) {
  // Owns the stripped copy of a non-ASCII address. The views stripped, local and domain may point
  // into it, so it has to live until the function returns.
  std::string stripped_storage;
  std::string_view stripped;
  const bool ascii = is_ascii(address);
  if (ascii) {
    stripped = strip_ascii(address);
  } else {
    // Applied before stripping, with twice the limit to leave room for surrounding whitespace, and
    // before is_valid_utf8 narrows the length to 32 bits. The exact limit follows once the text is
    // stripped.
    if (address.size() > MAX_INPUT_BYTES * 2) return TOO_LONG;
    if (!is_valid_utf8(address)) return NOT_UTF8;
    stripped_storage = text::strip(address);
    stripped = stripped_storage;
  }
  if (stripped.empty()) return EMPTY;
  if (stripped.size() > MAX_INPUT_BYTES) return TOO_LONG;

  // A byte search is enough even for non-ASCII text, because "@" never occurs inside a multi-byte
  // UTF-8 sequence.
  const std::size_t at = stripped.rfind('@');
  if (at == std::string_view::npos) return NO_AT;
  const std::string_view local = stripped.substr(0, at);
  const std::string_view domain = stripped.substr(at + 1);
  if (local.empty()) return NOTHING_BEFORE_AT;
  if (domain.empty()) return NOTHING_AFTER_AT;

  if (const char* refusal = check_local_part(local)) return refusal;
  // ASCII text is already in NFC, so it is copied without calling ICU.
  if (ascii || is_ascii(local)) {
    out.local_part.assign(local);
  } else if (!normalize_nfc(local, out.local_part)) {
    return NOT_UTF8;
  }
  if (out.local_part.size() > MAX_LOCAL_PART) return LOCAL_TOO_LONG;

  if (domain.front() == '[') return DOMAIN_LITERAL;
  bool needs_idna = !ascii && !is_ascii(domain);
  if (!needs_idna) {
    out.ascii_domain.assign(domain);
    for (char& c : out.ascii_domain) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A domain written in plain ASCII still goes through IDNA when it holds an encoded label,
    // which must decode cleanly and supplies the Unicode form for out.domain.
    needs_idna = has_punycode_label(out.ascii_domain);
    if (!needs_idna) out.domain = out.ascii_domain;
  }
  if (needs_idna && !idna_forms(domain, out.ascii_domain, out.domain)) return DOMAIN_IDNA;
  if (const char* refusal = check_ascii_domain(out.ascii_domain)) return refusal;

  // Counts the ASCII domain even though out.email carries the Unicode one. With a local part of 64
  // bytes, 254 - 64 - 1 leaves 189 bytes for the domain.
  if (out.local_part.size() + 1 + out.ascii_domain.size() > MAX_ADDRESS) return TOO_LONG;

  out.email.assign(out.local_part);
  out.email.push_back('@');
  out.email.append(out.domain);
  return nullptr;
}

// The partly filled result is dropped when the exception leaves, so callers see only complete
// addresses.
ValidatedEmail validate_email(std::string_view address) {
  ValidatedEmail result;
  if (const char* refusal = validate_email_into(address, result)) throw EmailNotValidError(refusal);
  return result;
}

}  // namespace velora::id_linker
