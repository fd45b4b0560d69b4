/*
 * Pins how a YAML file becomes ordered JSON and what is then derived from that JSON: the columns a
 * source must have, the dataset patterns of dimension sources and the SQL condition built from
 * such patterns. The loading tests write exact bytes into a temporary folder and read them back
 * through load_config. The other tests build their JSON in memory and call the helpers directly,
 * often changing one key between two calls to show which input decides the result. Failures are
 * mostly compared by exception kind and full message, so a change of wording in the reader shows
 * up here.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include "support/test_helpers.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/io/config_reader_internal.hpp"

namespace velora::zuvo_compiler::io {
namespace {

using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using testing_support::error_of;

// GoogleTest builds a new fixture object for each test, so each has a folder of its own and the
// file names used in one test cannot clash with those of another.
class LoadConfig : public ::testing::Test {
 protected:
  // Returns the path as text, ready for load_config. Writing a name a second time truncates the
  // earlier file, which is why the loops below can reuse one name for their cases.
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_.path() / name;
    // Binary mode keeps line endings and invalid UTF-8 as given, which later cases depend on. The
    // stream is a temporary, so it is flushed and closed at the end of this statement, before the
    // path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  TemporaryDirectory dir_;
};

// One document holds a scalar for each typing rule. Under the YAML 1.2 core schema `yes` and `on`
// are plain text, where YAML 1.1 read them as booleans, and dates and digits grouped with
// underscores stay text as well.
TEST_F(LoadConfig, ReadsTheMappingWithCoreSchemaScalarsAndKeyOrder) {
  const auto path = write("zuvo_config.yml",
                          "output_names:\n"
                          "  dimensions: dim\n"
                          "custom_key: {zeta: 1, alpha: 2}\n"
                          "scalars:\n"
                          "  quoted_number: '42'\n"
                          "  quoted_null: \"null\"\n"
                          "  tilde: ~\n"
                          "  empty:\n"
                          "  word_null: Null\n"
                          "  yes_is_text: yes\n"
                          "  on_is_text: on\n"
                          "  bool: True\n"
                          "  int: -17\n"
                          "  hex: 0x1F\n"
                          "  octal: 0o17\n"
                          "  float: 2.5\n"
                          "  exponent: 1e3\n"
                          "  infinity: -.inf\n"
                          "  date_is_text: 2024-01-01\n"
                          "  grouped_is_text: 1_000\n"
                          "  big: 123456789012345678901234567890\n"
                          "  tagged: !!str 5\n"
                          "  literal: |\n"
                          "    line\n");
  const json config = load_config(path);
  ASSERT_TRUE(config.is_object());
  // The ordered JSON type keeps keys in the order of the file. A sorting map would put custom_key
  // first here, and alpha before zeta in the next check.
  EXPECT_EQ(config.begin().key(), "output_names");
  EXPECT_EQ(config["custom_key"].dump(), R"({"zeta":1,"alpha":2})");

  const json& s = config["scalars"];
  EXPECT_EQ(s["quoted_number"], "42");
  EXPECT_EQ(s["quoted_null"], "null");
  EXPECT_TRUE(s["tilde"].is_null());
  EXPECT_TRUE(s["empty"].is_null());
  EXPECT_TRUE(s["word_null"].is_null());
  EXPECT_EQ(s["yes_is_text"], "yes");
  EXPECT_EQ(s["on_is_text"], "on");
  EXPECT_EQ(s["bool"], true);
  // The kind is checked apart from the value because nlohmann's comparison treats numbers of
  // different kinds as equal: -17.0 would pass the next line too.
  EXPECT_TRUE(s["int"].is_number_integer());
  EXPECT_EQ(s["int"], -17);
  // 0x1F is 1 * 16 + 15 = 31, and 0o17 on the next line is 1 * 8 + 7 = 15; a leading `0o` marks
  // octal in the core schema.
  EXPECT_EQ(s["hex"], 31);
  EXPECT_EQ(s["octal"], 15);
  EXPECT_TRUE(s["float"].is_number_float());
  EXPECT_EQ(s["float"], 2.5);
  // An exponent alone makes the scalar a float, even though 1e3 is a whole number.
  EXPECT_TRUE(s["exponent"].is_number_float());
  EXPECT_EQ(s["exponent"], 1000.0);
  EXPECT_TRUE(std::isinf(s["infinity"].get<double>()) && s["infinity"].get<double>() < 0);
  EXPECT_EQ(s["date_is_text"], "2024-01-01");
  EXPECT_EQ(s["grouped_is_text"], "1_000");
  // Thirty digits do not fit a 64-bit integer, so the value is kept as a floating-point number,
  // with its lower digits lost, and neither wraps around nor becomes text.
  EXPECT_TRUE(s["big"].is_number_float());
  // The explicit tag wins over what the plain 5 would resolve to.
  EXPECT_EQ(s["tagged"], "5");
  // A literal block keeps its single closing line break, while the indentation is taken off.
  EXPECT_EQ(s["literal"], "line\n");
}

// An empty mapping is a configuration without sections, unlike a null document, which is refused
// further down. With Windows line endings the carriage return must not end up as the last
// character of `g.csv`.
TEST_F(LoadConfig, AcceptsAnEmptyMappingAndWindowsLineEndings) {
  EXPECT_EQ(load_config(write("a.yml", "{}")), json::object());
  EXPECT_EQ(load_config(write("b.yml", "id_graph:\r\n  dataset: g.csv\r\n"))["id_graph"]["dataset"], "g.csv");
}

// A second `segments:` replaced the first one's twelve segments without a word. YAML keys are
// unique in their mapping, at any depth and in the JSON form alike; a repeated one is refused
// with both of its lines and the file.
TEST_F(LoadConfig, ARepeatedKeyIsRefusedNamingTheKeyBothLinesAndTheFile) {
  struct Case {
    const char* content;
    std::string where;  // the message after the file name
  };
  // Lines and columns count from 1 and point at the start of the repeated key. In `a: {b: {c: 1,
  // 'c': 2}}` that is the opening quote, the 15th character, and the quoted 'c' equals the plain
  // c. The place is given as a path from the top: `a.b` for nested mappings, `sources[0]` for a
  // list item counted from 0.
  const std::vector<Case> cases = {
      {"segments:\n  - name: a\nsources: []\nsegments:\n  - name: b\n",
       "line 4, column 1: the key 'segments' is repeated at the top level: it was given at line 1 already"},
      {"sources:\n  - name: crm\n    type: dimension\n    name: web\n",
       "line 4, column 5: the key 'name' is repeated in sources[0]: it was given at line 2 already"},
      {"linkage:\n  blocking_rules: [{columns: [email]}]\n  comparisons: [email]\n  blocking_rules: []\n",
       "line 4, column 3: the key 'blocking_rules' is repeated in linkage: it was given at line 2 already"},
      {"a: {b: {c: 1, 'c': 2}}\n",
       "line 1, column 15: the key 'c' is repeated in a.b: it was given at line 1 already"},
      {"{\"segments\": [], \"output_names\": {},\n \"segments\": [1]}\n",
       "line 2, column 2: the key 'segments' is repeated at the top level: it was given at line 1 already"},
      {"{\n  \"id_graph\": {\n    \"dataset\": \"a.csv\",\n    \"dataset\": \"b.csv\"\n  }\n}\n",
       "line 4, column 5: the key 'dataset' is repeated in id_graph: it was given at line 3 already"},
  };
  for (const auto& c : cases) {
    const std::string path = write("repeated.yml", c.content);
    try {
      load_config(path);
      ADD_FAILURE() << "accepted: " << c.content;
    } catch (const YamlParseError& error) {
      // The whole message is compared, with the path of the file between the fixed opening and the
      // parser's position, so the text before and after `where` is pinned as well.
      EXPECT_EQ(std::string(error.what()), "Failed to parse YAML configuration: " + path +
                                               ": yaml-cpp: error at " + c.where +
                                               "; keys must be unique, and the later value would replace the earlier "
                                               "one")
          << c.content;
    }
  }
  // The same key in two mappings is no repeat.
  EXPECT_EQ(load_config(write("two.yml", "a: {name: x}\nb: {name: y}\n")).dump(),
            R"({"a":{"name":"x"},"b":{"name":"y"}})");
}

// A document that holds nothing or just a null is well-formed YAML, so the error is the plain one
// about an empty configuration and not a parse error. YamlParseError also counts as a ValueError,
// so it is the message that tells the two apart here.
TEST_F(LoadConfig, EmptyOrNullDocumentsAreRefused) {
  for (const std::string content : {"", "# only a comment\n", "~\n", "null\n", "---\n...\n"}) {
    EXPECT_EQ(error_of<ValueError>([&] { load_config(write("e.yml", content)); }),
              "Configuration file is empty or invalid")
        << content;
  }
}

// The message shows what was found: a list as compact JSON, text in quotes, a number as it is. For
// `- a` and `- b` that gives `a list ["a","b"]`.
TEST_F(LoadConfig, ATopLevelThatIsNotAMappingIsATypeError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"- a\n- b\n", "a list [\"a\",\"b\"]"},
      {"just text\n", "text \"just text\""},
      {"42\n", "the number 42"},
      {"1.5\n", "the number 1.5"},
  };
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  for (const auto& test_case : cases) {
    const std::string& content = test_case.first;
    const std::string path = write("t.yml", content);
    EXPECT_EQ(error_of<TypeError>([&] { load_config(path); }),
              "Configuration file '" + path + "' must hold a mapping of sections at its top level, got " +
                  test_case.second)
        << content;
  }
}

// Syntax errors and well-formed YAML that cannot become plain JSON data, such as a list used as a
// key or an unknown tag, end in the same exception kind. Callers therefore need one handler for
// them.
TEST_F(LoadConfig, MalformedYamlIsAParseErrorWithTheParserErrorNested) {
  const std::vector<std::string> cases = {
      "a: 1\n---\nb: 2\n",         // two documents
      "a: 1\n---\n",               // a second, empty document
      "sources:\n\t- name: x\n",   // tab indentation
      "a:\n  b: 1\n\tc: 2\n",      // a tab among spaces
      "a: [1, 2\n",                // unclosed bracket
      "a: b: c\n",                 // malformed mapping
      "a: !python/object x\n",     // a tag that constructs objects
      "a: !!binary aGVsbG8=\n",    // a tag that plain data cannot hold
      "a: !!int twelve\n",         // a value its tag cannot take
      "a: &x [1, *x]\n",           // a collection that contains itself
      "? [1, 2]\n: x\n",           // a list as a key
      ",\n",                       // a flow entry outside a flow collection: once an endless loop
      ", 0a:[ 2\n",
      "a: 1\n---\n,\n",             // the same in a second document
  };
  for (const auto& content : cases) {
    const auto path = write("bad.yml", content);
    try {
      load_config(path);
      ADD_FAILURE() << "accepted: " << content;
    } catch (const YamlParseError& error) {
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // prefix.
      EXPECT_EQ(std::string(error.what()).rfind("Failed to parse YAML configuration: ", 0), 0u) << error.what();
      EXPECT_STREQ(error.kind(), "YamlParseError");
      // The parser's own exception travels inside the outer one; cause_of takes it out, and
      // rethrowing it is how its type can be checked.
      EXPECT_THROW(std::rethrow_exception(cause_of(error)), YAML::Exception) << content;
    }
  }
  // A parse error is also an invalid-value error for callers that catch those.
  EXPECT_THROW(load_config(write("bad.yml", "a: [\n")), ValueError);
}

// Aliases of aliases, ten-fold at each of nine levels: 500 bytes that would expand to a billion
// values. Refused as a parse error instead of exhausting memory; a modest reuse still loads.
TEST_F(LoadConfig, AliasesThatExpandBeyondAMillionValuesAreRefused) {
  // a0 holds 10 values and each later line lists the line before it ten times: a1 stands for 100,
  // a2 for 1,000, and a8 for 1,000,000,000.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 8; ++level) {
    const std::string previous = "*a" + std::to_string(level - 1);
    laughs += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + previous;
    // The count starts at 1 because the first reference is already written right after the
    // bracket.
    for (int copy = 1; copy < 10; ++copy) laughs += ", " + previous;
    laughs += "]\n";
  }
  try {
    load_config(write("laughs.yml", laughs));
    ADD_FAILURE() << "accepted";
  } catch (const YamlParseError& error) {
    EXPECT_NE(std::string(error.what()).find("expands to more than 1000000 values"), std::string::npos)
        << error.what();
  }

  // Cutting before the key `a3:` leaves a0, a1 and a2, about a thousand values and so far below
  // the limit. The anchors and aliases of a3 carry no colon, so the search finds the key itself.
  const std::string three_levels = laughs.substr(0, laughs.find("a3:"));
  const auto config = load_config(write("reuse.yml", three_levels));
  EXPECT_EQ(config["a2"].size(), 10u);
  // Three indexes go through a2, a1 and a0 to the last x, which shows that nested aliases are
  // really expanded.
  EXPECT_EQ(config["a2"][9][9][9], "x");
}

// Few values can still be a great deal of text: one text of a thousand characters aliased ten-fold
// at five levels is 111,111 values, well under the count, and 100 MB once expanded. Refused,
// naming the file, before memory runs out; the same text aliased a few times loads.
TEST_F(LoadConfig, AliasesThatExpandToTooMuchTextAreRefusedNamingTheFile) {
  // Lines a0 to a4 together stand for 1 + 10 + 100 + 1,000 + 10,000 = 11,111 copies of the text,
  // about 11 MB. a5 adds 100,000 more, and it is there that 16 MiB is passed.
  std::string big = "a0: &a0 \"" + std::string(1000, 'x') + "\"\n";
  for (int level = 1; level <= 5; ++level) {
    const std::string previous = "*a" + std::to_string(level - 1);
    big += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + previous;
    for (int copy = 1; copy < 10; ++copy) big += ", " + previous;
    big += "]\n";
  }
  const std::string path = write("big.yml", big);
  const std::string message = error_of<YamlParseError>([&] { load_config(path); });
  // The prefix stops before the line number, so the test does not depend on where in the document
  // the limit is reached.
  EXPECT_EQ(message.rfind("Failed to parse YAML configuration: " + path + ": yaml-cpp: error at line ", 0), 0u)
      << message;
  EXPECT_NE(message.find(": the document holds more than 16 MiB of text once its aliases are expanded"),
            std::string::npos)
      << message;

  // With a0, a1 and a2 left there are 111 copies, about 111 KB, and the same text loads. Two
  // indexes are enough here, because a0 is a text and not a list.
  const auto config = load_config(write("reuse.yml", big.substr(0, big.find("a3:"))));
  EXPECT_EQ(config["a2"][9][9].get<std::string>().size(), 1000u);
}

// Positions are byte offsets from 0: in `a: caf` followed by 0xe9 the bad byte is number 6. That
// byte opens a three-byte sequence, but a line break follows it. A sequence cut off by the end of
// the file is reported as a range, here 3-4. The last case is an encoded surrogate, which UTF-8
// forbids, so 0xed is refused because of the byte after it.
TEST_F(LoadConfig, BytesThatAreNotUtf8AreRefusedWithTheDecodeError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: \xff\n", "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
      {"a: caf\xe9\n", "'utf-8' codec can't decode byte 0xe9 in position 6: invalid continuation byte"},
      {"a: \xe2\x82", "'utf-8' codec can't decode bytes in position 3-4: unexpected end of data"},
      {"\xed\xa0\x80: x\n", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
  };
  for (const auto& test_case : cases) {
    const std::string& content = test_case.first;
    EXPECT_EQ(error_of<ValueError>([&] { load_config(write("latin1.yml", content)); }), test_case.second);
  }
  // The byte order mark is dropped and does not become part of the first key. The literal is split
  // after it because a hex escape takes in as many hex digits as follow, and the c, a and f of the
  // key are hex digits.
  EXPECT_EQ(load_config(write("utf8.yml", "\xef\xbb\xbf" "caf\xc3\xa9: \xe2\x82\xac\n"))["caf\xc3\xa9"], "\xe2\x82\xac");
}

// A missing file has its own exception kind and repeats the path as the caller gave it, without
// making it absolute.
TEST_F(LoadConfig, MissingPathsAndFoldersFailBeforeParsing) {
  EXPECT_EQ(error_of<FileNotFoundError>([] { load_config("no/such/zuvo_config.yml"); }),
            "Configuration file not found: no/such/zuvo_config.yml");
  // A folder exists, so it passes the existence test and fails as the system refuses to read it.
  EXPECT_THROW(load_config(dir_.path().string()), std::filesystem::filesystem_error);
  EXPECT_THROW(load_config(""), std::filesystem::filesystem_error);
}

// The crm and orders sources of a small configuration.
json expected_columns_config() {
  // The data holds entries that must not get through: `email` is used by two demographics, one
  // consent mapping belongs to a source called web and another to `CRM` in capitals, one crm
  // mapping has no column, and the last metric is derived from other metrics.
  return json::parse(R"json({
    "id_graph": {"profile_id_column": "profile_id", "source_dataset_column": "",
                 "source_id_column": "source_id"},
    "sources": [
      {"name": "crm", "type": "dimension", "id_column": "customer_id",
       "demographics": {"email": "email", "first_name": "fname", "contact_email": "email"}},
      {"name": "orders", "type": "fact", "id_column": "order_id", "date_column": "order_date"}
    ],
    "consent": {"mappings": [
      {"source": "crm", "column": "email_opt_in", "effective_date": "updated_at"},
      {"source": "web", "column": "x", "effective_date": "y"},
      {"source": "CRM", "column": "capital_case_source", "effective_date": "z"},
      {"source": "crm", "status": "granted", "effective_date": "consent_date"}
    ]},
    "metrics": [
      {"name": "revenue", "source": "orders", "measure": "ROUND(SUM(amount), 2)"},
      {"name": "orders", "source": "orders", "measure": "COUNT(DISTINCT order_id)"},
      {"name": "avg_basket", "source": "derived", "expression": "revenue / orders"}
    ]
  })json");
}

// Columns come in the order id, demographics, consent, without repeats. `contact_email` adds
// nothing because `email` is listed already, `CRM` does not match `crm`, and the mapping without a
// column still gives its `consent_date`.
TEST(GetExpectedColumns, DimensionSourceTakesIdDemographicsAndItsConsentColumns) {
  const json config = expected_columns_config();
  json crm = config["sources"][0];
  EXPECT_EQ(get_expected_columns(config, "dimension", &crm),
            (Strings{"customer_id", "email", "fname", "email_opt_in", "updated_at", "consent_date"}));

  // Demographics that are not a mapping are passed over without an error, while the id and consent
  // columns remain.
  crm["demographics"] = json::array({"ignored"});
  EXPECT_EQ(get_expected_columns(config, "dimension", &crm),
            (Strings{"customer_id", "email_opt_in", "updated_at", "consent_date"}));

  // Consent mappings are matched by source name, so a source without a name gets none of them.
  json unnamed = config["sources"][0];
  unnamed.erase("name");
  EXPECT_EQ(get_expected_columns(config, "dimension", &unnamed), (Strings{"customer_id", "email", "fname"}));
}

// `ROUND(SUM(amount), 2)` yields `amount`; `COUNT(DISTINCT order_id)` names a column that is
// listed already. The derived metric has another source, so `revenue` and `orders` in its
// expression are not taken for columns.
TEST(GetExpectedColumns, FactSourceTakesIdDateAndTheColumnsOfItsMeasures) {
  json config = expected_columns_config();
  const json orders = config["sources"][1];
  EXPECT_EQ(get_expected_columns(config, "fact", &orders), (Strings{"order_id", "order_date", "amount"}));

  // An id that is also the date column is expected once.
  json same_columns = orders;
  same_columns["date_column"] = "order_id";
  EXPECT_EQ(get_expected_columns(config, "fact", &same_columns), (Strings{"order_id", "amount"}));

  // A measure that is not text is refused, not skipped, and the error names the argument of the
  // SQL column search.
  config["metrics"][0]["measure"] = 5;
  EXPECT_EQ(error_of<TypeError>([&] { get_expected_columns(config, "fact", &orders); }),
            "Argument 'sql_expr' has incorrect type (expected str, got int)");
}

// Unlike the two source kinds, the id graph keeps repeats: when profile and source share the
// column `id`, it is listed twice. A missing section gives an empty list, but a section that is
// null is an error.
TEST(GetExpectedColumns, IdGraphTakesItsPresentColumnNames) {
  json config = expected_columns_config();
  EXPECT_EQ(get_expected_columns(config, "id_graph"), (Strings{"profile_id", "source_id"}));
  config["id_graph"] = {{"profile_id_column", "id"}, {"source_id_column", "id"}};
  EXPECT_EQ(get_expected_columns(config, "id_graph"), (Strings{"id", "id"}));
  EXPECT_EQ(get_expected_columns(json::object(), "id_graph"), Strings{});
  config["id_graph"] = nullptr;
  EXPECT_EQ(error_of<AttributeError>([&] { get_expected_columns(config, "id_graph"); }),
            "expected a mapping, got null");
}

// Leaving out the source, passing an empty mapping and passing a JSON null have the same outcome.
// An unknown kind gives an empty list too, even with a complete source beside it.
TEST(GetExpectedColumns, NothingIsExpectedWithoutASourceOrForOtherKinds) {
  const json config = expected_columns_config();
  const json empty = json::object();
  const json null_value = nullptr;
  EXPECT_EQ(get_expected_columns(config, "dimension"), Strings{});
  EXPECT_EQ(get_expected_columns(config, "fact", &empty), Strings{});
  EXPECT_EQ(get_expected_columns(config, "fact", &null_value), Strings{});
  EXPECT_EQ(get_expected_columns(config, "parquet", &config["sources"][0]), Strings{});
}

// Argument types are checked first, and the message names the argument. Inside the consent section
// the exception kind tells the level: TypeError when `mappings` is not a list, AttributeError when
// one of its items is not a mapping.
TEST(GetExpectedColumns, ArgumentsAndSectionsOfTheWrongShapeFail) {
  json config = expected_columns_config();
  const json list = json::array();
  EXPECT_EQ(error_of<TypeError>([&] { get_expected_columns(config, "fact", &list); }),
            "Argument 'source_config' has incorrect type (expected dict, got list)");
  EXPECT_EQ(error_of<TypeError>([&] { get_expected_columns(list, "id_graph"); }),
            "Argument 'config' has incorrect type (expected dict, got list)");

  // The source is copied, so the changes made to `config` below leave it as it was.
  const json crm = config["sources"][0];
  config["consent"]["mappings"] = nullptr;
  EXPECT_EQ(error_of<TypeError>([&] { get_expected_columns(config, "dimension", &crm); }),
            "expected a list of mappings, got null");
  config["consent"]["mappings"] = json::array({"crm"});
  EXPECT_EQ(error_of<AttributeError>([&] { get_expected_columns(config, "dimension", &crm); }),
            "expected a mapping, got text \"crm\"");
  // A consent section that is not a mapping is skipped.
  config["consent"] = "none";
  EXPECT_EQ(get_expected_columns(config, "dimension", &crm), (Strings{"customer_id", "email", "fname"}));
}

// Source a gives `crm_%`, and b adds just `WEB_%`, since its first pattern is a repeat and 5 and
// null are not text. The type is compared with its letter case, so `Dimension` in d does not
// count. Patterns that are neither text nor a list, as in e, f and g, are ignored.
TEST(IdGraphDimensionPatterns, CollectsDistinctTextPatternsOfDimensionSources) {
  const json config = json::parse(R"json({"sources": [
    {"name": "a", "type": "dimension", "dataset_pattern": "crm_%"},
    {"name": "b", "type": "dimension", "dataset_pattern": ["crm_%", "WEB_%", "", 5, null]},
    {"name": "c", "type": "fact", "dataset_pattern": "orders_%"},
    {"name": "d", "type": "Dimension", "dataset_pattern": "x_%"},
    {"name": "e", "type": "dimension", "dataset_pattern": null},
    {"name": "f", "type": "dimension", "dataset_pattern": 7},
    {"name": "g", "type": "dimension", "dataset_pattern": {"p": "q"}},
    {"name": "h", "type": "dimension"}
  ]})json");
  EXPECT_EQ(get_id_graph_dimension_patterns(config), (Strings{"crm_%", "WEB_%"}));
  EXPECT_EQ(get_id_graph_dimension_patterns(json::object()), Strings{});
  EXPECT_EQ(get_id_graph_dimension_patterns(json::parse(R"({"sources": [{"type": "dimension", "dataset_pattern": ""}]})")),
            Strings{""});
  // A single odd pattern is skipped, but `sources` that is no list at all is an error.
  EXPECT_THROW(get_id_graph_dimension_patterns(json::parse(R"({"sources": 3})")), TypeError);
}

// Both sides go through UPPER, so letter case does not matter in the comparison. Conditions follow
// the order of the patterns and repeats are kept: `crm_%` given twice is written twice. Single
// quotes are doubled, as in `o''brien_%`.
TEST(IdGraphWhereClause, BuildsOneLikePerPatternWithSafeLiterals) {
  const json id_graph = {{"source_dataset_column", "source_dataset"}};
  EXPECT_EQ(build_id_graph_where_clause(id_graph, {"crm_%"}), "(UPPER(source_dataset) LIKE UPPER('crm_%'))");
  EXPECT_EQ(build_id_graph_where_clause(id_graph, {"crm_%", "o'brien_%", "crm_%"}),
            "(UPPER(source_dataset) LIKE UPPER('crm_%') OR UPPER(source_dataset) LIKE UPPER('o''brien_%')"
            " OR UPPER(source_dataset) LIKE UPPER('crm_%'))");
  // A backslash would escape the closing quote in the warehouse and let the rest run as SQL.
  EXPECT_EQ(build_id_graph_where_clause(id_graph, {"x\\' OR 1=1 --"}),
            "(UPPER(source_dataset) LIKE UPPER('x\\\\'' OR 1=1 --'))");
}

// A name with a space, brackets or a quote is wrapped in double quotes, with inner ones doubled:
// `a"b` becomes `"a""b"`. Brackets in a name thus stay part of the name and cannot close the
// condition. The plain name in the test above stays bare.
TEST(IdGraphWhereClause, QuotesAColumnNameThatIsNotAPlainIdentifier) {
  EXPECT_EQ(build_id_graph_where_clause({{"source_dataset_column", "Source Dataset"}}, {"a%"}),
            "(UPPER(\"Source Dataset\") LIKE UPPER('a%'))");
  EXPECT_EQ(build_id_graph_where_clause({{"source_dataset_column", "x) OR (1=1"}}, {"a%"}),
            "(UPPER(\"x) OR (1=1\") LIKE UPPER('a%'))");
  EXPECT_EQ(build_id_graph_where_clause({{"source_dataset_column", "a\"b"}}, {"a%"}),
            "(UPPER(\"a\"\"b\") LIKE UPPER('a%'))");
}

// The result is an empty optional and not an empty text, so a caller can tell that there is
// nothing to filter by and must leave out the WHERE.
TEST(IdGraphWhereClause, NoPatternOrNoColumnGivesNoCondition) {
  EXPECT_EQ(build_id_graph_where_clause({{"source_dataset_column", "source_dataset"}}, {}), std::nullopt);
  EXPECT_EQ(build_id_graph_where_clause(json::object(), {"a%"}), std::nullopt);
  EXPECT_EQ(build_id_graph_where_clause({{"source_dataset_column", ""}}, {"a%"}), std::nullopt);
  EXPECT_EQ(error_of<TypeError>([] { build_id_graph_where_clause(json::array(), {"a%"}); }),
            "Argument 'id_graph_config' has incorrect type (expected dict, got list)");
}

}  // namespace
}  // namespace velora::zuvo_compiler::io
