// velora's phone cleaning gives, value for value, what Debian's own build of libphonenumber gives,
// on one thread and on many at once. velora links its own build of the same release (see
// scripts/build-libphonenumber.sh); Debian's answers come from tests/phone_reference, a program of
// its own linked against Debian's shared library, which is handed the very texts that velora's
// cleaning hands its libphonenumber.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include "velora/core/dataframe.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/id_linker/scrub_data_internal.hpp"
#include "velora/io/input_source.hpp"

extern char** environ;

namespace velora::id_linker {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;
using Text = std::optional<std::string>;

// The number written with what people put between digits, drawn at random.
std::string written_in_style(const std::string& number, std::mt19937& random) {
  std::string written;
  for (std::size_t i = 0; i < number.size(); ++i) {
    written.push_back(number[i]);
    if (number[i] == '+' || i + 1 == number.size()) continue;
    switch (random() % 12) {
      case 0: written += ' '; break;
      case 1: written += '-'; break;
      case 2: written += ") "; break;
      case 3: written += " ("; break;
      case 4: written += '.'; break;
      case 5: written += '/'; break;
      case 6: written += "\xC2\xA0"; break;  // a no-break space
      default: break;
    }
  }
  switch (random() % 6) {
    case 0: return "Tel: " + written + " ext. 12";
    case 1: return " " + written + " ";
    case 2: return written + ".0";
    default: return written;
  }
}

// Every way of writing a number that the cleaner's own tests know; every region's example numbers
// of every type in several formats, with neighbours one digit shorter, longer or changed (valid or
// not) and international dialling prefixes; and random digit strings, with and without "+".
std::vector<std::string> phone_sample() {
  std::vector<std::string> values = {
      "(212) 555-0123", " 212 555 0123 ", "212-555-0123", "1-212-555-0123", "+1 (212) 555-0123",
      "Tel: 212-555-0123 ext. 7", "212.555.0123", "+1.212.555.0123", "212/555-0123", "(212)/555.0123",
      "2125550123.0", "2125550123.00", "++12125550123", "+44 20 7946 0958", "+33 1 42 68 53 00", "+49 30 901820",
      "\xEF\xBC\x92\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x92"
      "\xEF\xBC\x93",
      "\xD9\xA2\xD9\xA1\xD9\xA2 \xD9\xA5\xD9\xA5\xD9\xA5 \xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3", "555-123-4567",
      "(000) 000-0000", "000.000.0000", "+99 1234 5678", "123456789012345678901234567890", "2125550123.5", "0",
      "911", "1234567", "12345678", "+1", "ext. 7", "n/a", "unknown", "", " \t ", "1-------9",
      "12-------9", "1.......9", "+1.212.555.0123.0", "212/555/0123", "+0012125550123", "011442079460958",
      "00442079460958", "01144207946095", "+1800555019", "212555012", "+80012345678", "8005550199",
      "212 555 0123\n", "212\n555 0123", "+1 212 555 0123 / +1 212 555 0124"};

  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  std::mt19937 random(48);
  auto digit = [&random] { return static_cast<char>('0' + random() % 10); };
  auto add_number = [&](const PhoneNumber& number) {
    for (auto format : {PhoneNumberUtil::E164, PhoneNumberUtil::INTERNATIONAL, PhoneNumberUtil::NATIONAL,
                        PhoneNumberUtil::RFC3966}) {
      std::string text;
      util.Format(number, format, &text);
      values.push_back(text);
    }
    std::string e164;
    util.Format(number, PhoneNumberUtil::E164, &e164);
    values.push_back(e164.substr(0, e164.size() - 1));
    values.push_back(e164 + digit());
    std::string changed = e164;
    for (std::size_t i = changed.size() - 3; i < changed.size(); ++i) changed[i] = digit();
    values.push_back(changed);
    values.push_back("00" + e164.substr(1));
    values.push_back("011 " + e164.substr(1));
    values.push_back(written_in_style(e164, random));
    values.push_back(written_in_style(e164.substr(1), random));
  };

  std::set<std::string> regions;
  util.GetSupportedRegions(&regions);
  for (const std::string& region : regions) {
    std::set<PhoneNumberUtil::PhoneNumberType> types;
    util.GetSupportedTypesForRegion(region, &types);
    PhoneNumber number;
    for (const auto type : types) {
      if (util.GetExampleNumberForType(region, type, &number)) add_number(number);
    }
    if (util.GetInvalidExampleNumber(region, &number)) add_number(number);
  }
  std::set<int> global_codes;
  util.GetSupportedGlobalNetworkCallingCodes(&global_codes);
  for (const int code : global_codes) {
    PhoneNumber number;
    if (util.GetExampleNumberForNonGeoEntity(code, &number)) add_number(number);
  }
  for (int i = 0; i < 3000; ++i) {
    std::string number = random() % 2 ? "+" : "";
    const std::size_t length = 7 + random() % 11;
    for (std::size_t d = 0; d < length; ++d) number += digit();
    values.push_back(random() % 2 ? number : written_in_style(number, random));
  }
  return values;
}

Column text_column(const std::string& name, const std::vector<std::string>& values) {
  Column column(name, ColumnType::String);
  for (const auto& value : values) column.push_back(value);
  return column;
}

std::vector<Text> texts(const Column& column) {
  std::vector<Text> out;
  for (std::size_t row = 0; row < column.size(); ++row) {
    if (auto text = column.string_at(row)) out.emplace_back(std::string(*text));
    else out.emplace_back(std::nullopt);
  }
  return out;
}

// Runs the program with its arguments and waits for it; its exit status, or -1.
int run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Debian's libphonenumber's answers for the texts, in the default region: E.164 or null.
std::vector<Text> debian_verdicts(const std::vector<std::string>& texts_to_ask) {
  const TemporaryDirectory directory("velora-phone-reference-");
  const auto in = directory.path() / "texts";
  const auto out = directory.path() / "verdicts";
  {
    std::ofstream file(in, std::ios::binary);
    for (const auto& text : texts_to_ask) file << text << '\0';
  }
  EXPECT_EQ(run({VELORA_PHONE_REFERENCE, std::string(DEFAULT_REGION_CODE), in.string(), out.string()}), 0);
  std::ifstream file(out, std::ios::binary);
  const std::string answers((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<Text> verdicts;
  std::size_t start = 0;
  while (start < answers.size()) {
    const std::size_t end = answers.find('\0', start);
    if (end == std::string::npos) break;
    if (end == start) verdicts.emplace_back(std::nullopt);
    else verdicts.emplace_back(answers.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(verdicts.size(), texts_to_ask.size());
  return verdicts;
}

struct Sample {
  std::vector<std::string> values;
  std::vector<Text> expected;  // each value cleaned, with Debian's verdicts
};

// The sample and what it cleans to with Debian's libphonenumber: a value's cleaned form is the
// verdict on the text the cleaning hands libphonenumber (its stage text), null without one.
const Sample& sample() {
  static const Sample computed = [] {
    Sample s;
    s.values = phone_sample();
    Column stages("", ColumnType::String);
    stages.resize(s.values.size());
    detail::phone_stages(text_column("phone", s.values), stages);
    std::vector<std::string> asked;
    std::unordered_map<std::string, std::size_t> index;
    for (const Text& stage : texts(stages)) {
      if (stage && index.emplace(*stage, asked.size()).second) asked.push_back(*stage);
    }
    const std::vector<Text> verdicts = debian_verdicts(asked);
    for (const Text& stage : texts(stages)) {
      s.expected.push_back(stage && verdicts.size() == asked.size() ? verdicts[index.at(*stage)] : std::nullopt);
    }
    return s;
  }();
  return computed;
}

// The rows where `actual` differs from the expected values, a few of them shown.
void expect_debians_values(const std::vector<Text>& actual, const std::string& how) {
  const Sample& s = sample();
  ASSERT_EQ(actual.size(), s.expected.size()) << how;
  std::size_t differences = 0;
  for (std::size_t row = 0; row < actual.size(); ++row) {
    if (actual[row] != s.expected[row] && differences++ < 5) {
      ADD_FAILURE() << how << ": '" << s.values[row] << "' cleaned to '" << actual[row].value_or("null")
                    << "', Debian's libphonenumber gives '" << s.expected[row].value_or("null") << "'";
    }
  }
  EXPECT_EQ(differences, 0u) << how << ", of " << actual.size() << " values";
}

TEST(PhoneVerdicts, TheSampleReachesEveryOutcome) {
  const Sample& s = sample();
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  std::set<int> country_codes;
  std::size_t valid = 0;
  for (const Text& cleaned : s.expected) {
    if (!cleaned) continue;
    ++valid;
    PhoneNumber number;
    if (util.Parse(*cleaned, "ZZ", &number) == PhoneNumberUtil::NO_PARSING_ERROR) {
      country_codes.insert(number.country_code());
    }
  }
  EXPECT_GT(s.values.size(), 15'000u);
  EXPECT_GT(valid, 5'000u);
  EXPECT_GT(s.values.size() - valid, 5'000u);
  EXPECT_GT(country_codes.size(), 200u);
}

TEST(PhoneVerdicts, OneThreadCleansAsDebiansLibphonenumber) {
  DataFrame df({text_column("phone", sample().values)});
  clean_phone_numbers(df, "phone");
  expect_debians_values(texts(df.column("phone")), "clean_phone_numbers");
}

// Threads that each clean the whole sample, starting at different places, so that they meet
// every number (and every regular expression libphonenumber compiles) at different times.
TEST(PhoneVerdicts, ManyThreadsAtOnceCleanAsDebiansLibphonenumber) {
  const std::vector<std::string>& values = sample().values;
  constexpr std::size_t THREADS = 8;
  std::vector<std::vector<Text>> results(THREADS);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t shift = t * values.size() / THREADS;
      std::vector<std::string> rotated(values.begin() + static_cast<std::ptrdiff_t>(shift), values.end());
      rotated.insert(rotated.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(shift));
      DataFrame df({text_column("phone", rotated)});
      clean_phone_numbers(df, "phone");
      std::vector<Text> cleaned = texts(df.column("phone"));
      std::rotate(cleaned.begin(), cleaned.end() - static_cast<std::ptrdiff_t>(shift), cleaned.end());
      results[t] = std::move(cleaned);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < THREADS; ++t) expect_debians_values(results[t], "thread " + std::to_string(t));
}

// The identity builder's own road: the values staged by IDLinker::add, cleaned inside DuckDB by as
// many workers as given, each vector of rows a task of its own.
TEST(PhoneVerdicts, StagingOnOneAndManyDuckDBThreadsCleansAsDebiansLibphonenumber) {
  const std::vector<std::string>& values = sample().values;
  Column ids("id", ColumnType::Int64);
  for (std::size_t row = 0; row < values.size(); ++row) ids.push_back(Value{static_cast<int64_t>(row)});
  const FieldRegistry registry{{"phone", {FieldType::Phonenumber, "phone"}}};
  for (const int threads : {1, 8}) {
    IDLinker linker;
    linker.connection().execute("SET threads = " + std::to_string(threads));
    linker.connection().execute("PRAGMA verify_parallelism");
    linker.add(io::InputSource::from_df(DataFrame({ids, text_column("phone", values)})), "crm", "id", registry);
    const DataFrame staged = linker.connection().query_df(std::string("SELECT phone FROM ") +
                                                          constants::TEMP_TABLE_NAME + " ORDER BY source_id::BIGINT");
    expect_debians_values(texts(staged.column("phone")), std::to_string(threads) + " DuckDB threads");
  }
}

}  // namespace
}  // namespace velora::id_linker
