// The per-value cleaners of identifying columns and the e-mail validator on arbitrary bytes. The
// first byte chooses the text case and the phone region; the rest is the value.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "velora/core/text.hpp"
#include "velora/core/utf8.hpp"
#include "velora/id_linker/email_validator.hpp"
#include "velora/id_linker/scrub_data.hpp"

namespace {

namespace id_linker = velora::id_linker;
using velora::fuzz::is_ascii;

constexpr std::string_view CASES[] = {"lower", "upper", "capitalize", "keep"};
// Regions with different national number plans, an unknown region and none.
constexpr std::string_view REGIONS[] = {"US", "GB", "DE", "IN", "BR", "JP", "ZZ", ""};

void check_text(std::string_view value, std::string_view text_case) {
  // Cleaned text is ASCII, or letters kept as written; either way well-formed and trimmed.
  const auto cleaned = id_linker::clean_text(value, text_case);
  if (cleaned) {
    VELORA_FUZZ_REQUIRE(!cleaned->empty() && !velora::utf8::first_fault(*cleaned));
    VELORA_FUZZ_REQUIRE(velora::text::strip(*cleaned) == *cleaned);
  }
  VELORA_FUZZ_REQUIRE(is_ascii(id_linker::to_ascii(value)));
}

void check_email(std::string_view value) {
  id_linker::ValidatedEmail validated;
  const char* refusal = id_linker::validate_email_into(value, validated);
  try {
    const id_linker::ValidatedEmail thrown = id_linker::validate_email(value);
    VELORA_FUZZ_REQUIRE(refusal == nullptr && thrown.email == validated.email);
  } catch (const id_linker::EmailNotValidError& error) {
    VELORA_FUZZ_REQUIRE(refusal != nullptr && std::string_view(error.what()) == refusal);
  }
  if (refusal == nullptr) {
    VELORA_FUZZ_REQUIRE(validated.email == validated.local_part + "@" + validated.domain);
    VELORA_FUZZ_REQUIRE(validated.local_part.size() <= 64 && validated.ascii_domain.size() <= 253);
    VELORA_FUZZ_REQUIRE(is_ascii(validated.ascii_domain));
    // The normalised form is a fixed point: validating it again gives it back unchanged.
    id_linker::ValidatedEmail again;
    VELORA_FUZZ_REQUIRE(id_linker::validate_email_into(validated.email, again) == nullptr);
    VELORA_FUZZ_REQUIRE(again.email == validated.email && again.ascii_domain == validated.ascii_domain);
  }
  const auto normalised = id_linker::validate_and_normalize_email(value);
  if (normalised) VELORA_FUZZ_REQUIRE(refusal == nullptr && normalised->front() != '@');
  (void)id_linker::normalize_email_alias(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view value = velora::fuzz::as_text(data + 1, size - 1);
  // No catch: a cleaner turns a value it cannot use into null, since one exception would fail the
  // cleaning of a whole column.
  check_text(value, CASES[selector & 3]);
  check_email(value);
  // A phone is a valid number in E.164 form or nothing.
  const auto phone = id_linker::clean_phone_number(value, REGIONS[(selector >> 2) & 7]);
  if (phone) VELORA_FUZZ_REQUIRE(phone->size() > 1 && phone->front() == '+' && is_ascii(*phone));
  return 0;
}
