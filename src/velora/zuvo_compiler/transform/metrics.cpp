#include "velora/zuvo_compiler/transform/metrics.hpp"

#include <cstddef>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/text.hpp"
#include "velora/zuvo_compiler/table_names.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"
#include "velora/zuvo_compiler/transform/builder_run.hpp"
#include "velora/zuvo_compiler/transform/config_access.hpp"
#include "velora/zuvo_compiler/transform/configured_sql.hpp"
#include "velora/zuvo_compiler/transform/degradations.hpp"
#include "velora/zuvo_compiler/transform/profile_rows.hpp"
#include "velora/zuvo_compiler/transform/typed_dates.hpp"
#include "velora/zuvo_compiler/transform/unreadable_dates.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {

namespace {

using json = nlohmann::ordered_json;

const char* const LABEL = "build_customer_metrics";

// The profiles that get a row of the table, each once: those of the identity-graph rows that
// belong to a profile. A temporary table of the run, so that the build and the check of its rows
// read them without computing them again.
const char* const PROFILES_TABLE = "__velora_metric_profiles";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("velora.zuvo_compiler.transform.metrics");
  return instance;
}

// The interval of each windowed MetricWindow; "lifetime" has none.
const std::map<std::string, std::string> WINDOW_INTERVALS = {{"6_months", "INTERVAL 6 MONTH"},
                                                              {"12_months", "INTERVAL 12 MONTH"}};

const json& lookup(const json& entry, const char* key) {
  static const json null_value;
  auto found = entry.find(key);
  return found == entry.end() ? null_value : *found;
}

bool is_blank(const std::string& text) { return text::strip(text).empty(); }

// Why a metric cannot be built.
struct Unbuildable {
  std::string reason;
};

// One loaded fact source, as the base metrics read it.
struct FactRows {
  std::optional<Unbuildable> problem;
  std::string rows_sql;       // one row per (fact row, profile), with __velora_pid and the fact columns
  std::string date_problem;   // why the rows cannot be windowed; empty when they can
};

struct Metric {
  std::size_t index = 0;  // place in the configuration's metrics list
  std::string name;
  std::string column;  // the quoted identifier
  bool derived = false;
  std::string source;  // fact source name (base)
  std::string window;  // a key of WINDOW_INTERVALS or "lifetime" (base)
  std::string sql;     // measure (base) or expression (derived)
  std::optional<Unbuildable> problem;
};

class MetricsBuilder {
 public:
  // The common table expressions and the SELECT of one row per profile with every base metric
  // column (NULL where the metric cannot be built).
  struct BaseQuery {
    std::string with;  // "WITH ..." and a line break, or empty
    std::string select;
  };

  MetricsBuilder(Connection& con, const json& config) : con_(con), config_(config) {}

  void build() {
    guard_.emplace(con_);
    clear_degradations(con_, LABEL);
    con_.execute(std::string("CREATE OR REPLACE TEMP TABLE ") + PROFILES_TABLE + " AS SELECT DISTINCT profile_id FROM " +
                 ID_GRAPH_TABLE + " WHERE profile_id IS NOT NULL AND CAST(profile_id AS VARCHAR) <> ''");
    read_metrics();
    for (Metric& metric : metrics_) {
      if (!metric.derived && !metric.problem) check_base(metric);
    }
    const BaseQuery base = base_query();
    for (Metric& metric : metrics_) {
      if (metric.derived && !metric.problem) check_derived(metric, base);
    }
    for (const Metric& metric : metrics_) {
      if (metric.problem) {
        logger()->warn("Metric '{}' cannot be built and is set to NULL: {}", metric.name, metric.problem->reason);
        record_degradation(con_, LABEL,
                           degradation_check_name("metrics", metric.name, "set to NULL for every profile",
                                                  metric.problem->reason));
      }
    }
    run_final(final_sql(base), base);
    check_built_table();
  }

 private:
  void read_metrics() {
    const json& metrics = lookup(config_, "metrics");
    if (metrics.is_null()) return;
    if (!metrics.is_array()) throw TypeError("metrics must be a list, got " + io::described_value(metrics));
    std::map<std::string, std::string> seen;  // lower-cased name -> name as configured
    for (size_t index = 0; index < metrics.size(); ++index) {
      const json& entry = metrics[index];
      if (!entry.is_object()) {
        logger()->warn("Skipping metric entry {}: expected a mapping, got {}", index, io::described_value(entry));
        continue;
      }
      const json& name_value = lookup(entry, "name");
      if (!display::truthy(name_value)) {
        logger()->warn("Skipping metric entry {}: it has no name", index);
        continue;
      }
      Metric metric;
      metric.index = index;
      metric.name = display::str(name_value);
      const std::string lowered = text::to_lower(metric.name);
      if (lowered == "profile_id" || lowered == "computed_at") {
        logger()->warn("Skipping metric '{}': '{}' is a column of dim_zuvo_metric itself", metric.name, lowered);
        continue;
      }
      if (auto previous = seen.find(lowered); previous != seen.end()) {
        logger()->warn("Skipping metric '{}': a metric named '{}' is already defined", metric.name, previous->second);
        continue;
      }
      seen.emplace(lowered, metric.name);
      metric.column = sanitize_sql_identifier(metric.name);
      read_definition(entry, metric);
      metrics_.push_back(std::move(metric));
    }
  }

  static void read_definition(const json& entry, Metric& metric) {
    const json& source = lookup(entry, "source");
    if (!display::truthy(source)) {
      metric.problem = Unbuildable{"it has no 'source'"};
      return;
    }
    metric.source = display::str(source);
    if (source.is_string() && metric.source == "derived") {
      metric.derived = true;
      const json& expression = lookup(entry, "expression");
      if (!expression.is_string() || is_blank(expression.get<std::string>())) {
        metric.problem = Unbuildable{"it has no 'expression'"};
        return;
      }
      metric.sql = expression.get<std::string>();
      return;
    }
    const json& measure = lookup(entry, "measure");
    if (!measure.is_string() || is_blank(measure.get<std::string>())) {
      metric.problem = Unbuildable{"it has no 'measure'"};
      return;
    }
    metric.sql = measure.get<std::string>();
    const json& window = lookup(entry, "window");
    metric.window = window.is_string() ? window.get<std::string>() : display::str(window);
    if (metric.window != "lifetime" && !WINDOW_INTERVALS.contains(metric.window)) {
      metric.problem = Unbuildable{"invalid window " + display::repr(window)};
    }
  }

  // The first source of type "fact" with that name.
  const json* fact_source(const std::string& name) const {
    const json& sources = lookup(config_, "sources");
    if (!sources.is_array()) return nullptr;
    for (const json& source : sources) {
      if (!source.is_object()) continue;
      const json& type = lookup(source, "type");
      if (!type.is_string() || type.get<std::string>() != "fact") continue;
      const json& source_name = lookup(source, "name");
      if (display::truthy(source_name) && display::str(source_name) == name) return &source;
    }
    return nullptr;
  }

  const json* any_source(const std::string& name) const {
    const json& sources = lookup(config_, "sources");
    if (!sources.is_array()) return nullptr;
    for (const json& source : sources) {
      if (source.is_object() && display::truthy(lookup(source, "name")) && display::str(lookup(source, "name")) == name) {
        return &source;
      }
    }
    return nullptr;
  }

  const FactRows& fact_rows(const std::string& source_name) {
    auto cached = fact_rows_.find(source_name);
    if (cached != fact_rows_.end()) return cached->second;
    return fact_rows_.emplace(source_name, describe_fact_rows(source_name)).first->second;
  }

  FactRows describe_fact_rows(const std::string& source_name) {
    FactRows rows;
    const json* source = fact_source(source_name);
    if (source == nullptr) {
      rows.problem = Unbuildable{"source '" + source_name + "' is not a configured fact source"};
      return rows;
    }
    const json& dim_source = lookup(*source, "dim_source");
    const json& id_column = lookup(*source, "id_column");
    if (!display::truthy(dim_source) || !display::truthy(id_column)) {
      rows.problem = Unbuildable{"fact source '" + source_name + "' needs both 'dim_source' and 'id_column'"};
      return rows;
    }
    const std::string table = sanitize_table_name(source_name);
    const DataFrame columns = con_.query_df(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ? ORDER BY ordinal_position",
        {table});
    if (columns.num_rows() == 0) {
      rows.problem = Unbuildable{"fact table '" + table + "' of source '" + source_name + "' is not loaded"};
      return rows;
    }
    std::map<std::string, std::string> types;  // lower-cased column -> DuckDB type
    for (size_t row = 0; row < columns.num_rows(); ++row) {
      types.emplace(text::to_lower(std::string(*columns.column(0).string_at(row))),
                    std::string(*columns.column(1).string_at(row)));
    }
    const std::string id = display::str(id_column);
    if (!types.contains(text::to_lower(id))) {
      rows.problem = Unbuildable{"id column '" + id + "' not found in fact table '" + table + "'"};
      return rows;
    }

    const std::string fact = "__velora_f";
    const std::string dim_name = display::str(dim_source);
    const json* dim_config = any_source(dim_name);
    const std::string condition = build_source_dataset_match(dim_name, dim_config ? *dim_config : json());

    std::string timestamp;
    const json& date_column = lookup(*source, "date_column");
    if (!display::truthy(date_column)) {
      rows.date_problem = "fact source '" + source_name + "' has no 'date_column'";
    } else {
      const std::string date = display::str(date_column);
      auto type = types.find(text::to_lower(date));
      const std::string qualified = fact + "." + sanitize_sql_identifier(date);
      if (type == types.end()) {
        rows.date_problem = "date column '" + date + "' not found in fact table '" + table + "'";
      } else if (type->second == "VARCHAR") {
        // Loads store zoned timestamps as text; naive text reads in the session's zone (UTC).
        timestamp = "TRY_CAST(" + sql_normalize_timestamp_varchar(qualified) + " AS TIMESTAMPTZ)";
        warn_about_unreadable_dates(
            con_, *logger(), table, type->first,
            "TRY_CAST(" + sql_normalize_timestamp_varchar(sanitize_sql_identifier(type->first)) + " AS TIMESTAMPTZ)",
            "Fact source '" + source_name + "'", "date column",
            "those rows count as undated and are left out of every windowed metric");
      } else if (const auto typed = typed_instant_sql(type->second, qualified, session_is_utc(con_))) {
        timestamp = *typed;
      } else if (type->second.starts_with("TIMESTAMP")) {
        // Timestamps in seconds, milliseconds or nanoseconds, through microseconds.
        timestamp = "TRY_CAST(TRY_CAST(" + qualified + " AS TIMESTAMP) AS TIMESTAMPTZ)";
      } else {
        rows.date_problem = "date column '" + date + "' of type " + type->second + " is not a date or timestamp";
      }
    }

    rows.rows_sql = "SELECT __velora_map.__velora_pid AS __velora_pid" +
                    (timestamp.empty() ? std::string() : ", " + timestamp + " AS __velora_ts") + ", " + fact +
                    ".* FROM " + sanitize_sql_identifier(table) + " AS " + fact +
                    " JOIN (SELECT DISTINCT CAST(ig.source_id AS VARCHAR) AS __velora_sid, ig.profile_id AS __velora_pid"
                    " FROM " + ID_GRAPH_TABLE + " ig WHERE (" + condition +
                    ") AND ig.profile_id IS NOT NULL) AS __velora_map ON CAST(" + fact + "." +
                    sanitize_sql_identifier(id) + " AS VARCHAR) = __velora_map.__velora_sid";
    return rows;
  }

  // Whether the metric's configured SQL is refused (then it becomes the metric's problem).
  bool refuse(const char* what, Metric& metric) {
    if (const std::optional<std::string> refusal = guard_->refusal(metric.sql)) {
      metric.problem = Unbuildable{std::string(what) + " " + refused(metric.sql, *refusal)};
      return true;
    }
    return false;
  }

  // Whether `sql`, a statement that holds the metric's SQL in the context it runs in, compiles
  // and reads only the run's own tables. It is bound, never run.
  std::optional<Unbuildable> trial(const char* what, const Metric& metric, const std::string& sql) {
    try {
      if (const std::optional<std::string> refusal = guard_->bound_refusal(sql)) {
        return Unbuildable{std::string(what) + " " + refused(metric.sql, *refusal)};
      }
      return std::nullopt;
    } catch (const std::exception& error) {
      return Unbuildable{error.what()};
    }
  }

  // Runs a statement that holds configured SQL, once DuckDB's plan of it reads only the run's
  // own tables. Prepared, so the text can only ever be this one statement.
  void run_checked(const std::string& sql) {
    if (const std::optional<std::string> refusal = guard_->bound_refusal(sql)) throw ValueError(*refusal);
    con_.prepare(sql).execute();
  }

  void check_base(Metric& metric) {
    const FactRows& rows = fact_rows(metric.source);
    if (rows.problem) {
      metric.problem = rows.problem;
      return;
    }
    if (metric.window != "lifetime" && !rows.date_problem.empty()) {
      metric.problem = Unbuildable{"window '" + metric.window + "' needs a date: " + rows.date_problem};
      return;
    }
    if (refuse("measure", metric)) return;
    metric.problem = trial("measure", metric,
                           "SELECT __velora_pid, (" + metric.sql + ") FROM (" + rows.rows_sql +
                               ") AS __velora_r GROUP BY __velora_pid");
    // One late value such as "1,234.50" makes the loader read a whole amount column as text: say
    // which value, so that it can be found and mended.
    if (metric.problem) {
      if (auto text = numbers_read_as_text(con_, sanitize_table_name(metric.source), metric.sql,
                                           "fact source '" + metric.source + "'")) {
        metric.problem->reason = *text + "; the measure fails with: " + metric.problem->reason;
      }
    }
  }

  void check_derived(Metric& metric, const BaseQuery& base) {
    if (refuse("expression", metric)) return;
    metric.problem = trial("expression", metric,
                           base.with + "SELECT profile_id, (" + metric.sql + ") FROM (" + base.select +
                               ") AS __velora_base");
  }

  BaseQuery base_query() {
    // Base metrics grouped by (fact source, window): one aggregation each, all of a source's
    // aggregations reading one set of linked fact rows.
    std::vector<std::pair<std::string, std::string>> groups;
    std::vector<std::vector<const Metric*>> members;
    std::map<const Metric*, std::pair<size_t, size_t>> positions;  // metric -> (group, measure)
    std::vector<std::string> sources;                              // in first-use order
    std::map<std::string, size_t> groups_per_source;
    for (const Metric& metric : metrics_) {
      if (metric.derived || metric.problem) continue;
      size_t group = 0;
      while (group < groups.size() && groups[group] != std::make_pair(metric.source, metric.window)) ++group;
      if (group == groups.size()) {
        groups.emplace_back(metric.source, metric.window);
        members.emplace_back();
        if (groups_per_source[metric.source]++ == 0) sources.push_back(metric.source);
      }
      positions[&metric] = {group, members[group].size()};
      members[group].push_back(&metric);
    }
    std::map<std::string, std::string> rows_name;
    BaseQuery query;
    for (size_t i = 0; i < sources.size(); ++i) {
      rows_name[sources[i]] = "__velora_rows" + std::to_string(i);
      // Linking fact rows to profiles is the costly part: do it once when several windows read them.
      const char* kind = groups_per_source[sources[i]] > 1 ? " AS MATERIALIZED (" : " AS NOT MATERIALIZED (";
      query.with += (i == 0 ? "WITH " : ",\n") + rows_name[sources[i]] + kind + fact_rows(sources[i]).rows_sql + ")";
    }
    if (!query.with.empty()) query.with += "\n";

    std::string joins;
    for (size_t group = 0; group < groups.size(); ++group) {
      const auto& [source, window] = groups[group];
      const std::string alias = "__velora_a" + std::to_string(group);
      std::string aggregate = "SELECT __velora_pid, TRUE AS __velora_has_rows";
      for (size_t i = 0; i < members[group].size(); ++i) {
        aggregate += ", (" + members[group][i]->sql + ") AS __velora_m" + std::to_string(i);
      }
      aggregate += " FROM " + rows_name[source];
      if (window != "lifetime") {
        aggregate += " WHERE __velora_ts >= CURRENT_TIMESTAMP - " + WINDOW_INTERVALS.at(window);
      }
      aggregate += " GROUP BY __velora_pid";
      joins += "\nLEFT JOIN (" + aggregate + ") AS " + alias + " ON " + alias + ".__velora_pid = __velora_p.profile_id";
    }

    query.select = "SELECT __velora_p.profile_id";
    for (const Metric& metric : metrics_) {
      if (metric.derived) continue;
      if (metric.problem) {
        query.select += ",\n  CAST(NULL AS DOUBLE) AS " + metric.column;
        continue;
      }
      const auto [group, index] = positions.at(&metric);
      const std::string alias = "__velora_a" + std::to_string(group);
      // A profile without rows gets the measure over no rows (0 for COUNT), not a blanket NULL.
      query.select += ",\n  CASE WHEN " + alias + ".__velora_has_rows THEN " + alias + ".__velora_m" +
                      std::to_string(index) + " ELSE (SELECT (" + metric.sql + ") FROM " + rows_name[metric.source] +
                      " WHERE FALSE) END AS " + metric.column;
    }
    query.select += "\nFROM " + std::string(PROFILES_TABLE) + " AS __velora_p" + joins;
    return query;
  }

  std::string final_sql(const BaseQuery& base) const {
    std::string select = "SELECT profile_id";
    for (const Metric& metric : metrics_) {
      if (!metric.derived) {
        select += ", " + metric.column;
      } else if (metric.problem) {
        select += ", CAST(NULL AS DOUBLE) AS " + metric.column;
      } else {
        select += ", (" + metric.sql + ") AS " + metric.column;
      }
    }
    return std::string("CREATE OR REPLACE TABLE ") + DUCKDB_METRICS + " AS\n" + base.with + select +
           ", CURRENT_TIMESTAMP AS computed_at\nFROM (" + base.select + ") AS __velora_base";
  }

  void run_final(const std::string& sql, const BaseQuery& base) {
    const std::string query_id = generate_query_id(sql);
    log_query_debug(sql, query_id, LABEL);
    try {
      run_checked(sql);
    } catch (const std::exception& error) {
      // A measure can compile and still fail on a value (text that is no number). DuckDB's
      // message names the value but not the metric: the metric that fails on its own is named.
      const std::string cause = failing_metric(base).value_or(error.what());
      throw_chained(RuntimeError(std::string("Failed to execute DuckDB query in ") + LABEL + " (query_id: " + query_id +
                                 "). Error: " + cause + ". Check DEBUG logs for full query."));
    }
  }

  // "metrics[<i>] '<name>' (source '<source>') failed: <DuckDB's message>" for the first metric
  // whose values fail when computed alone, base metrics before derived ones (which read them);
  // nullopt when none does.
  std::optional<std::string> failing_metric(const BaseQuery& base) {
    for (const bool derived : {false, true}) {
      for (const Metric& metric : metrics_) {
        if (metric.derived != derived || metric.problem) continue;
        try {
          run_checked(metric_alone_sql(metric, base));
        } catch (const std::exception& error) {
          return "metrics[" + std::to_string(metric.index) + "] '" + metric.name + "' (source '" + metric.source +
                 "') failed: " + error.what();
        }
      }
    }
    return std::nullopt;
  }

  // A statement that computes `metric` for every profile as the final statement does, and
  // counts its values so that each of them is computed.
  std::string metric_alone_sql(const Metric& metric, const BaseQuery& base) {
    if (metric.derived) {
      return base.with + "SELECT count((" + metric.sql + ")) FROM (" + base.select + ") AS __velora_base";
    }
    std::string sql = "SELECT count(__velora_m) FROM (SELECT (" + metric.sql + ") AS __velora_m FROM (" +
                      fact_rows(metric.source).rows_sql + ") AS __velora_r";
    if (metric.window != "lifetime") {
      sql += " WHERE __velora_ts >= CURRENT_TIMESTAMP - " + WINDOW_INTERVALS.at(metric.window);
    }
    return sql + " GROUP BY __velora_pid) AS __velora_alone";
  }

  // The metric names a derived expression reads, as DuckDB's parser reads it (no word of a
  // string or a lambda parameter's name), lower-cased.
  std::set<std::string> names_read(const Metric& metric) const {
    const ExpressionNames names = expression_names(con_, metric.sql, "");
    if (names.parsed) return names.read;
    const std::vector<std::string> words = io::identifier_words(metric.sql);
    return {words.begin(), words.end()};
  }

  // Checks the table as built: one row for each profile (a backstop: no configured expression
  // may give a profile none or several), and what became of each metric that was built. A
  // derived metric that reads a metric that could not be built has lost that one's values and is
  // degraded too. A metric that ran and is NULL for every profile although rows feed it is
  // legitimately empty (no recent order, no refund yet): it is warned about, never degraded.
  void check_built_table() {
    std::vector<const Metric*> built;
    std::string counts_sql = "SELECT count(*), (SELECT count(*) FROM " + std::string(PROFILES_TABLE) + ")";
    for (const Metric& metric : metrics_) {
      if (metric.problem) continue;
      built.push_back(&metric);
      counts_sql += ", count(" + metric.column + ")";
    }
    const DataFrame counts = con_.query_df(counts_sql + " FROM " + DUCKDB_METRICS);
    // Counts alone tell: the profiles are distinct, and the base metrics are joined to them by
    // profile from groupings by profile, which neither drop nor repeat a profile.
    require_one_row_per_profile(LABEL, DUCKDB_METRICS, counts.column(0).ints()[0], counts.column(1).ints()[0], false);

    std::map<std::string, const Metric*> by_name;  // lower-cased name -> metric
    for (const Metric& metric : metrics_) by_name.emplace(text::to_lower(metric.name), &metric);
    std::map<std::string, std::string> base_with_values;  // lower-cased name -> name
    for (size_t i = 0; i < built.size(); ++i) {
      if (!built[i]->derived && counts.column(i + 2).ints()[0] > 0) {
        base_with_values.emplace(text::to_lower(built[i]->name), built[i]->name);
      }
    }
    for (size_t i = 0; i < built.size(); ++i) {
      const Metric& metric = *built[i];
      const bool without_values = counts.column(i + 2).ints()[0] == 0;
      std::vector<std::string> lost;  // metrics it reads that could not be built
      std::vector<std::string> with_values;
      if (metric.derived) {
        for (const std::string& name : names_read(metric)) {
          auto found = by_name.find(name);
          if (found == by_name.end() || found->second == &metric) continue;
          if (found->second->problem) lost.push_back(found->second->name);
          if (base_with_values.count(name)) with_values.push_back(found->second->name);
        }
      }
      if (!lost.empty()) {
        const std::string reason = std::string(lost.size() == 1 ? "it reads metric " : "it reads metrics ") + "'" +
                                   display::join(lost, "', '") + "', which could not be built";
        logger()->warn("Metric '{}' lost its values: {}", metric.name, reason);
        record_degradation(con_, LABEL,
                           degradation_check_name("metrics", metric.name,
                                                  without_values ? "NULL for every profile" : "built without its input",
                                                  reason));
        continue;
      }
      if (!without_values || counts.column(0).ints()[0] == 0) continue;
      std::string reason;
      if (!metric.derived) {
        std::string rows_sql = "SELECT count(*) FROM " + std::string("(") + fact_rows(metric.source).rows_sql + ") AS r";
        if (metric.window != "lifetime") {
          rows_sql += " WHERE __velora_ts >= CURRENT_TIMESTAMP - " + WINDOW_INTERVALS.at(metric.window);
        }
        const int64_t rows = std::get<int64_t>(con_.query_value(rows_sql));
        if (rows == 0) continue;
        reason = "its measure gives NULL although fact source '" + metric.source + "' has " + std::to_string(rows) +
                 " rows of profiles" + (metric.window == "lifetime" ? "" : " within its window '" + metric.window + "'");
      } else {
        if (with_values.empty()) continue;
        reason = "its expression gives NULL although the base metrics it reads have values (" +
                 display::join(with_values, ", ") + ")";
      }
      logger()->warn("Metric '{}' is NULL for every profile: {}", metric.name, reason);
    }
  }

  Connection& con_;
  const json& config_;
  std::optional<ConfiguredSqlGuard> guard_;
  std::vector<Metric> metrics_;
  std::map<std::string, FactRows> fact_rows_;
};

}  // namespace

void build_customer_metrics(Connection& con, const json& config) {
  detail::require_config_mapping(config);
  run_builder(LABEL, [&] { MetricsBuilder(con, config).build(); });
}

}  // namespace velora::zuvo_compiler::transform
