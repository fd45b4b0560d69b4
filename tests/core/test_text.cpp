#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velora/core/text.hpp"

namespace velora::text {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct MappingCase {
  std::string input;
  std::string expected;
};

TEST(Text, Nfkd) {
  const MappingCase cases[] = {
      {"plain ASCII 123", "plain ASCII 123"},
      {"", ""},
      {"\xC3\xA9", "e\xCC\x81"},             // é → e + combining acute
      {"\xEF\xAC\x81", "fi"},                 // ﬁ ligature
      {"\xE2\x91\xA0", "1"},                  // circled one
      {"x\xC2\xBD", "x1\xE2\x81\x84" "2"},    // ½ → 1 ⁄ 2
      {"\xE6\x97\xA5", "\xE6\x97\xA5"},       // 日 has no decomposition
  };
  for (const auto& c : cases) EXPECT_EQ(nfkd(c.input), c.expected) << c.input;
}

TEST(Text, AsciiFold) {
  const MappingCase cases[] = {
      {"Plain ASCII, 123!", "Plain ASCII, 123!"},
      {"\xC3\x85str\xC3\xB6m", "Astrom"},                   // Åström
      {"na\xC3\xAFve caf\xC3\xA9", "naive cafe"},           // naïve café
      {"\xEF\xAC\x81" "x\xC2\xB2", "fix2"},                 // ﬁx²
      {"\xC2\xBD", "12"},                                   // ½: the fraction slash vanishes
      {"\xC3\x86\xC3\xB8\xC3\x9F", ""},                     // Æøß have no ASCII decomposition
      {"\xE2\x84\x8C \xE2\x91\xA0", "H 1"},                 // ℌ ①
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},                     // 日本
      {"\xF0\x9F\x98\x80 ok", " ok"},                       // emoji (outside the BMP)
      // Typographic apostrophes, hyphens and dashes become their ASCII forms.
      {"O\xE2\x80\x99" "Brien \xE2\x80\x93 Jean\xE2\x80\x91Luc", "O'Brien - Jean-Luc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_fold(c.input), c.expected) << c.input;
}

// Text that folding would rob of a letter is transliterated; any other text folds as ascii_fold
// folds it, symbols dropped.
TEST(Text, AsciiTransliterate) {
  const MappingCase cases[] = {
      {"Plain ASCII, 123!", "Plain ASCII, 123!"},
      {"\xC3\x85str\xC3\xB6m", "Astrom"},                   // Åström
      {"\xEF\xAC\x81" "x\xC2\xB2", "fix2"},                 // ﬁx²
      {"\xC2\xBD", "12"},                                   // ½
      {"\xF0\x9F\x98\x80 ok", " ok"},                       // emoji
      {"\xC3\x86\xC3\xB8\xC3\x9F", "AEoss"},                  // Æøß
      {"\xE6\x97\xA5\xE6\x9C\xAC", "ri ben"},                 // 日本
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "Lodz"},              // Łódź
      {"\xFF\xC5\x81", "L"},                                 // ill-formed byte beside a letter
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_transliterate(c.input), c.expected) << c.input;

  // Shared by threads, the remembering form gives the same, each value as often as asked.
  MatchingFolder shared;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& c : cases) mismatches += shared(c.input) != c.expected;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Text, CaseMapping) {
  struct Case {
    std::string input, lower, upper;
  };
  const Case cases[] = {
      {"MiXeD 123 !?", "mixed 123 !?", "MIXED 123 !?"},
      {"\xC3\x80\xC3\x89\xC3\x8E \xC3\xA0", "\xC3\xA0\xC3\xA9\xC3\xAE \xC3\xA0",
       "\xC3\x80\xC3\x89\xC3\x8E \xC3\x80"},  // ÀÉÎ à
      // straße: ß upper-cases to two letters.
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
      // ﬁ upper-cases to FI.
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},
      // ΣΑΣ ΟΔΟΣ: a word-final sigma lower-cases to ς.
      {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCF\x83\xCE\xB1\xCF\x82 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       "\xCE\xA3\xCE\x91\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      // İ: root locale, not Turkish: i + combining dot above.
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
    EXPECT_EQ(to_upper(c.input), c.upper) << c.input;
  }
}

TEST(Text, AsciiCaseMappingLeavesEveryOtherByte) {
  struct Case {
    std::string input, lower, upper;
  };
  const Case cases[] = {
      {"MiXeD_09 !?", "mixed_09 !?", "MIXED_09 !?"},
      {"", "", ""},
      // Letters outside ASCII, and the bytes that spell them, stay as they are.
      {"\xC3\x80 Stra\xC3\x9F" "e \xC4\xB0", "\xC3\x80 stra\xC3\x9F" "e \xC4\xB0", "\xC3\x80 STRA\xC3\x9F" "E \xC4\xB0"},
      {std::string("a\0Z", 3), std::string("a\0z", 3), std::string("A\0Z", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.input), c.lower) << c.input;
    EXPECT_EQ(ascii_upper(c.input), c.upper) << c.input;
    std::string in_place = c.input;
    ascii_lower_in_place(in_place);
    EXPECT_EQ(in_place, c.lower) << c.input;
    ascii_upper_in_place(in_place);
    EXPECT_EQ(in_place, c.upper) << c.input;
  }
}

TEST(Text, WhitespaceSetMatchesHostIsspace) {
  const std::set<char32_t> expected = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
      0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
      0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_unicode_whitespace(c), expected.count(c) == 1)
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

// strip and split_whitespace match whitespace on the encoded bytes; check that this agrees with
// is_unicode_whitespace for every encoded character.
TEST(Text, StripAgreesWithWhitespaceSetForEveryCharacter) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string ch = utf8(c);
    const std::string padded = ch + "x" + ch;
    const std::string expected = is_unicode_whitespace(c) ? "x" : padded;
    ASSERT_EQ(strip(padded), expected) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Text, Strip) {
  const MappingCase cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\x1C" "x\x1F", "x"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},               // ideographic space, no-break space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is kept
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                 // so is a byte-order mark
      // Ill-formed bytes are not whitespace and stay as they are.
      {" \xFF ", "\xFF"},
      {"\xC2", "\xC2"},
      {"a\xE2\x80", "a\xE2\x80"},                           // truncated U+2000
      {"\xE2" "\xC2\xA0", "\xE2"},                          // stray lead byte, then a real NBSP
  };
  for (const auto& c : cases) EXPECT_EQ(strip(c.input), c.expected) << c.input;
}

TEST(Text, SplitWhitespace) {
  struct Case {
    std::string input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  a  b\t\nc  ", {"a", "b", "c"}},
      // no-break space, em space, ideographic space
      {"a\xC2\xA0" "b\xE2\x80\x83\xE3\x80\x80" "c", {"a", "b", "c"}},
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},                     // zero-width space joins
      {"caf\xC3\xA9 x", {"caf\xC3\xA9", "x"}},
      {"\xFF a\xC2", {"\xFF", "a\xC2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_whitespace(c.input), c.expected) << c.input;
}

TEST(Text, IllFormedInputBecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(nfkd("a\xFF" "b"), "a" + fffd + "b");
  EXPECT_EQ(to_lower("A\xFF"), "a" + fffd);
  EXPECT_EQ(to_upper("\xC3"), fffd);  // truncated two-byte sequence
  const MappingCase folds[] = {
      {"caf\xC3", "caf"},          // truncated
      {"\xED\xA0\x80" "x", "x"},   // encoded surrogate
      {"\xC0\xAF" "y", "y"},       // overlong '/'
      {"\xF4\x90\x80\x80", ""},    // beyond U+10FFFF
      {"\x80\xBF" "z\xC3\xA9", "ze"},
  };
  for (const auto& c : folds) EXPECT_EQ(ascii_fold(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace velora::text
