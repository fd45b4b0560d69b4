#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "velora/core/dataframe.hpp"
#include "velora/core/errors.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/id_linker/scrub_data_internal.hpp"

namespace velora::id_linker {
namespace {

using Text = std::optional<std::string>;
constexpr std::nullopt_t NONE = std::nullopt;

struct CleanCase {
  std::string input;
  Text expected;
};

Column text_column(const std::string& name, const std::vector<Text>& values) {
  Column column(name, ColumnType::String);
  for (const auto& value : values) {
    if (value) column.push_back(*value);
    else column.push_null();
  }
  return column;
}

std::vector<Text> texts(const Column& column) {
  EXPECT_EQ(column.type(), ColumnType::String) << column.name();
  std::vector<Text> out;
  for (std::size_t row = 0; row < column.size(); ++row) {
    if (auto text = column.string_at(row)) out.emplace_back(std::string(*text));
    else out.emplace_back(NONE);
  }
  return out;
}

const std::vector<std::string> PROPERTIES = {"first_name", "last_name", "email", "phone"};

// ---------------------------------------------------------------------------------------------
// Text

TEST(CleanText, TrimsFoldsAndLowerCases) {
  const CleanCase cases[] = {
      {"  Jos\xC3\xA9  ", "jose"},                          // José between blanks
      {"\xEF\xAC\x81nn", "finn"},                           // ﬁ ligature spelled out
      {"\xEF\xBC\xA1nna", "anna"},                          // fullwidth Ａ
      {"\xC2\xA0Zo\xC3\xAB\xE3\x80\x80", "zoe"},            // NBSP and ideographic space trimmed
      {"Mary Ann", "mary ann"},
      {"O'Brien-Smith", "o'brien-smith"},
      {"Ann\x01" "a", "ann\x01" "a"},                       // ASCII controls are ASCII
      {"\xFF\xFE" "Ann", "ann"},                            // ill-formed bytes dropped
      // Nothing left: null rather than an empty key that all such records would share.
      {"", NONE},
      {"   \t\n", NONE},
      {"\xE2\x98\x95", NONE},                               // a symbol alone
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.input), c.expected) << c.input;
  EXPECT_EQ(to_ascii("  Jos\xC3\xA9 "), "  Jose ");
}

// Letters without an ASCII decomposition, alone or in other scripts, are transliterated to Latin
// letters instead of dropped: dropping them erased whole names or left fragments that strangers
// share.
TEST(CleanText, TransliteratesLettersThatHaveNoAsciiDecomposition) {
  const CleanCase cases[] = {
      {"\xD0\x94\xD0\xBC\xD0\xB8\xD1\x82\xD1\x80\xD0\xB8\xD0\xB9", "dmitrij"},  // Дмитрий
      {"\xE7\x8E\x8B", "wang"},                                                    // 王
      {"\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E", "wang xiao ming"},                   // 王小明
      {"\xC5\x81ukasz", "lukasz"},                                                  // Łukasz
      {"Stra\xC3\x9F" "e", "strasse"},                                              // Straße
      {"\xC3\x98" "degaard", "odegaard"},                                           // Ødegaard
      {"\xC4\x90or\xC4\x91" "e", "dorde"},                                          // Đorđe
      {"\xC3\x98rsted", "orsted"},
      {"\xC3\x98", "o"},
      {" Jos\xC3\xA9 \xC5\x81ukasz ", "jose lukasz"},                               // folded and transliterated
      {"\xCE\x9D\xCE\xAF\xCE\xBA\xCE\xBF\xCF\x82", "nikos"},                        // Νίκος
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.input), c.expected) << c.input;
  EXPECT_EQ(clean_text("\xC5\x81ukasz", "upper"), "LUKASZ");
  EXPECT_EQ(to_ascii("\xC5\x81ukasz Stra\xC3\x9F" "e"), "Lukasz Strasse");

  // A column cleans each value as clean_text does, repeated values included.
  DataFrame df({text_column("name", {"\xC5\x81ukasz", NONE, "Jos\xC3\xA9", "\xC5\x81ukasz", "\xE7\x8E\x8B"})});
  clean_text_fields(df, "name");
  EXPECT_EQ(texts(df.column("name")), (std::vector<Text>{"lukasz", NONE, "jose", "lukasz", "wang"}));
}

// Letters that ICU cannot spell in ASCII are kept as written, normalised and case-folded, rather
// than dropped: dropped, the whole name cleaned to null and never linked.
TEST(CleanText, KeepsLettersThatHaveNoAsciiSpelling) {
  const CleanCase cases[] = {
      {"\xE0\xB7\x83\xE0\xB7\x94\xE0\xB6\xB1\xE0\xB7\x92\xE0\xB6\xBD\xE0\xB7\x8A "
       "\xE0\xB6\xB4\xE0\xB7\x99\xE0\xB6\xBB\xE0\xB7\x9A\xE0\xB6\xBB\xE0\xB7\x8F",
       "\xE0\xB7\x83\xE0\xB7\x94\xE0\xB6\xB1\xE0\xB7\x92\xE0\xB6\xBD\xE0\xB7\x8A "
       "\xE0\xB6\xB4\xE0\xB7\x99\xE0\xB6\xBB\xE0\xB7\x9A\xE0\xB6\xBB\xE0\xB7\x8F"},  // Sinhala
      // The same name with its vowel sign decomposed (NFD) cleans alike.
      {"\xE0\xB7\x83\xE0\xB7\x94\xE0\xB6\xB1\xE0\xB7\x92\xE0\xB6\xBD\xE0\xB7\x8A "
       "\xE0\xB6\xB4\xE0\xB7\x99\xE0\xB6\xBB\xE0\xB7\x99\xE0\xB7\x8A\xE0\xB6\xBB\xE0\xB7\x8F",
       "\xE0\xB7\x83\xE0\xB7\x94\xE0\xB6\xB1\xE0\xB7\x92\xE0\xB6\xBD\xE0\xB7\x8A "
       "\xE0\xB6\xB4\xE0\xB7\x99\xE0\xB6\xBB\xE0\xB7\x9A\xE0\xB6\xBB\xE0\xB7\x8F"},
      {" \xE1\x9E\x9F\xE1\x9E\xBB\xE1\x9E\x81\xE1\x9E\xB6 \xE1\x9E\x85\xE1\x9E\xB6\xE1\x9E\x93\xE1\x9F\x8B ",
       "\xE1\x9E\x9F\xE1\x9E\xBB\xE1\x9E\x81\xE1\x9E\xB6 \xE1\x9E\x85\xE1\x9E\xB6\xE1\x9E\x93\xE1\x9F\x8B"},  // Khmer
      {"\xE0\xBA\xAA\xE0\xBA\xBB\xE0\xBA\xA1\xE0\xBA\x9E\xE0\xBA\xAD\xE0\xBA\x99",
       "\xE0\xBA\xAA\xE0\xBA\xBB\xE0\xBA\xA1\xE0\xBA\x9E\xE0\xBA\xAD\xE0\xBA\x99"},  // Lao
      {"\xE0\xBD\x96\xE0\xBD\x80\xE0\xBE\xB2\xE0\xBC\x8B\xE0\xBD\xA4\xE0\xBD\xB2\xE0\xBD\xA6",
       "\xE0\xBD\x96\xE0\xBD\x80\xE0\xBE\xB2\xE0\xBC\x8B\xE0\xBD\xA4\xE0\xBD\xB2\xE0\xBD\xA6"},  // Tibetan
      {"\xE1\xA0\xAA\xE1\xA0\xA0\xE1\xA0\xB2\xE1\xA0\xA4", "\xE1\xA0\xAA\xE1\xA0\xA0\xE1\xA0\xB2\xE1\xA0\xA4"},  // Mongolian
      // Cherokee folds its small letters to the capitals.
      {"\xE1\x8F\xA3\xE1\x8E\xB3\xE1\x8E\xA9", "\xE1\x8F\xA3\xE1\x8E\xB3\xE1\x8E\xA9"},
      {"\xEA\xAE\xB3\xEA\xAE\x83\xEA\xAD\xB9", "\xE1\x8F\xA3\xE1\x8E\xB3\xE1\x8E\xA9"},
      {"\xEA\x95\x99\xEA\x94\xA4", "\xEA\x95\x99\xEA\x94\xA4"},                        // Vai
      {"\xE1\x9A\xB1\xE1\x9A\xA2\xE1\x9A\xBE", "\xE1\x9A\xB1\xE1\x9A\xA2\xE1\x9A\xBE"},  // Runic
      {"\xC6\x8E", "\xC7\x9D"},                                                          // Ǝ -> ǝ
      {"\xC7\x9D", "\xC7\x9D"},
      // Beside letters that have an ASCII spelling, the whole value is kept as written.
      {" Anna \xC6\x8E\xF0\x9F\x98\x80 ", "anna \xC7\x9D"},
      {"O\xE2\x80\x99" "Brien \xC6\x8E", "o'brien \xC7\x9D"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.input), c.expected) << c.input;
  EXPECT_EQ(clean_text("\xC7\x9D", "upper"), "\xC6\x8E");
  EXPECT_EQ(clean_text("\xC6\x8E" "ANNA", "capitalize"), "\xC6\x8E" "anna");
  EXPECT_EQ(clean_text("\xC6\x8E" "Anna", "keep"), "\xC6\x8E" "Anna");

  // A column, cleaned in the database or as a frame, keeps them too.
  const Column names = text_column("name", {"\xC6\x8E", NONE, "\xEA\x95\x99\xEA\x94\xA4", "\xC6\x8E"});
  Column cleaned("name", ColumnType::String);
  cleaned.resize(names.size());
  clean_values(names, FieldType::Text, cleaned);
  const std::vector<Text> expected{"\xC7\x9D", NONE, "\xEA\x95\x99\xEA\x94\xA4", "\xC7\x9D"};
  EXPECT_EQ(texts(cleaned), expected);
  DataFrame df({names});
  clean_text_fields(df, "name");
  EXPECT_EQ(texts(df.column("name")), expected);
}

// Typographic apostrophes, hyphens and dashes (what phone keyboards and word processors type)
// clean to their ASCII forms, and blanks are trimmed after symbols are dropped, so that both
// spellings of one name clean alike.
TEST(CleanText, FoldsTypographicCharactersAndTrimsAfterFolding) {
  const CleanCase cases[] = {
      {"O'Brien", "o'brien"},
      {"O\xE2\x80\x99" "Brien", "o'brien"},   // U+2019
      {"O\xE2\x80\x98" "Brien", "o'brien"},   // U+2018
      {"O\xCA\xBC" "Brien", "o'brien"},        // U+02BC
      {"O\xEF\xBC\x87" "Brien", "o'brien"},   // fullwidth apostrophe
      {"Jean-Luc", "jean-luc"},
      {"Jean\xE2\x80\x90Luc", "jean-luc"},    // U+2010 hyphen
      {"Jean\xE2\x80\x91Luc", "jean-luc"},    // U+2011 non-breaking hyphen
      {"Jean\xE2\x80\x92Luc", "jean-luc"},    // U+2012 figure dash
      {"Jean\xE2\x80\x93Luc", "jean-luc"},    // U+2013 en dash
      {"Jean\xE2\x80\x94Luc", "jean-luc"},    // U+2014 em dash
      {"Jean\xE2\x88\x92Luc", "jean-luc"},    // U+2212 minus
      {"Jos\xC3\xA9\xE2\x80\x93Luis", "jose-luis"},
      {"\xF0\x9F\x98\x80 Anna", "anna"},      // emoji, then a blank
      {"\xE2\x80\x8F Dana", "dana"},           // right-to-left mark
      {"Lena \xE2\x9D\xA4", "lena"},           // heart
      {"\xE2\x80\x8E \xE2\x9D\xA4 ", NONE},  // nothing but marks and symbols
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.input), c.expected) << c.input;
  EXPECT_EQ(to_ascii("O\xE2\x80\x99" "Brien"), "O'Brien");
}

TEST(CleanText, CaseOptions) {
  EXPECT_EQ(clean_text(" jOs\xC3\xA9 de la CRUZ ", "upper"), "JOSE DE LA CRUZ");
  EXPECT_EQ(clean_text(" jOs\xC3\xA9 de la CRUZ ", "capitalize"), "Jose de la cruz");
  EXPECT_EQ(clean_text(" jOs\xC3\xA9 ", "Lower"), "jOse");  // exact text only; else unchanged
  EXPECT_EQ(clean_text("\xC3\x89mile", "capitalize"), "Emile");
}

TEST(CleanTextFields, CleansEveryKindOfColumnInPlace) {
  Column counts("n", ColumnType::Int64);
  counts.push_back(int64_t{42});
  counts.push_null();
  Column ratios("r", ColumnType::Double);
  ratios.push_back(42.5);
  ratios.push_back(std::numeric_limits<double>::quiet_NaN());  // missing, as a NaN
  Column flags("b", ColumnType::Bool);
  flags.push_back(true);
  flags.push_null();
  DataFrame df({text_column("name", {" Ren\xC3\xA9" "e ", NONE}), counts, ratios, flags});

  DataFrame& same = clean_text_fields(df, "name");
  EXPECT_EQ(&same, &df);
  clean_text_fields(df, "n");
  clean_text_fields(df, "r", "upper");
  clean_text_fields(df, "b");
  EXPECT_EQ(df.column_names(), (std::vector<std::string>{"name", "n", "r", "b"}));
  EXPECT_EQ(texts(df.column("name")), (std::vector<Text>{"renee", NONE}));
  EXPECT_EQ(texts(df.column("n")), (std::vector<Text>{"42", NONE}));
  EXPECT_EQ(texts(df.column("r")), (std::vector<Text>{"42.5", NONE}));
  EXPECT_EQ(texts(df.column("b")), (std::vector<Text>{"true", NONE}));
  EXPECT_THROW(clean_text_fields(df, "missing"), KeyError);
}

// ---------------------------------------------------------------------------------------------
// E-mail

TEST(CleanEmail, NormalisesAliasesAndRefusesInvalidAddresses) {
  const CleanCase cases[] = {
      {"John.Doe+news@gmail.com", "johndoe@gmail.com"},
      {"John.Doe+news@GoogleMail.com", "johndoe@googlemail.com"},
      {"John.Doe+news@example.com", "john.doe@example.com"},
      {"j.o.h.n@gmail.com", "john@gmail.com"},
      {"john.doe@mail.gmail.com", "john.doe@mail.gmail.com"},  // only the whole domain counts
      {"  Ann@Example.COM ", "ann@example.com"},
      {"a+b+c@example.com", "a@example.com"},
      {"\xC3\x89lise@B\xC3\xBC" "cher.de", "\xC3\xA9lise@b\xC3\xBC" "cher.de"},  // Élise@Bücher.de
      {"not-an-email", NONE},
      {"john@", NONE},
      {"john doe@example.com", NONE},
      {"john@@example.com", NONE},
      {"", NONE},
      {"   ", NONE},
      {"\xFF\xFE@example.com", NONE},
      {"+news@example.com", NONE},  // all tag and no mailbox: nothing to identify anyone by
      {std::string(1'000'000, 'x'), NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_and_normalize_email(c.input), c.expected) << c.input.substr(0, 40);

  DataFrame df({text_column("mail", {"John.Doe+news@gmail.com", NONE, "bogus", "  "})});
  EXPECT_EQ(&clean_email(df, "mail"), &df);
  EXPECT_EQ(texts(df.column("mail")), (std::vector<Text>{"johndoe@gmail.com", NONE, NONE, NONE}));
  EXPECT_THROW(clean_email(df, "missing"), KeyError);
}

TEST(CleanEmail, AliasStepOnItsOwn) {
  EXPECT_EQ(normalize_email_alias(" John.Doe+news@GMAIL.com "), "johndoe@gmail.com");
  EXPECT_EQ(normalize_email_alias("John.Doe+news@example.com"), "john.doe@example.com");
  EXPECT_EQ(normalize_email_alias("no-at-sign+x"), "no-at-sign@");
}

TEST(CleanEmail, DeliverabilityCheckIsRefusedUpFront) {
  DataFrame df({text_column("mail", {"Ann@Example.com"})});
  EXPECT_THROW(clean_email(df, "mail", true), RuntimeError);
  EXPECT_EQ(texts(df.column("mail")), (std::vector<Text>{"Ann@Example.com"}));
  EXPECT_THROW(validate_and_normalize_email("ann@example.com", true), RuntimeError);
}

// ---------------------------------------------------------------------------------------------
// Phone

TEST(CleanPhone, FormatsValidNumbersAndNullsEverythingElse) {
  const CleanCase cases[] = {
      {"(212) 555-0123", "+12125550123"},
      {" 212 555 0123 ", "+12125550123"},
      {"212-555-0123", "+12125550123"},
      {"1-212-555-0123", "+12125550123"},
      {"+1 (212) 555-0123", "+12125550123"},
      {"Tel: 212-555-0123 ext. 7", "+12125550123"},
      // Dots and slashes separate digits too, so each of these is the number above.
      {"212.555.0123", "+12125550123"},
      {"+1.212.555.0123", "+12125550123"},
      {"212/555-0123", "+12125550123"},
      {"(212)/555.0123", "+12125550123"},
      {"2125550123.0", "+12125550123"},   // a whole number written as floating point
      {"2125550123.00", "+12125550123"},
      {"++12125550123", "+12125550123"},   // the second plus starts the match
      {"+44 20 7946 0958", "+442079460958"},
      {"+33 1 42 68 53 00", "+33142685300"},
      {"+49 30 901820", "+4930901820"},
      {"\xEF\xBC\x92\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95"
       "\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93",
       "+12125550123"},                    // fullwidth digits
      {"\xD9\xA2\xD9\xA1\xD9\xA2 \xD9\xA5\xD9\xA5\xD9\xA5 \xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3",
       "+12125550123"},                    // Arabic-Indic digits
      // A phone-like run that is no valid number.
      {"555-123-4567", NONE},
      {"(000) 000-0000", NONE},
      {"000.000.0000", NONE},
      {"+99 1234 5678", NONE},
      {"123456789012345678901234567890", NONE},
      {"2125550123.5", NONE},
      // Digits but no phone-like run: placeholders and fragments that strangers share.
      {"0", NONE},
      {"1", NONE},
      {"911", NONE},
      {"1234567", NONE},
      {"12345678", NONE},
      {"+1", NONE},
      {"+12", NONE},
      {"  12345 ", NONE},
      {"ext. 7", NONE},
      {"\xEF\xBC\x97 days", NONE},
      // Not a single digit.
      {"n/a", NONE},
      {" N/A ", NONE},
      {"unknown", NONE},
      {"none", NONE},
      {"call me", NONE},
      {"---", NONE},
      {"...", NONE},
      {"inf", NONE},
      {"-inf", NONE},
      {"nan", NONE},
      {"", NONE},
      {" \t ", NONE},
      {"\xFF\xFE", NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_phone_number(c.input), c.expected) << c.input;

  EXPECT_EQ(clean_phone_number("020 7946 0958", "GB"), "+442079460958");
  EXPECT_EQ(clean_phone_number("020.7946.0958", "GB"), "+442079460958");
  EXPECT_EQ(clean_phone_number("(212) 555-0123", "GB"), NONE);
  EXPECT_EQ(clean_phone_number(std::string(1'000'000, '5')), NONE);
  EXPECT_EQ(clean_phone_number("7" + std::string(500'000, '-') + "x"), NONE);
  EXPECT_EQ(clean_phone_number("7" + std::string(500'000, '.') + "9"), NONE);
  EXPECT_EQ(clean_phone_number(std::string(500'000, '-') + "x"), NONE);
}

// Unicode dashes and spaces separate the digits of a number as ASCII ones do (libphonenumber reads
// them so), and a slash between two whole numbers separates them as a comma does: the first number
// is the value's.
TEST(CleanPhone, UnicodeSeparatorsAndTwoNumbersJoinedByASlash) {
  const CleanCase cases[] = {
      {"503\xE2\x80\x93" "214\xE2\x80\x93" "1074", "+15032141074"},   // en dash
      {"503\xE2\x80\x94" "214\xE2\x80\x94" "1074", "+15032141074"},   // em dash
      {"503\xE2\x80\x91" "214\xE2\x80\x91" "1074", "+15032141074"},   // non-breaking hyphen
      {"503\xE2\x80\x90" "214\xE2\x80\x92" "1074", "+15032141074"},   // hyphen, figure dash
      {"503\xE2\x88\x92" "214\xE2\x88\x92" "1074", "+15032141074"},   // minus sign
      {"503\xEF\xBC\x8D" "214\xEF\xBC\x8D" "1074", "+15032141074"},   // fullwidth hyphen-minus
      {"(503)\xC2\xA0" "214\xE2\x80\x93" "1074", "+15032141074"},      // no-break space
      {"503\xE2\x80\xAF" "214\xE3\x80\x80" "1074", "+15032141074"},   // narrow and ideographic space
      {"+1\xE2\x80\x8A" "503\xE2\x80\x93" "214\xE2\x80\x93" "1074", "+15032141074"},
      {"503-214-1074 / 503-214-1075", "+15032141074"},
      {"503.214.1074/503.214.1075", "+15032141074"},
      {"(503) 214-1074 / (503) 214-1075", "+15032141074"},
      {"503\xE2\x80\x93" "214\xE2\x80\x93" "1074 / 503\xE2\x80\x93" "214\xE2\x80\x93" "1075",
       "+15032141074"},
      {"5032141074/5032141075", "+15032141074"},
      {"503-214-1074 / 555-123-4567", "+15032141074"},
      // A slash inside one number still separates its digits.
      {"503/214-1074", "+15032141074"},
      {"503/214/1074", "+15032141074"},
      // The first number decides, as before a comma: one that is no valid number is null.
      {"555-123-4567 / 503-214-1074", NONE},
      {"555-123-4567, 503-214-1074", NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_phone_number(c.input), c.expected) << c.input;
}

// The two-step cleaning must give what cleaning each value at once gives, whatever the
// punctuation of the run: numbers of several countries, with and without country code, trunk
// prefix or international dialling prefix, valid and not, each written in many styles.
TEST(CleanPhone, TwoStepCleaningGivesTheSameValues) {
  const char* const numbers[] = {
      "2125550123",      "12125550123",     "+12125550123",  "4155552671",      "8005550199",
      "5551234567",      "0000000000",      "+442079460958", "01144207946095",  "00442079460958",
      "02079460958",     "+33142685300",    "+390612345678", "+393123456789",   "+4930901820",
      "+861012345678",   "+9912345678",     "+1242345678",   "123456789012345", "1234567890123456789",
      "+0012125550123",  "011442079460958", "+1800555019",   "212555012",       "+80012345678"};
  std::mt19937 random(42);
  std::vector<std::string> values;
  for (const std::string number : numbers) {
    values.push_back(number);
    for (int variant = 0; variant < 24; ++variant) {
      std::string written;
      for (std::size_t i = 0; i < number.size(); ++i) {
        written.push_back(number[i]);
        if (number[i] == '+' || i + 1 == number.size()) continue;
        switch (random() % 11) {
          case 0: written += ' '; break;
          case 1: written += '-'; break;
          case 2: written += ")"; break;
          case 3: written += " ("; break;
          case 4: written += "  "; break;
          case 5: written += variant % 2 ? "\t" : "\xC2\xA0"; break;  // not plain: read as written
          case 6: written += '.'; break;
          case 7: written += variant % 2 ? "/" : ". "; break;
          default: break;
        }
      }
      if (variant % 3 == 0 && written[0] != '+') written = "(" + written;
      if (variant % 4 == 1) written = "Tel: " + written + " ext. 7";
      values.push_back(written);
    }
  }
  for (const char* extra : {"1-------9", "12-------9", "1.......9", "+1 (212) 555-0123", "1 (212) 555-0123",
                            "2125550123.0", "+1.212.555.0123.0", "212/555/0123", "n/a", "ext 12", "1234567", "  ", "",
                            // Unicode dashes and blanks, and two numbers joined by a slash.
                            "503\xE2\x80\x93" "214\xE2\x80\x93" "1074", "(503)\xC2\xA0" "214\xE2\x88\x92" "1074",
                            "503-214-1074 / 503-214-1075", "503.214.1074/503.214.1075", "555-123-4567 / 503-214-1074"}) {
    values.emplace_back(extra);
  }

  Column column("phone", ColumnType::String);
  for (const auto& value : values) column.push_back(value);
  Column stages("", ColumnType::String);
  stages.resize(column.size());
  detail::phone_stages(column, stages);
  Column cleaned("", ColumnType::String);
  cleaned.resize(column.size());
  detail::phones_from_stages(stages, cleaned);

  std::size_t shared = 0;
  for (std::size_t row = 0; row < values.size(); ++row) {
    const Text at_once = clean_phone_number(values[row]);
    EXPECT_EQ(texts(cleaned)[row], at_once) << "'" << values[row] << "' staged as '"
                                            << stages.string_at(row).value_or("null") << "'";
    const auto stage = stages.string_at(row);
    shared += stage && stage->find_first_of(" -()./") == std::string_view::npos ? 1 : 0;
  }
  EXPECT_GT(shared, values.size() / 4);  // many styles fold into the digits
}

TEST(CleanPhoneNumbers, NumericColumnsAreReadAsTheirText) {
  Column as_float("f", ColumnType::Double);
  as_float.push_back(2125550123.0);
  as_float.push_back(std::nan(""));
  as_float.push_back(12345.0);
  // A number too long for a double (a 400-digit value read from a file) arrives as infinity.
  as_float.push_back(std::numeric_limits<double>::infinity());
  as_float.push_back(-std::numeric_limits<double>::infinity());
  Column as_int("i", ColumnType::Int64);
  as_int.push_back(int64_t{2125550123});
  as_int.push_null();
  as_int.push_back(int64_t{442079460958});
  as_int.push_back(int64_t{0});
  as_int.push_back(int64_t{-1});
  DataFrame df({as_float, as_int, text_column("s", {"(212) 555-0123", NONE, "  ", "N/A", "unknown"})});
  EXPECT_EQ(&clean_phone_numbers(df, "f"), &df);
  clean_phone_numbers(df, "i");
  clean_phone_numbers(df, "s");
  EXPECT_EQ(texts(df.column("f")), (std::vector<Text>{"+12125550123", NONE, NONE, NONE, NONE}));
  EXPECT_EQ(texts(df.column("i")), (std::vector<Text>{"+12125550123", NONE, NONE, NONE, NONE}));
  EXPECT_EQ(texts(df.column("s")), (std::vector<Text>{"+12125550123", NONE, NONE, NONE, NONE}));
  EXPECT_THROW(clean_phone_numbers(df, "missing"), KeyError);
}

// ---------------------------------------------------------------------------------------------
// Whole frames

DataFrame raw_frame() {
  Column ids("ID", ColumnType::Int64);
  ids.push_back(int64_t{1});
  ids.push_back(int64_t{2});
  return DataFrame({ids, text_column("First", {" Jos\xC3\xA9 ", "   "}),
                    text_column("Mail", {"Jo.Se+x@gmail.com", "nope"}),
                    text_column("Tel", {"(212) 555-0123", "555-123-4567"})});
}

FieldRegistry raw_registry() {
  return FieldRegistry{{"First", {FieldType::Text, "first_name"}},
                       {"Mail", {FieldType::Email, "email"}},
                       {"Tel", {FieldType::Phonenumber, "phone"}}};
}

TEST(ScrubDataframe, CleansRegisteredColumnsAndRelabelsACopy) {
  DataFrame df = raw_frame();
  const FieldRegistry registry = raw_registry();
  const DataFrame scrubbed = scrub_dataframe(df, &registry, PROPERTIES);

  EXPECT_EQ(scrubbed.column_names(), (std::vector<std::string>{"ID", "first_name", "email", "phone"}));
  EXPECT_EQ(texts(scrubbed.column("first_name")), (std::vector<Text>{"jose", NONE}));
  EXPECT_EQ(texts(scrubbed.column("email")), (std::vector<Text>{"jose@gmail.com", NONE}));
  EXPECT_EQ(texts(scrubbed.column("phone")), (std::vector<Text>{"+12125550123", NONE}));
  EXPECT_EQ(scrubbed.column("ID").type(), ColumnType::Int64);  // unregistered columns untouched

  // The caller's frame keeps its labels and holds the cleaned values.
  EXPECT_EQ(df.column_names(), (std::vector<std::string>{"ID", "First", "Mail", "Tel"}));
  EXPECT_EQ(texts(df.column("Mail")), (std::vector<Text>{"jose@gmail.com", NONE}));

  DataFrame consumed = scrub_dataframe(raw_frame(), &registry, PROPERTIES);
  EXPECT_EQ(consumed, scrubbed);
}

TEST(ScrubDataframe, RegisteredColumnsWinOverRawColumnsOfTheirPropertyName) {
  // A raw "phone" column that nobody registered must not be staged beside (or instead of) the
  // cleaned mobile number that the registry maps to phone.
  DataFrame df({text_column("phone", {"office", "office", NONE}),
                text_column("mobile", {"(212) 555-0123", NONE, "+44 20 7946 0958"})});
  const FieldRegistry registry{{"mobile", {FieldType::Phonenumber, "phone"}}};
  const DataFrame scrubbed = scrub_dataframe(df, &registry, PROPERTIES);
  EXPECT_EQ(scrubbed.column_names(), (std::vector<std::string>{"phone"}));
  EXPECT_EQ(texts(scrubbed.column("phone")), (std::vector<Text>{"+12125550123", NONE, "+442079460958"}));
  EXPECT_EQ(df.column_names(), (std::vector<std::string>{"phone", "mobile"}));  // the caller's labels stay
}

TEST(ScrubDataframe, SeveralColumnsOfOnePropertyGiveTheFirstCleanedValueInRegistryOrder) {
  // The frame holds work before home; the registry names home first, so home's value wins where
  // both are valid, and work's fills in where home is missing or refused.
  DataFrame df({text_column("id", {"1", "2", "3", "4"}),
                text_column("work", {"W1@Example.com", "w2@example.com", "w3@example.com", "nope"}),
                text_column("first", {" Ann", "Bob", "Cy", "Di"}),
                text_column("home", {NONE, "H2@example.com", "not an address", "  "})});
  const FieldRegistry registry{{"home", {FieldType::Email, "email"}},
                               {"first", {FieldType::Text, "first_name"}},
                               {"work", {FieldType::Email, "email"}}};
  for (bool consume : {false, true}) {
    DataFrame copy = df;
    const DataFrame scrubbed = consume ? scrub_dataframe(std::move(copy), &registry, PROPERTIES)
                                       : scrub_dataframe(copy, &registry, PROPERTIES);
    EXPECT_EQ(scrubbed.column_names(), (std::vector<std::string>{"id", "first_name", "email"}));
    EXPECT_EQ(texts(scrubbed.column("email")),
              (std::vector<Text>{"w1@example.com", "h2@example.com", "w3@example.com", NONE}));
    EXPECT_EQ(texts(scrubbed.column("first_name")), (std::vector<Text>{"ann", "bob", "cy", "di"}));
  }
}

TEST(ScrubDataframe, WithoutRegistryOnlyLowerCasesLabels) {
  DataFrame df({text_column("First_Name", {" Jos\xC3\xA9 "}), text_column("EMAIL", {"A@B.COM"})});
  const DataFrame result = scrub_dataframe(df, nullptr, PROPERTIES);
  EXPECT_EQ(df.column_names(), (std::vector<std::string>{"first_name", "email"}));
  EXPECT_EQ(result, df);
  EXPECT_EQ(texts(df.column("first_name")), (std::vector<Text>{" Jos\xC3\xA9 "}));
}

TEST(ScrubDataframe, RegisteredColumnMissingFromTheFrame) {
  DataFrame df = raw_frame();
  const DataFrame before = df;
  FieldRegistry registry = raw_registry();
  registry.add_field("phone", FieldType::Phonenumber, "phone");
  try {
    scrub_dataframe(df, &registry, PROPERTIES);
    FAIL() << "no AssertionError";
  } catch (const AssertionError& error) {
    EXPECT_STREQ(error.what(), "Missing columns to clean: {'phone'}");
  }
  EXPECT_EQ(df, before);  // nothing cleaned

  // Names are compared exactly.
  const FieldRegistry lower{{"first", {FieldType::Text, "first_name"}}, {"tel", {FieldType::Text, "phone"}}};
  EXPECT_THROW(scrub_dataframe(df, &lower, PROPERTIES), AssertionError);
}

TEST(ScrubDataframe, MappingOutsideTheIdentityPropertiesFailsAfterCleaning) {
  DataFrame df = raw_frame();
  FieldRegistry registry = raw_registry();
  registry.set("ID", FieldMetadata(FieldType::Text, "customer_number"));
  try {
    scrub_dataframe(df, &registry, {"first_name", "email"});
    FAIL() << "no AssertionError";
  } catch (const AssertionError& error) {
    EXPECT_STREQ(error.what(), "These column labels cannot be mapped to id graph: {'phone', 'customer_number'}");
  }
  EXPECT_EQ(texts(df.column("First")), (std::vector<Text>{"jose", NONE}));
  EXPECT_EQ(texts(df.column("ID")), (std::vector<Text>{"1", "2"}));
}

TEST(ScrubDataframe, EmptyRegistryAndEmptyFrame) {
  DataFrame df = raw_frame();
  const DataFrame before = df;
  const FieldRegistry empty;
  EXPECT_EQ(scrub_dataframe(df, &empty, PROPERTIES), before);

  DataFrame no_rows({text_column("First", {}), text_column("Mail", {}), text_column("Tel", {})});
  const FieldRegistry registry = raw_registry();
  const DataFrame scrubbed = scrub_dataframe(no_rows, &registry, PROPERTIES);
  EXPECT_EQ(scrubbed.column_names(), (std::vector<std::string>{"first_name", "email", "phone"}));
  EXPECT_EQ(scrubbed.num_rows(), 0u);
}

}  // namespace
}  // namespace velora::id_linker
