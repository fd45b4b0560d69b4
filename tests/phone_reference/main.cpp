// Debian's own build of libphonenumber (libphonenumber-dev) asked what velora's phone cleaning asks
// its build of the same release: for each text, its E.164 form when the text parses in the region
// given and the number is valid. Built against Debian's shared library and headers alone, never
// against velora or velora's libphonenumber (they share every symbol name), so the tests run it as
// a program of its own to compare the two builds' verdicts.
//
//   phone_reference REGION IN OUT
//
// IN holds the texts, each ended by a NUL byte (a text may hold a line break); OUT gets one answer
// per text in the same order, each ended by a NUL byte: the E.164 form, or nothing when the text
// does not parse or the number is not valid. Exit status 0, 1 when a file cannot be read or
// written, 2 for wrong arguments.

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: phone_reference REGION IN OUT\n";
    return 2;
  }
  const std::string region = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "phone_reference: cannot read " << argv[2] << "\n";
    return 1;
  }
  const std::string texts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(argv[3], std::ios::binary);
  if (!out) {
    std::cerr << "phone_reference: cannot write " << argv[3] << "\n";
    return 1;
  }

  using i18n::phonenumbers::PhoneNumber;
  using i18n::phonenumbers::PhoneNumberUtil;
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  std::string formatted;
  std::size_t start = 0;
  while (start < texts.size()) {
    std::size_t end = texts.find('\0', start);
    if (end == std::string::npos) end = texts.size();
    formatted.clear();
    if (util.Parse(texts.substr(start, end - start), region, &number) == PhoneNumberUtil::NO_PARSING_ERROR &&
        util.IsValidNumber(number)) {
      util.Format(number, PhoneNumberUtil::E164, &formatted);
    }
    out << formatted << '\0';
    start = end + 1;
  }
  out.flush();
  if (!out) {
    std::cerr << "phone_reference: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
