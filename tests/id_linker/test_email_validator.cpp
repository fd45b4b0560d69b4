/*
 * Tests the email validator in its two forms: validate_email_into fills a result and returns a
 * refusal text, or a null pointer on success, while validate_email returns the result or throws.
 * Tables of inputs drive the first form, one for addresses that are normalised and one for
 * addresses that are refused. Since the refusal texts are compared in full, the second table also
 * fixes which rule is reported when an address breaks several.
 */
#include <gtest/gtest.h>

#include <string>

#include "velora/id_linker/email_validator.hpp"

namespace velora::id_linker {
namespace {

struct ValidCase {
  std::string input;
  std::string normalised;
};

TEST(EmailValidator, NormalisesValidAddresses) {
  // Where a hex escape is followed by "cher", the literal is split in two, because the compiler
  // would otherwise read the 'c' as another hex digit. The local part of 64 characters is the
  // longest accepted; 65 are refused in the next test.
  const ValidCase cases[] = {
      {"user@example.com", "user@example.com"},
      {"John.Doe@Example.COM", "John.Doe@example.com"},  // local case kept, domain lower-cased
      {"  padded@example.com \t", "padded@example.com"},
      {"a!#$%&'*+/=?^_`{|}~-z@sub.example.co.uk", "a!#$%&'*+/=?^_`{|}~-z@sub.example.co.uk"},
      {"x@a-b.example", "x@a-b.example"},
      {"x@123.example.org", "x@123.example.org"},
      {"jos\xC3\xA9@example.com", "jos\xC3\xA9@example.com"},                // josé
      {"jose\xCC\x81@example.com", "jos\xC3\xA9@example.com"},               // decomposed é → NFC
      {"\xE7\x94\xA8\xE6\x88\xB7@example.com", "\xE7\x94\xA8\xE6\x88\xB7@example.com"},  // 用户
      {"info@B\xC3\xBC" "cher.DE", "info@b\xC3\xBC" "cher.de"},              // Bücher.DE
      {"info@xn--bcher-kva.de", "info@b\xC3\xBC" "cher.de"},                 // same domain, A-label
      {std::string(64, 'l') + "@example.com", std::string(64, 'l') + "@example.com"},
  };
  for (const auto& c : cases) {
    ValidatedEmail result;
    const char* refusal = validate_email_into(c.input, result);
    // The streamed text is evaluated only when the check fails, and then refusal is not null.
    EXPECT_EQ(refusal, nullptr) << c.input << ": " << refusal;
    EXPECT_EQ(result.email, c.normalised) << c.input;
  }
  // The throwing form also exposes the parts. The domain is given in its ASCII form here, while
  // the normalised address in the table above keeps the ü.
  const ValidatedEmail idn = validate_email("info@B\xC3\xBC" "cher.de");
  EXPECT_EQ(idn.local_part, "info");
  EXPECT_EQ(idn.ascii_domain, "xn--bcher-kva.de");
}

struct InvalidCase {
  std::string input;
  std::string message;
};

TEST(EmailValidator, RefusesBrokenAddressesWithTheRuleThatFailed) {
  // One character more than the 63 that DNS allows in a label.
  const std::string long_label(64, 'd');
  // The length cases depend on their exact sizes. Five labels of 60 plus ".com" make a domain of
  // 308 characters, which is reported as such. Four labels make 247, which passes, but with 64
  // characters and the @-sign in front the address reaches 312 and is too long as a whole. The
  // local part of 100000 characters is also reported as an overlong address, not as an overlong
  // local part.
  const InvalidCase cases[] = {
      {"", "The email address is empty."},
      {"   ", "The email address is empty."},
      {"plainaddress", "An email address must have an @-sign."},
      {"@example.com", "There must be something before the @-sign."},
      {"user@", "There must be something after the @-sign."},
      {"a@b@example.com", "The part before the @-sign contains invalid characters."},
      {"john doe@example.com", "The part before the @-sign contains invalid characters."},
      {"\"john doe\"@example.com", "The part before the @-sign contains invalid characters."},
      {"ctl\x01@example.com", "The part before the @-sign contains invalid characters."},
      {"nbsp\xC2\xA0x@example.com", "The part before the @-sign contains invalid characters."},
      {".john@example.com", "An email address cannot start with a period."},
      {"john.@example.com", "An email address cannot have a period immediately before the @-sign."},
      {"jo..hn@example.com", "An email address cannot have two periods in a row."},
      {std::string(65, 'l') + "@example.com", "The part before the @-sign is too long."},
      {"user@[192.0.2.1]", "Address literals are not accepted after the @-sign."},
      {"user@localhost", "The part after the @-sign is not valid. It should have a period."},
      {"user@.example.com", "An email address cannot have a period immediately after the @-sign."},
      {"user@example.com.", "An email address cannot end with a period."},
      {"user@example..com", "An email address cannot have two periods in a row."},
      {"user@exa_mple.com", "The part after the @-sign contains invalid characters."},
      {"user@exa mple.com", "The part after the @-sign contains invalid characters."},
      {"user@-example.com", "A label of the part after the @-sign cannot start or end with a hyphen."},
      {"user@" + long_label + ".com", "A label of the part after the @-sign is too long."},
      {"user@192.168.0.1", "The part after the @-sign is not valid. It is not within a valid top-level domain."},
      {"user@example.test", "The part after the @-sign is a special-use or reserved name that cannot be used with email."},
      {"user@mail.local", "The part after the @-sign is a special-use or reserved name that cannot be used with email."},
      {"user@xn--zz.com", "The part after the @-sign is not a valid internationalized domain name."},
      {"bad\xFF@example.com", "The email address is not valid UTF-8."},
      {"x@" + std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
           std::string(60, 'd') + "." + std::string(60, 'e') + ".com",
       "The part after the @-sign is too long."},
      {std::string(64, 'l') + "@" + std::string(60, 'a') + "." + std::string(60, 'b') + "." +
           std::string(60, 'c') + "." + std::string(60, 'd') + ".com",
       "The email address is too long."},
      {std::string(100000, 'a') + "@example.com", "The email address is too long."},
  };
  for (const auto& c : cases) {
    ValidatedEmail result;
    const char* refusal = validate_email_into(c.input, result);
    // Has to be an ASSERT: the next line builds a std::string from the pointer, which is undefined
    // for null.
    ASSERT_NE(refusal, nullptr) << c.input << " was accepted as " << result.email;
    EXPECT_EQ(std::string(refusal), c.message) << c.input;
  }
  // The exception carries the same text that the other form returns for this input.
  try {
    validate_email("plainaddress");
    FAIL() << "no EmailNotValidError";
  } catch (const EmailNotValidError& error) {
    EXPECT_STREQ(error.what(), "An email address must have an @-sign.");
    EXPECT_STREQ(error.kind(), "EmailNotValidError");
  }
}

}  // namespace
}  // namespace velora::id_linker
