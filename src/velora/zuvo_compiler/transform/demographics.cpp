#include "velora/zuvo_compiler/transform/demographics.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/text.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/transform/builder_run.hpp"
#include "velora/zuvo_compiler/transform/config_access.hpp"
#include "velora/zuvo_compiler/transform/unreadable_dates.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {

namespace {

using json = nlohmann::ordered_json;
using detail::get_or;
using detail::iterate;
using detail::text_form;

constexpr const char* LABEL = "build_customer_zuvo";
constexpr const char* LOG_PREFIX = "[build_customer_zuvo] ";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("velora.zuvo_compiler.transform.demographics");
  return instance;
}

// Types that CAST(... AS TIMESTAMP) turns into the instant they hold. Other types that
// is_datetime_type flags (TIME, TIME WITH TIME ZONE, INTERVAL, lists or structs of timestamps)
// have no such cast: they are carried with their own values instead of failing the build.
bool is_timestamp_castable_type(std::string_view duckdb_type) {
  static const std::set<std::string, std::less<>> castable = {
      "DATE", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE", "TIMESTAMP_S", "TIMESTAMP_MS", "TIMESTAMP_NS", "TIMESTAMPTZ"};
  return castable.count(text::ascii_upper(duckdb_type)) > 0;
}

// Whether a column of this type may hold date texts, so that the field's name may decide. A
// column that DuckDB types as a number, a boolean, a time of day, an interval or any other
// non-text value keeps its values: taking its name for a date would cast them all to NULL.
bool may_hold_date_text(std::string_view duckdb_type) {
  const std::string upper = text::ascii_upper(duckdb_type);
  return upper.empty() || upper.starts_with("VARCHAR") || upper.starts_with("ENUM");
}

// Source name -> source entry. Names are compared as configuration values; a later entry of a
// name replaces the earlier one but keeps its place, the order of first appearance.
class NamedSources {
 public:
  void put(const json& name, const json& config) {
    detail::require_hashable(name);
    for (auto& [existing, entry] : entries_) {
      if (existing == name) {
        entry = config;
        return;
      }
    }
    entries_.emplace_back(name, config);
  }
  const json* find(const json& name) const {
    for (const auto& [existing, entry] : entries_) {
      if (existing == name) return &entry;
    }
    return nullptr;
  }
  const std::vector<std::pair<json, json>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<json, json>> entries_;
};

struct Plan {
  const json* precedence = nullptr;
  const json* default_rule = nullptr;
  NamedSources source_by_name;
  std::set<std::string> all_fields;  // ascending by character code
  std::vector<json> valid_sources;
  std::map<std::pair<std::string, std::string>, bool> native_datetime;
  std::map<std::string, bool> datetime_fields;
};

// The field's own rule, or the default rule when it has none.
const json& rule_entry(const Plan& plan, const std::string& field) {
  auto found = plan.precedence->find(field);
  return found == plan.precedence->end() ? *plan.default_rule : *found;
}

bool flag(const std::map<std::string, bool>& flags, const std::string& key) {
  auto found = flags.find(key);
  return found != flags.end() && found->second;
}

std::string source_table(const json& name) { return sanitize_table_name(text_form(name)); }

// Fields, sources and the datetime decision.
Plan plan_build(Connection& con, const json& config) {
  Plan plan;
  std::vector<json> dimension_sources;
  for (json& entry : iterate(get_or(config, "sources", detail::empty_list()))) {
    if (get_or(entry, "type") == "dimension") dimension_sources.push_back(std::move(entry));
  }

  for (const json& entry : dimension_sources) {
    const json& name = get_or(entry, "name");
    if (display::truthy(name)) plan.source_by_name.put(name, entry);
  }
  for (const json& entry : dimension_sources) {
    const json& demographics = get_or(entry, "demographics", detail::empty_mapping());
    if (demographics.is_object()) {
      for (const auto& [field, ignored] : demographics.items()) plan.all_fields.insert(field);
    }
  }
  if (plan.all_fields.empty()) throw RuntimeError("No demographic fields found in dimension sources");

  plan.precedence = &get_or(config, "precedence", detail::empty_mapping());
  plan.default_rule = &get_or(*plan.precedence, "default");
  if (!plan.default_rule->is_object() || plan.default_rule->empty()) {
    throw RuntimeError("precedence.default is required and must be { strategy, sources }");
  }

  std::vector<json> rule_sources;
  auto add_rule_sources = [&](const json& rule) {
    auto found = rule.find("sources");
    if (found == rule.end()) return;
    for (json& name : iterate(*found)) {
      detail::require_hashable(name);
      if (std::find(rule_sources.begin(), rule_sources.end(), name) == rule_sources.end()) {
        rule_sources.push_back(std::move(name));
      }
    }
  };
  add_rule_sources(*plan.default_rule);
  for (const std::string& field : plan.all_fields) {
    const json& rule = rule_entry(plan, field);
    if (rule.is_object()) add_rule_sources(rule);
  }

  // Configuration order, so that one configuration always gives one statement (and query id).
  for (const auto& [name, entry] : plan.source_by_name.entries()) {
    if (std::find(rule_sources.begin(), rule_sources.end(), name) != rule_sources.end()) {
      plan.valid_sources.push_back(name);
    }
  }
  if (plan.valid_sources.empty()) throw RuntimeError("No valid dimension sources found");

  // A field holds dates when some source maps it to a date or timestamp column; otherwise when
  // its name says so and no source types its column as something other than text.
  std::set<std::string> mapped, native, typed_otherwise;
  for (const json& name : plan.valid_sources) {
    const std::string table = source_table(name);
    const json* entry = plan.source_by_name.find(name);
    if (entry == nullptr || !display::truthy(*entry)) continue;
    const json& demographics_value = get_or(*entry, "demographics", detail::empty_mapping());
    const json& demographics = display::truthy(demographics_value) ? demographics_value : detail::empty_mapping();
    if (!demographics.is_object()) {
      throw AttributeError("the demographics of dimension source '" + text_form(name) +
                           "' must be a mapping of fields to columns, got " +
                           io::described_value(demographics));
    }
    for (const auto& [field, column] : demographics.items()) {
      mapped.insert(field);
      bool is_native = false;
      if (display::truthy(column)) {
        if (!column.is_string()) {
          throw TypeError("demographic field '" + field + "' of dimension source '" + text_form(name) +
                          "' must name a column as text, got " + io::described_value(column));
        }
        const std::string& physical = column.get_ref<const std::string&>();
        const std::string type = get_duckdb_column_type(con, table, physical);
        is_native = is_timestamp_castable_type(type);
        if (!is_native && !may_hold_date_text(type)) typed_otherwise.insert(field);
      }
      plan.native_datetime[{text_form(name), field}] = is_native;
      if (is_native) native.insert(field);
    }
  }
  for (const std::string& field : mapped) {
    plan.datetime_fields[field] =
        native.count(field) > 0 || (typed_otherwise.count(field) == 0 && is_datetime_field(field));
  }

  std::vector<std::string> native_pairs;
  for (const auto& [pair, is_native] : plan.native_datetime) {
    if (is_native) native_pairs.push_back(pair.first + "." + pair.second);
  }
  if (!native_pairs.empty()) {
    logger()->info("{}Native datetime columns (fast path): {}", LOG_PREFIX, display::join(native_pairs, ", "));
  }
  std::vector<std::string> detection;
  for (const std::string& field : plan.all_fields) {
    detection.push_back(field + "=" + (flag(plan.datetime_fields, field) ? "True" : "False"));
  }
  logger()->info("{}Datetime field detection: {}", LOG_PREFIX, display::join(detection, ", "));
  return plan;
}

std::string strategy_of(const json& rule) {
  if (!rule.is_object()) return "coalesce";
  auto found = rule.find("strategy");
  if (found == rule.end()) return "coalesce";
  // Any value other than the three strategy names (null included) is taken as "coalesce".
  return found->is_string() ? found->get<std::string>() : std::string();
}

// A date field's value read from a text column: zoned text as its UTC wall-clock time, naive
// text as it is. The UTC time of a finite instant is its count of microseconds taken as a
// TIMESTAMP: the time-zone conversion gives the same at several times the cost, and fails the
// whole statement for an instant near the end of the range. Infinities keep the conversion.
std::string text_date_value(const std::string& column) {
  const std::string n = sql_normalize_timestamp_varchar(column);
  const std::string zoned = "TRY_CAST(" + n + " AS TIMESTAMPTZ)";
  return "COALESCE(CASE WHEN isfinite(" + zoned + ") THEN make_timestamp(epoch_us(" + zoned + ")) ELSE " + zoned +
         " AT TIME ZONE 'UTC' END, TRY_CAST(" + n + " AS TIMESTAMP))";
}

// Text that a date field cannot read is left out of it without a trace; say so per source column.
void warn_about_unreadable_date_fields(Connection& con, const Plan& plan) {
  for (const json& name : plan.valid_sources) {
    const json* entry = plan.source_by_name.find(name);
    if (entry == nullptr || !entry->is_object()) continue;
    const json& demographics = get_or(*entry, "demographics", detail::empty_mapping());
    if (!demographics.is_object()) continue;
    for (const std::string& field : plan.all_fields) {
      auto mapped = demographics.find(field);
      if (mapped == demographics.end() || !mapped->is_string() || !display::truthy(*mapped)) continue;
      auto native = plan.native_datetime.find({text_form(name), field});
      if (!flag(plan.datetime_fields, field) || (native != plan.native_datetime.end() && native->second)) continue;
      const std::string column = detail::lower_text(*mapped);
      warn_about_unreadable_dates(con, *logger(), source_table(name), column,
                                  text_date_value(sanitize_sql_identifier(column)),
                                  "Dimension source '" + text_form(name) + "'", "column",
                                  "the demographic field '" + field + "' does not take those values");
    }
  }
}

// Per source: the profiles of its dataset, and its rows reduced to one row per profile.
struct SourceExpressions {
  std::vector<std::string> expressions;
  std::vector<json> dedup_sources;
};

SourceExpressions build_source_expressions(const Plan& plan) {
  SourceExpressions out;
  for (const json& name : plan.valid_sources) {
    const std::string t = source_table(name);
    const json* entry = plan.source_by_name.find(name);
    if (entry == nullptr || !display::truthy(*entry)) continue;
    const json& id_column = get_or(*entry, "id_column");
    if (!display::truthy(id_column)) continue;
    const json& demographics = get_or(*entry, "demographics", detail::empty_mapping());
    if (!demographics.is_object()) continue;

    const std::string table = sanitize_sql_identifier(t);
    const std::string id = sanitize_sql_identifier(detail::lower_text(id_column));
    const std::string ig = "ig_" + t;
    const std::string match = build_source_dataset_match(text_form(name), *entry, "");
    // source_id is compared as text on both sides: a graph read back from a file may type
    // all-digit ids as numbers. A record listed twice needs no DISTINCT: every value below is a
    // MAX or MIN over the profile's rows, which repeats do not change.
    out.expressions.push_back("\n" + ig +
                              " AS (\n    SELECT profile_id, CAST(source_id AS VARCHAR) AS source_id\n"
                              "    FROM id_graph\n    WHERE " +
                              match + "\n)");

    std::string items = ig + ".profile_id";
    for (const std::string& field : plan.all_fields) {
      auto mapped = demographics.find(field);
      if (mapped == demographics.end() || !display::truthy(*mapped)) continue;
      const std::string c = table + "." + sanitize_sql_identifier(detail::lower_text(*mapped));
      const std::string output = sanitize_sql_identifier(field);
      const std::string strategy = strategy_of(rule_entry(plan, field));
      const bool dt = flag(plan.datetime_fields, field);
      auto native_entry = plan.native_datetime.find({text_form(name), field});
      const bool native = native_entry != plan.native_datetime.end() && native_entry->second;
      const std::string aggregate = strategy == "least" ? "MIN" : "MAX";
      std::string value;
      if (dt && native) {
        // TRY_CAST: a DATE beyond the timestamp range (year 300000) becomes NULL, like unreadable
        // text, instead of failing the whole build.
        value = aggregate + "(TRY_CAST(" + c + " AS TIMESTAMP))";
      } else if (dt) {
        value = aggregate + "(" + text_date_value(c) + ")";
      } else if (strategy == "greatest" || strategy == "least") {
        value = aggregate + "(" + c + ")";
      } else {
        value = "MAX(" + sql_trim_blanks(c) + ")";
      }
      items += ", " + value + " AS " + output;
    }
    out.expressions.push_back("\n" + t + "_dedup AS (\n    SELECT\n        " + items + "\n    FROM " + ig +
                              "\n    LEFT JOIN " + table + " ON " + ig + ".source_id = CAST(" + table + "." + id +
                              " AS VARCHAR)\n    GROUP BY " + ig + ".profile_id\n)");
    out.dedup_sources.push_back(name);
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator = ", ") {
  return display::join(items, separator);
}

// The final selection: each field's surviving value across the sources.
std::vector<std::string> build_select_items(const Plan& plan, const SourceExpressions& sources) {
  auto dedup_ref = [](const json& name) { return sanitize_sql_identifier(source_table(name) + "_dedup"); };

  std::vector<std::string> ids;
  for (const json& name : sources.dedup_sources) ids.push_back(dedup_ref(name) + ".profile_id");
  std::vector<std::string> items = {"COALESCE(" + joined(ids) + ") AS profile_id"};

  for (const std::string& field : plan.all_fields) {
    const std::string output = sanitize_sql_identifier(field);
    const json* rule = &rule_entry(plan, field);
    if (!rule->is_object()) rule = plan.default_rule;
    const std::string strategy = strategy_of(*rule);

    std::vector<std::string> columns;
    for (const json& name : iterate(get_or(*rule, "sources", detail::empty_list()))) {
      if (std::find(sources.dedup_sources.begin(), sources.dedup_sources.end(), name) == sources.dedup_sources.end()) {
        continue;
      }
      const json& demographics = get_or(*plan.source_by_name.find(name), "demographics", detail::empty_mapping());
      auto mapped = demographics.find(field);
      if (mapped == demographics.end() || !display::truthy(*mapped)) continue;
      columns.push_back(dedup_ref(name) + "." + output);
    }
    if (columns.empty()) {
      items.push_back("NULL AS " + output);
      continue;
    }

    const bool dt = flag(plan.datetime_fields, field);
    std::vector<std::string> casts, low, high;
    for (const std::string& column : columns) {
      const std::string cast = "CAST(" + column + " AS TIMESTAMP)";
      casts.push_back(cast);
      low.push_back("COALESCE(" + cast + ", TIMESTAMP '0001-01-01 00:00:00')");
      high.push_back("COALESCE(" + cast + ", TIMESTAMP '9999-12-31 23:59:59')");
    }
    std::string item;
    if (strategy == "coalesce" && dt) {
      item = "COALESCE(" + joined(casts) + ")";
    } else if (strategy == "greatest" && dt) {
      item = "CASE WHEN COALESCE(" + joined(casts) + ") IS NULL THEN NULL ELSE GREATEST(" + joined(low) + ") END";
    } else if (strategy == "least" && dt) {
      item = "CASE WHEN COALESCE(" + joined(casts) + ") IS NULL THEN NULL ELSE LEAST(" + joined(high) + ") END";
    } else if (strategy == "greatest") {
      item = "GREATEST(" + joined(columns) + ")";
    } else if (strategy == "least") {
      item = "LEAST(" + joined(columns) + ")";
    } else {
      item = "COALESCE(" + joined(columns) + ")";
    }
    items.push_back(item + " AS " + output);
  }
  return items;
}

void log_type_summary(const std::vector<std::string>& items) {
  std::vector<std::string> entries;
  for (const std::string& item : items) {
    const bool timestamp = item.find("TIMESTAMP") != std::string::npos;
    if (!timestamp && item.find("VARCHAR") == std::string::npos) continue;
    const size_t as = item.rfind(" AS ");
    std::string name = text::strip(as == std::string::npos ? item : item.substr(as + 4));
    const size_t first = name.find_first_not_of('"');
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('"') - first + 1);
    entries.push_back(name + " \u2192 " + (timestamp ? "TIMESTAMP" : "VARCHAR"));
  }
  if (!entries.empty()) logger()->info("{}Final SELECT type summary: {}", LOG_PREFIX, joined(entries));
}

void build(Connection& con, const json& config) {
  const Plan plan = plan_build(con, config);
  warn_about_unreadable_date_fields(con, plan);
  const SourceExpressions sources = build_source_expressions(plan);
  std::vector<std::string> items = build_select_items(plan, sources);
  log_type_summary(items);
  items.push_back("CURRENT_TIMESTAMP AS computed_at");

  if (sources.dedup_sources.empty()) throw RuntimeError("No sources available for FROM clause");
  auto dedup_ref = [](const json& name) { return sanitize_sql_identifier(source_table(name) + "_dedup"); };
  std::string from = dedup_ref(sources.dedup_sources.front());
  std::vector<std::string> joined_ids = {from + ".profile_id"};
  for (size_t i = 1; i < sources.dedup_sources.size(); ++i) {
    const std::string d = dedup_ref(sources.dedup_sources[i]);
    from += " FULL JOIN " + d + " ON COALESCE(" + joined(joined_ids) + ") = " + d + ".profile_id";
    joined_ids.push_back(d + ".profile_id");
  }

  const std::string query = "\nWITH " + joined(sources.expressions, ",\n") + "\nSELECT\n        " +
                            joined(items, ",\n        ") + "\nFROM " + from + "\n";
  const std::string query_id = generate_query_id(query);
  log_query_debug(query, query_id, LABEL);
  logger()->info("{}Executing DuckDB query (query_id: {}): {} source(s), {} field(s)", LOG_PREFIX, query_id,
                 plan.valid_sources.size(), plan.all_fields.size());
  try {
    con.execute("CREATE OR REPLACE TABLE dim_zuvo_demographic AS\n" + query);
  } catch (const std::exception& error) {
    throw_chained(RuntimeError("Failed to execute DuckDB query in build_customer_zuvo (query_id: " + query_id +
                               "). Error: " + error.what() + ". Check DEBUG logs for full query."));
  }
  logger()->info("{}DuckDB query complete (query_id: {})", LOG_PREFIX, query_id);
}

}  // namespace

bool is_datetime_field(std::string_view field_name) {
  const std::string lower = text::to_lower(field_name);
  return std::any_of(DATETIME_PATTERNS.begin(), DATETIME_PATTERNS.end(),
                     [&](std::string_view pattern) { return lower.ends_with(pattern); });
}

std::string get_duckdb_column_type(Connection& con, std::string_view table_name, std::string_view physical_col) {
  try {
    Value type =
        con.query_value("SELECT data_type FROM information_schema.columns WHERE table_name = ? AND column_name = ?",
                        {Value{std::string(table_name)}, Value{text::to_lower(physical_col)}});
    if (const auto* text = std::get_if<std::string>(&type)) return *text;
  } catch (const std::exception&) {
    // An unknown type: the caller falls back to the field's name.
  }
  return "";
}

bool is_datetime_type(std::string_view duckdb_type) {
  const std::string upper = text::ascii_upper(duckdb_type);
  for (std::string_view keyword : {"TIMESTAMP", "DATE", "TIME", "INTERVAL"}) {
    if (upper.find(keyword) != std::string::npos) return true;
  }
  return false;
}

void build_customer_zuvo(Connection& con, const nlohmann::ordered_json& config) {
  detail::require_config_mapping(config);
  load_icu(con);
  run_builder(LABEL, [&] { build(con, config); });
}

}  // namespace velora::zuvo_compiler::transform
