/*
 * Walks a parsed configuration document section by section and lists every value whose kind would
 * break the code that reads it as text, a mapping or a list. One public function builds a
 * ShapeCheck and runs it; each section method looks keys up with child, judges values with a few
 * small helpers, and passes failures to problem, which appends to the shared message list. Nothing
 * throws on a wrong shape here, so one wrong value does not hide the next. A section or entry that
 * cannot be read as its container is not descended into.
 */
#include "velora/zuvo_compiler/validation/config_shapes.hpp"

#include <string_view>

#include "velora/core/host_display.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"

namespace velora::zuvo_compiler::validation {

namespace {

using json = nlohmann::ordered_json;
using io::described_value;

// Whether a value that is present as null is wrong too: keys that are read with a text default
// when absent, so that an explicit null reaches a text operation.
enum class Null { Absent, Wrong };

// Keeps two cases apart: an absent key gives nullptr, a key present as null gives a pointer to a
// null value. The pointer refers into the caller's document and copies nothing. On a value that is
// not an object, find reaches end(), so the result is nullptr there too.
const json* child(const json& mapping, std::string_view key) {
  const auto found = mapping.find(key);
  return found == mapping.end() ? nullptr : &*found;
}

bool is_container(const json& value) { return value.is_array() || value.is_object(); }

// Good for one run per object, because run moves the collected messages out.
class ShapeCheck {
 public:
  // The call order fixes the order of the messages: a wrong source comes before a wrong segment,
  // even if the document lists segments first.
  std::vector<std::string> run(const json& config) {
    sources(config);
    id_graph(config);
    consent(config);
    precedence(config);
    metrics(config);
    segments(config);
    output_names(config);
    // problems_ is a member, not a local, so without std::move the return would copy the list.
    return std::move(problems_);
  }

 private:
  void problem(const std::string& path, const char* expected, const json& value) {
    // With path "metrics[1].name" and expected "text, the metric's column name", the message
    // begins "metrics[1].name must be text, the metric's column name; got ".
    problems_.push_back(path + " must be " + expected + "; got " + described_value(value));
  }

  // A key read as text: absent passes, and null passes unless it is wrong for that key.
  void text(const json& mapping, const std::string& path, std::string_view key, const char* expected,
            Null null = Null::Absent) {
    const json* value = child(mapping, key);
    // Stricter than single: a number or a boolean fails here. Only the treatment of null varies,
    // through the last argument.
    if (value == nullptr || value->is_string() || (value->is_null() && null == Null::Absent)) return;
    problem(path + "." + std::string(key), expected, *value);
  }

  // A key compared with names or with a set of values: a number is a wrong value that the section
  // checks report; a list or a mapping cannot be compared at all.
  void single(const json& mapping, const std::string& path, std::string_view key, const char* expected) {
    const json* value = child(mapping, key);
    if (value != nullptr && is_container(*value)) problem(path + "." + std::string(key), expected, *value);
  }

  // A section read as a mapping when it is given: absent or empty passes (the section checks
  // report what must be there), anything else given must be a mapping.
  const json* given_mapping(const json& parent, std::string_view key, const std::string& path, const char* expected) {
    const json* value = child(parent, key);
    // The truth test comes before the kind test, so an empty list passes although it is no
    // mapping, while a non-empty list is reported. A caller gets nullptr both for nothing to check
    // and for a problem already recorded, and simply returns in either case.
    if (value == nullptr || !display::truthy(*value)) return nullptr;
    if (value->is_object()) return value;
    problem(path, expected, *value);
    return nullptr;
  }

  // The caller must have made sure that `list` is an array. Null and numeric items pass; only
  // nested lists and mappings are reported, under zero-based indexes.
  void single_items(const json& list, const std::string& path, const char* expected) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (is_container(list[i])) problem(path + "[" + std::to_string(i) + "]", expected, list[i]);
    }
  }

  // A top-level list of entries: each entry that is a mapping is handed to `entry`.
  template <class Entry>
  void entries(const json& config, const char* key, const char* expected, Entry entry) {
    const json* list = child(config, key);
    if (list == nullptr) return;
    // Only an absent key is let through: unlike given_mapping, an explicit null or an empty
    // mapping is reported here.
    if (!list->is_array()) {
      problem(key, expected, *list);
      return;
    }
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string path = std::string(key) + "[" + std::to_string(i) + "]";
      if ((*list)[i].is_object()) {
        entry((*list)[i], path);
      } else {
        // A wrong entry is reported and the loop goes on, so with entries 0 and 2 wrong, both are
        // named and entry 1 is still checked in full.
        problem(path, "a mapping", (*list)[i]);
      }
    }
  }

  void sources(const json& config) {
    entries(config, "sources", "a list of source mappings", [this](const json& source, const std::string& path) {
      text(source, path, "name", "text, the source's name");
      single(source, path, "type", "text: dimension or fact");
      text(source, path, "dataset", "text: a file path or a warehouse object name");
      text(source, path, "id_column", "text, a column name");
      text(source, path, "date_column", "text, a column name");
      single(source, path, "dim_source", "text, the name of a dimension source");
      single(source, path, "suffix", "text, the end of the fact table's name");
      if (const json* demographics = child(source, "demographics"); demographics && demographics->is_object()) {
        for (const auto& [field, column] : demographics->items()) {
          // A null column passes, but a number is reported, for example under
          // "sources[0].demographics.email" for a field named email.
          if (!column.is_null() && !column.is_string()) {
            problem(path + ".demographics." + field, "text, the name of a column", column);
          }
        }
      }
      // Null is accepted for the pattern as a whole but not inside a list: ["a", null] gives one
      // problem at dataset_pattern[1]. An empty list passes.
      if (const json* pattern = child(source, "dataset_pattern"); pattern && !pattern->is_null()) {
        if (pattern->is_array()) {
          for (size_t i = 0; i < pattern->size(); ++i) {
            if (!(*pattern)[i].is_string()) {
              problem(path + ".dataset_pattern[" + std::to_string(i) + "]", "text, a dataset name pattern",
                      (*pattern)[i]);
            }
          }
        } else if (!pattern->is_string()) {
          problem(path + ".dataset_pattern", "text or a list of texts, dataset name patterns", *pattern);
        }
      }
    });
  }

  void id_graph(const json& config) {
    const json* section = given_mapping(config, "id_graph", "id_graph", "a mapping with dataset and the three column keys");
    if (section == nullptr) return;
    text(*section, "id_graph", "dataset", "text: a file path or a warehouse object name");
    for (const char* key : {"profile_id_column", "source_dataset_column", "source_id_column"}) {
      text(*section, "id_graph", key, "text, a column name");
    }
  }

  void consent(const json& config) {
    const json* section = child(config, "consent");
    if (section == nullptr || !section->is_object()) return;  // the section check reports it
    if (const json* states = child(*section, "conflict_precedence"); states && states->is_array()) {
      single_items(*states, "consent.conflict_precedence", "text, a consent status");
    }
    const json* mappings = child(*section, "mappings");
    if (mappings == nullptr || !mappings->is_array()) return;
    for (size_t i = 0; i < mappings->size(); ++i) {
      const json& mapping = (*mappings)[i];
      // An entry that is not a mapping is skipped without a message, unlike in the lists that go
      // through entries.
      if (!mapping.is_object()) continue;
      const std::string path = "consent.mappings[" + std::to_string(i) + "]";
      single(mapping, path, "source", "text, the name of a source");
      single(mapping, path, "purpose", "text, a consent purpose");
      single(mapping, path, "medium", "text, a consent medium");
      text(mapping, path, "column", "text, a column name");
      text(mapping, path, "effective_date", "text, a column name");
      text(mapping, path, "status", "text, a consent status");
    }
  }

  void precedence(const json& config) {
    const json* section = child(config, "precedence");
    if (section == nullptr || !section->is_object()) return;
    // The keys are field names chosen by the configuration, so they become part of the path: a
    // nested list as second source of field city is reported at "precedence.city.sources[1]".
    for (const auto& [field, rule] : section->items()) {
      if (!rule.is_object()) continue;
      const std::string path = "precedence." + field;
      single(rule, path, "strategy", "text, a precedence strategy");
      if (const json* names = child(rule, "sources"); names && names->is_array()) {
        single_items(*names, path + ".sources", "text, the name of a source");
      }
    }
  }

  void metrics(const json& config) {
    entries(config, "metrics", "a list of metric mappings", [this](const json& metric, const std::string& path) {
      text(metric, path, "name", "text, the metric's column name");
      single(metric, path, "source", "text: the name of a fact source, or derived");
      text(metric, path, "measure", "text, an SQL aggregate");
      single(metric, path, "window", "text, a metric window");
    });
  }

  void segments(const json& config) {
    entries(config, "segments", "a list of segment mappings", [this](const json& segment, const std::string& path) {
      single(segment, path, "name", "text, the segment's column name");
      // Leaving type out passes, but writing it as null is a problem; filter and source_expression
      // accept both.
      text(segment, path, "type", "text, a segment type", Null::Wrong);
      single(segment, path, "source", "text, the name of a source");
      text(segment, path, "filter", "text, an SQL condition");
      text(segment, path, "source_expression", "text, an SQL expression");
      boundaries(segment, path);
      fact_deduplication(segment, path);
    });
  }

  void boundaries(const json& segment, const std::string& segment_path) {
    const std::string path = segment_path + ".boundaries";
    const json* value =
        given_mapping(segment, "boundaries", path, "a mapping with type, thresholds or percentiles, and labels");
    if (value == nullptr) return;
    text(*value, path, "type", "text, a boundary type", Null::Wrong);
    // Labels may be numbers, since single_items rejects only lists and mappings.
    if (const json* labels = child(*value, "labels"); labels && labels->is_array()) {
      single_items(*labels, path + ".labels", "text, a label");
    }
  }

  void fact_deduplication(const json& segment, const std::string& segment_path) {
    const std::string path = segment_path + ".fact_deduplication";
    const json* value =
        given_mapping(segment, "fact_deduplication", path, "a mapping of table names to deduplication settings");
    if (value == nullptr) return;
    for (const auto& [table, setting] : value->items()) {
      const std::string setting_path = path + "." + table;
      // Tested directly, not through given_mapping, so a table set to null is reported, while one
      // set to {} passes because both its keys are merely absent.
      if (!setting.is_object()) {
        problem(setting_path, "a mapping with strategy and order_by", setting);
        continue;
      }
      text(setting, setting_path, "strategy", "text, a deduplication strategy", Null::Wrong);
      text(setting, setting_path, "order_by", "text, an SQL ordering", Null::Wrong);
    }
  }

  void output_names(const json& config) {
    const json* section = given_mapping(config, "output_names", "output_names", "a mapping of output tables to names");
    if (section == nullptr) return;
    for (const auto& [key, name] : section->items()) {
      // Null keeps the table's default name.
      if (!name.is_null() && !name.is_string()) {
        problem("output_names." + key, "text, the name the table is written under", name);
      }
    }
  }

  std::vector<std::string> problems_;
};

}  // namespace

// A fresh checker for each call, so no messages carry over between documents. A config that is not
// a mapping would yield an empty result, as no section would be found in it, which is why callers
// must rule that out first.
std::vector<std::string> configuration_shape_problems(const json& config) { return ShapeCheck().run(config); }

}  // namespace velora::zuvo_compiler::validation
