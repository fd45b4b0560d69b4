/*
 * Pins the text and type names by which values are shown, in Python's notation. Each test runs a
 * table of inputs and expected results through one or more functions. The quoting rules for text
 * and the format for floats are checked by themselves and count again inside nested values and
 * collections.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"

namespace velora::display {
namespace {

TEST(HostDisplay, TypeNameAndTruthiness) {
  struct Case {
    json value;
    const char* type;
    bool truth;
  };
  // Zero, null, empty text and empty containers are false. NaN is true because it does not equal
  // zero, and "0" is true because text counts by its length.
  const Case cases[] = {
      {json::object(), "dict", false},
      {json{{"a", 1}}, "dict", true},
      {json::array(), "list", false},
      {json::array({0}), "list", true},
      {"", "str", false},
      {" ", "str", true},
      {"0", "str", true},
      {0, "int", false},
      {-1, "int", true},
      {std::numeric_limits<std::uint64_t>::max(), "int", true},
      {0u, "int", false},
      {0.0, "float", false},
      {-0.0, "float", false},
      {0.5, "float", true},
      {std::nan(""), "float", true},
      {false, "bool", false},
      {true, "bool", true},
      {nullptr, "NoneType", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type_name(c.value), c.type) << c.value.dump();
    EXPECT_EQ(truthy(c.value), c.truth) << c.value.dump();
  }
  // Binary values have no type name here and raise AssertionError rather than get a made-up one.
  EXPECT_THROW(type_name(json::binary({1, 2})), AssertionError);
}

TEST(HostDisplay, TextRepr) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b", "'a\\\\b'"},
      {"\n\r\t", "'\\n\\r\\t'"},
      {std::string("\x00\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
      {"\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC", "'\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC'"},  // é日本 kept
      {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},                                  // emoji kept
      {"\xC2\xA0", "'\\xa0'"},           // no-break space (a separator)
      {"\xC2\x85", "'\\x85'"},           // C1 control
      {"\xC2\xAD", "'\\xad'"},           // soft hyphen (format)
      {"\xE2\x80\x8B", "'\\u200b'"},     // zero-width space (format)
      {"\xE2\x80\xA8", "'\\u2028'"},     // line separator
      {"\xE3\x80\x80", "'\\u3000'"},     // ideographic space
      {"\xEE\x80\x80", "'\\ue000'"},     // private use
      {"\xCD\xB8", "'\\u0378'"},         // unassigned
      {"\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},  // language tag (format)
      {"a\xFF" "b", "'a\xEF\xBF\xBD" "b'"},  // ill-formed byte shown as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(repr(std::string_view(c.text)), c.expected) << c.text;
}

TEST(HostDisplay, ValueReprAndStr) {
  struct Case {
    json value;
    std::string repr;
    std::string str;
  };
  // The keys come in the order b, a, c and the expected text keeps it, so sorting them would fail
  // the first case.
  const json nested = json::parse(R"({"b": 1, "a": [true, null, 1.5, "x", {}], "c": {"d": -3}})");
  // The two forms differ for bare text: 'text' against text. Text inside a list or object stays
  // quoted in both.
  const Case cases[] = {
      {nested, "{'b': 1, 'a': [True, None, 1.5, 'x', {}], 'c': {'d': -3}}",
       "{'b': 1, 'a': [True, None, 1.5, 'x', {}], 'c': {'d': -3}}"},
      {json::array({1, "it's", json::array()}), "[1, \"it's\", []]", "[1, \"it's\", []]"},
      {"text", "'text'", "text"},
      {"", "''", ""},
      {-42, "-42", "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", "18446744073709551615"},
      {2.0, "2.0", "2.0"},
      {false, "False", "False"},
      {nullptr, "None", "None"},
      {json{{"it's", "x"}}, "{\"it's\": 'x'}", "{\"it's\": 'x'}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repr(c.value), c.repr) << c.value.dump();
    EXPECT_EQ(str(c.value), c.str) << c.value.dump();
  }
}

TEST(HostDisplay, FloatRepr) {
  struct Case {
    double value;
    const char* expected;
  };
  // Digits are the shortest that read back as the same double. Plain notation covers sizes from
  // 0.0001 up to, but not including, 1e16: 9999999999999998.0 is written out, 1e16 becomes 1e+16.
  // Exponents have a sign and at least two digits. Negative zero keeps its sign, NaN loses it.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {12345.678, "12345.678"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {9.999999999999999e-05, "9.999999999999999e-05"},
      {1e-05, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {5e-324, "5e-324"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.expected);
}

TEST(HostDisplay, CollectionsAndJoin) {
  struct Case {
    std::vector<std::string> items;
    const char* list;
    const char* set;
    const char* joined;
  };
  // Items stay in the given order and repeats are kept, even in the set form. An empty set is
  // set(), since {} is how an empty dict is shown.
  const Case cases[] = {
      {{}, "[]", "set()", ""},
      {{"a"}, "['a']", "{'a'}", "a"},
      {{"b", "a", "it's"}, "['b', 'a', \"it's\"]", "{'b', 'a', \"it's\"}", "b, a, it's"},
      {{"", ""}, "['', '']", "{'', ''}", ", "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_display(c.items), c.list);
    EXPECT_EQ(set_display(c.items), c.set);
    EXPECT_EQ(join(c.items, ", "), c.joined);
  }
  EXPECT_EQ(join({"a", "b", "c"}, ""), "abc");
}

}  // namespace
}  // namespace velora::display
