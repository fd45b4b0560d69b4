/*
 * Finds configuration keys that no section reads by walking the document alongside a tree of
 * constants that describe the known keys. Walk first collects the demographic fields the dimension
 * sources map, because those names are valid keys in the precedence section. It then descends
 * through mappings and lists, carrying the path so far, and adds one line per unknown key. Values
 * of an unexpected kind are passed over without a line.
 */
#include "config_keys.hpp"

#include <algorithm>
#include <utility>

#include "closest_name.hpp"

namespace velora::examples {

namespace {

using json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// What a section reads: its keys, each with the shape of its value (null: read as it is), or
// for a list, the shape of every item. The precedence section also reads one rule per
// demographic field that a dimension source maps.
struct Shape {
  // The pointers refer to constants defined further up, so a nested section has to come before the
  // one that names it.
  std::vector<std::pair<std::string, const Shape*>> keys;
  // When this is set, visit treats the value as a list and does not look at keys.
  const Shape* items = nullptr;
  // The shape for keys that are not in the fixed list but are mapped demographic fields.
  const Shape* field_rules = nullptr;
};

const Shape ID_GRAPH{{{"dataset", nullptr},
                      {"profile_id_column", nullptr},
                      {"source_dataset_column", nullptr},
                      {"source_id_column", nullptr}}};
// `demographics` maps field names of the caller's choosing to source columns.
const Shape SOURCE{{{"name", nullptr},
                    {"type", nullptr},
                    {"dataset", nullptr},
                    {"id_column", nullptr},
                    {"demographics", nullptr},
                    {"dataset_pattern", nullptr},
                    {"date_column", nullptr},
                    {"dim_source", nullptr},
                    {"suffix", nullptr}}};
// A list has no keys of its own, only the shape its items share.
const Shape SOURCES{{}, &SOURCE};
const Shape CONSENT_MAPPING{{{"source", nullptr},
                             {"column", nullptr},
                             {"status", nullptr},
                             {"effective_date", nullptr},
                             {"purpose", nullptr},
                             {"medium", nullptr}}};
const Shape CONSENT_MAPPINGS{{}, &CONSENT_MAPPING};
const Shape CONSENT{{{"conflict_precedence", nullptr}, {"mappings", &CONSENT_MAPPINGS}}};
const Shape PRECEDENCE_RULE{{{"strategy", nullptr}, {"sources", nullptr}}};
// With a dimension source that maps email, both "default" and "email" are read here as rules,
// while "emial" is reported with "email" suggested.
const Shape PRECEDENCE{{{"default", &PRECEDENCE_RULE}}, nullptr, &PRECEDENCE_RULE};
const Shape METRIC{{{"name", nullptr}, {"source", nullptr}, {"measure", nullptr}, {"window", nullptr}, {"expression", nullptr}}};
const Shape METRICS{{}, &METRIC};
// The segment builder reads a deduplication setting for the consent table only.
const Shape DEDUPLICATION_SETTING{{{"strategy", nullptr}, {"order_by", nullptr}}};
const Shape FACT_DEDUPLICATION{{{"consent", &DEDUPLICATION_SETTING}}};
const Shape BOUNDARIES{{{"type", nullptr}, {"thresholds", nullptr}, {"percentiles", nullptr}, {"labels", nullptr}}};
const Shape SEGMENT{{{"name", nullptr},
                     {"type", nullptr},
                     {"source", nullptr},
                     {"filter", nullptr},
                     {"source_expression", nullptr},
                     {"boundaries", &BOUNDARIES},
                     {"fact_deduplication", &FACT_DEDUPLICATION}}};
const Shape SEGMENTS{{}, &SEGMENT};
const Shape OUTPUT_NAMES{{{"dimensions", nullptr},
                          {"metrics", nullptr},
                          {"consent", nullptr},
                          {"segments", nullptr},
                          {"fact", nullptr}}};
// The root of the walk. A section missing here would be reported as unknown at the top level,
// whatever it holds.
const Shape CONFIG{{{"sources", &SOURCES},
                    {"id_graph", &ID_GRAPH},
                    {"consent", &CONSENT},
                    {"precedence", &PRECEDENCE},
                    {"metrics", &METRICS},
                    {"segments", &SEGMENTS},
                    {"output_names", &OUTPUT_NAMES}}};

// The demographic fields that the dimension sources map, each once, in document order.
Names demographic_fields(const json& config) {
  Names fields;
  const auto sources = config.find("sources");
  if (sources == config.end() || !sources->is_array()) return fields;
  for (const json& source : *sources) {
    // An absent type reads as null, which differs from "dimension", so such a source is skipped
    // without an error.
    if (!source.is_object() || source.value("type", json()) != "dimension") continue;
    const auto demographics = source.find("demographics");
    if (demographics == source.end() || !demographics->is_object()) continue;
    for (const auto& item : demographics->items()) {
      // A linear search keeps document order, which is the order the valid keys are listed in for
      // the reader.
      if (std::find(fields.begin(), fields.end(), item.key()) == fields.end()) fields.push_back(item.key());
    }
  }
  return fields;
}

// Holds what one walk needs at every depth, the mapped fields and the lines found so far, so that
// visit only passes on the value, its shape and its path.
class Walk {
 public:
  explicit Walk(const json& config) : fields_(demographic_fields(config)) {}

  void visit(const json& value, const Shape& shape, const std::string& where) {
    if (shape.items != nullptr) {
      if (!value.is_array()) return;
      // Items are numbered from 0 in the path: an unknown key in the third segment is reported "in
      // segments[2]".
      for (size_t i = 0; i < value.size(); ++i) visit(value[i], *shape.items, where + "[" + std::to_string(i) + "]");
      return;
    }
    if (!value.is_object()) return;
    Names valid;
    for (const auto& [key, child] : shape.keys) valid.push_back(key);
    // The mapped fields join the valid names, so they are both suggested and listed in the
    // message.
    if (shape.field_rules != nullptr) valid.insert(valid.end(), fields_.begin(), fields_.end());
    for (const auto& item : value.items()) {
      const std::string& key = item.key();
      const std::string path = where.empty() ? key : where + "." + key;
      const auto known = std::find_if(shape.keys.begin(), shape.keys.end(), [&](const auto& entry) { return entry.first == key; });
      if (known != shape.keys.end()) {
        // A null shape ends the descent: whatever lies under "demographics", for example, is not
        // judged.
        if (known->second != nullptr) visit(item.value(), *known->second, path);
      } else if (shape.field_rules != nullptr && std::find(fields_.begin(), fields_.end(), key) != fields_.end()) {
        visit(item.value(), *shape.field_rules, path);
      } else {
        // An unknown key is not descended into, so a misspelt section gives one line and not one
        // for each key below it.
        lines_.push_back("unknown key '" + key + "' " + (where.empty() ? "at the top level" : "in " + where) +
                         ", read by no section" + did_you_mean(key, valid) + " (keys read there: " + joined(valid) + ")");
      }
    }
  }

  // Moves the lines out, and the && lets it be called only on a Walk that is being given up, hence
  // the std::move in unread_config_keys.
  Names lines() && { return std::move(lines_); }

 private:
  Names fields_;
  Names lines_;
};

}  // namespace

std::vector<std::string> unread_config_keys(const nlohmann::ordered_json& config) {
  Walk walk(config);
  walk.visit(config, CONFIG, "");
  return std::move(walk).lines();
}

}  // namespace velora::examples
