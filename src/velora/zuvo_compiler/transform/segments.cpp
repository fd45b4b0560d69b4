#include "velora/zuvo_compiler/transform/segments.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/text.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"
#include "velora/zuvo_compiler/table_names.hpp"
#include "velora/zuvo_compiler/transform/builder_run.hpp"
#include "velora/zuvo_compiler/transform/config_access.hpp"
#include "velora/zuvo_compiler/transform/configured_sql.hpp"
#include "velora/zuvo_compiler/transform/degradations.hpp"
#include "velora/zuvo_compiler/transform/profile_rows.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {

const std::set<std::string, std::less<>> SQL_KEYWORDS = {
    "is", "null", "in", "like", "ilike", "between", "exists", "any", "all", "some", "and", "or", "not", "true",
    "false", "select", "distinct", "from", "where", "group", "by", "having", "order", "limit", "offset", "join",
    "inner", "left", "right", "full", "outer", "cross", "on", "using", "union", "intersect", "except", "with", "as",
    "if", "case", "when", "then", "else", "end", "over", "partition", "rows", "range", "unbounded", "preceding",
    "following", "current_row", "cast", "try_cast", "upper", "lower", "trim", "ltrim", "rtrim", "length",
    "substring", "replace", "concat", "split", "strpos", "lpad", "rpad", "max", "min", "sum", "count", "avg",
    "stddev", "variance", "median", "mode", "first", "last", "now", "today", "current_timestamp", "current_date",
    "current_time", "current", "date", "time", "timestamp", "extract", "date_part", "date_trunc", "date_diff",
    "datediff", "date_add", "dateadd", "strftime", "epoch", "coalesce", "ifnull", "nullif", "greatest", "least",
    "floor", "ceil", "ceiling", "round", "abs", "sign", "mod", "power", "pow", "sqrt", "ln", "log", "log2", "log10",
    "exp", "pi", "sin", "cos", "tan", "atan", "atan2", "asin", "acos", "random", "hash", "md5", "sha256",
    "row_number", "rank", "dense_rank", "ntile", "lag", "lead", "first_value", "last_value", "nth_value",
    "interval", "year", "years", "month", "months", "day", "days", "hour", "hours", "minute", "minutes", "second",
    "seconds", "millisecond", "milliseconds", "microsecond", "microseconds", "quarter", "week", "weeks",
    "timezone", "timezone_hour", "timezone_minute", "dow", "doy", "isodow", "isoyear"};

namespace {

using json = nlohmann::ordered_json;

const char* const LABEL = "build_customer_segments";
const char* const JOINED_DATA_VIEW = "joined_data";
const char* const JOINED_ROWS_TABLE = "joined_data_rows";
const char* const DEFAULT_CONSENT_ORDER = "consent_effective_at DESC";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("velora.zuvo_compiler.transform.segments");
  return instance;
}

const json& empty_text() {
  static const json value = "";
  return value;
}

// ---------------------------------------------------------------------------------------------
// Expression scanning

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The columns an expression names, lower-cased: its identifier-shaped words that are not
// SQL_KEYWORDS, function names (a word directly followed by "("), types (after AS or "::", or
// right before a literal, as in TIMESTAMPTZ '2024-01-01') or syntax by their place (interval
// units, EXTRACT's date part, AT TIME ZONE), nor inside a string or a comment. A qualifier is a
// word like the others: d.age names d and age.
ColumnSet referenced_columns(std::string_view expression) {
  static const io::ColumnScanRules RULES{&SQL_KEYWORDS, false, false};
  ColumnSet names;
  for (const std::string& word : io::column_words(expression, RULES)) {
    names.insert(text::ascii_lower(word));
  }
  return names;
}

const std::string& expression_text(const json& value) {
  if (!value.is_string()) {
    throw TypeError("expected an SQL expression as text, got " + io::described_value(value));
  }
  return value.get_ref<const std::string&>();
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Numbers and labels in cohort SQL

// A double as SQL: the shortest form that reads back as the same value. DuckDB has no bare
// literal for infinities or NaN, so those are written as casts.
std::string double_sql(double value) {
  if (std::isnan(value) || std::isinf(value)) return "CAST('" + display::float_repr(value) + "' AS DOUBLE)";
  return display::float_repr(value);
}

// Text that spells a decimal number: [+-] digits [. digits] [e [+-] digits], at least one digit
// before the exponent.
bool is_number_literal(std::string_view text) {
  size_t i = 0;
  auto digit = [&text](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (digit(i)) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == text.size();
}

// A configured boundary as SQL. Only numbers reach the statement: a text boundary is accepted
// when it spells a number, since anything else would be pasted into the SQL unquoted.
std::string number_sql(const json& value, const char* what) {
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) return double_sql(value.get<double>());
  if (value.is_string()) {
    const std::string stripped = text::strip(value.get_ref<const std::string&>());
    if (is_number_literal(stripped)) return stripped;
  }
  throw ValueError(std::string(what) + " is not a number: " + display::repr(value));
}

void require_list(const json& value, const char* argument) {
  if (!value.is_array()) {
    throw TypeError(std::string(argument) + " must be a list, got " + io::described_value(value));
  }
}

std::string label_literal(const json& labels, size_t index) {
  if (index >= labels.size()) {
    throw ValueError("no cohort label at position " + std::to_string(index) + ": fewer labels than boundaries");
  }
  const json& label = labels[index];
  if (!label.is_string()) throw TypeError("Cohort label must be text, got " + io::described_value(label));
  return escape_sql_string_literal(label.get_ref<const std::string&>());
}

std::string last_label_literal(const json& labels) {
  if (labels.empty()) throw ValueError("no cohort labels");
  return label_literal(labels, labels.size() - 1);
}

// "p" and the integer part of the percentile times 100 (0.25 -> p25, 0.29 -> p28).
std::string percentile_alias(const json& percentile) {
  if (percentile.is_number_integer()) {
    const long double scaled = static_cast<long double>(percentile.get<int64_t>()) * 100;
    char text[64];
    std::snprintf(text, sizeof text, "p%.0Lf", scaled);
    return text;
  }
  const double scaled = std::trunc(percentile.get<double>() * 100.0) + 0.0;  // + 0.0 turns -0 into 0
  if (!std::isfinite(scaled)) {
    throw ValueError("cannot convert percentile " + display::float_repr(percentile.get<double>()) + " to an integer");
  }
  char text[400];
  std::snprintf(text, sizeof text, "p%.0f", scaled);
  return text;
}

// A value read from the percentile query: nullopt for NULL or NaN (no boundary there).
std::optional<double> boundary_value(const Value& value, const std::string& alias) {
  if (is_null(value)) return std::nullopt;
  double number = 0.0;
  if (const auto* d = std::get_if<double>(&value)) {
    number = *d;
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    number = static_cast<double>(*i);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    const std::string stripped = text::strip(*s);
    const auto [end, error] = std::from_chars(stripped.data(), stripped.data() + stripped.size(), number);
    if (error != std::errc() || end != stripped.data() + stripped.size()) {
      throw ValueError("percentile " + alias + " is not a number: " + display::repr(std::string_view(*s)));
    }
  } else {
    throw ValueError("percentile " + alias + " is not a number: " + to_display(value));
  }
  if (std::isnan(number)) return std::nullopt;
  return number;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  return display::join(items, separator);
}

// Statements that hold configured SQL are prepared, so their text can only ever run as one
// statement, whatever the expressions inside it turn out to be; and they run only once DuckDB's
// plan of them reads the run's own tables alone.
void run_statement(Connection& con, ConfiguredSqlGuard& guard, const std::string& sql) {
  if (const std::optional<std::string> refusal = guard.bound_refusal(sql)) throw ValueError(*refusal);
  con.prepare(sql).execute();
}

// ---------------------------------------------------------------------------------------------
// The builder

struct TableColumn {
  std::string name;  // as the table spells it
  std::string type;  // DuckDB's type name
};

std::vector<TableColumn> describe(Connection& con, std::string_view table) {
  const DataFrame frame = con.query_df("DESCRIBE " + sanitize_sql_identifier(table));
  const Column& names = frame.column("column_name");
  const Column& types = frame.column("column_type");
  std::vector<TableColumn> columns;
  for (size_t row = 0; row < frame.num_rows(); ++row) {
    columns.push_back({std::string(names.string_at(row).value_or("")), std::string(types.string_at(row).value_or(""))});
  }
  return columns;
}

// The columns that `expression` reads and `available` lacks, as DuckDB's binder decides when it
// binds `statement`, the statement that holds the expression: nothing is missing when it binds
// (a name such as current_user is then no column), and when it finds no column for a name, the
// missing ones are that name and every name of the expression's own level that `available`
// lacks. One bind, no data read.
ColumnSet missing_columns(Connection& con, ConfiguredSqlGuard& guard, std::string_view expression,
                          std::string_view view, const ColumnSet& available, const std::string& statement) {
  const std::optional<std::string> unbound = guard.unbound_column(statement);
  if (!unbound) return {};
  ColumnSet missing = {text::to_lower(*unbound)};
  for (const std::string& column : expression_names(con, expression, view).own_columns) {
    if (!available.count(column)) missing.insert(column);
  }
  return missing;
}

// DuckDB's complaint about an aggregate over all rows, with what it means for an expression
// that gives one value for each profile.
std::string per_profile(std::string message) {
  if (message.find("must appear in the GROUP BY clause") == std::string::npos) return message;
  return message + " (a filter or source expression gives one value for each profile: an aggregate over all "
                   "profiles, such as max(...) or bool_or(...), is one only with OVER ())";
}

// The statement that evaluates a segment's select item on every row of `rows` (joined_data or
// the rows read from it) in the shape of the final statement, beside profile_id, and reads every
// value it gives.
std::string item_trial(const std::string& item, const std::string& column, const std::string& rows) {
  return "SELECT max(" + column + ") FROM (SELECT profile_id, " + item + " FROM " + rows + ") AS velora_trial";
}

ExpressionCheck check_source_expression(Connection& con, std::string_view source_expr,
                                        std::string_view joined_data_view, const ColumnSet& available_columns,
                                        std::string_view rows);
std::string most_recent_order_sql(std::string_view order_by);

std::string missing_display(const ColumnSet& missing) {
  return display::set_display(std::vector<std::string>(missing.begin(), missing.end()));
}

// What a segment whose select item (at `index` of the select list) failed becomes, given why.
using ItemFailure = std::function<void(size_t index, const std::string& cause)>;

struct PendingItem {
  size_t index;        // in the select list
  std::string column;  // the segment's column, as SQL
  ItemFailure fail;
};

class SegmentBuilder {
 public:
  SegmentBuilder(Connection& con, const json& config) : con_(con), config_(config) {}

  void build() {
    con_.confine();
    clear_degradations(con_, LABEL);
    create_profile_views();
    split_by_kind();

    json analysed = json::array();
    for (const json& entry : filter_based_) analysed.push_back(entry);
    for (const json& entry : cohorts_) analysed.push_back(entry);
    references_ = detect_table_references(con_, analysed);

    read_deduplication_settings();
    build_source_segments();
    build_joined_view();
    read_available_columns();
    read_joined_rows();
    guard_.emplace(con_);
    date_columns_ = metric_date_columns();

    select_.push_back("ss.profile_id");
    for (const std::string& name : placed_sources_) select_.push_back("ss." + sanitize_sql_identifier(name));
    for (const json& entry : filter_based_) add_filter_segment(entry);
    for (const json& entry : cohorts_) add_cohort_segment(entry);
    write_segment_table();
  }

 private:
  void create_profile_views() {
    con_.execute(std::string("CREATE OR REPLACE VIEW demographics AS SELECT * FROM ") + DUCKDB_DIMENSIONS);
    con_.execute(std::string("CREATE OR REPLACE VIEW metrics AS SELECT * FROM ") + DUCKDB_METRICS);
    con_.execute(std::string("CREATE OR REPLACE VIEW consent AS SELECT * FROM ") + DUCKDB_CONSENT);
  }

  void split_by_kind() {
    for (const json& entry : detail::iterate(detail::get_or(config_, "segments", detail::empty_list()))) {
      const std::string type = detail::lower_text(detail::get_or(entry, "type", empty_text()));
      if (type == "source_based") {
        source_based_.push_back(entry);
      } else if (type == "filter_based") {
        filter_based_.push_back(entry);
      } else if (type == "categorical_cohort") {
        cohorts_.push_back(entry);
      } else {
        logger()->warn("{}", "Unknown segment type '" + type + "' for segment '" +
                                 display::str(detail::get_or(entry, "name")) + "'. Skipping.");
      }
    }
  }

  void read_deduplication_settings() {
    std::vector<const json*> entries;
    for (const json& entry : filter_based_) entries.push_back(&entry);
    for (const json& entry : cohorts_) entries.push_back(&entry);
    for (const json* entry : entries) {
      const json& settings = detail::get_or(*entry, "fact_deduplication", detail::empty_mapping());
      if (!display::truthy(settings)) continue;
      if (!settings.is_object()) {
        throw AttributeError("fact_deduplication of segment '" + display::str(detail::get_or(*entry, "name")) +
                             "' must be a mapping of table names to deduplication settings, got " +
                             io::described_value(settings));
      }
      for (const auto& item : settings.items()) {
        // Named rather than a structured binding: clang 14 cannot capture one in a lambda.
        const std::string& table = item.key();
        const json& setting = item.value();
        const bool recorded = std::any_of(deduplication_.begin(), deduplication_.end(),
                                          [&table](const auto& recorded_item) { return recorded_item.first == table; });
        if (recorded) {
          logger()->debug("{}", "Multiple segments specify deduplication for '" + table +
                                    "'. Using config from first segment.");
        } else {
          deduplication_.emplace_back(table, setting);
        }
      }
    }
  }

  // The first entry of `sources` whose name equals the segment's source value.
  const json* find_source(const json& source_value) const {
    const json& sources = detail::get_or(config_, "sources", detail::empty_list());
    if (!sources.is_array()) {
      // Not a list: fail on its first item as the host language would (or find nothing if empty).
      for (const json& item : detail::iterate(sources)) detail::get_or(item, "name");
      return nullptr;
    }
    for (const json& source : sources) {
      if (detail::get_or(source, "name") == source_value) return &source;
    }
    return nullptr;
  }

  // source_segments: each profile of the identity graph once (a NULL id as one of them), with
  // its source-based segments; all_profiles: the profiles alone.
  void build_source_segments() {
    std::vector<std::string> items = {"ig_check.profile_id"};
    for (const json& entry : source_based_) {
      const json& name = detail::get_or(entry, "name");
      const json& source = detail::get_or(entry, "source");
      if (!display::truthy(name) || !display::truthy(source)) continue;
      const std::string name_text = display::str(name);
      const std::string source_text = display::str(source);

      const json* source_config = find_source(source);
      if (source_config == nullptr) {
        logger()->warn("{}", "Source '" + source_text + "' not found in config for segment '" + name_text +
                                 "'. Skipping.");
        continue;
      }
      const json& type = detail::get_or(*source_config, "type");
      if (!(type.is_string() && type.get_ref<const std::string&>() == "dimension")) {
        logger()->warn("{}", "Source-based segment '" + name_text + "' references source '" + source_text +
                                 "' which is type '" + display::str(type) + "' (expected 'dimension'). Skipping.");
        continue;
      }
      // The grouping names its identity-graph rows ig_check; the condition is written for that
      // alias directly, so no configured value inside it can be rewritten.
      const std::string condition = build_source_dataset_match(source_text, *source_config, "ig_check");
      // One pass over the graph, grouped by profile, finds the profiles and answers every source
      // at once (a check per source and profile would join the graph once per segment); a profile
      // without a matching row is not in the segment.
      items.push_back("COALESCE(bool_or(" + condition + "), FALSE) AS " + sanitize_sql_identifier(name_text));
      placed_sources_.push_back(name_text);
    }
    con_.execute("CREATE OR REPLACE TEMP TABLE source_segments AS \n        SELECT\n            " +
                 join(items, ", ") + "\n        FROM " + std::string(ID_GRAPH_TABLE) +
                 " ig_check\n        GROUP BY ig_check.profile_id\n        ");
    con_.execute("CREATE OR REPLACE TEMP TABLE all_profiles AS SELECT profile_id FROM source_segments");
  }

  std::string consent_order() const {
    auto found = std::find_if(deduplication_.begin(), deduplication_.end(),
                              [](const auto& item) { return item.first == "consent"; });
    if (found == deduplication_.end()) {
      logger()->warn(
          "Consent table is referenced in segment expressions but no deduplication config found. Using default "
          "most_recent strategy with consent_effective_at DESC.");
      return DEFAULT_CONSENT_ORDER;
    }
    const json& setting = found->second;
    const std::string strategy = detail::lower_text(detail::get_or(setting, "strategy", empty_text()));
    if (strategy != "most_recent") {
      logger()->warn("{}", "Unknown deduplication strategy '" + strategy +
                               "' for consent. Using default most_recent.");
      return DEFAULT_CONSENT_ORDER;
    }
    static const json default_order = DEFAULT_CONSENT_ORDER;
    return detail::require_text(detail::get_or(setting, "order_by", default_order),
                                "order_by of the consent deduplication setting");
  }

  // Each column of joined_data has one name. A profile table's column is taken only when no
  // earlier part of the view (profile_id, the source-based columns, an earlier profile table)
  // already holds that name, so expressions and DESCRIBE see exactly the column that the
  // reference detection assigned; the engine would otherwise keep both under renamed duplicates
  // (computed_at_1). The deduplication's row number is not profile data and is left out.
  void add_profile_table(const char* view, const char* relation, const char* alias, bool deduplicated,
                         std::vector<std::string>& select, std::vector<std::string>& joins, ColumnSet& taken) {
    const std::vector<TableColumn> columns = describe(con_, view);
    std::vector<std::string> excluded;
    JoinedTable& joined = joined_tables_.emplace_back();
    joined.view = view;
    joined.alias = alias;
    for (const TableColumn& column : columns) {
      const std::string lowered = text::to_lower(column.name);
      if (taken.count(lowered)) {
        excluded.push_back(sanitize_sql_identifier(column.name));
      } else {
        column_tables_.emplace(lowered, joined_tables_.size() - 1);
      }
    }
    size_t available = columns.size();
    if (deduplicated) {
      excluded.push_back("rn");
      ++available;
    }
    for (const TableColumn& column : columns) taken.insert(text::to_lower(column.name));
    if (excluded.size() < available) {
      select.push_back(std::string(alias) + ".* EXCLUDE (" + join(excluded, ", ") + ")");
    }
    joins.push_back(std::string("LEFT JOIN ") + relation + " " + alias + " ON ss.profile_id = " + alias +
                    ".profile_id");
  }

  void build_joined_view() {
    std::vector<std::string> ctes;
    std::string consent_relation = "consent";
    if (!references_.consent.empty()) {
      consent_order_ = consent_order();
      ctes.push_back(build_most_recent_deduplication_sql("consent", consent_order_, "consent_dedup"));
      consent_relation = "consent_dedup";
    }

    std::vector<std::string> select = {"ss.profile_id"};
    ColumnSet taken = {"profile_id"};
    for (const std::string& name : placed_sources_) {
      select.push_back("ss." + sanitize_sql_identifier(name));
      taken.insert(text::to_lower(name));
    }
    std::vector<std::string> joins;
    if (!references_.demographics.empty()) add_profile_table("demographics", "demographics", "d", false, select, joins, taken);
    if (!references_.metrics.empty()) add_profile_table("metrics", "metrics", "m", false, select, joins, taken);
    if (!references_.consent.empty()) {
      add_profile_table("consent", consent_relation.c_str(), "c", true, select, joins, taken);
    }

    const std::string with = ctes.empty() ? std::string() : "WITH " + join(ctes, ",\n    ") + "\n";
    const std::string query = "\n        " + with + "\n        SELECT\n            " + join(select, ", ") +
                              "\n        FROM source_segments ss\n        " + join(joins, " ") + "\n        ";
    con_.execute("CREATE OR REPLACE VIEW joined_data AS " + query);
  }

  // Expressions are checked against joined_data, with every column of the profile tables, and
  // never read a row there. The percentile queries and the final statement read the joined rows
  // instead, computed once with only the columns the segments read: each read of the view would
  // rebuild every join and the consent deduplication, and DuckDB ranks the consent rows with all
  // their columns when they come through the view. The same tables are joined as in the view, so
  // that a profile a table holds twice is on two rows here too. The rows go by the name
  // joined_data in the statements that read them, so that a name qualified with it reads the
  // same column. Should the table fail, the statements read the view.
  void read_joined_rows() {
    if (available_.empty()) return;
    std::vector<std::string> items;
    std::vector<std::vector<std::string>> table_columns(joined_tables_.size());
    ColumnSet chosen;
    const auto choose = [&](const std::string& name) {
      const std::string lowered = text::to_lower(name);
      if (!available_.count(lowered) || !chosen.insert(lowered).second) return;
      const auto found = column_tables_.find(lowered);
      if (found == column_tables_.end()) {
        items.push_back("ss." + sanitize_sql_identifier(name));
      } else {
        const JoinedTable& table = joined_tables_[found->second];
        items.push_back(table.alias + "." + sanitize_sql_identifier(name));
        table_columns[found->second].push_back(sanitize_sql_identifier(name));
      }
    };
    choose("profile_id");
    for (const std::string& name : placed_sources_) choose(name);
    for (const ColumnSet* columns : {&references_.demographics, &references_.metrics, &references_.consent}) {
      for (const std::string& name : *columns) choose(name);
    }
    std::string joins;
    for (size_t i = 0; i < joined_tables_.size(); ++i) {
      const JoinedTable& table = joined_tables_[i];
      std::string relation = table.view;
      if (table.view == "consent") {
        std::string columns = "profile_id";
        for (const std::string& column : table_columns[i]) columns += ", " + column;
        relation = "(SELECT " + columns + " FROM consent QUALIFY ROW_NUMBER() OVER (PARTITION BY profile_id ORDER BY " +
                   most_recent_order_sql(consent_order_) + ") = 1)";
      }
      joins += " LEFT JOIN " + relation + " " + table.alias + " ON ss.profile_id = " + table.alias + ".profile_id";
    }
    try {
      con_.execute(std::string("CREATE OR REPLACE TEMP TABLE ") + JOINED_ROWS_TABLE + " AS SELECT " +
                   join(items, ", ") + " FROM source_segments ss" + joins);
      rows_ = std::string(JOINED_ROWS_TABLE) + " AS " + JOINED_DATA_VIEW;
    } catch (const std::exception& error) {
      logger()->debug("{}", std::string("the segments read joined_data itself: ") + error.what());
    }
  }

  void read_available_columns() {
    try {
      const DataFrame frame = con_.query_df("DESCRIBE joined_data");
      const Column& names = frame.column("column_name");
      for (size_t row = 0; row < frame.num_rows(); ++row) {
        available_.insert(text::to_lower(names.string_at(row).value_or("")));
      }
    } catch (const std::exception& error) {
      available_.clear();
      logger()->warn("{}", std::string("Could not retrieve column names from joined_data view: ") + error.what() +
                               ". Skipping column validation.");
    }
  }

  // The date-like metric names whose column the DATE cast of a filter loses nothing of: a DATE,
  // or text every value of which is a date without a time of day. A number (lifetime_value,
  // max_order_value) would fail the cast; a timestamp, typed or as text, would lose its time.
  ColumnSet metric_date_columns() const {
    const ColumnSet named = identify_date_columns(config_);
    if (named.empty()) return named;
    ColumnSet lossless;
    try {
      std::vector<std::string> texts;
      for (const TableColumn& column : describe(con_, DUCKDB_METRICS)) {
        const std::string lowered = text::to_lower(column.name);
        if (!named.count(lowered)) continue;
        if (column.type == "DATE") lossless.insert(lowered);
        if (column.type == "VARCHAR") texts.push_back(column.name);
      }
      if (texts.empty()) return lossless;
      // One pass over the metric table for every text column.
      std::vector<std::string> items;
      for (const std::string& column : texts) {
        const std::string c = sanitize_sql_identifier(column);
        items.push_back("coalesce(bool_and(" + c + " IS NULL OR (TRY_CAST(" + c +
                        " AS DATE) IS NOT NULL AND NOT regexp_matches(" + c + ", '[0-9]:[0-9]'))), FALSE)");
      }
      const DataFrame holds_dates =
          con_.query_df("SELECT " + join(items, ", ") + " FROM " + std::string(DUCKDB_METRICS));
      for (size_t i = 0; i < texts.size(); ++i) {
        if (holds_dates.column(i).at(0) == Value{true}) lossless.insert(text::to_lower(texts[i]));
      }
    } catch (const std::exception&) {
      return {};
    }
    return lossless;
  }

  void add_filter_segment(const json& entry) {
    const json& name = detail::get_or(entry, "name");
    const json& filter = detail::get_or(entry, "filter", empty_text());
    if (!display::truthy(name) || !display::truthy(filter)) return;
    const std::string name_text = display::str(name);
    const std::string column = sanitize_sql_identifier(name_text);
    const std::string& filter_text = expression_text(filter);

    if (const std::optional<std::string> refusal = guard_->refusal(filter_text)) {
      logger()->error("{}", "Invalid filter expression for segment '" + name_text + "': " + filter_text +
                                ". Error: " + *refusal + ". Segment will be set to FALSE for all customers.");
      select_.push_back("FALSE AS " + column);
      record_constant(name_text, "FALSE", "invalid filter expression: " + *refusal);
      return;
    }
    const std::string cast_filter = cast_date_columns_in_filter(filter_text, date_columns_);
    const std::string item = "CASE WHEN (" + cast_filter + ") THEN TRUE ELSE FALSE END AS " + column;
    if (!available_.empty()) {
      const ColumnSet missing =
          missing_columns(con_, *guard_, filter_text, JOINED_DATA_VIEW, available_,
                          item_trial(item, column, JOINED_DATA_VIEW));
      if (!missing.empty()) {
        logger()->error("{}", "Filter expression for segment '" + name_text +
                                  "' references columns that don't exist: " + missing_display(missing) +
                                  ". Available columns: " +
                                  display::list_display(std::vector<std::string>(available_.begin(), available_.end())) +
                                  ". Segment will be set to FALSE for all customers.");
        select_.push_back("FALSE AS " + column);
        record_constant(name_text, "FALSE", "its filter references columns that don't exist: " +
                                                missing_display(missing));
        return;
      }
    }

    const auto fail = [this, name_text, column, filter_text](size_t index, const std::string& cause) {
      logger()->error("{}", "Invalid filter expression for segment '" + name_text + "': " + filter_text +
                                ". Error: " + cause + ". Segment will be set to FALSE for all customers.");
      select_[index] = "FALSE AS " + column;
      record_constant(name_text, "FALSE", "invalid filter expression: " + cause);
    };
    select_.push_back(item);
    try {
      bind_in_place(item, column);
      pending_.push_back({select_.size() - 1, column, fail});
    } catch (const std::exception& error) {
      fail(select_.size() - 1, per_profile(error.what()));
    }
  }

  void add_cohort_segment(const json& entry) {
    const json& name = detail::get_or(entry, "name");
    const json& expression = detail::get_or(entry, "source_expression", empty_text());
    const json& boundaries = detail::get_or(entry, "boundaries", detail::empty_mapping());
    const std::string name_text = display::str(name);
    const std::string null_item = "NULL AS " + sanitize_sql_identifier(name_text);
    if (!display::truthy(name) || !display::truthy(expression) || !display::truthy(boundaries)) {
      logger()->warn("{}", "Categorical cohort segment '" + name_text +
                               "' missing required fields. Segment will be set to NULL for all customers.");
      select_.push_back(null_item);
      record_constant(name_text, "NULL", "missing required fields");
      return;
    }
    const std::string& expression_sql = expression_text(expression);
    const ExpressionCheck check = check_source_expression(con_, expression_sql, JOINED_DATA_VIEW, available_, rows_);
    if (!check.usable) {
      logger()->warn("{}", "Invalid source_expression for categorical cohort segment '" + name_text +
                               "': " + check.message + ". Segment will be set to NULL for all customers.");
      select_.push_back(null_item);
      record_constant(name_text, "NULL", "invalid source_expression: " + check.message);
      return;
    }
    const std::string boundary_type = detail::lower_text(detail::get_or(boundaries, "type", empty_text()));
    try {
      if (boundary_type == "fixed_thresholds") {
        const json& thresholds = detail::get_or(boundaries, "thresholds", detail::empty_list());
        const json& labels = detail::get_or(boundaries, "labels", detail::empty_list());
        if (!display::truthy(thresholds) || !display::truthy(labels)) {
          throw ValueError("Missing thresholds or labels in boundaries");
        }
        const std::string item = build_fixed_threshold_cohort_sql(name_text, expression_sql, thresholds, labels);
        // The built CASE itself: a text or date expression does not compare with the thresholds.
        bind_in_place(item, sanitize_sql_identifier(name_text));
        select_.push_back(item);
        pending_.push_back({select_.size() - 1, sanitize_sql_identifier(name_text), cohort_failure(name_text)});
      } else if (boundary_type == "percentile_thresholds") {
        const json& percentiles = detail::get_or(boundaries, "percentiles", detail::empty_list());
        const json& labels = detail::get_or(boundaries, "labels", detail::empty_list());
        if (!display::truthy(percentiles) || !display::truthy(labels)) {
          throw ValueError("Missing percentiles or labels in boundaries");
        }
        const std::string item =
            build_percentile_cohort_sql(con_, name_text, expression_sql, percentiles, labels, rows_).select_item;
        bind_in_place(item, sanitize_sql_identifier(name_text));
        select_.push_back(item);
        // The percentile query has logged why it gave no boundaries.
        if (item == null_item) {
          record_constant(name_text, "NULL", "its percentiles could not be calculated");
        } else {
          pending_.push_back({select_.size() - 1, sanitize_sql_identifier(name_text), cohort_failure(name_text)});
        }
      } else {
        throw ValueError("Unknown boundary type: " + boundary_type);
      }
    } catch (const std::exception& error) {
      select_.push_back(null_item);
      cohort_failure(name_text)(select_.size() - 1, per_profile(error.what()));
    }
  }

  // What a cohort whose item failed becomes: NULL for every profile, with its warning and check.
  ItemFailure cohort_failure(const std::string& name_text) {
    return [this, name_text](size_t index, const std::string& cause) {
      logger()->warn("{}", "Error building categorical cohort segment '" + name_text + "': " + cause +
                               ". Segment will be set to NULL for all customers.");
      select_[index] = "NULL AS " + sanitize_sql_identifier(name_text);
      record_constant(name_text, "NULL", cause);
    };
  }

  // A segment left constant for every profile looks like a built one: record it as a failed check.
  void record_constant(const std::string& name, const char* value, const std::string& reason) {
    record_degradation(con_, LABEL,
                       degradation_check_name("segments", name, std::string("set to ") + value + " for every profile",
                                              reason));
  }

  // Binds a segment's select item in the shape of the final statement, beside profile_id as
  // there, without reading a row: an unknown name, a type that does not compare or an aggregate
  // over all profiles fails here and costs this segment alone.
  void bind_in_place(const std::string& item, const std::string& column) {
    if (const std::optional<std::string> refusal = guard_->bound_refusal(item_trial(item, column, JOINED_DATA_VIEW))) {
      throw ValueError(*refusal);
    }
  }

  // The final statement fails as a whole when one value fails on one row (a cast of a text that
  // does not read, a division by zero). Each item bound without a fault is then evaluated on
  // every row as the final statement does (the aggregate reads its value, so no row is skipped),
  // and those that fail become constants, at the cost of their own segment alone. True when
  // some item failed.
  bool set_failing_items_constant() {
    bool failed = false;
    for (const PendingItem& pending : pending_) {
      try {
        run_statement(con_, *guard_, item_trial(select_[pending.index], pending.column, rows_));
      } catch (const std::exception& error) {
        pending.fail(pending.index, per_profile(error.what()));
        failed = true;
      }
    }
    pending_.clear();
    return failed;
  }

  void write_segment_table() {
    std::vector<std::string> columns = {"profile_id"};
    for (size_t i = 1; i < select_.size(); ++i) {
      const std::string& item = select_[i];
      columns.push_back(item.starts_with("ss.") ? item.substr(item.find('.') + 1) : item);
    }
    columns.push_back("CURRENT_TIMESTAMP AS computed_at");
    // Counts alone tell: all_profiles holds each profile once (a NULL id as one of them), and the
    // joins keep every one of them (LEFT JOINs drop none), so the table holds each profile once
    // exactly when it has as many rows. More rows come from a profile that a profile table holds
    // twice; the table is then written again with its identical rows once, for the count the
    // refusal names.
    if (!run_final_statement(columns, false)) {
      write_segment_table();
      return;
    }
    const auto count = [this](const std::string& table) {
      return std::get<int64_t>(con_.query_value("SELECT count(*) FROM " + table));
    };
    const int64_t profiles = count("all_profiles");
    if (count(DUCKDB_SEGMENTS) == profiles) return;
    run_final_statement(columns, true);
    require_one_row_per_profile(LABEL, DUCKDB_SEGMENTS, count(DUCKDB_SEGMENTS), profiles, true);
  }

  // Writes the table; false when it failed and items that failed on some row were made constant,
  // so that the table is to be written again.
  bool run_final_statement(const std::vector<std::string>& columns, bool distinct) {
    const std::string statement = std::string("\n        CREATE OR REPLACE TABLE ") + DUCKDB_SEGMENTS +
                                  " AS\n        SELECT" + (distinct ? " DISTINCT" : "") + "\n            " +
                                  join(columns, ", ") + "\n        FROM " + rows_ + "\n        ";
    const std::string query_id = generate_query_id(statement);
    log_query_debug(statement, query_id, LABEL);
    try {
      run_statement(con_, *guard_, statement);
    } catch (const std::exception& error) {
      if (set_failing_items_constant()) return false;
      throw_chained(RuntimeError("Failed to execute DuckDB query in build_customer_segments (query_id: " + query_id +
                                 "). Error: " + error.what() + ". Check DEBUG logs for full query."));
    }
    return true;
  }

  Connection& con_;
  const json& config_;
  std::vector<json> source_based_;
  std::vector<json> filter_based_;
  std::vector<json> cohorts_;
  TableReferenceMap references_;
  std::vector<std::pair<std::string, json>> deduplication_;  // table -> setting of the first segment naming it
  std::vector<std::string> placed_sources_;                  // names of the placed source-based segments
  std::optional<ConfiguredSqlGuard> guard_;  // made once the working views exist
  ColumnSet available_;
  ColumnSet date_columns_;
  std::vector<std::string> select_;
  std::vector<PendingItem> pending_;      // items bound without a fault, whose values are not tried yet
  std::string rows_ = JOINED_DATA_VIEW;  // what the statements that read rows read
  // The profile tables joined in joined_data, and the table of each column they give it
  // (lower-cased name -> index); the other columns come from source_segments.
  struct JoinedTable {
    std::string view;
    std::string alias;
  };
  std::vector<JoinedTable> joined_tables_;
  std::map<std::string, size_t> column_tables_;
  std::string consent_order_;  // the consent deduplication's order, when consent is joined
};

}  // namespace

ColumnSet _get_column_set(Connection& con, std::string_view table_name) {
  try {
    ColumnSet columns;
    for (const TableColumn& column : describe(con, table_name)) columns.insert(text::to_lower(column.name));
    return columns;
  } catch (const std::exception&) {
    return {};
  }
}

TableReferenceMap detect_table_references(Connection& con, const json& segments) {
  require_list(segments, "segments");
  const ColumnSet demographic_columns = _get_column_set(con, DUCKDB_DIMENSIONS);
  const ColumnSet metric_columns = _get_column_set(con, DUCKDB_METRICS);
  const ColumnSet consent_columns = _get_column_set(con, DUCKDB_CONSENT);

  TableReferenceMap references;
  for (const json& entry : segments) {
    const std::string type = detail::lower_text(detail::get_or(entry, "type", empty_text()));
    const char* key = type == "filter_based" ? "filter" : type == "categorical_cohort" ? "source_expression" : nullptr;
    if (key == nullptr) continue;
    const json& expression = detail::get_or(entry, key, empty_text());
    if (!display::truthy(expression)) continue;
    const std::string& text = expression_text(expression);
    // As DuckDB's parser reads it; an expression it cannot read is scanned word by word, so that
    // its columns are still joined for the check that then refuses it.
    const ExpressionNames names = expression_names(con, text, JOINED_DATA_VIEW);
    for (const std::string& column : names.parsed ? names.read : referenced_columns(text)) {
      if (demographic_columns.count(column)) {
        references.demographics.insert(column);
      } else if (metric_columns.count(column)) {
        references.metrics.insert(column);
      } else if (consent_columns.count(column)) {
        references.consent.insert(column);
      }
    }
  }
  return references;
}

namespace {

// The ORDER BY of a most_recent deduplication: the quoted column, then ASC or DESC.
std::string most_recent_order_sql(std::string_view order_by) {
  const std::vector<std::string> words = text::split_whitespace(order_by);
  if (words.empty()) throw ValueError("order_by names no column: " + display::repr(order_by));
  const std::string direction = words.size() == 1 ? "DESC" : text::to_upper(words[1]);
  // The direction is written into the statement as a keyword, so only the two keywords pass.
  if (direction != "ASC" && direction != "DESC") {
    throw ValueError("Invalid sort direction " + display::repr(std::string_view(words[1])) + " in order_by " +
                     display::repr(order_by) + ". Expected ASC or DESC.");
  }
  return sanitize_sql_identifier(words[0]) + " " + direction;
}

}  // namespace

std::string build_most_recent_deduplication_sql(std::string_view table_name, std::string_view order_by,
                                                std::optional<std::string_view> alias) {
  const std::string alias_name = alias ? std::string(*alias) : std::string(table_name) + "_dedup";
  const std::string table = sanitize_sql_identifier(table_name);
  const std::string alias_sql = sanitize_sql_identifier(alias_name);
  return "\n    " + alias_sql +
         " AS (\n        SELECT *\n        FROM (\n            SELECT *,\n                ROW_NUMBER() OVER (\n"
         "                    PARTITION BY profile_id ORDER BY " +
         most_recent_order_sql(order_by) + "\n                ) AS rn\n            FROM " + table +
         "\n        ) ranked\n        WHERE rn = 1\n    )\n    ";
}

ColumnSet identify_date_columns(const CompilerConfig& config) {
  detail::require_config_mapping(config);
  static const char* const DATE_WORDS[] = {"date", "purchase", "year", "time", "timestamp"};
  ColumnSet columns;
  for (const json& metric : detail::iterate(detail::get_or(config, "metrics", detail::empty_list()))) {
    // A null name or measure is one not given, as the configuration check reads it.
    const auto given_or_empty = [&metric](const char* key) -> const json& {
      const json& value = detail::get_or(metric, key, empty_text());
      return value.is_null() ? empty_text() : value;
    };
    const json& name = given_or_empty("name");
    const std::string measure = detail::lower_text(given_or_empty("measure"));
    if (measure.find("max(") != std::string::npos) {
      const std::string lowered = detail::lower_text(name);
      if (!lowered.empty()) columns.insert(lowered);
      continue;
    }
    const std::string lowered = detail::lower_text(name);
    for (const char* word : DATE_WORDS) {
      if (lowered.find(word) != std::string::npos) {
        columns.insert(lowered);
        break;
      }
    }
  }
  return columns;
}

std::string cast_date_columns_in_filter(std::string_view filter_expr, const ColumnSet& date_columns) {
  std::string current(filter_expr);
  if (date_columns.empty()) return current;
  std::vector<std::string> names(date_columns.begin(), date_columns.end());
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  for (const std::string& name : names) {
    if (name.empty()) continue;
    const std::string upper_text = text::to_upper(current);
    const std::string upper_name = text::to_upper(name);
    if (upper_text.find("CAST(" + upper_name + " AS DATE") != std::string::npos ||
        upper_text.find("CAST(" + upper_name + " AS TIMESTAMP") != std::string::npos) {
      continue;
    }
    // Occurrences inside strings, quoted names and comments are not bare references and stay as
    // written.
    const std::vector<io::SqlByte> kinds = io::classify_sql(current);
    std::string rewritten;
    size_t copied = 0;
    for (size_t at = 0; at + name.size() <= current.size();) {
      const bool bounded_before = at == 0 || !is_word_byte(current[at - 1]);
      const bool bounded_after = at + name.size() == current.size() || !is_word_byte(current[at + name.size()]);
      if (kinds[at] == io::SqlByte::Code && bounded_before && bounded_after &&
          ascii_iequal(std::string_view(current).substr(at, name.size()), name)) {
        rewritten.append(current, copied, at - copied);
        rewritten += "CAST(" + current.substr(at, name.size()) + " AS DATE)";
        at += name.size();
        copied = at;
      } else {
        ++at;
      }
    }
    rewritten.append(current, copied, std::string::npos);
    current = std::move(rewritten);
  }
  return current;
}

namespace {

// The checks of validate_source_expression, with the first row read from `rows`: joined_data
// itself, or the rows read from it under that name.
ExpressionCheck check_source_expression(Connection& con, std::string_view source_expr,
                                        std::string_view joined_data_view, const ColumnSet& available_columns,
                                        std::string_view rows) {
  ConfiguredSqlGuard guard(con);
  if (const std::optional<std::string> refusal = guard.refusal(source_expr)) {
    return {false, "source_expression " + refused(source_expr, *refusal)};
  }
  // Beside profile_id, as the segment table will hold it.
  const std::string trial = "SELECT profile_id, (" + std::string(source_expr) + ") AS test_val FROM " +
                            std::string(joined_data_view) + " LIMIT 1";
  if (!available_columns.empty()) {
    const ColumnSet missing = missing_columns(con, guard, source_expr, joined_data_view, available_columns, trial);
    if (!missing.empty()) return {false, "References columns that don't exist: " + missing_display(missing)};
  }
  try {
    // Bound in the view it reads, so that DuckDB resolves every name as it will in the build.
    if (const std::optional<std::string> refusal = guard.bound_refusal(trial)) {
      return {false, "source_expression " + refused(source_expr, *refusal)};
    }
    con.prepare("SELECT profile_id, (" + std::string(source_expr) + ") AS test_val FROM " + std::string(rows) +
                " LIMIT 1")
        .execute();
  } catch (const std::exception& error) {
    return {false, per_profile(error.what())};
  }
  return {true, ""};
}

}  // namespace

ExpressionCheck validate_source_expression(Connection& con, std::string_view source_expr,
                                           std::string_view joined_data_view, const ColumnSet& available_columns) {
  return check_source_expression(con, source_expr, joined_data_view, available_columns, joined_data_view);
}

std::string build_fixed_threshold_cohort_sql(std::string_view segment_name, std::string_view source_expr,
                                             const json& thresholds, const json& labels) {
  require_list(thresholds, "thresholds");
  require_list(labels, "labels");
  const std::string column = sanitize_sql_identifier(segment_name);
  const std::string e(source_expr);
  std::vector<std::string> pieces = {"CASE WHEN (" + e + ") IS NULL THEN NULL"};
  std::string previous;
  for (size_t i = 0; i < thresholds.size(); ++i) {
    const std::string threshold = number_sql(thresholds[i], "Threshold");
    const std::string label = label_literal(labels, i);
    if (i == 0) {
      pieces.push_back("WHEN (" + e + ") < " + threshold + " THEN " + label);
    } else {
      pieces.push_back("WHEN (" + e + ") >= " + previous + " AND (" + e + ") < " + threshold + " THEN " + label);
    }
    previous = threshold;
  }
  pieces.push_back("ELSE " + last_label_literal(labels) + " END AS " + column);
  return join(pieces, " ");
}

PercentileCohortSql build_percentile_cohort_sql(Connection& con, std::string_view segment_name,
                                                std::string_view source_expr, const json& percentiles,
                                                const json& labels, std::string_view joined_data_view) {
  require_list(percentiles, "percentiles");
  require_list(labels, "labels");
  const std::string column = sanitize_sql_identifier(segment_name);
  const std::string e(source_expr);
  std::vector<std::string> aliases;
  std::vector<std::string> fractions;
  std::vector<std::string> items;
  for (const json& percentile : percentiles) {
    if (!percentile.is_number()) throw ValueError("Percentile is not a number: " + display::repr(percentile));
    aliases.push_back(percentile_alias(percentile));
    fractions.push_back(number_sql(percentile, "Percentile"));
    items.push_back("q[" + std::to_string(fractions.size()) + "] AS " + aliases.back());
  }
  // One continuous quantile with the list of fractions: the values are gathered and ordered once
  // for all the percentiles, where a PERCENTILE_CONT each would order them once per percentile.
  const std::string query = "\n    SELECT\n        " + join(items, ", ") + "\n    FROM (SELECT quantile_cont((" + e +
                            "), [" + join(fractions, ", ") + "]) AS q FROM " + std::string(joined_data_view) +
                            "\n    WHERE (" + e + ") IS NOT NULL)\n    ";
  const std::string null_item = "NULL AS " + column;

  try {
    if (const std::optional<std::string> refusal = ConfiguredSqlGuard(con).bound_refusal(query)) {
      throw ValueError(*refusal);
    }
    const DataFrame result = con.query_df(query);
    if (result.num_rows() == 0) return {null_item, query};
    // Read by position, so that two percentiles that share an alias (0.255 and 0.259 are both
    // p25) each get their own value.
    std::vector<std::optional<double>> bounds;
    for (size_t i = 0; i < aliases.size(); ++i) bounds.push_back(boundary_value(result.column(i).at(0), aliases[i]));

    std::vector<std::string> pieces = {"CASE WHEN (" + e + ") IS NULL THEN NULL"};
    for (size_t i = 0; i < bounds.size(); ++i) {
      if (!bounds[i]) continue;
      const std::string label = label_literal(labels, i);
      if (i == 0 || !bounds[i - 1]) {
        pieces.push_back("WHEN (" + e + ") < " + double_sql(*bounds[i]) + " THEN " + label);
      } else {
        pieces.push_back("WHEN (" + e + ") >= " + double_sql(*bounds[i - 1]) + " AND (" + e + ") < " +
                         double_sql(*bounds[i]) + " THEN " + label);
      }
    }
    pieces.push_back("ELSE " + last_label_literal(labels) + " END AS " + column);
    return {join(pieces, " "), query};
  } catch (const std::exception& error) {
    logger()->warn("{}", "Failed to calculate percentiles for segment '" + std::string(segment_name) +
                             "': " + error.what());
    return {null_item, query};
  }
}

void build_customer_segments(Connection& con, const CompilerConfig& config) {
  detail::require_config_mapping(config);
  run_builder(LABEL, [&] { SegmentBuilder(con, config).build(); });
}

}  // namespace velora::zuvo_compiler::transform
