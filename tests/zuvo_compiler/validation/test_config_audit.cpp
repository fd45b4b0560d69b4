/*
 * Pins down what validate_config reports, message by message. A case takes a new passing
 * configuration, changes a few keys and compares the complete list of problems, so wording, order
 * and repetition of messages are all part of what is tested. The lookup helpers return references
 * into that document for editing, and problems() turns the text of the thrown ValueError back into
 * a list, which is empty when the configuration passes. Values of the wrong JSON kind are reported
 * instead of the collected problems, and a document that is no mapping is a TypeError. The closing
 * tests call the small checking helpers directly.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "velora/core/dataframe.hpp"
#include "velora/core/errors.hpp"
#include "velora/zuvo_compiler/validation/config_audit.hpp"

namespace velora::zuvo_compiler::validation {
namespace {

using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using Mutation = std::function<void(json&)>;
using spdlog::level::level_enum;

// A configuration that passes: two dimension sources, one fact source, every section used.
json valid_config() {
  // Expected messages count positions in these lists: orders is sources[2], and the first added
  // source, metric or segment is sources[3], metrics[3] or segments[4]. Inserting or moving an
  // entry here changes messages throughout the tests. Some values are unusual on purpose and must
  // keep passing: the threshold " 1e3 " is text, "Revenue" differs in case from the metric it
  // refers to, two type names have capitals, and two labels hold characters outside ASCII.
  return json::parse(R"json({
    "sources": [
      {"name": "crm", "type": "dimension", "dataset": "data/crm.csv", "id_column": "customer_id",
       "dataset_pattern": "crm_%", "demographics": {"email": "email", "first_name": "fname"}},
      {"name": "web", "type": "dimension", "dataset": "data/web.csv", "id_column": "visitor_id",
       "demographics": {}},
      {"name": "orders", "type": "fact", "dataset": "data/orders.csv", "id_column": "order_id",
       "date_column": "order_date", "dim_source": "crm", "suffix": "orders"}
    ],
    "id_graph": {"dataset": "data/id_graph.csv", "profile_id_column": "profile_id",
                 "source_dataset_column": "source_dataset", "source_id_column": "source_id"},
    "consent": {
      "conflict_precedence": ["denied", "granted", "unknown"],
      "mappings": [
        {"source": "crm", "column": "email_opt_in", "effective_date": "updated_at",
         "purpose": "promotional", "medium": "email"},
        {"source": "orders", "status": "granted", "effective_date": "order_date",
         "purpose": "transactional", "medium": "sms"}
      ]
    },
    "precedence": {
      "default": {"strategy": "coalesce", "sources": ["crm", "web"]},
      "email": {"strategy": "greatest", "sources": ["web"]}
    },
    "metrics": [
      {"name": "revenue", "source": "orders", "measure": "SUM(amount)", "window": "12_months"},
      {"name": "order_count", "source": "orders", "measure": "COUNT(DISTINCT order_id)", "window": "lifetime"},
      {"name": "avg_order", "source": "derived", "expression": "Revenue / NULLIF(order_count, 0)"}
    ],
    "segments": [
      {"name": "crm_members", "type": "source_based", "source": "crm"},
      {"name": "big_spenders", "type": "filter_based", "filter": "revenue > 1000"},
      {"name": "value_tier", "type": "categorical_cohort", "source_expression": "revenue",
       "boundaries": {"type": "fixed_thresholds", "thresholds": [100, " 1e3 "], "labels": ["low", "mid", "high"]}},
      {"name": "frequency", "type": "Categorical_Cohort", "source_expression": "order_count",
       "boundaries": {"type": "Percentile_Thresholds", "percentiles": [0, 0.5, 1],
                      "labels": ["rare", "_regular", "caf\u00e9", "loyal\u00b2"]}}
    ],
    "output_names": {"dimensions": "dim_demo", "metrics": "dim_metric", "consent": "fct_consent",
                     "segments": "dim_segment", "fact": "fct_"}
  })json");
}

// The result refers into the sources array, so writing to it edits the document. Adding an entry
// to sources can move the others, so take a copy or finish with the reference first. The first
// entry with the name wins when there are several.
json& source(json& config, const std::string& name) {
  for (auto& entry : config["sources"]) {
    if (entry["name"] == name) return entry;
  }
  // A misspelt name in a test stops it with logic_error, which cannot be mistaken for the
  // ValueError under test.
  throw std::logic_error("no source " + name);
}

// Works like source() for the segments array: the reference edits the document in place and can
// become invalid when a segment is added.
json& segment(json& config, const std::string& name) {
  for (auto& entry : config["segments"]) {
    if (entry["name"] == name) return entry;
  }
  throw std::logic_error("no segment " + name);
}

// The collected messages of the report, or an empty list when the configuration passes.
Strings problems(const json& config) {
  // Only ValueError is turned into a list. A TypeError, which a document that is no mapping
  // causes, passes through to the caller.
  try {
    validate_config(config);
  } catch (const ValueError& error) {
    const std::string text = error.what();
    // The text has to begin with this heading; the messages follow directly after it, each on a
    // line of its own.
    const std::string heading = "Configuration validation failed:";
    EXPECT_EQ(text.rfind(heading, 0), 0u) << text;
    Strings lines;
    std::size_t start = heading.size();
    // start stands on the line break before a message. For "\n  - A\n  - B" it is 0, the next
    // break is at 6, and the text between is substr(5, 1), which is "A". The loop ends when no
    // further break is found and start is set to the length of the text.
    while (start < text.size()) {
      // The five characters are the line break, two spaces, the dash and a space. A raw line break
      // inside a message would be taken for the start of another message and fail here, so values
      // with control characters have to be printed escaped.
      EXPECT_EQ(text.compare(start, 5, "\n  - "), 0) << text;
      // The search begins one past start, because start itself is a line break and would be found
      // again.
      const std::size_t next = text.find('\n', start + 1);
      lines.push_back(text.substr(start + 5, next == std::string::npos ? std::string::npos : next - start - 5));
      start = next == std::string::npos ? text.size() : next;
    }
    return lines;
  }
  return {};
}

// One change to the passing configuration together with the full list it must produce. An empty
// list means that the changed configuration still passes.
struct Case {
  const char* description;
  Mutation mutate;
  Strings expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Each case gets its own document, so a change made by one cannot reach the next and cases can
    // be reordered freely.
    json config = valid_config();
    c.mutate(config);
    // The whole list is compared, so an extra message fails a case just as a missing one does.
    EXPECT_EQ(problems(config), c.expected) << c.description;
  }
}

TEST(ValidateConfig, AValidConfigurationPassesSilently) {
  // The capture has to exist before the call, since it is what records the log output. A
  // configuration without problems must produce no warning either.
  testing::LogCapture capture;
  EXPECT_NO_THROW(validate_config(valid_config()));
  EXPECT_TRUE(capture.records().empty());
}

TEST(ValidateConfig, OneErrorListsAProblemOfEverySectionInSectionOrder) {
  json config = valid_config();
  // One mistake goes into each section. The report follows the order of the checks rather than of
  // the document: id_graph stands right after sources in the configuration, but its message comes
  // after those of consent, precedence and metrics.
  source(config, "web").erase("dataset");
  config["consent"]["mappings"][0]["medium"] = "Email";
  // Braces around a single text make a JSON list, so this is ["orders"]. The source exists but is
  // a fact source, which gives the "not a dimension source" message rather than the "not defined"
  // one.
  config["precedence"]["default"]["sources"] = {"orders"};
  config["metrics"][0]["window"] = "12_Months";
  config["id_graph"].erase("source_id_column");
  // The keyword test ignores letter case, while the message keeps the label as it was written.
  segment(config, "value_tier")["boundaries"]["labels"][1] = "Select";
  config["output_names"].erase("segments");

  try {
    validate_config(config);
    // Reached only if nothing was thrown; without it an accepted configuration would pass the test
    // unnoticed.
    FAIL() << "accepted";
  } catch (const ValueError& error) {
    // The complete text is compared here, heading and indentation included, because problems()
    // strips both from the messages that the other tests see.
    EXPECT_EQ(std::string(error.what()),
              "Configuration validation failed:\n"
              "  - Source 'web' missing 'dataset' field\n"
              "  - consent.mappings[0] has invalid medium 'Email'. Valid mediums: email, sms, targeted_advertising\n"
              "  - precedence.default.sources references source 'orders' which is not a dimension source\n"
              "  - Metric 'revenue' has invalid window '12_Months'. Valid windows: 6_months, 12_months, lifetime\n"
              "  - id_graph.source_id_column is required but not specified\n"
              "  - Categorical cohort segment 'value_tier' label at index 1 identifier 'Select' is a SQL reserved "
              "keyword\n"
              "  - output_names missing required key 'segments'");
  }
}

TEST(ValidateConfig, Sources) {
  // Demographics come in several grades: the empty mapping of web in the base configuration
  // passes, null counts as missing, and a list or text is reported as not being a dictionary. An
  // empty source entry stops at its missing name, since the other messages need a name to refer
  // to.
  run_cases({
      {"an empty entry gets only the name message",
       [](json& c) { c["sources"].push_back(json::object()); },
       {"Source missing 'name' field"}},
      {"no sources section: only the sections that refer to sources complain",
       [](json& c) {
         // Consent, precedence, metrics and segments go too, because their references would no
         // longer resolve. Consent and precedence are required and so are reported as missing; the
         // absent metrics and segments, and the absent sources themselves, add no message.
         c.erase("sources");
         c.erase("consent");
         c.erase("precedence");
         c.erase("metrics");
         c.erase("segments");
       },
       {"consent configuration section is missing", "precedence configuration section is missing"}},
      {"a type compared exactly; the source then is no dimension source for its references",
       [](json& c) { source(c, "crm")["type"] = "Dimension"; },
       {"Source 'crm' has invalid type 'Dimension'. Valid types: dimension, fact",
        "Fact source 'orders' references dim_source 'crm' which is not a dimension source in config['sources']",
        "precedence.default.sources references source 'crm' which is not a dimension source"}},
      {"type, dataset and id_column missing",
       [](json& c) {
         // An absent key, an empty text and a null all count as missing, and the messages follow
         // the fixed order type, dataset, id_column.
         auto& web = source(c, "web");
         web.erase("type");
         web["dataset"] = "";
         web["id_column"] = nullptr;
         // Without a type, web is no dimension source any more. Its two references in precedence
         // are taken out so that the case shows the missing fields alone.
         c["precedence"].erase("email");
         c["precedence"]["default"]["sources"] = {"crm"};
       },
       {"Source 'web' missing 'type' field", "Source 'web' missing 'dataset' field",
        "Source 'web' missing 'id_column' field"}},
      {"demographics null", [](json& c) { source(c, "web")["demographics"] = nullptr; },
       {"Dimension source 'web' missing 'demographics' mapping"}},
      {"demographics a list", [](json& c) { source(c, "web")["demographics"] = {"email"}; },
       {"Dimension source 'web' has 'demographics' that is not a dictionary"}},
      {"demographics text", [](json& c) { source(c, "web")["demographics"] = "email"; },
       {"Dimension source 'web' has 'demographics' that is not a dictionary"}},
      {"fact fields missing, in order date column, dim source, suffix",
       [](json& c) {
         // Only the three missing fields are reported. The lost suffix causes no clash, because
         // this is the only fact source and its output table can take its name from the source
         // instead.
         auto& orders = source(c, "orders");
         orders.erase("date_column");
         orders.erase("dim_source");
         orders.erase("suffix");
       },
       {"Fact source 'orders' missing 'date_column' field", "Fact source 'orders' missing 'dim_source' field",
        "Fact source 'orders' missing 'suffix' field"}},
      {"dim_source naming a fact source or nothing known",
       [](json& c) {
         // A fact source that names itself and one that names an unknown source get the same
         // message, since both simply fail to name a dimension source.
         source(c, "orders")["dim_source"] = "orders";
         // Lists of pairs whose first part is text become JSON objects, which is how the added
         // entries are written throughout these tests.
         c["sources"].push_back({{"name", "returns"}, {"type", "fact"}, {"dataset", "r.csv"}, {"id_column", "id"},
                                 {"date_column", "d"}, {"dim_source", "nowhere"}, {"suffix", "returns"}});
       },
       {"Fact source 'orders' references dim_source 'orders' which is not a dimension source in config['sources']",
        "Fact source 'returns' references dim_source 'nowhere' which is not a dimension source in "
        "config['sources']"}},
      {"dim_source naming a dimension source defined later passes",
       [](json& c) {
         // References are checked against the whole list of sources, not only against those above.
         // The entry "later" is incomplete and gets two messages of its own, yet still counts as a
         // dimension source for the reference.
         source(c, "orders")["dim_source"] = "later";
         c["sources"].push_back({{"name", "later"}, {"type", "dimension"}, {"demographics", json::object()}});
       },
       {"Source 'later' missing 'dataset' field", "Source 'later' missing 'id_column' field"}},
      // Both copies would load into one table: a copied fact block mixes two files' rows under one
      // name, a repeated dimension source doubles its rows.
      {"a name given to two sources, named with both entries",
       [](json& c) {
         // The copied fact source becomes sources[3] and shares both name and suffix with
         // sources[2]. It is therefore reported twice: once for the shared name and once, at the
         // end, for the shared output table.
         c["sources"].push_back(source(c, "orders"));
         // A copy, not a reference: the changed dataset must not reach the original entry. The
         // different file shows that the name alone makes two sources clash.
         json copy = source(c, "crm");
         copy["dataset"] = "data/crm_2.csv";
         c["sources"].push_back(copy);
       },
       {"Sources[2] and sources[3] are both named 'orders': each source needs a name of its own, since its rows are "
        "loaded into a table named after it",
        "Sources[0] and sources[4] are both named 'crm': each source needs a name of its own, since its rows are "
        "loaded into a table named after it",
        "Output tables of sources[2].suffix (fact source 'orders') and sources[3].suffix (fact source 'orders') share "
        "the written name 'fct_orders' and the database table 'fct_zuvo_orders'; names are compared without regard "
        "to letter case. Give each output table a name of its own."}},
      {"names differing in letter case are two names",
       [](json& c) {
         // Table names keep such sources apart: by the rule tested for sanitize_table_name, "web"
         // gives src_web, while "Web" carries a tag and gives src_web__576562.
         json copy = source(c, "web");
         copy["name"] = "Web";
         c["sources"].push_back(copy);
       },
       {}},
      // The loader reads source names as text.
      {"a numeric name is a wrong shape",
       [](json& c) { c["sources"].push_back({{"name", 7}, {"type", "fact"}}); },
       {"sources[3].name must be text, the source's name; got the number 7"}},
  });
}

TEST(ValidateConfig, Consent) {
  // Lacks all four required fields, so its messages show that checking went on after an earlier
  // problem. It gets index 2 when it is the first one added, since the base configuration has two
  // mappings.
  const json bad_mapping = {{"column", "x"}};
  const Strings bad_mapping_messages = {
      "consent.mappings[2] missing 'source' field", "consent.mappings[2] missing 'effective_date' field",
      "consent.mappings[2] missing 'purpose' field", "consent.mappings[2] missing 'medium' field"};
  // Takes the leading messages by value and appends the shared ones, so the result is a new list
  // and the shared one stays unchanged for other cases.
  auto with = [](Strings first, const Strings& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  // An absent, null or empty section counts as missing, while a list or a text is present but of
  // the wrong kind and gets a different message. Status values are checked one at a time: the
  // repeated 'Granted' is reported twice, and the null appears as 'None'.
  run_cases({
      {"absent", [](json& c) { c.erase("consent"); }, {"consent configuration section is missing"}},
      {"null", [](json& c) { c["consent"] = nullptr; }, {"consent configuration section is missing"}},
      {"empty", [](json& c) { c["consent"] = json::object(); }, {"consent configuration section is missing"}},
      {"a list", [](json& c) { c["consent"] = {"x"}; },
       {"consent must be an object with 'conflict_precedence' and 'mappings'"}},
      {"text", [](json& c) { c["consent"] = "granted"; },
       {"consent must be an object with 'conflict_precedence' and 'mappings'"}},
      {"no conflict_precedence, mappings still checked",
       [&](json& c) {
         // The missing precedence list does not end the section: the added mapping is still
         // checked and gives its four messages.
         c["consent"].erase("conflict_precedence");
         c["consent"]["mappings"].push_back(bad_mapping);
       },
       with({"consent.conflict_precedence is required but not specified"}, bad_mapping_messages)},
      {"conflict_precedence as text", [](json& c) { c["consent"]["conflict_precedence"] = "denied"; },
       {"consent.conflict_precedence must be a list"}},
      {"invalid statuses, each reported",
       [](json& c) { c["consent"]["conflict_precedence"] = {"Granted", "denied", nullptr, "Granted"}; },
       {"consent.conflict_precedence contains invalid status 'Granted'. Valid statuses: granted, denied, unknown",
        "consent.conflict_precedence contains invalid status 'None'. Valid statuses: granted, denied, unknown",
        "consent.conflict_precedence contains invalid status 'Granted'. Valid statuses: granted, denied, unknown"}},
      // The consent table is built from the mappings: without one the run would fail after the
      // demographic and metric tables were built.
      {"mappings absent", [](json& c) { c["consent"].erase("mappings"); },
       {"consent.mappings is required but not specified: the consent table is built from at least one mapping"}},
      {"mappings empty", [](json& c) { c["consent"]["mappings"] = json::array(); },
       {"consent.mappings is required but not specified: the consent table is built from at least one mapping"}},
      {"mappings null", [](json& c) { c["consent"]["mappings"] = nullptr; }, {"consent.mappings must be a list"}},
      {"mappings a mapping", [](json& c) { c["consent"]["mappings"] = {{"a", 1}}; },
       {"consent.mappings must be a list"}},
      {"an entry that is not a mapping; later entries still checked",
       [&](json& c) {
         // The text takes index 2 and is reported once, without field messages. The incomplete
         // mapping moves to index 3, which is why its messages are written out here instead of
         // using the shared list for index 2.
         c["consent"]["mappings"].push_back("crm");
         c["consent"]["mappings"].push_back(bad_mapping);
       },
       {"consent.mappings[2] must be a dictionary", "consent.mappings[3] missing 'source' field",
        "consent.mappings[3] missing 'effective_date' field", "consent.mappings[3] missing 'purpose' field",
        "consent.mappings[3] missing 'medium' field"}},
      {"unknown source", [](json& c) { c["consent"]["mappings"][0]["source"] = "nowhere"; },
       {"consent.mappings[0] references source 'nowhere' which is not defined in config['sources']"}},
      {"purpose and medium compared exactly; status rule only for exact transactional",
       [](json& c) {
         // "Transactional" is not a valid purpose, so the rule that a transactional mapping needs
         // a status is not applied, and mapping 1 gets one message although its status is gone.
         // The messages follow the mapping index, not the order of these edits.
         auto& mapping = c["consent"]["mappings"][1];
         mapping["purpose"] = "Transactional";
         mapping.erase("status");
         c["consent"]["mappings"][0]["medium"] = "e-mail";
       },
       {"consent.mappings[0] has invalid medium 'e-mail'. Valid mediums: email, sms, targeted_advertising",
        "consent.mappings[1] has invalid purpose 'Transactional'. Valid purposes: transactional, promotional"}},
      {"transactional without status", [](json& c) { c["consent"]["mappings"][1].erase("status"); },
       {"consent.mappings[1] is transactional but missing 'status' field"}},
      {"a status is not compared with the states", [](json& c) { c["consent"]["mappings"][1]["status"] = "yes"; },
       {}},
      {"promotional without column or status", [](json& c) { c["consent"]["mappings"][0].erase("column"); }, {}},
  });
}

TEST(ValidateConfig, Precedence) {
  // Null and absent are treated alike for a rule's strategy and sources: both are missing. Any
  // other value is present and judged by kind, so the number 0 for sources is "must be a list".
  // The number 5 as a source name is printed as text and reported as not defined.
  run_cases({
      {"absent", [](json& c) { c.erase("precedence"); }, {"precedence configuration section is missing"}},
      {"empty", [](json& c) { c["precedence"] = json::object(); }, {"precedence configuration section is missing"}},
      {"a list", [](json& c) { c["precedence"] = {"crm"}; }, {"precedence must be an object"}},
      {"no default: reported first, then the rules",
       [](json& c) {
         // The missing default is reported first and does not keep the remaining rules from being
         // checked, so the invalid strategy of email follows it.
         c["precedence"].erase("default");
         c["precedence"]["email"]["strategy"] = "first";
       },
       {"precedence.default is required but not specified",
        "precedence.email.strategy must be one of ['coalesce', 'greatest', 'least'], got 'first'"}},
      {"default null", [](json& c) { c["precedence"]["default"] = nullptr; },
       {"precedence.default must be an object with 'strategy' and 'sources'"}},
      {"a rule that is text", [](json& c) { c["precedence"]["email"] = "coalesce"; },
       {"precedence.email must be an object with 'strategy' and 'sources'"}},
      {"a rule without strategy and sources", [](json& c) { c["precedence"]["email"] = json::object(); },
       {"precedence.email must have 'strategy'", "precedence.email must have 'sources'"}},
      {"strategy and sources null",
       [](json& c) { c["precedence"]["email"] = {{"strategy", nullptr}, {"sources", nullptr}}; },
       {"precedence.email must have 'strategy'", "precedence.email must have 'sources'"}},
      {"strategy in capitals, empty strategy",
       [](json& c) {
         // Strategies are compared exactly, so capitals are refused. An empty text is an invalid
         // value here, printed as '', and not a missing one as null would be.
         c["precedence"]["default"]["strategy"] = "COALESCE";
         c["precedence"]["email"]["strategy"] = "";
       },
       {"precedence.default.strategy must be one of ['coalesce', 'greatest', 'least'], got 'COALESCE'",
        "precedence.email.strategy must be one of ['coalesce', 'greatest', 'least'], got ''"}},
      {"sources not a list", [](json& c) { c["precedence"]["email"]["sources"] = "web"; },
       {"precedence.email.sources must be a list"}},
      {"sources zero", [](json& c) { c["precedence"]["email"]["sources"] = 0; },
       {"precedence.email.sources must be a list"}},
      {"empty sources, repeated sources, unknown field names pass",
       [](json& c) {
         // An empty list of sources is accepted, and so is the same source given twice. A rule may
         // also name a field that appears in no demographics mapping.
         c["precedence"]["email"]["sources"] = json::array();
         c["precedence"]["shoe_size"] = {{"strategy", "least"}, {"sources", {"crm", "crm"}}};
       },
       {}},
      {"sources naming a fact source and an unknown one",
       [](json& c) { c["precedence"]["default"]["sources"] = {"orders", "nowhere", 5}; },
       {"precedence.default.sources references source 'orders' which is not a dimension source",
        "precedence.default.sources references source 'nowhere' which is not defined in config['sources']",
        "precedence.default.sources references source '5' which is not defined in config['sources']"}},
  });
}

TEST(ValidateConfig, Metrics) {
  // The metric is captured by value because the returned function runs later, inside run_cases,
  // when the argument passed in no longer exists. An added metric is metrics[3].
  auto add = [](json metric) { return [metric](json& c) { c["metrics"].push_back(metric); }; };
  run_cases({
      {"absent", [](json& c) { c.erase("metrics"); }, {}},
      {"empty", [](json& c) { c["metrics"] = json::array(); }, {}},
      {"without name and source", add({{"measure", "SUM(x)"}}), {"Metric 'unknown' missing 'source' field"}},
      {"a blank derived expression with measure and window",
       add({{"name", "d"}, {"source", "derived"}, {"expression", "   "}, {"measure", "SUM(x)"}, {"window", "lifetime"}}),
       {"Derived metric 'd' missing 'expression' field",
        "Derived metric 'd' should not have 'measure' field (use 'expression' instead)",
        "Derived metric 'd' should not have 'window' field (window is determined by referenced base metrics)"}},
      {"a derived expression that is a number",
       add({{"name", "d"}, {"source", "derived"}, {"expression", 42}}),
       {"Derived metric 'd' missing 'expression' field"}},
      {"an empty window and a null measure are not given",
       add({{"name", "d"}, {"source", "derived"}, {"expression", "revenue"}, {"window", ""}, {"measure", nullptr}}),
       {}},
      {"source compared exactly",
       add({{"name", "m"}, {"source", "Derived"}, {"expression", "revenue"}}),
       {"Metric 'm' references source 'Derived' which is not a fact source. Metric source must be a fact source or "
        "'derived'."}},
      {"a dimension source; measure and window not looked at",
       add({{"name", "m"}, {"source", "crm"}}),
       {"Metric 'm' source must be a fact source or 'derived'; got 'crm' (dimension)"}},
      {"deprecated count_distinct in any case",
       [](json& c) {
         // The old form is found in any letter case, but the bracket has to follow the word
         // directly. "count_distinct (email)" on order_count has a blank in between and gives no
         // message, so only revenue is listed.
         c["metrics"][0]["measure"] = "COUNT_DISTINCT(email)";
         c["metrics"][1]["measure"] = "count_distinct (email)";
       },
       {"Metric 'revenue' uses deprecated 'count_distinct(...)' syntax. Use SQL 'COUNT(DISTINCT ...)' instead. If "
        "you need NULL when no rows match, use: 'CASE WHEN COUNT(*) = 0 THEN NULL ELSE COUNT(DISTINCT column) END'"}},
      {"a window in the wrong case and a numeric window",
       [](json& c) {
         // Window names are compared exactly. The number 6 is treated as an unknown window and
         // printed as '6', whereas a list in this place is reported as a wrong shape.
         c["metrics"][0]["window"] = "12_Months";
         c["metrics"][1]["window"] = 6;
       },
       {"Metric 'revenue' has invalid window '12_Months'. Valid windows: 6_months, 12_months, lifetime",
        "Metric 'order_count' has invalid window '6'. Valid windows: 6_months, 12_months, lifetime"}},
      {"a base metric without measure and window is still a base metric",
       [](json& c) {
         // avg_order refers to revenue, yet no message about that reference appears: what makes
         // revenue a base metric is its source, not whether its other fields are complete.
         c["metrics"][0].erase("measure");
         c["metrics"][0].erase("window");
       },
       {"Metric 'revenue' missing 'measure' field", "Metric 'revenue' missing 'window' field"}},
      {"references to derived metrics, itself, and a metric without source; reserved words skipped",
       [](json& c) {
         // A metric without a source counts as derived when others refer to it, so LOST in the
         // expression below is reported in addition to the missing field.
         c["metrics"].push_back({{"name", "lost"}});
         // Named after an SQL function on purpose. The call count(revenue) in the next expression
         // must not be taken for a reference to this derived metric.
         c["metrics"].push_back({{"name", "count"}, {"source", "derived"}, {"expression", "revenue * 2"}});
         // References are matched without regard to letter case and reported in order of
         // appearance, once per occurrence: AVG_ORDER and avg_order give two equal messages, then
         // come ratio itself and lost. revenue is a base metric and vip matches no metric, so
         // neither is reported.
         c["metrics"].push_back({{"name", "ratio"},
                                 {"source", "derived"},
                                 {"expression", "AVG_ORDER + avg_order - ratio + LOST + count(revenue) + vip('x')"}});
       },
       {"Metric 'lost' missing 'source' field",
        "Derived metric 'ratio' expression references metric 'avg_order' which is also a derived metric. Derived "
        "metrics can only reference base metrics.",
        "Derived metric 'ratio' expression references metric 'avg_order' which is also a derived metric. Derived "
        "metrics can only reference base metrics.",
        "Derived metric 'ratio' expression references metric 'ratio' which is also a derived metric. Derived "
        "metrics can only reference base metrics.",
        "Derived metric 'ratio' expression references metric 'lost' which is also a derived metric. Derived "
        "metrics can only reference base metrics."}},
      {"a metric's name inside a string literal, or as a lambda parameter, refers to no metric",
       [](json& c) {
         // avg_order is a derived metric and would be reported as a reference. Here it is only
         // text, once in single quotes and once between dollar signs, while revenue is a real and
         // allowed reference.
         c["metrics"].push_back({{"name", "labelled"},
                                 {"source", "derived"},
                                 {"expression", "CASE WHEN revenue > 100 THEN 'avg_order' ELSE $$avg_order$$ END"}});
         // The name before the arrow is a parameter of the lambda and hides the metric, in its
         // declaration as well as in the lambda's body. The only metric this expression reads is
         // revenue.
         c["metrics"].push_back({{"name", "mapped"},
                                 {"source", "derived"},
                                 {"expression", "list_sum(list_transform([revenue], avg_order -> avg_order * 2))"}});
       },
       {}},
  });
}

TEST(ValidateConfig, IdGraph) {
  // An absent, null or empty section gives one message for the whole section. Once anything is
  // set, each missing column key gets its own message. The dataset is not tested for blanks here,
  // so "  " passes.
  run_cases({
      {"absent", [](json& c) { c.erase("id_graph"); }, {"id_graph configuration section is missing"}},
      {"null", [](json& c) { c["id_graph"] = nullptr; }, {"id_graph configuration section is missing"}},
      {"empty", [](json& c) { c["id_graph"] = json::object(); }, {"id_graph configuration section is missing"}},
      {"only a dataset", [](json& c) { c["id_graph"] = {{"dataset", "g.csv"}}; },
       {"id_graph.profile_id_column is required but not specified",
        "id_graph.source_dataset_column is required but not specified",
        "id_graph.source_id_column is required but not specified"}},
      {"a blank dataset passes", [](json& c) { c["id_graph"]["dataset"] = "  "; }, {}},
      {"column names in another letter case pass",
       [](json& c) {
         // The required column names are matched without regard to letter case, as DuckDB treats
         // column names.
         c["id_graph"]["profile_id_column"] = "PROFILE_ID";
         c["id_graph"]["source_dataset_column"] = "Source_Dataset";
       },
       {}},
      // The builders read the graph's columns by these fixed names, so a graph configured with
      // other names would load and then fail (or filter on a column no builder reads).
      {"other column names",
       [](json& c) {
         // Each key is compared with the one name the builders use. The blank text in the third
         // counts as a given but wrong name, not as a missing one, and is printed with its blanks.
         c["id_graph"]["profile_id_column"] = "pid";
         c["id_graph"]["source_dataset_column"] = "dataset_name";
         c["id_graph"]["source_id_column"] = "  ";
       },
       {"id_graph.profile_id_column must be 'profile_id', the identity graph column that the profile builders "
        "read; got 'pid'",
        "id_graph.source_dataset_column must be 'source_dataset', the identity graph column that the profile "
        "builders read; got 'dataset_name'",
        "id_graph.source_id_column must be 'source_id', the identity graph column that the profile builders "
        "read; got '  '"}},
  });
}

TEST(ValidateConfig, Segments) {
  // Adds one segment as segments[4]. It is captured by value because the function outlives the
  // argument it was made from.
  auto add = [](json entry) { return [entry](json& c) { c["segments"].push_back(entry); }; };
  // Builds a cohort segment that is valid apart from the boundaries under test, so the messages of
  // such a case come from the boundary checks alone.
  auto cohort = [](json boundaries) {
    return [boundaries](json& c) {
      c["segments"].push_back(
          {{"name", "tier"}, {"type", "categorical_cohort"}, {"source_expression", "revenue"}, {"boundaries", boundaries}});
    };
  };
  // The common start of the cohort messages; the label checks add the index of the label to it.
  const std::string tier = "Categorical cohort segment 'tier'";
  // Cut points split a range into one more part than their number, so two thresholds need three
  // labels. Values are compared as numbers: 10 and "10.0" are duplicates but not out of order. The
  // text "10,20" is no list, yet its five characters still count as five thresholds and ask for
  // six labels. Percentiles 0.5, 1.5, 0.5 break three rules and get three messages, while an
  // unknown boundary type ends the checks of the segment.
  run_cases({
      {"absent", [](json& c) { c.erase("segments"); }, {}},
      {"without a type", add({{"name", "s"}}),
       {"Segment 's' has invalid type ''. Valid types: source_based, filter_based, categorical_cohort"}},
      {"without a name, whatever else is wrong", add({{"type", "source_based"}, {"source", "nowhere"}}),
       {"Segment missing 'name' field"}},
      {"a name used three times: reported twice, each segment checked; in another letter case it is one column",
       [](json& c) {
         // These become segments 4 to 6. The second and third are each reported as duplicates, and
         // each copy also gets its own message for the missing source, which shows that a
         // duplicate is still checked. The capitals in the type are accepted.
         for (int i = 0; i < 3; ++i) c["segments"].push_back({{"name", "dup"}, {"type", "Source_Based"}});
         // As segments[7] this differs from "dup" only in letter case, so it gets the message
         // about one shared column and not the one for exact duplicates. It is compared with the
         // first holder, segments[4]. A fact source is accepted as its source.
         c["segments"].push_back({{"name", "DUP"}, {"type", "source_based"}, {"source", "orders"}});
       },
       {"Source-based segment 'dup' missing 'source' field", "Duplicate segment name 'dup'",
        "Source-based segment 'dup' missing 'source' field", "Duplicate segment name 'dup'",
        "Source-based segment 'dup' missing 'source' field",
        "Segment names 'dup' (segments[4].name) and 'DUP' (segments[7].name) are one column of dim_zuvo_segment, "
        "since names are compared without regard to letter case; give each segment a name of its own"}},
      {"an unknown source", add({{"name", "s"}, {"type", "source_based"}, {"source", "nowhere"}}),
       {"Segment 's' references source 'nowhere' which is not defined in config['sources']"}},
      {"a blank and an empty filter",
       [](json& c) {
         // Blanks alone are an empty expression, while an empty text counts as a missing field, so
         // the two segments get different messages.
         c["segments"].push_back({{"name", "a"}, {"type", "filter_based"}, {"filter", "   "}});
         c["segments"].push_back({{"name", "b"}, {"type", "filter_based"}, {"filter", ""}});
       },
       {"Filter-based segment 'a' has empty filter expression", "Filter-based segment 'b' missing 'filter' field"}},
      {"a cohort without source expression and boundaries",
       add({{"name", "tier"}, {"type", "categorical_cohort"}, {"source_expression", ""}}),
       {tier + " missing 'source_expression' field", tier + " missing 'boundaries' field"}},
      {"a blank source expression",
       add({{"name", "tier"}, {"type", "categorical_cohort"}, {"source_expression", " "},
            {"boundaries", {{"type", "fixed_thresholds"}, {"thresholds", {1}}, {"labels", {"a", "b"}}}}}),
       {tier + " has empty source_expression"}},
      {"an unknown boundary type stops the segment",
       cohort({{"type", "quantiles"}, {"thresholds", "x"}, {"labels", 3}}),
       {tier + " has invalid boundary type 'quantiles'. Valid types: fixed_thresholds, percentile_thresholds"}},
      {"thresholds not ascending", cohort({{"type", "fixed_thresholds"}, {"thresholds", {20, 10}}, {"labels", {"a", "b", "c"}}}),
       {tier + " has thresholds not in ascending order"}},
      {"equal thresholds are duplicates, not disorder",
       cohort({{"type", "fixed_thresholds"}, {"thresholds", {10, "10.0"}}, {"labels", {"a", "b", "c"}}}),
       {tier + " has duplicate thresholds"}},
      {"a threshold that is no number; labels still checked",
       cohort({{"type", "fixed_thresholds"}, {"thresholds", {10, "abc"}}, {"labels", {"a", "b", "1c"}}}),
       {tier + " has non-numeric thresholds",
        tier + " label at index 2 identifier '1c' must start with letter or underscore"}},
      {"thresholds as text: not a list, and counted by characters",
       cohort({{"type", "fixed_thresholds"}, {"thresholds", "10,20"}, {"labels", {"a", "b"}}}),
       {tier + " has 'thresholds' that is not a list", tier + " has 2 labels but 5 thresholds. Expected 6 labels."}},
      {"percentiles out of range, not ascending and repeated",
       cohort({{"type", "percentile_thresholds"}, {"percentiles", {0.5, 1.5, 0.5}}, {"labels", {"a", "b", "c", "d"}}}),
       {tier + " has percentiles outside [0, 1] range", tier + " has percentiles not in ascending order",
        tier + " has duplicate percentiles"}},
      {"too few labels for the percentiles",
       cohort({{"type", "percentile_thresholds"}, {"percentiles", {0.25, 0.75}}, {"labels", {"a", "b"}}}),
       {tier + " has 2 labels but 2 percentiles. Expected 3 labels."}},
      {"non-numeric percentiles", cohort({{"type", "percentile_thresholds"}, {"percentiles", {nullptr}}, {"labels", {"a", "b"}}}),
       {tier + " has non-numeric percentiles"}},
      {"missing thresholds: no count, labels still checked",
       cohort({{"type", "fixed_thresholds"}, {"labels", {"a", "b-c"}}}),
       {tier + " missing 'thresholds' in boundaries",
        tier + " label at index 1 identifier 'b-c' contains invalid characters. Only alphanumeric and underscore "
               "allowed."}},
      {"missing labels", cohort({{"type", "fixed_thresholds"}, {"thresholds", {1}}}),
       {tier + " missing 'labels' in boundaries"}},
      {"labels not a list", cohort({{"type", "fixed_thresholds"}, {"thresholds", {1}}, {"labels", "a,b"}}),
       {tier + " has 'labels' that is not a list"}},
      {"repeated labels after the per-label checks",
       cohort({{"type", "fixed_thresholds"}, {"thresholds", {10, 20}}, {"labels", {"low", 5, "low"}}}),
       {tier + " label at index 1 identifier is not a string", tier + " has duplicate labels"}},
  });
}

TEST(ValidateConfig, OutputNames) {
  // An absent section and an empty one give a single message, rather than one for each key that is
  // then missing.
  run_cases({
      {"absent", [](json& c) { c.erase("output_names"); }, {"output_names configuration section is missing"}},
      {"empty", [](json& c) { c["output_names"] = json::object(); }, {"output_names configuration section is missing"}},
      // A null name is the table's default name; an empty one would write a hidden ".csv".
      {"keys missing; a null name passes, an empty one does not",
       [](json& c) {
         // The three absent keys are listed in a fixed order. dimensions is present with null and
         // so is not among them, while the empty segments name is reported by the later check of
         // the names themselves.
         c["output_names"] = {{"dimensions", nullptr}, {"segments", ""}};
       },
       {"output_names missing required key 'metrics'", "output_names missing required key 'consent'",
        "output_names missing required key 'fact'", "output_names.segments is '', which is not a table name: it is "
        "empty"}},
  });
}

// Output tables are DuckDB tables and files or warehouse tables: names that differ only in letter
// case are one table, and a later table would silently replace an earlier one.
TEST(ValidateConfig, EveryOutputTableNeedsANameOfItsOwn) {
  // The closing words that the messages of this test share. What differs is which tables clash and
  // under which names.
  const std::string advice = "; names are compared without regard to letter case. Give each output table a name of "
                             "its own.";
  // Adds a copy of orders that differs only in name and suffix. The entry is copied before the
  // push, since adding to the array could move the one it came from. The first copy is sources[3]
  // and the next is sources[4].
  const auto second_fact = [](json& c, const std::string& name, const std::string& suffix) {
    json fact = source(c, "orders");
    fact["name"] = name;
    fact["suffix"] = suffix;
    c["sources"].push_back(fact);
  };
  // A fact table has two names. It is written under the configured prefix plus suffix, such as
  // fct_orders, and built in the database as fct_zuvo_ plus suffix, whatever the prefix. Either
  // pair can clash alone: metrics written as FCT_Orders meets the written name only, so the
  // message mentions no database table. It says "name" when both spellings are equal and "names"
  // when they differ in case.
  run_cases({
      {"fact suffixes that differ only in letter case", [&](json& c) { second_fact(c, "returns", "Orders"); },
       {"Output tables of sources[2].suffix (fact source 'orders') and sources[3].suffix (fact source 'returns') "
        "share the written names 'fct_orders' and 'fct_Orders' and the database tables 'fct_zuvo_orders' and "
        "'fct_zuvo_Orders'" + advice}},
      {"the segment table written under the demographic table's name",
       [](json& c) { c["output_names"]["segments"] = "dim_demo"; },
       {"Output tables of output_names.dimensions (the demographic table) and output_names.segments (the segment "
        "table) share the written name 'dim_demo'" + advice}},
      {"the metrics table written under a fact table's name",
       [](json& c) { c["output_names"]["metrics"] = "FCT_Orders"; },
       {"Output tables of output_names.metrics (the metrics table) and sources[2].suffix (fact source 'orders') "
        "share the written names 'FCT_Orders' and 'fct_orders'" + advice}},
      {"a fact suffix that makes the consent table", [](json& c) { source(c, "orders")["suffix"] = "consent"; },
       {"Output tables of output_names.consent (the consent table) and sources[2].suffix (fact source 'orders') "
        "share the written name 'fct_consent' and the database table 'fct_zuvo_consent'" + advice}},
      {"a name left to its default counts under that default",
       [](json& c) {
         // Both names come from defaults: consent falls back to fct_zuvo_consent, and a null fact
         // prefix to fct_zuvo_, which gives fct_zuvo_Consent with this suffix. Only the erased key
         // is also reported as missing, since null is an accepted value for a name.
         c["output_names"].erase("consent");
         c["output_names"]["fact"] = nullptr;
         source(c, "orders")["suffix"] = "Consent";
       },
       {"output_names missing required key 'consent'",
        "Output tables of output_names.consent (the consent table) and sources[2].suffix (fact source 'orders') "
        "share the written names 'fct_zuvo_consent' and 'fct_zuvo_Consent' and the database tables "
        "'fct_zuvo_consent' and 'fct_zuvo_Consent'" + advice}},
      {"three facts on one table: each later one is reported once",
       [&](json& c) {
         // Later tables are compared with the first one that has the name, not with each other.
         // Three facts on one table therefore give two messages, both starting with sources[2].
         second_fact(c, "returns", "orders");
         second_fact(c, "refunds", "ORDERS");
       },
       {"Output tables of sources[2].suffix (fact source 'orders') and sources[3].suffix (fact source 'returns') "
        "share the written name 'fct_orders' and the database table 'fct_zuvo_orders'" + advice,
        "Output tables of sources[2].suffix (fact source 'orders') and sources[4].suffix (fact source 'refunds') "
        "share the written names 'fct_orders' and 'fct_ORDERS' and the database tables 'fct_zuvo_orders' and "
        "'fct_zuvo_ORDERS'" + advice}},
  });
}

// A demographic field is a column of dim_zuvo_demographic and a segment a column of
// dim_zuvo_segment, beside the columns each builder adds itself: the database would keep both under
// renamed duplicates (email_1, computed_at_1), or lose one.
TEST(ValidateConfig, DemographicFieldsAndSegmentsNeedColumnsOfTheirOwn) {
  // Messages name the place of a field, as in sources[1].demographics, so that the entry can be
  // found even when several sources define the same field. An exact repeat of a segment keeps the
  // duplicate message and gets no second one about a shared column.
  run_cases({
      {"one field spelled alike in several sources is one column",
       [](json& c) { source(c, "web")["demographics"] = {{"email", "mail"}, {"first_name", "given"}}; }, {}},
      {"columns the demographic builder adds itself",
       [](json& c) {
         // Columns that the builder adds itself are matched without regard to letter case, so
         // Computed_At in the next line is reported just as profile_id is.
         source(c, "crm")["demographics"]["profile_id"] = "pid";
         source(c, "web")["demographics"] = {{"Computed_At", "seen"}};
       },
       {"Demographic field 'profile_id' (sources[0].demographics of dimension source 'crm') is a column that the "
        "demographic builder adds itself; give the field another name",
        "Demographic field 'Computed_At' (sources[1].demographics of dimension source 'web') is a column that the "
        "demographic builder adds itself; give the field another name"}},
      {"fields that differ only in letter case, across sources and within one",
       [](json& c) {
         // Each field is compared with its first spelling in the configuration. Email and
         // FIRST_NAME differ from those in crm and are reported; the second field, email, is
         // spelled exactly as in crm and is not, although it stands beside Email in the same
         // source.
         source(c, "web")["demographics"] = {{"Email", "mail"}, {"email", "mail2"}, {"FIRST_NAME", "given"}};
       },
       {"Demographic fields 'email' (sources[0].demographics of dimension source 'crm') and 'Email' "
        "(sources[1].demographics of dimension source 'web') are one column of dim_zuvo_demographic, since names "
        "are compared without regard to letter case; spell the field the same way everywhere",
        "Demographic fields 'first_name' (sources[0].demographics of dimension source 'crm') and 'FIRST_NAME' "
        "(sources[1].demographics of dimension source 'web') are one column of dim_zuvo_demographic, since names "
        "are compared without regard to letter case; spell the field the same way everywhere"}},
      {"the fields of a fact source are no demographic columns",
       [](json& c) { source(c, "orders")["demographics"] = {{"profile_id", "x"}}; }, {}},
      {"segment names the segment builder uses itself or that differ only in letter case",
       [](json& c) {
         // The three additions are segments 4 to 6. The first two meet columns of the segment
         // builder, which are checked without regard to letter case.
         c["segments"].push_back({{"name", "profile_id"}, {"type", "source_based"}, {"source", "web"}});
         c["segments"].push_back({{"name", "Computed_At"}, {"type", "filter_based"}, {"filter", "revenue > 1"}});
         // Differs from segments[1] only in its capitals. The message names the earlier segment
         // first and points to both positions, so either one can be renamed.
         c["segments"].push_back({{"name", "Big_Spenders"}, {"type", "filter_based"}, {"filter", "revenue > 2"}});
       },
       {"Segment name 'profile_id' (segments[4].name) is a column that the segment builder adds itself; give the "
        "segment another name",
        "Segment name 'Computed_At' (segments[5].name) is a column that the segment builder adds itself; give the "
        "segment another name",
        "Segment names 'big_spenders' (segments[1].name) and 'Big_Spenders' (segments[6].name) are one column of "
        "dim_zuvo_segment, since names are compared without regard to letter case; give each segment a name of "
        "its own"}},
      {"an exact repeat keeps its own message only",
       [](json& c) { c["segments"].push_back(segment(c, "crm_members")); },
       {"Duplicate segment name 'crm_members'"}},
  });
}

// Segment filters and cohort expressions read the source-based segments, the demographic fields,
// the metrics and the consent columns side by side in one view, where a name (letter case
// ignored) can stand for one of them only: the others would be hidden, and an expression naming
// one would silently read another.
TEST(ValidateConfig, NamesThatSegmentExpressionsReadStandForOneColumn) {
  // The part that the messages of this test have in common. In front of it each message names the
  // two clashing entries and the spelling of each.
  const std::string tail =
      " of the views that segment filters and cohort expressions read, where the first hides the second; names "
      "are compared without regard to letter case. Give each a name of its own.";
  // Names are collected in a fixed order: source-based segments, demographic fields, metrics, then
  // consent columns. The one that comes first in this order is named first in the message, so the
  // added segment Email at segments[4] stands before the email field of sources[0].
  run_cases({
      {"a source-based segment named like a demographic field",
       [](json& c) { c["segments"].push_back({{"name", "Email"}, {"type", "source_based"}, {"source", "web"}}); },
       {"Source-based segment 'Email' (segments[4].name) and demographic field 'email' (sources[0].demographics of "
        "dimension source 'crm') share the column names 'Email' and 'email'" + tail}},
      {"a demographic field named like a metric",
       [](json& c) { source(c, "web")["demographics"]["revenue"] = "rev"; },
       {"Demographic field 'revenue' (sources[1].demographics of dimension source 'web') and metric 'revenue' "
        "(metrics[0].name) share the column name 'revenue'" + tail}},
      {"a metric named like a source-based segment",
       [](json& c) { c["metrics"].push_back({{"name", "CRM_Members"}, {"source", "derived"}, {"expression", "revenue"}}); },
       {"Source-based segment 'crm_members' (segments[0].name) and metric 'CRM_Members' (metrics[3].name) share the "
        "column names 'crm_members' and 'CRM_Members'" + tail}},
      {"a demographic field named like a consent column",
       [](json& c) { source(c, "crm")["demographics"]["consent_state"] = "state"; },
       {"Demographic field 'consent_state' (sources[0].demographics of dimension source 'crm') and consent column "
        "'consent_state' (fct_zuvo_consent) share the column name 'consent_state'" + tail}},
      {"one name in three places: each later one against the first",
       [](json& c) {
         // The segment is collected first and takes the name, so the field City and the metric
         // CITY are each reported against it and not against each other. The capitals in the type
         // do not keep the segment from being treated as source-based.
         c["segments"].push_back({{"name", "city"}, {"type", "Source_Based"}, {"source", "web"}});
         source(c, "web")["demographics"]["City"] = "town";
         c["metrics"].push_back({{"name", "CITY"}, {"source", "derived"}, {"expression", "revenue"}});
       },
       {"Source-based segment 'city' (segments[4].name) and demographic field 'City' (sources[1].demographics of "
        "dimension source 'web') share the column names 'city' and 'City'" + tail,
        "Source-based segment 'city' (segments[4].name) and metric 'CITY' (metrics[3].name) share the column names "
        "'city' and 'CITY'" + tail}},
      {"filter-based and cohort segments are no columns of those views",
       [](json& c) {
         // These names repeat a demographic field and, in the next line, a metric. They are
         // accepted because only source-based segments are among the columns that such expressions
         // read.
         c["segments"].push_back({{"name", "first_name"}, {"type", "filter_based"}, {"filter", "revenue > 1"}});
         segment(c, "value_tier")["name"] = "Revenue";
       },
       {}},
  });
}

// Output names become file names inside the output folder: one that reaches outside it, or
// names a folder, is refused.
TEST(ValidateConfig, OutputNamesAreTableNamesNotPaths) {
  run_cases({
      {"paths and folder names",
       [](json& c) {
         // A separator is refused wherever it stands, both in a relative path and in an absolute
         // one. The value is repeated in the message, so the reader sees which name is meant.
         c["output_names"]["dimensions"] = "../escaped_demo";
         c["output_names"]["metrics"] = "/tmp/metrics";
         c["output_names"]["consent"] = "..";
         // There is no separator in this name; a single letter followed by a colon at the start is
         // a rule of its own.
         c["output_names"]["segments"] = "C:segments";
         // The text is "out" and one backslash. Fact tables are checked under their full name,
         // prefix and suffix joined, so the message shows out\orders and names both keys.
         c["output_names"]["fact"] = "out\\";
       },
       {"output_names.dimensions is '../escaped_demo', which is not a table name: it contains a path separator "
        "('/' or '\\')",
        "output_names.metrics is '/tmp/metrics', which is not a table name: it contains a path separator ('/' or "
        "'\\')",
        "output_names.consent is '..', which is not a table name: '.' and '..' name folders",
        "output_names.segments is 'C:segments', which is not a table name: it starts with a drive letter and a "
        "colon",
        "output_names.fact + sources[2].suffix (fact source 'orders') is 'out\\orders', which is not a table "
        "name: it contains a path separator ('/' or '\\')"}},
      // Each would be written as a hidden, blank or broken file name and reported as a success.
      {"empty, blank, control characters and hidden names",
       [](json& c) {
         // A name that is present but empty is reported here as no table name, unlike null, which
         // stands for the default.
         c["output_names"]["dimensions"] = "";
         c["output_names"]["metrics"] = " ";
         // The message prints the line break as the two characters \n. This keeps each problem on
         // one line, which the splitting in problems() relies on.
         c["output_names"]["consent"] = "consent\nv2";
         c["output_names"]["segments"] = ".segments";
         // The blank stands in front of the prefix, so it also leads the joined name '
         // fct_orders', and it is that name which is refused.
         c["output_names"]["fact"] = " fct_";
       },
       {"output_names.dimensions is '', which is not a table name: it is empty",
        "output_names.metrics is ' ', which is not a table name: it starts or ends with a blank",
        "output_names.consent is 'consent\\nv2', which is not a table name: it contains a control character",
        "output_names.segments is '.segments', which is not a table name: it starts with a dot, which hides the "
        "file",
        "output_names.fact + sources[2].suffix (fact source 'orders') is ' fct_orders', which is not a table name: "
        "it starts or ends with a blank"}},
      {"trailing blank and tab", [](json& c) { c["output_names"]["dimensions"] = "dim_demo\t"; },
       {"output_names.dimensions is 'dim_demo\\t', which is not a table name: it starts or ends with a blank"}},
      {"a suffix that climbs out", [](json& c) { source(c, "orders")["suffix"] = "x/../../up"; },
       {"output_names.fact + sources[2].suffix (fact source 'orders') is 'fct_x/../../up', which is not a table "
        "name: it contains a path separator ('/' or '\\')"}},
      {"dots and colons inside a name are fine; warehouse names keep their dots",
       [](json& c) {
         // Only a leading dot, or a name that is just '.' or '..', is refused. Dots further inside
         // are ordinary characters, even two in a row as in the next name.
         c["output_names"]["dimensions"] = "analytics.core.dim_demo";
         c["output_names"]["metrics"] = "metrics..v2";
         // The colon follows three letters here, so the start is no drive letter as it is in
         // "C:segments".
         c["output_names"]["segments"] = "seg:2024";
       },
       {}},
  });
}

TEST(ValidateConfig, FactSourcesSharingAnOutputTableAreAProblemAndAWarning) {
  json config = valid_config();
  // The prefix changes only the name a table is written under. The message below therefore has
  // 'out_orders' as the written name and still 'fct_zuvo_orders' as the database table.
  config["output_names"]["fact"] = "out_";
  json second = source(config, "orders");
  second["name"] = "returns";
  config["sources"].push_back(second);  // same suffix "orders"

  // Started just before the call, so that the records are those of this one check.
  testing::LogCapture capture;
  EXPECT_EQ(problems(config),
            (Strings{"Output tables of sources[2].suffix (fact source 'orders') and sources[3].suffix (fact source "
                     "'returns') share the written name 'out_orders' and the database table 'fct_zuvo_orders'; names "
                     "are compared without regard to letter case. Give each output table a name of its own."}));
  const auto records = capture.records();
  // ASSERT ends the test when the count is wrong; with EXPECT the next lines would go on to read a
  // record that may not exist.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, level_enum::warn);
  EXPECT_EQ(records[0].logger_name, "velora.zuvo_compiler.validation.config_audit");
  EXPECT_EQ(records[0].message,
            "Multiple fact sources resolve to the same output table 'out_orders': orders, returns. Each fact source "
            "will overwrite the previous when writing. Give each fact source a unique 'suffix' to write to separate "
            "tables.");

  // Without suffixes the names decide, under the default prefix; the warning comes with the other problems.
  config = valid_config();
  config["output_names"].erase("fact");
  source(config, "orders").erase("suffix");
  // The source has already lost its suffix, so both entries fall back to the name orders and, with
  // the default prefix, to fct_zuvo_orders. The shared name is a further problem of its own,
  // reported between the two messages for the missing suffix.
  config["sources"].push_back(source(config, "orders"));
  // Drops the warning from the first half; otherwise the captured records would still include it
  // during the second check.
  capture.clear();
  EXPECT_EQ(problems(config),
            (Strings{"Fact source 'orders' missing 'suffix' field",
                     "Sources[2] and sources[3] are both named 'orders': each source needs a name of its own, since "
                     "its rows are loaded into a table named after it",
                     "Fact source 'orders' missing 'suffix' field", "output_names missing required key 'fact'",
                     "Output tables of sources[2].name (fact source 'orders') and sources[3].name (fact source "
                     "'orders') share the written name 'fct_zuvo_orders' and the database table 'fct_zuvo_orders'; "
                     "names are compared without regard to letter case. Give each output table a name of its own."}));
  // The warning lists the sources by name, without removing repeats, so the two entries with one
  // name appear as "orders, orders".
  EXPECT_TRUE(capture.contains(level_enum::warn, "same output table 'fct_zuvo_orders': orders, orders."));
}

// A value of the wrong kind for a key that the check or a builder reads is reported on its own,
// naming the key, the expected shape and the value: the other problems of the document are not,
// since the section checks read the document in these shapes.
TEST(ValidateConfig, WrongShapesAreReportedNamingTheKeyTheShapeAndTheValue) {
  // Like Case, but run by a loop of its own, because each of these documents also needs a second,
  // ordinary problem planted in it.
  struct Shape {
    const char* description;
    Mutation mutate;
    Strings messages;
  };
  // A message has three parts: the path to the value with list positions, the expected kind, and
  // what was found. Scalars appear as null, true, the number 5 or text "crm", while lists and
  // mappings follow as compact JSON. With a list of patterns the path goes down to the element, as
  // in sources[0].dataset_pattern[1].
  const std::vector<Shape> shapes = {
      {"sources null", [](json& c) { c["sources"] = nullptr; }, {"sources must be a list of source mappings; got null"}},
      {"sources a number", [](json& c) { c["sources"] = 5; },
       {"sources must be a list of source mappings; got the number 5"}},
      {"sources a mapping", [](json& c) { c["sources"] = {{"crm", 1}}; },
       {"sources must be a list of source mappings; got a mapping {\"crm\":1}"}},
      {"a source that is text", [](json& c) { c["sources"].push_back("crm"); }, {"sources[3] must be a mapping; got text \"crm\""}},
      {"a source name that is a list", [](json& c) { c["sources"][0]["name"] = {"crm"}; },
       {"sources[0].name must be text, the source's name; got a list [\"crm\"]"}},
      {"an empty list name of a dimension source", [](json& c) { c["sources"][1]["name"] = json::array(); },
       {"sources[1].name must be text, the source's name; got a list []"}},
      {"a dim_source that is a list", [](json& c) { source(c, "orders")["dim_source"] = {"crm"}; },
       {"sources[2].dim_source must be text, the name of a dimension source; got a list [\"crm\"]"}},
      {"an id column that is a number", [](json& c) { source(c, "crm")["id_column"] = 5; },
       {"sources[0].id_column must be text, a column name; got the number 5"}},
      {"a demographic column that is a list", [](json& c) { source(c, "crm")["demographics"]["email"] = {"e"}; },
       {"sources[0].demographics.email must be text, the name of a column; got a list [\"e\"]"}},
      {"a dataset pattern that is a number", [](json& c) { source(c, "crm")["dataset_pattern"] = {"crm_%", 5}; },
       {"sources[0].dataset_pattern[1] must be text, a dataset name pattern; got the number 5"}},
      {"a conflict state that is a list", [](json& c) { c["consent"]["conflict_precedence"].push_back({"x"}); },
       {"consent.conflict_precedence[3] must be text, a consent status; got a list [\"x\"]"}},
      {"a consent purpose that is a mapping", [](json& c) { c["consent"]["mappings"][0]["purpose"] = {{"a", 1}}; },
       {"consent.mappings[0].purpose must be text, a consent purpose; got a mapping {\"a\":1}"}},
      {"a consent column that is a number", [](json& c) { c["consent"]["mappings"][0]["column"] = 3; },
       {"consent.mappings[0].column must be text, a column name; got the number 3"}},
      {"a strategy that is an empty list", [](json& c) { c["precedence"]["default"]["strategy"] = json::array(); },
       {"precedence.default.strategy must be text, a precedence strategy; got a list []"}},
      {"a precedence source that is a list", [](json& c) { c["precedence"]["email"]["sources"] = {{"web"}}; },
       {"precedence.email.sources[0] must be text, the name of a source; got a list [\"web\"]"}},
      {"metrics null", [](json& c) { c["metrics"] = nullptr; }, {"metrics must be a list of metric mappings; got null"}},
      {"metrics true", [](json& c) { c["metrics"] = true; }, {"metrics must be a list of metric mappings; got true"}},
      {"metrics text", [](json& c) { c["metrics"] = "revenue"; },
       {"metrics must be a list of metric mappings; got text \"revenue\""}},
      {"a metric that is a number", [](json& c) { c["metrics"].push_back(5); }, {"metrics[3] must be a mapping; got the number 5"}},
      {"a metric name that is a list", [](json& c) { c["metrics"][0]["name"] = {"r"}; },
       {"metrics[0].name must be text, the metric's column name; got a list [\"r\"]"}},
      {"a metric source that is a list", [](json& c) { c["metrics"][0]["source"] = {"orders"}; },
       {"metrics[0].source must be text: the name of a fact source, or derived; got a list [\"orders\"]"}},
      {"a base measure that is a number", [](json& c) { c["metrics"][0]["measure"] = 5; },
       {"metrics[0].measure must be text, an SQL aggregate; got the number 5"}},
      {"a window that is a list", [](json& c) { c["metrics"][0]["window"] = {"lifetime"}; },
       {"metrics[0].window must be text, a metric window; got a list [\"lifetime\"]"}},
      {"a metric name that is a number", [](json& c) { c["metrics"][0]["name"] = 7; },
       {"metrics[0].name must be text, the metric's column name; got the number 7"}},
      {"id_graph text", [](json& c) { c["id_graph"] = "g.csv"; },
       {"id_graph must be a mapping with dataset and the three column keys; got text \"g.csv\""}},
      {"an id_graph dataset that is a number", [](json& c) { c["id_graph"]["dataset"] = 42; },
       {"id_graph.dataset must be text: a file path or a warehouse object name; got the number 42"}},
      {"segments null", [](json& c) { c["segments"] = nullptr; }, {"segments must be a list of segment mappings; got null"}},
      {"a segment that is a number", [](json& c) { c["segments"].push_back(1); }, {"segments[4] must be a mapping; got the number 1"}},
      {"a segment type that is null", [](json& c) { c["segments"].push_back({{"type", nullptr}}); },
       {"segments[4].type must be text, a segment type; got null"}},
      {"a segment source that is a list", [](json& c) { segment(c, "crm_members")["source"] = {"crm"}; },
       {"segments[0].source must be text, the name of a source; got a list [\"crm\"]"}},
      {"a filter that is a number", [](json& c) { segment(c, "big_spenders")["filter"] = 1; },
       {"segments[1].filter must be text, an SQL condition; got the number 1"}},
      {"boundaries that are a list", [](json& c) { segment(c, "value_tier")["boundaries"] = {"x"}; },
       {"segments[2].boundaries must be a mapping with type, thresholds or percentiles, and labels; got a list [\"x\"]"}},
      {"a boundary type that is a number", [](json& c) { segment(c, "value_tier")["boundaries"]["type"] = 1; },
       {"segments[2].boundaries.type must be text, a boundary type; got the number 1"}},
      {"a label that is a list", [](json& c) { segment(c, "value_tier")["boundaries"]["labels"][0] = {"a"}; },
       {"segments[2].boundaries.labels[0] must be text, a label; got a list [\"a\"]"}},
      {"deduplication settings that are text", [](json& c) { segment(c, "big_spenders")["fact_deduplication"] = "consent"; },
       {"segments[1].fact_deduplication must be a mapping of table names to deduplication settings; got text "
        "\"consent\""}},
      {"a deduplication setting that is text",
       [](json& c) { segment(c, "big_spenders")["fact_deduplication"] = {{"consent", "most_recent"}}; },
       {"segments[1].fact_deduplication.consent must be a mapping with strategy and order_by; got text "
        "\"most_recent\""}},
      {"an ordering that is a number",
       [](json& c) {
         // The path follows the nesting from the segment over the table name to the setting, so
         // the message names fact_deduplication.consent.order_by and not just the outer key.
         segment(c, "big_spenders")["fact_deduplication"] = {{"consent", {{"strategy", "most_recent"}, {"order_by", 1}}}};
       },
       {"segments[1].fact_deduplication.consent.order_by must be text, an SQL ordering; got the number 1"}},
      {"output_names a list", [](json& c) { c["output_names"] = {"dimensions"}; },
       {"output_names must be a mapping of output tables to names; got a list [\"dimensions\"]"}},
      {"output_names a number", [](json& c) { c["output_names"] = 3; },
       {"output_names must be a mapping of output tables to names; got the number 3"}},
      {"an output name that is a number", [](json& c) { c["output_names"]["metrics"] = 5; },
       {"output_names.metrics must be text, the name the table is written under; got the number 5"}},
      {"every wrong shape at once, in document order",
       [](json& c) {
         // The three edits are made in another order than they are reported: the messages follow
         // the document, with sources before segments before output_names.
         c["segments"].push_back(1);
         c["sources"][0]["name"] = {"crm"};
         c["output_names"]["metrics"] = 5;
       },
       {"sources[0].name must be text, the source's name; got a list [\"crm\"]", "segments[4] must be a mapping; got the number 1",
        "output_names.metrics must be text, the name the table is written under; got the number 5"}},
  };
  for (const auto& shape : shapes) {
    // A new document for each shape, so the planted problem and the wrong value belong to this
    // case alone.
    json config = valid_config();
    config["id_graph"].erase("dataset");  // a collected problem that the shape problems replace
    // Runs after the erase, so a case can still put a dataset of the wrong kind into id_graph, or
    // replace the whole section.
    shape.mutate(config);
    // The expected lists do not mention the missing id_graph dataset. If shape problems were added
    // to the collected ones instead of replacing them, that message would appear and the cases
    // would fail.
    EXPECT_EQ(problems(config), shape.messages) << shape.description;
  }
  EXPECT_THROW(
      {
        try {
          // A list in place of the whole configuration is an error of the call, not a problem in
          // the document, so it raises TypeError with its own text and without the heading.
          validate_config(json::array());
        } catch (const TypeError& error) {
          EXPECT_STREQ(error.what(), "Argument 'config' has incorrect type (expected dict, got list)");
          // Passes the same exception on after its text was checked. EXPECT_THROW around the block
          // would otherwise see nothing thrown and fail.
          throw;
        }
      },
      TypeError);
}

TEST(ValidateSqlSafeIdentifier, LabelRules) {
  // The caller supplies the start of the message, and it is expected back unchanged in front of "
  // identifier".
  const std::string ctx = "Categorical cohort segment 'tier' label at index 3";
  // Exactly at the limit, which is still accepted; the next string is one character longer and is
  // not.
  const std::string a64(64, 'a');
  const std::string a65(65, 'a');
  // Breaks two rules at once, being too long and starting with a digit. Only the length is
  // reported, which fixes the order of the checks.
  const std::string digit70 = "1" + std::string(69, 'a');
  // One message at most comes back, from the first rule that fails: a text value, then the length,
  // the first character, the remaining characters and last the keywords. That is why "-low" is
  // faulted for its start and "low-value" for its characters. A keyword counts only as the whole
  // label, in any letter case, so "selected" and "select_tier" pass.
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {"low", std::nullopt},
      {"_private", std::nullopt},
      {"caf\u00e9", std::nullopt},
      {"\u0442\u0438\u0440", std::nullopt},  // Cyrillic letters
      {"tier\u00b2", std::nullopt},          // a superscript two is a digit
      {"selected", std::nullopt},
      {"select_tier", std::nullopt},
      {a64, std::nullopt},
      {a65, ctx + " identifier '" + a65 + "' exceeds 64 characters"},
      {digit70, ctx + " identifier '" + digit70 + "' exceeds 64 characters"},
      {"", ctx + " identifier '' must start with letter or underscore"},
      {"1st", ctx + " identifier '1st' must start with letter or underscore"},
      {"-low", ctx + " identifier '-low' must start with letter or underscore"},
      {"low-value", ctx + " identifier 'low-value' contains invalid characters. Only alphanumeric and underscore allowed."},
      {"low value", ctx + " identifier 'low value' contains invalid characters. Only alphanumeric and underscore allowed."},
      {"low.value", ctx + " identifier 'low.value' contains invalid characters. Only alphanumeric and underscore allowed."},
      {"select", ctx + " identifier 'select' is a SQL reserved keyword"},
      {"Select", ctx + " identifier 'Select' is a SQL reserved keyword"},
      {"SELECT", ctx + " identifier 'SELECT' is a SQL reserved keyword"},
      {"order", ctx + " identifier 'order' is a SQL reserved keyword"},
      {5, ctx + " identifier is not a string"},
      {true, ctx + " identifier is not a string"},
      {nullptr, ctx + " identifier is not a string"},
  };
  // The label is printed as JSON on a failure, so the text "5" and the number 5 can be told apart.
  for (const auto& [label, expected] : cases) {
    EXPECT_EQ(_validate_sql_safe_identifier(label, ctx), expected) << label.dump();
  }
  // Length counts characters, not bytes; the limit can be changed.
  EXPECT_EQ(_validate_sql_safe_identifier(std::string(3, 'x'), "c", 2), "c identifier 'xxx' exceeds 2 characters");
  std::string accented;
  // The accented letter takes two bytes in UTF-8, so the finished text has 64 characters in 128
  // bytes. It passes only if characters are counted.
  for (int i = 0; i < 64; ++i) accented += "\u00e9";
  EXPECT_EQ(_validate_sql_safe_identifier(accented, "c"), std::nullopt);
}

TEST(CheckHelpers, RequiredFieldsAndFieldInSet) {
  // The zero is deliberate: the key a exists, but its value counts as empty.
  const json obj = {{"a", 0}, {"b", "text"}};
  // Both the zero value and the absent key are reported as missing, in the order of the field
  // list. A field whose valid value can be 0 can therefore not be required through this helper.
  EXPECT_EQ(_validate_required_fields(obj, {"a", "b", "c"}, "Source 'crm'"),
            (Strings{"Source 'crm' missing 'a' field", "Source 'crm' missing 'c' field"}));
  // With no required fields there is nothing to report, and the result is an empty list.
  EXPECT_EQ(_validate_required_fields(obj, {}, "ctx"), Strings{});
  // A value that is no mapping has no fields to look for and is refused with TypeError instead of
  // being reported as lacking them.
  EXPECT_THROW(_validate_required_fields(json::array(), {"a"}, "ctx"), TypeError);

  // The allowed values are printed in sorted order, "a, b", although they were given as b, a, so
  // the message does not depend on how the caller lists them.
  EXPECT_EQ(_validate_field_in_set("x", {"b", "a"}, "type", "Source 'crm'"),
            "Source 'crm' has invalid type 'x'. Valid values: a, b");
  EXPECT_EQ(_validate_field_in_set("a", {"b", "a"}, "type", "ctx"), std::nullopt);
  // The number 1 is not the text "1", so it is refused even though the message prints both alike.
  EXPECT_EQ(_validate_field_in_set(1, {"1"}, "type", "ctx"), "ctx has invalid type '1'. Valid values: 1");
  // A list is refused with TypeError even though its only element is an allowed value.
  EXPECT_THROW(_validate_field_in_set(json::array({"a"}), {"a"}, "type", "ctx"), TypeError);
}

TEST(CheckHelpers, DataFrameNotEmpty) {
  // Gives the error text or "passed", so each outcome can be compared as a string. The frame comes
  // as a pointer because a missing one, the null pointer, is among the cases.
  auto message = [](const DataFrame* df, const std::optional<std::string>& context) {
    try {
      validate_dataframe_not_empty(df, "customers", context);
    } catch (const ValueError& error) {
      return std::string(error.what());
    }
    return std::string("passed");
  };
  // Null is reported as not loaded, which is a different message from a loaded frame without rows.
  EXPECT_EQ(message(nullptr, std::nullopt), "customers is None (not loaded)");

  // Has a column but no rows: emptiness is judged by the number of rows, not by whether there are
  // columns.
  const DataFrame empty({Column("id", ColumnType::String)});
  const std::string tail = ". The Zuvo Compiler requires at least one row of data to process.";
  // The context is placed between "(0 rows)" and the full stop, with one blank in front of it.
  EXPECT_EQ(message(&empty, "for source crm"), "customers is empty (0 rows) for source crm" + tail);
  EXPECT_EQ(message(&empty, std::nullopt), "customers is empty (0 rows)" + tail);
  // An empty context gives the same text as none, without a stray blank before the full stop.
  EXPECT_EQ(message(&empty, ""), "customers is empty (0 rows)" + tail);

  Column ids("id", ColumnType::String);
  // The value goes in before the frame is built from the column, so the frame starts out with its
  // one row.
  ids.push_back(Value(std::string("c1")));
  const DataFrame one_row({ids});
  // One row is enough to pass, which matches the "at least one row" in the message.
  EXPECT_EQ(message(&one_row, std::nullopt), "passed");
}

}  // namespace
}  // namespace velora::zuvo_compiler::validation
