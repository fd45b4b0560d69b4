// The configuration reader's derivation of the columns that each loaded input must carry,
// declared with the rest of the reader's functions in config_reader.hpp. A measure's columns come
// from the lexical SQL scan, under this reader's own word list.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/host_display.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/io/config_reader_internal.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"

namespace velora::zuvo_compiler::io {
namespace {

using json = nlohmann::ordered_json;

// Words that are SQL syntax, not columns. The first group is the original word list; the rest
// are operator keywords, the keywords of subqueries and type names, which would otherwise be
// demanded as columns of a fact source and make a valid configuration fail to load.
const std::set<std::string, std::less<>>& non_column_words() {
  static const std::set<std::string, std::less<>> words = {
      "case", "when", "then", "else", "end", "count", "distinct", "sum", "avg", "max", "min",
      "cast", "as", "and", "or", "not", "null", "is", "select", "from", "where", "group", "by",
      "having", "order", "limit", "offset", "interval", "current_date", "current_timestamp",
      "coalesce", "if", "nullif", "true", "false",
      // operator keywords
      "between", "like", "ilike", "in", "similar", "escape", "glob", "filter", "over",
      "partition", "within", "asc", "desc", "nulls",
      // subquery keywords
      "join", "inner", "left", "right", "full", "outer", "cross", "natural", "on", "using", "lateral",
      "union", "except", "intersect", "all", "any", "some", "exists",
      // type names
      "decimal", "numeric", "integer", "int", "bigint", "smallint", "tinyint", "hugeint",
      "double", "float", "real", "varchar", "char", "character", "varying", "boolean", "bool",
      "precision", "timestamptz"};
  return words;
}

// The expected-column list: values compared by host equality, shown in display form at the end.
class ColumnList {
 public:
  void append(const json& value) { values_.push_back(value); }
  void append_once(const json& value) {
    for (const auto& existing : values_) {
      if (host_equal(existing, value)) return;
    }
    values_.push_back(value);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    result.reserve(values_.size());
    for (const auto& value : values_) result.push_back(display::str(value));
    return result;
  }

 private:
  std::vector<json> values_;
};

const json& section_or(const json& config, std::string_view key, const json& fallback) {
  const json* value = find(config, key);
  return value ? *value : fallback;
}

}  // namespace

std::string _mask_string_literals(std::string_view sql_expr) { return mask_single_quoted_literals(sql_expr); }

std::vector<std::string> extract_column_names_from_sql(std::string_view sql_expr) {
  // "abs (x)" calls abs like "abs(x)" does, and the t of t.amount is a table, not a column.
  static const ColumnScanRules RULES{&non_column_words(), true, true};
  std::vector<std::string> names;
  for (std::string& word : column_words(sql_expr, RULES)) {
    if (std::find(names.begin(), names.end(), word) == names.end()) names.push_back(std::move(word));
  }
  return names;
}

namespace {

std::vector<std::string> expected_columns(const CompilerConfig& config, const ConfigSourceType& source_type,
                                          const json* source_config, bool with_measures) {
  require_dict(config, "config");
  if (source_config != nullptr && !source_config->is_null()) require_dict(*source_config, "source_config");

  static const json EMPTY_MAPPING = json::object();
  static const json EMPTY_LIST = json::array();
  ColumnList columns;

  if (source_type == "id_graph") {
    const json& id_graph = mapping_entry(section_or(config, "id_graph", EMPTY_MAPPING));
    for (const char* key : {"profile_id_column", "source_dataset_column", "source_id_column"}) {
      if (const json* value = find(id_graph, key); given(value)) columns.append(*value);
    }
    return columns.texts();
  }
  if (source_type != "dimension" && source_type != "fact") return {};
  if (source_config == nullptr || !display::truthy(*source_config)) return {};
  const json& source = *source_config;
  const json* name = find(source, "name");

  if (const json* id_column = find(source, "id_column"); given(id_column)) columns.append(*id_column);

  if (source_type == "dimension") {
    if (const json& demographics = section_or(source, "demographics", EMPTY_MAPPING); demographics.is_object()) {
      for (const auto& column : demographics) {
        if (display::truthy(column)) columns.append_once(column);
      }
    }
    const json& consent = section_or(config, "consent", EMPTY_MAPPING);
    if (given(name) && consent.is_object()) {
      for (const json* entry : entries(section_or(consent, "mappings", EMPTY_LIST))) {
        const json& mapping = mapping_entry(*entry);
        const json* mapping_source = find(mapping, "source");
        if (mapping_source == nullptr || !host_equal(*mapping_source, *name)) continue;
        for (const char* key : {"column", "effective_date"}) {
          if (const json* value = find(mapping, key); given(value)) columns.append_once(*value);
        }
      }
    }
    return columns.texts();
  }

  if (const json* date_column = find(source, "date_column"); given(date_column)) columns.append_once(*date_column);
  if (with_measures && given(name)) {
    for (const json* entry : entries(section_or(config, "metrics", EMPTY_LIST))) {
      const json& metric = mapping_entry(*entry);
      const json* metric_source = find(metric, "source");
      if (metric_source == nullptr || !host_equal(*metric_source, *name)) continue;
      const json* measure = find(metric, "measure");
      if (!given(measure)) continue;
      if (!measure->is_string()) throw_argument_type("sql_expr", "str", *measure);
      for (const auto& column : extract_column_names_from_sql(measure->get_ref<const std::string&>())) {
        columns.append_once(column);
      }
    }
  }
  return columns.texts();
}

}  // namespace

std::vector<std::string> get_expected_columns(const CompilerConfig& config, const ConfigSourceType& source_type,
                                              const json* source_config) {
  return expected_columns(config, source_type, source_config, true);
}

std::vector<std::string> get_expected_columns_without_measures(const CompilerConfig& config,
                                                               const ConfigSourceType& source_type,
                                                               const json* source_config) {
  return expected_columns(config, source_type, source_config, false);
}

}  // namespace velora::zuvo_compiler::io
