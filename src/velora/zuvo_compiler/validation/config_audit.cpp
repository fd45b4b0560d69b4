#include "velora/zuvo_compiler/validation/config_audit.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <cstdint>
#include <string_view>
#include <utility>

#include <unicode/utf8.h>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/text.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"
#include "velora/zuvo_compiler/table_names.hpp"
#include "velora/zuvo_compiler/validation/config_shapes.hpp"

namespace velora::zuvo_compiler::validation {
namespace {

using json = nlohmann::ordered_json;
using io::blank_text;
using io::entries;
using io::find;
using io::given;
using io::host_equal;
using io::lower_text;
using io::mapping_entry;
using io::ValueSet;
using Messages = std::vector<std::string>;

constexpr const char* LOGGER_NAME = "velora.zuvo_compiler.validation.config_audit";

// Value sets of the configuration. Messages that list them use this order.
const json SOURCE_TYPES = {"dimension", "fact"};
const json CONSENT_STATUSES = {"granted", "denied", "unknown"};
const json CONSENT_PURPOSES = {"transactional", "promotional"};
const json CONSENT_MEDIUMS = {"email", "sms", "targeted_advertising"};
const json PRECEDENCE_STRATEGIES = {"coalesce", "greatest", "least"};
const json METRIC_WINDOWS = {"6_months", "12_months", "lifetime"};
const json SEGMENT_TYPES = {"source_based", "filter_based", "categorical_cohort"};
const json BOUNDARY_TYPES = {"fixed_thresholds", "percentile_thresholds"};
// id_graph keys naming a graph column, with the one column name each may hold.
const std::pair<const char*, const char*> ID_GRAPH_COLUMNS[] = {
    {"profile_id_column", "profile_id"}, {"source_dataset_column", "source_dataset"}, {"source_id_column", "source_id"}};
const std::vector<std::string> OUTPUT_NAME_KEYS = {"dimensions", "metrics", "consent", "segments", "fact"};

// Words that a derived metric's expression may use without naming a metric.
const std::set<std::string, std::less<>> DERIVED_RESERVED_WORDS = {
    "coalesce", "sum", "count", "max", "min", "avg", "cast", "case", "when", "then",
    "else", "end", "and", "or", "not", "null", "is", "as", "select", "from",
    "where", "group", "by", "having", "order", "limit", "offset", "interval", "current_date",
    "current_timestamp"};

// Words a cohort label may not be, since it is written into generated SQL.
const std::set<std::string, std::less<>> SQL_KEYWORDS = {
    "select", "from", "where", "group", "by", "order", "having", "join", "inner", "left",
    "right", "outer", "full", "on", "as", "case", "when", "then", "else", "end",
    "and", "or", "not", "null", "is", "in", "like", "between", "exists", "union",
    "all", "distinct", "limit", "offset", "insert", "update", "delete", "create", "drop", "alter",
    "table", "view", "index", "primary", "key", "foreign", "references", "constraint", "default", "check",
    "unique"};

const json EMPTY_MAPPING = json::object();
const json EMPTY_LIST = json::array();
const json EMPTY_TEXT = "";

std::string text_of(const json& value) { return display::str(value); }

bool equals_text(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

const json& get_or(const json& mapping, std::string_view key, const json& fallback) {
  const json* value = find(mapping, key);
  return value ? *value : fallback;
}

// Membership in a fixed value set, with the host's rule that lists and mappings cannot be
// looked up in a set.
bool in_value_set(const json& value, const json& value_set) {
  io::require_hashable(value);
  return std::any_of(value_set.begin(), value_set.end(), [&](const json& item) { return host_equal(item, value); });
}

std::string joined(const json& value_set) {
  std::vector<std::string> items;
  for (const auto& item : value_set) items.push_back(item.get<std::string>());
  return display::join(items, ", ");
}

// The three name sets that several sections consult, built over every entry of `sources`
// whatever problems the entry has.
struct NameSets {
  ValueSet configured;  // given names, of any type
  ValueSet dimension;   // names (null when absent) of the entries whose type is "dimension"
  ValueSet fact;        // the same for "fact"
};

NameSets build_name_sets(const std::vector<const json*>& sources) {
  NameSets names;
  for (const json* entry : sources) {
    const json* name = find(mapping_entry(*entry), "name");
    if (given(name)) names.configured.add(*name);
  }
  for (const auto& [type, set] : {std::pair{"dimension", &names.dimension}, std::pair{"fact", &names.fact}}) {
    for (const json* entry : sources) {
      const json& source = mapping_entry(*entry);
      if (!equals_text(find(source, "type"), type)) continue;
      const json* name = find(source, "name");
      set->add(name ? *name : json(nullptr));
    }
  }
  return names;
}

// ---------------------------------------------------------------------------------------------

void check_sources(const std::vector<const json*>& sources, const NameSets& names, Messages& out) {
  for (std::size_t index = 0; index < sources.size(); ++index) {
    const json& source = *sources[index];
    const json* name_value = find(source, "name");
    if (!given(name_value)) {
      out.push_back("Source missing 'name' field");
      continue;
    }
    const std::string name = text_of(*name_value);
    // Two entries of one name would load into one table: a copied fact block mixes two files'
    // rows, a repeated dimension source doubles its rows, and nothing would say so.
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      const json* earlier_name = find(mapping_entry(*sources[earlier]), "name");
      if (!given(earlier_name) || !host_equal(*earlier_name, *name_value)) continue;
      out.push_back("Sources[" + std::to_string(earlier) + "] and sources[" + std::to_string(index) +
                    "] are both named '" + name +
                    "': each source needs a name of its own, since its rows are loaded into a table named after it");
      break;
    }
    const json* type = find(source, "type");
    if (!given(type)) {
      out.push_back("Source '" + name + "' missing 'type' field");
    } else if (!equals_text(type, "dimension") && !equals_text(type, "fact")) {
      out.push_back("Source '" + name + "' has invalid type '" + text_of(*type) + "'. Valid types: " +
                    joined(SOURCE_TYPES));
    }
    if (!given(find(source, "dataset"))) out.push_back("Source '" + name + "' missing 'dataset' field");
    if (!given(find(source, "id_column"))) out.push_back("Source '" + name + "' missing 'id_column' field");

    if (equals_text(type, "dimension")) {
      const json* demographics = find(source, "demographics");
      if (demographics == nullptr || demographics->is_null()) {
        out.push_back("Dimension source '" + name + "' missing 'demographics' mapping");
      } else if (!demographics->is_object()) {
        out.push_back("Dimension source '" + name + "' has 'demographics' that is not a dictionary");
      }
    }
    if (equals_text(type, "fact")) {
      if (!given(find(source, "date_column"))) out.push_back("Fact source '" + name + "' missing 'date_column' field");
      const json* dim_source = find(source, "dim_source");
      if (!given(dim_source)) {
        out.push_back("Fact source '" + name + "' missing 'dim_source' field");
      } else if (!names.dimension.contains(*dim_source)) {
        out.push_back("Fact source '" + name + "' references dim_source '" + text_of(*dim_source) +
                      "' which is not a dimension source in config['sources']");
      }
      if (!given(find(source, "suffix"))) out.push_back("Fact source '" + name + "' missing 'suffix' field");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Column names of the profile tables

// Columns that every profile table gets from its builder, beside the configured ones.
const std::set<std::string, std::less<>> BUILDER_COLUMNS = {"profile_id", "computed_at"};

// A configured name that becomes a column of a profile table, and where it is configured.
struct ColumnName {
  std::string name;
  std::string where;
};

struct ColumnRules {
  std::string kind;     // "Demographic field"
  std::string builder;  // "demographic"
  std::string table;    // DuckDB name of the table the columns go to
  std::string rename;   // advice for a name the builder uses itself
  std::string respell;  // advice for names that differ only in letter case
};

// The database compares column names without regard to letter case and would keep two such
// columns under renamed duplicates (email_1, computed_at_1), or let one replace the other. Names
// spelled exactly alike are one column and pass here (a field of several sources; repeated
// segment names have their own message).
void check_column_names(const std::vector<ColumnName>& names, const ColumnRules& rules, Messages& out) {
  std::vector<const ColumnName*> spellings;  // the first occurrence of every spelling
  for (const ColumnName& column : names) {
    const std::string lowered = text::to_lower(column.name);
    if (BUILDER_COLUMNS.count(lowered)) {
      out.push_back(rules.kind + " '" + column.name + "' (" + column.where + ") is a column that the " +
                    rules.builder + " builder adds itself; " + rules.rename);
      continue;
    }
    const ColumnName* first = nullptr;
    bool repeated = false;
    for (const ColumnName* spelling : spellings) {
      if (text::to_lower(spelling->name) != lowered) continue;
      if (first == nullptr) first = spelling;
      repeated = repeated || spelling->name == column.name;
    }
    if (repeated) continue;
    spellings.push_back(&column);
    if (first != nullptr) {
      out.push_back(rules.kind + "s '" + first->name + "' (" + first->where + ") and '" + column.name + "' (" +
                    column.where + ") are one column of " + rules.table +
                    ", since names are compared without regard to letter case; " + rules.respell);
    }
  }
}

// Every field of the `demographics` mapping of each dimension source, in source order.
std::vector<ColumnName> demographic_fields(const std::vector<const json*>& sources) {
  std::vector<ColumnName> fields;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const json& source = *sources[i];
    const json* name = find(source, "name");
    const json* demographics = find(source, "demographics");
    if (!equals_text(find(source, "type"), "dimension") || !given(name) || demographics == nullptr ||
        !demographics->is_object()) {
      continue;
    }
    const std::string where =
        "sources[" + std::to_string(i) + "].demographics of dimension source '" + text_of(*name) + "'";
    for (auto it = demographics->begin(); it != demographics->end(); ++it) fields.push_back({it.key(), where});
  }
  return fields;
}

void check_demographic_fields(const std::vector<const json*>& sources, Messages& out) {
  check_column_names(demographic_fields(sources),
                     {"Demographic field", "demographic", DUCKDB_DIMENSIONS, "give the field another name",
                      "spell the field the same way everywhere"},
                     out);
}

void check_consent(const json& config, const NameSets& names, Messages& out) {
  const json& consent = get_or(config, "consent", EMPTY_MAPPING);
  if (!display::truthy(consent)) {
    out.push_back("consent configuration section is missing");
    return;
  }
  if (!consent.is_object()) {
    out.push_back("consent must be an object with 'conflict_precedence' and 'mappings'");
    return;
  }

  const json& precedence = get_or(consent, "conflict_precedence", EMPTY_LIST);
  if (!display::truthy(precedence)) {
    out.push_back("consent.conflict_precedence is required but not specified");
  } else if (!precedence.is_array()) {
    out.push_back("consent.conflict_precedence must be a list");
  } else {
    for (const auto& status : precedence) {
      if (!in_value_set(status, CONSENT_STATUSES)) {
        out.push_back("consent.conflict_precedence contains invalid status '" + text_of(status) +
                      "'. Valid statuses: " + joined(CONSENT_STATUSES));
      }
    }
  }

  const json& mappings = get_or(consent, "mappings", EMPTY_LIST);
  if (!mappings.is_array()) {
    out.push_back("consent.mappings must be a list");
    return;
  }
  // The consent builder refuses a section without mappings, after the tables before it are built.
  if (mappings.empty()) {
    out.push_back("consent.mappings is required but not specified: the consent table is built from at least one mapping");
    return;
  }
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const json& mapping = mappings[i];
    const std::string prefix = "consent.mappings[" + std::to_string(i) + "]";
    if (!mapping.is_object()) {
      out.push_back(prefix + " must be a dictionary");
      continue;
    }
    const json* source = find(mapping, "source");
    if (!given(source)) {
      out.push_back(prefix + " missing 'source' field");
    } else if (!names.configured.contains(*source)) {
      out.push_back(prefix + " references source '" + text_of(*source) + "' which is not defined in config['sources']");
    }
    if (!given(find(mapping, "effective_date"))) out.push_back(prefix + " missing 'effective_date' field");
    const json* purpose = find(mapping, "purpose");
    if (!given(purpose)) {
      out.push_back(prefix + " missing 'purpose' field");
    } else if (!in_value_set(*purpose, CONSENT_PURPOSES)) {
      out.push_back(prefix + " has invalid purpose '" + text_of(*purpose) + "'. Valid purposes: " +
                    joined(CONSENT_PURPOSES));
    }
    const json* medium = find(mapping, "medium");
    if (!given(medium)) {
      out.push_back(prefix + " missing 'medium' field");
    } else if (!in_value_set(*medium, CONSENT_MEDIUMS)) {
      out.push_back(prefix + " has invalid medium '" + text_of(*medium) + "'. Valid mediums: " +
                    joined(CONSENT_MEDIUMS));
    }
    if (equals_text(purpose, "transactional") && !given(find(mapping, "status"))) {
      out.push_back(prefix + " is transactional but missing 'status' field");
    }
  }
}

void check_precedence(const json& config, const NameSets& names, Messages& out) {
  const json& precedence = get_or(config, "precedence", EMPTY_MAPPING);
  if (!display::truthy(precedence)) {
    out.push_back("precedence configuration section is missing");
    return;
  }
  if (!precedence.is_object()) {
    out.push_back("precedence must be an object");
    return;
  }
  if (find(precedence, "default") == nullptr) out.push_back("precedence.default is required but not specified");

  for (auto it = precedence.begin(); it != precedence.end(); ++it) {
    const std::string field = "precedence." + it.key();
    const json& rule = it.value();
    if (!rule.is_object()) {
      out.push_back(field + " must be an object with 'strategy' and 'sources'");
      continue;
    }
    const json* strategy = find(rule, "strategy");
    if (strategy == nullptr || strategy->is_null()) {
      out.push_back(field + " must have 'strategy'");
    } else if (!in_value_set(*strategy, PRECEDENCE_STRATEGIES)) {
      out.push_back(field + ".strategy must be one of ['coalesce', 'greatest', 'least'], got '" + text_of(*strategy) + "'");
    }
    const json* sources = find(rule, "sources");
    if (sources == nullptr || sources->is_null()) {
      out.push_back(field + " must have 'sources'");
    } else if (!sources->is_array()) {
      out.push_back(field + ".sources must be a list");
    } else {
      for (const auto& source : *sources) {
        if (!names.configured.contains(source)) {
          out.push_back(field + ".sources references source '" + text_of(source) +
                        "' which is not defined in config['sources']");
        } else if (!names.dimension.contains(source)) {
          out.push_back(field + ".sources references source '" + text_of(source) + "' which is not a dimension source");
        }
      }
    }
  }
}

void check_metrics(const json& config, const NameSets& names, Messages& out) {
  const std::vector<const json*> metrics = entries(get_or(config, "metrics", EMPTY_LIST));
  ValueSet all_names;
  for (const json* entry : metrics) {
    const json* name = find(mapping_entry(*entry), "name");
    if (given(name)) all_names.add(*name);
  }

  ValueSet base_names;
  const json UNKNOWN = "unknown";
  for (const json* entry : metrics) {
    const json& metric = *entry;
    const json& name_value = get_or(metric, "name", UNKNOWN);
    const std::string name = text_of(name_value);
    const json* source = find(metric, "source");
    if (!given(source)) {
      out.push_back("Metric '" + name + "' missing 'source' field");
      continue;
    }
    if (equals_text(source, "derived")) {
      const json& expression = get_or(metric, "expression", EMPTY_TEXT);
      if (!display::truthy(expression) || !expression.is_string() || blank_text(expression)) {
        out.push_back("Derived metric '" + name + "' missing 'expression' field");
      }
      if (given(find(metric, "measure"))) {
        out.push_back("Derived metric '" + name + "' should not have 'measure' field (use 'expression' instead)");
      }
      if (given(find(metric, "window"))) {
        out.push_back("Derived metric '" + name +
                      "' should not have 'window' field (window is determined by referenced base metrics)");
      }
      continue;
    }
    if (!names.fact.contains(*source)) {
      if (names.dimension.contains(*source)) {
        out.push_back("Metric '" + name + "' source must be a fact source or 'derived'; got '" + text_of(*source) +
                      "' (dimension)");
      } else {
        out.push_back("Metric '" + name + "' references source '" + text_of(*source) +
                      "' which is not a fact source. Metric source must be a fact source or 'derived'.");
      }
      continue;
    }
    const json& measure = get_or(metric, "measure", EMPTY_TEXT);
    if (!display::truthy(measure)) {
      out.push_back("Metric '" + name + "' missing 'measure' field");
    } else if (lower_text(measure).find("count_distinct(") != std::string::npos) {
      out.push_back("Metric '" + name +
                    "' uses deprecated 'count_distinct(...)' syntax. Use SQL 'COUNT(DISTINCT ...)' instead. "
                    "If you need NULL when no rows match, use: "
                    "'CASE WHEN COUNT(*) = 0 THEN NULL ELSE COUNT(DISTINCT column) END'");
    }
    const json& window = get_or(metric, "window", EMPTY_TEXT);
    if (!display::truthy(window)) {
      out.push_back("Metric '" + name + "' missing 'window' field");
    } else if (!in_value_set(window, METRIC_WINDOWS)) {
      out.push_back("Metric '" + name + "' has invalid window '" + text_of(window) + "'. Valid windows: " +
                    joined(METRIC_WINDOWS));
    }
    base_names.add(name_value);
  }

  // Derived metrics may refer only to base metrics: derived values are computed after all base
  // metrics, from their columns.
  for (const json* entry : metrics) {
    const json& metric = *entry;
    const json* expression = find(metric, "expression");
    if (!equals_text(find(metric, "source"), "derived") || !given(expression) || !expression->is_string()) continue;
    const std::string name = text_of(get_or(metric, "name", UNKNOWN));
    const std::string& text = expression->get_ref<const std::string&>();
    // A word of a string, or a lambda's parameter, refers to no metric.
    for (const std::string& lowered : io::reference_words(text)) {
      if (DERIVED_RESERVED_WORDS.count(lowered)) continue;
      const json* referenced = nullptr;
      for (const auto& candidate : all_names.items()) {
        if (lower_text(candidate) == lowered) {
          referenced = &candidate;
          break;
        }
      }
      if (referenced != nullptr && !base_names.contains(*referenced)) {
        out.push_back("Derived metric '" + name + "' expression references metric '" + text_of(*referenced) +
                      "' which is also a derived metric. Derived metrics can only reference base metrics.");
      }
    }
  }
}

void check_id_graph(const json& config, Messages& out) {
  const json& id_graph = get_or(config, "id_graph", EMPTY_MAPPING);
  if (!display::truthy(id_graph)) {
    out.push_back("id_graph configuration section is missing");
    return;
  }
  const json& section = mapping_entry(id_graph);
  if (!given(find(section, "dataset"))) out.push_back("id_graph.dataset is required but not specified");
  // The table builders read the loaded graph's columns by fixed names; the configured names only
  // serve the load's column check, the dataset filter and the profile count, so any other name
  // would pass the load and then fail in a builder, or filter on a column no builder reads. The
  // load lower-cases column names, so letter case does not matter.
  for (const auto& [key, column] : ID_GRAPH_COLUMNS) {
    const json* value = find(section, key);
    if (!given(value)) {
      out.push_back("id_graph." + std::string(key) + " is required but not specified");
    } else if (text::to_lower(text_of(*value)) != column) {
      out.push_back("id_graph." + std::string(key) + " must be '" + column +
                    "', the identity graph column that the profile builders read; got '" + text_of(*value) + "'");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Segments

// A threshold or percentile as a number: numbers as they are, booleans as 1 and 0, text that
// spells a decimal number (surrounding whitespace allowed). Parsed without the C locale, whose
// decimal separator an application may have changed.
std::optional<double> to_number(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  const std::string stripped = text::strip(text);
  text = stripped;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  bool exponent_negative = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double number = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    number = exponent_negative ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -number : number;
}

bool ascending(const std::vector<double>& values) { return std::is_sorted(values.begin(), values.end()); }

bool has_repeat(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

// How many entries a value holds: lists and mappings by entries, text by characters; a number
// or a truth value has no length.
std::optional<std::size_t> length_of(const json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  }
  if (value.is_array() || value.is_object()) return value.size();
  return std::nullopt;
}

void check_cohort_labels(const std::string& name, const json& labels, const json& cuts, const char* cut_word,
                         Messages& out) {
  const std::string segment = "Categorical cohort segment '" + name + "'";
  if (!display::truthy(labels)) {
    out.push_back(segment + " missing 'labels' in boundaries");
    return;
  }
  if (!labels.is_array()) {
    out.push_back(segment + " has 'labels' that is not a list");
    return;
  }
  // Cut points that are not a list have their own message; the label count is compared only where
  // there is a count.
  if (const std::optional<std::size_t> length = display::truthy(cuts) ? length_of(cuts) : std::nullopt) {
    const std::size_t cut_count = *length;
    if (labels.size() != cut_count + 1) {
      out.push_back(segment + " has " + std::to_string(labels.size()) + " labels but " + std::to_string(cut_count) +
                    " " + cut_word + ". Expected " + std::to_string(cut_count + 1) + " labels.");
    }
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (auto message = _validate_sql_safe_identifier(labels[i], segment + " label at index " + std::to_string(i))) {
      out.push_back(*message);
    }
  }
  ValueSet distinct;
  for (const auto& label : labels) distinct.add(label);
  if (distinct.items().size() != labels.size()) out.push_back(segment + " has duplicate labels");
}

// Thresholds or percentiles: the list checks, then the labels. Returns nothing; appends messages.
void check_cut_points(const std::string& name, const json& boundaries, bool percentiles, Messages& out) {
  const char* key = percentiles ? "percentiles" : "thresholds";
  const std::string segment = "Categorical cohort segment '" + name + "'";
  const json& cuts = get_or(boundaries, key, EMPTY_LIST);
  const json& labels = get_or(boundaries, "labels", EMPTY_LIST);
  if (!display::truthy(cuts)) {
    out.push_back(segment + " missing '" + key + "' in boundaries");
  } else if (!cuts.is_array()) {
    out.push_back(segment + " has '" + key + "' that is not a list");
  } else {
    std::vector<double> values;
    bool numeric = true;
    for (const auto& cut : cuts) {
      auto number = to_number(cut);
      if (!number) {
        numeric = false;
        break;
      }
      values.push_back(*number);
    }
    if (!numeric) {
      out.push_back(segment + " has non-numeric " + key);
    } else {
      if (percentiles && std::any_of(values.begin(), values.end(), [](double v) { return v < 0.0 || v > 1.0; })) {
        out.push_back(segment + " has percentiles outside [0, 1] range");
      }
      if (!ascending(values)) out.push_back(segment + " has " + key + " not in ascending order");
      if (has_repeat(values)) out.push_back(segment + " has duplicate " + key);
    }
  }
  check_cohort_labels(name, labels, cuts, key, out);
}

void check_segments(const json& config, const NameSets& names, Messages& out) {
  std::vector<json> seen_names;
  std::vector<ColumnName> columns;
  const std::vector<const json*> segments = entries(get_or(config, "segments", EMPTY_LIST));
  for (std::size_t index = 0; index < segments.size(); ++index) {
    const json* entry = segments[index];
    const json& segment = mapping_entry(*entry);
    const json* name_value = find(segment, "name");
    const std::string type = lower_text(get_or(segment, "type", EMPTY_TEXT));
    if (!given(name_value)) {
      out.push_back("Segment missing 'name' field");
      continue;
    }
    const std::string name = text_of(*name_value);
    if (std::any_of(seen_names.begin(), seen_names.end(), [&](const json& seen) { return host_equal(seen, *name_value); })) {
      out.push_back("Duplicate segment name '" + name + "'");
    }
    seen_names.push_back(*name_value);
    columns.push_back({name, "segments[" + std::to_string(index) + "].name"});

    if (!in_value_set(type, SEGMENT_TYPES)) {
      out.push_back("Segment '" + name + "' has invalid type '" + type + "'. Valid types: " + joined(SEGMENT_TYPES));
      continue;
    }
    if (type == "source_based") {
      const json* source = find(segment, "source");
      if (!given(source)) {
        out.push_back("Source-based segment '" + name + "' missing 'source' field");
      } else if (!names.configured.contains(*source)) {
        out.push_back("Segment '" + name + "' references source '" + text_of(*source) +
                      "' which is not defined in config['sources']");
      }
    } else if (type == "filter_based") {
      const json& filter = get_or(segment, "filter", EMPTY_TEXT);
      if (!display::truthy(filter)) {
        out.push_back("Filter-based segment '" + name + "' missing 'filter' field");
      } else if (blank_text(filter)) {
        out.push_back("Filter-based segment '" + name + "' has empty filter expression");
      }
    } else {
      const std::string cohort = "Categorical cohort segment '" + name + "'";
      const json& expression = get_or(segment, "source_expression", EMPTY_TEXT);
      if (!display::truthy(expression)) {
        out.push_back(cohort + " missing 'source_expression' field");
      } else if (blank_text(expression)) {
        out.push_back(cohort + " has empty source_expression");
      }
      const json& boundaries_value = get_or(segment, "boundaries", EMPTY_MAPPING);
      if (!display::truthy(boundaries_value)) {
        out.push_back(cohort + " missing 'boundaries' field");
        continue;
      }
      const json& boundaries = mapping_entry(boundaries_value);
      const std::string boundary_type = lower_text(get_or(boundaries, "type", EMPTY_TEXT));
      if (boundary_type == "fixed_thresholds") {
        check_cut_points(name, boundaries, false, out);
      } else if (boundary_type == "percentile_thresholds") {
        check_cut_points(name, boundaries, true, out);
      } else {
        out.push_back(cohort + " has invalid boundary type '" + boundary_type + "'. Valid types: " +
                      joined(BOUNDARY_TYPES));
      }
    }
  }
  check_column_names(columns,
                     {"Segment name", "segment", DUCKDB_SEGMENTS, "give the segment another name",
                      "give each segment a name of its own"},
                     out);
}

// ---------------------------------------------------------------------------------------------
// Output names

// Fact tables are written under the prefix followed by the suffix (or the name). The warning
// groups the sources by exactly that text; the clash check below also refuses them.
void warn_shared_fact_tables(const json& output_names, const std::vector<const json*>& sources) {
  const json* prefix_value = find(output_names, "fact");
  const std::string prefix = prefix_value ? text_of(*prefix_value) : "fct_zuvo_";
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;
  for (const json* entry : sources) {
    const json& source = *entry;
    if (!equals_text(find(source, "type"), "fact")) continue;
    const json* name = find(source, "name");
    const std::string name_text = name ? text_of(*name) : "None";
    const json* suffix = find(source, "suffix");
    const std::string table = prefix + (given(suffix) ? text_of(*suffix) : name_text);
    auto it = std::find_if(tables.begin(), tables.end(), [&](const auto& item) { return item.first == table; });
    if (it == tables.end()) {
      tables.push_back({table, {name_text}});
    } else {
      it->second.push_back(name_text);
    }
  }
  const auto logger = get_logger(LOGGER_NAME);
  for (const auto& [table, table_names] : tables) {
    if (table_names.size() < 2) continue;
    logger->warn(
        "Multiple fact sources resolve to the same output table '{}': {}. Each fact source will overwrite the "
        "previous when writing. Give each fact source a unique 'suffix' to write to separate tables.",
        table, display::join(table_names, ", "));
  }
}

// One output table of a run as the configuration names it.
struct OutputTable {
  std::string key;          // the configuration key that names it, as messages show it
  std::string what;         // what the table holds
  std::string written_key;  // what makes its written name: the key, and for a fact table the prefix too
  bool configured;          // its written name is configured text, not a default
  std::optional<std::string> written;  // nullopt: not text (the writers refuse it)
  std::string database;                // its name in the run's database
};

std::vector<OutputTable> output_tables(const json& output_names, const std::vector<const json*>& sources) {
  struct Profile {
    const char* key;
    const char* what;
    const char* database;
  };
  static const Profile PROFILES[] = {{"dimensions", "the demographic table", DUCKDB_DIMENSIONS},
                                     {"metrics", "the metrics table", DUCKDB_METRICS},
                                     {"consent", "the consent table", DUCKDB_CONSENT},
                                     {"segments", "the segment table", DUCKDB_SEGMENTS}};
  std::vector<OutputTable> tables;
  for (const auto& profile : PROFILES) {
    const std::string key = "output_names." + std::string(profile.key);
    OutputTable table{key, profile.what, key, false, profile.database, profile.database};
    // As the writers read it: an absent or null name is the database name.
    const json* value = find(output_names, profile.key);
    if (value != nullptr && !value->is_null()) {
      table.configured = true;
      table.written = value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
    }
    tables.push_back(std::move(table));
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const json& source = *sources[i];
    const json* name = find(source, "name");
    if (!equals_text(find(source, "type"), "fact") || !given(name)) continue;
    const json* suffix = find(source, "suffix");
    const bool by_suffix = given(suffix);
    const std::string part = text_of(by_suffix ? *suffix : *name);
    const std::string key = "sources[" + std::to_string(i) + "]." + (by_suffix ? "suffix" : "name");
    const std::string what = "fact source '" + text_of(*name) + "'";
    tables.push_back({key, what, "output_names.fact + " + key + " (" + what + ")", true,
                      output_fact_table_name(output_names, part), FACT_TABLE_PREFIX + part});
  }
  return tables;
}

// "the written name 'a'", or "the written names 'a' and 'A'" when the spellings differ.
std::string shared_names(const std::string& kind, const std::string& first, const std::string& second) {
  if (first == second) return "the " + kind + " '" + first + "'";
  return "the " + kind + "s '" + first + "' and '" + second + "'";
}

bool same_name(const std::string& first, const std::string& second) {
  return text::to_lower(first) == text::to_lower(second);
}

// Output names are table names, and they become file names inside the output folder. Every output
// table also needs a name of its own, in the run's database (which ignores letter case) and where
// it is written (compared the same way): a later table of the same name would replace an earlier
// one. Each table is reported against the first earlier table it meets in each of the two places.
void check_output_tables(const std::vector<OutputTable>& tables, Messages& out) {
  for (std::size_t j = 0; j < tables.size(); ++j) {
    const OutputTable& table = tables[j];
    if (table.configured && table.written) {
      if (auto problem = output_name_problem(*table.written)) {
        // A control character is shown escaped: a line break must not break the one-line message.
        const bool control = std::any_of(table.written->begin(), table.written->end(),
                                         [](unsigned char c) { return c < 0x20 || c == 0x7F; });
        const std::string shown =
            control ? display::repr(std::string_view(*table.written)) : "'" + *table.written + "'";
        out.push_back(table.written_key + " is " + shown + ", which is not a table name: " + *problem);
      }
    }
    std::optional<std::size_t> written_clash;
    std::optional<std::size_t> database_clash;
    for (std::size_t i = 0; i < j; ++i) {
      const OutputTable& earlier = tables[i];
      if (!written_clash && table.written && earlier.written && same_name(*table.written, *earlier.written)) {
        written_clash = i;
      }
      if (!database_clash && same_name(table.database, earlier.database)) database_clash = i;
    }
    const auto report = [&](std::size_t i, bool written, bool database) {
      const OutputTable& earlier = tables[i];
      std::vector<std::string> shared;
      if (written) shared.push_back(shared_names("written name", *earlier.written, *table.written));
      if (database) shared.push_back(shared_names("database table", earlier.database, table.database));
      out.push_back("Output tables of " + earlier.key + " (" + earlier.what + ") and " + table.key + " (" +
                    table.what + ") share " + display::join(shared, " and ") +
                    "; names are compared without regard to letter case. Give each output table a name of its own.");
    };
    if (written_clash && written_clash == database_clash) {
      report(*written_clash, true, true);
    } else {
      if (written_clash) report(*written_clash, true, false);
      if (database_clash) report(*database_clash, false, true);
    }
  }
}

void check_output_names(const json& config, const std::vector<const json*>& sources, Messages& out) {
  const json& output_names = get_or(config, "output_names", EMPTY_MAPPING);
  if (!display::truthy(output_names)) {
    out.push_back("output_names configuration section is missing");
    return;
  }
  // The shape check has reported any other kind of value already.
  if (!output_names.is_object()) return;
  for (const auto& key : OUTPUT_NAME_KEYS) {
    if (find(output_names, key) == nullptr) out.push_back("output_names missing required key '" + key + "'");
  }

  warn_shared_fact_tables(output_names, sources);
  check_output_tables(output_tables(output_names, sources), out);
}

// ---------------------------------------------------------------------------------------------
// Names that segment expressions read

// The columns of fct_zuvo_consent that the consent builder writes, beside profile_id and
// computed_at.
const char* const CONSENT_COLUMNS[] = {"hash_id",         "consent_source", "consent_medium",
                                       "consent_purpose", "consent_state",  "consent_effective_at"};

// A name that a segment filter or cohort expression reads, and what it names.
struct ReadName {
  std::string kind;   // "demographic field"
  std::string name;   // as configured
  std::string where;  // where it is configured
};

// Segment filters and cohort expressions read one view that joins the source-based segments, the
// demographic fields, the metrics and the consent columns, in this order, and keeps only the
// first column of each name (letter case ignored): a later one of the same name is hidden, and
// an expression naming it silently reads the other. Each name is reported against the first
// earlier one of another kind; names the builders add themselves have their own messages.
void check_expression_names(const json& config, const std::vector<const json*>& sources, Messages& out) {
  std::vector<ReadName> names;
  const std::vector<const json*> segments = entries(get_or(config, "segments", EMPTY_LIST));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const json& segment = mapping_entry(*segments[i]);
    const json* name = find(segment, "name");
    if (given(name) && lower_text(get_or(segment, "type", EMPTY_TEXT)) == "source_based") {
      names.push_back({"source-based segment", text_of(*name), "segments[" + std::to_string(i) + "].name"});
    }
  }
  for (const ColumnName& field : demographic_fields(sources)) names.push_back({"demographic field", field.name, field.where});
  const std::vector<const json*> metrics = entries(get_or(config, "metrics", EMPTY_LIST));
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    const json* name = find(mapping_entry(*metrics[i]), "name");
    if (given(name)) names.push_back({"metric", text_of(*name), "metrics[" + std::to_string(i) + "].name"});
  }
  for (const char* column : CONSENT_COLUMNS) names.push_back({"consent column", column, DUCKDB_CONSENT});

  for (std::size_t j = 0; j < names.size(); ++j) {
    const ReadName& later = names[j];
    const std::string lowered = text::to_lower(later.name);
    if (BUILDER_COLUMNS.count(lowered)) continue;
    for (std::size_t i = 0; i < j; ++i) {
      const ReadName& earlier = names[i];
      if (earlier.kind == later.kind || text::to_lower(earlier.name) != lowered) continue;
      std::string kind = earlier.kind;
      kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
      out.push_back(kind + " '" + earlier.name + "' (" + earlier.where + ") and " + later.kind + " '" + later.name +
                    "' (" + later.where + ") share " + shared_names("column name", earlier.name, later.name) +
                    " of the views that segment filters and cohort expressions read, where the first hides the "
                    "second; names are compared without regard to letter case. Give each a name of its own.");
      break;
    }
  }
}

std::string report(const Messages& messages) {
  std::string text = "Configuration validation failed:";
  for (const auto& message : messages) text += "\n  - " + message;
  return text;
}

}  // namespace

void validate_config(const CompilerConfig& config) {
  io::require_dict(config, "config");
  // The section checks read the document in these shapes: a value of another kind is reported on
  // its own, naming its key, before any of them runs.
  Messages messages = configuration_shape_problems(config);
  if (!messages.empty()) throw ValueError(report(messages));
  const std::vector<const json*> sources = entries(get_or(config, "sources", EMPTY_LIST));
  const NameSets names = build_name_sets(sources);

  check_sources(sources, names, messages);
  check_demographic_fields(sources, messages);
  check_consent(config, names, messages);
  check_precedence(config, names, messages);
  check_metrics(config, names, messages);
  check_id_graph(config, messages);
  check_segments(config, names, messages);
  check_expression_names(config, sources, messages);
  check_output_names(config, sources, messages);

  if (!messages.empty()) throw ValueError(report(messages));
}

std::vector<std::string> _validate_required_fields(const json& obj, const std::vector<std::string>& required_fields,
                                                   const std::string& context) {
  io::require_dict(obj, "obj");
  std::vector<std::string> messages;
  for (const auto& field : required_fields) {
    if (!given(find(obj, field))) messages.push_back(context + " missing '" + field + "' field");
  }
  return messages;
}

std::optional<std::string> _validate_field_in_set(const json& value, const std::set<std::string>& valid_values,
                                                  const std::string& field_name, const std::string& context) {
  io::require_hashable(value);
  if (value.is_string() && valid_values.count(value.get_ref<const std::string&>())) return std::nullopt;
  // std::set keeps its members in ascending order, as the message lists them.
  const std::vector<std::string> sorted(valid_values.begin(), valid_values.end());
  return context + " has invalid " + field_name + " '" + text_of(value) + "'. Valid values: " +
         display::join(sorted, ", ");
}

void validate_dataframe_not_empty(const DataFrame* df, const std::string& name, const std::optional<std::string>& context) {
  if (df == nullptr) throw ValueError(name + " is None (not loaded)");
  if (df->num_rows() == 0) {
    const std::string context_part = context && !context->empty() ? " " + *context : "";
    throw ValueError(name + " is empty (0 rows)" + context_part +
                     ". The Zuvo Compiler requires at least one row of data to process.");
  }
}

std::optional<std::string> _validate_sql_safe_identifier(const json& identifier, const std::string& context,
                                                         std::int64_t max_length) {
  if (!identifier.is_string()) return context + " identifier is not a string";
  const std::string& label = identifier.get_ref<const std::string&>();

  // Code points; an ill-formed byte counts as one character and is never a letter or digit.
  std::vector<UChar32> characters;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(label.data());
  const auto length = static_cast<std::int32_t>(label.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 code_point;
    U8_NEXT(bytes, i, length, code_point);
    characters.push_back(code_point);
  }
  const std::string quoted = " identifier '" + label + "'";
  if (static_cast<std::int64_t>(characters.size()) > max_length) {
    return context + quoted + " exceeds " + std::to_string(max_length) + " characters";
  }
  auto letter = [](UChar32 c) { return c == '_' || (c >= 0 && io::is_alpha(static_cast<char32_t>(c))); };
  auto word = [](UChar32 c) { return c == '_' || (c >= 0 && io::is_alnum(static_cast<char32_t>(c))); };
  if (characters.empty() || !letter(characters.front())) {
    return context + quoted + " must start with letter or underscore";
  }
  if (!std::all_of(characters.begin(), characters.end(), word)) {
    return context + quoted + " contains invalid characters. Only alphanumeric and underscore allowed.";
  }
  if (SQL_KEYWORDS.count(text::to_lower(label))) return context + quoted + " is a SQL reserved keyword";
  return std::nullopt;
}

}  // namespace velora::zuvo_compiler::validation
