#pragma once
// E-mail address syntax validation and normalisation. Syntax only: nothing is looked up, so an
// address that passes may still not be deliverable.
//
// Rules, applied in this order (the first that fails names the refusal):
//  1. Surrounding whitespace is ignored (data-entry noise); the rest must be non-empty, well-formed
//     UTF-8.
//  2. The address splits at its last "@" into a local part and a domain; there must be an "@" and
//     something on both sides of it. Quoted local parts ("a b"@x.com) are not accepted, so any
//     further "@" lands in the local part and is refused by rule 3.
//  3. Local part: a dot-atom. Letters, digits and ! # $ % & ' * + - / = ? ^ _ ` { | } ~, plus
//     non-ASCII letters, marks, numbers, punctuation and symbols (internationalised mail); no
//     whitespace, control, format, private-use or unassigned characters. Dots separate non-empty
//     atoms: not first, not last, never two in a row. It is normalised to NFC; its letter case is
//     kept (the local part is case-sensitive in principle). At most 64 bytes.
//  4. Domain: no address literals ([192.0.2.1]). A domain with non-ASCII characters or an
//     "xn--" label goes through IDNA (UTS #46, non-transitional) and must convert cleanly. Its
//     ASCII form must be at most 253 bytes, with at least two labels separated by single dots
//     and no trailing dot; each label 1..63 letters, digits or hyphens, not starting or ending
//     with a hyphen. The last label must start with a letter (numeric hosts are refused) and must
//     not be a special-use name: arpa, invalid, local, localhost, onion, test.
//  5. The whole address (local part, "@", ASCII domain) is at most 254 bytes.
//
// Normalised form: the NFC local part, "@", and the domain in lower case, in its Unicode form
// (so "xn--bcher-kva.de" and "Bücher.DE" both give "bücher.de").

#include <optional>
#include <string>
#include <string_view>

#include "velora/core/errors.hpp"

namespace velora::id_linker {

// The refusal of an address by the rules above; the message names the rule that failed.
class EmailNotValidError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "EmailNotValidError"; }
};

struct ValidatedEmail {
  std::string email;       // normalised address
  std::string local_part;  // NFC local part, case kept
  std::string domain;      // lower-case Unicode form
  std::string ascii_domain;  // lower-case IDNA ASCII form
};

// Throws EmailNotValidError when the address breaks a rule.
ValidatedEmail validate_email(std::string_view address);

// The same check without an exception, for column loops: fills `out` (reusing its buffers) and
// returns nullptr, or returns the refusal message and leaves `out` unspecified.
const char* validate_email_into(std::string_view address, ValidatedEmail& out);

}  // namespace velora::id_linker
