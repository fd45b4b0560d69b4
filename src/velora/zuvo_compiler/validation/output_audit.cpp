/*
 * Counts offending rows in the profile tables with SQL and turns each count into a named pass or
 * fail entry. validate_outputs builds a short-lived Audit, whose run() takes the tables one after
 * another and collects the entries in one shared result. Table names and most statements are
 * fixed, while segment labels and fact tables come from the configuration. A statement that throws
 * is logged and its check recorded as failed, so one missing table does not stop the checks of the
 * others. Only a wrongly shaped source list ends the audit with an exception.
 */
#include "velora/zuvo_compiler/validation/output_audit.hpp"

#include <map>
#include <stdexcept>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/text.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/transform/degradations.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::validation {

namespace {

using json = nlohmann::ordered_json;
using transform::sanitize_sql_identifier;

const char* const LOGGER_NAME = "velora.zuvo_compiler.validation.output_audit";

// The inner query gives one row per repeated profile_id, so the count is of repeated ids and not
// of surplus rows: ids a, a, a, b count as 1. GROUP BY puts NULLs in one group, so two rows with a
// NULL profile_id also count as one duplicate.
constexpr const char* DEMOGRAPHIC_DUPLICATES =
    "\n            SELECT COUNT(*) AS n FROM (\n                SELECT profile_id FROM dim_zuvo_demographic\n"
    "                GROUP BY profile_id HAVING COUNT(*) > 1\n            ) dups\n            ";
constexpr const char* METRIC_DUPLICATES =
    "\n            SELECT COUNT(*) AS n FROM (\n                SELECT profile_id FROM dim_zuvo_metric\n"
    "                GROUP BY profile_id HAVING COUNT(*) > 1\n            ) dups\n            ";
constexpr const char* SEGMENT_DUPLICATES =
    "\n            SELECT COUNT(*) AS n FROM (\n                SELECT profile_id FROM dim_zuvo_segment\n"
    "                GROUP BY profile_id HAVING COUNT(*) > 1\n            ) dups\n            ";

// DuckDB names a decimal type with its precision and scale (DECIMAL(38,2), the type of a SUM over
// money columns), which no plain type name matches; those columns are numeric too.
constexpr const char* NUMERIC_METRIC_COLUMNS =
    "\n            SELECT column_name\n            FROM information_schema.columns\n"
    "            WHERE table_name = 'dim_zuvo_metric'\n"
    "              AND LOWER(column_name) NOT IN ('profile_id', 'computed_at')\n"
    "              AND (data_type IN (\n"
    "                  'INTEGER', 'BIGINT', 'SMALLINT', 'TINYINT', 'HUGEINT',\n"
    "                  'FLOAT', 'DOUBLE', 'DECIMAL', 'NUMERIC',\n"
    "                  'REAL', 'UBIGINT', 'UINTEGER', 'USMALLINT', 'UTINYINT'\n"
    "              ) OR data_type LIKE 'DECIMAL(%')\n            ";

// Takes the columns of every data type, unlike the metric query: which check a segment column gets
// depends on its configured type, not on its type in DuckDB.
constexpr const char* SEGMENT_COLUMNS =
    "\n            SELECT column_name FROM information_schema.columns\n"
    "            WHERE table_name = 'dim_zuvo_segment'\n"
    "              AND LOWER(column_name) NOT IN ('profile_id', 'computed_at')\n            ";

// One column check of the consent table: `key` is the name it is recorded under, while `column`
// and `problem` only word the log messages.
struct ConsentCheck {
  const char* column;
  const char* key;
  const char* statement;
  const char* problem;
};

// The valid-value statements test IS NULL separately because NULL NOT IN (...) is NULL, and WHERE
// would drop that row instead of counting it. Values are lower-cased first, so 'Email' passes as
// 'email'.
const ConsentCheck CONSENT_CHECKS[] = {
    {"hash_id", "consent_hash_id_not_null", "SELECT COUNT(*) AS n FROM fct_zuvo_consent WHERE hash_id IS NULL",
     "NULL values"},
    {"consent_source", "consent_consent_source_not_null",
     "SELECT COUNT(*) AS n FROM fct_zuvo_consent WHERE consent_source IS NULL", "NULL values"},
    {"consent_medium", "consent_consent_medium_valid_values",
     "\n                SELECT COUNT(*) AS n FROM fct_zuvo_consent\n                WHERE consent_medium IS NULL\n"
     "                   OR LOWER(CAST(consent_medium AS VARCHAR))\n"
     "                      NOT IN ('email', 'sms', 'targeted_advertising')\n                ",
     "invalid values"},
    {"consent_purpose", "consent_consent_purpose_valid_values",
     "\n                SELECT COUNT(*) AS n FROM fct_zuvo_consent\n                WHERE consent_purpose IS NULL\n"
     "                   OR LOWER(CAST(consent_purpose AS VARCHAR))\n"
     "                      NOT IN ('promotional', 'transactional')\n                ",
     "invalid values"},
    {"consent_state", "consent_consent_state_valid_values",
     "\n                SELECT COUNT(*) AS n FROM fct_zuvo_consent\n                WHERE consent_state IS NULL\n"
     "                   OR LOWER(CAST(consent_state AS VARCHAR))\n"
     "                      NOT IN ('granted', 'denied', 'unknown')\n                ",
     "invalid values"},
    {"consent_effective_at", "consent_effective_at_not_null",
     "SELECT COUNT(*) AS n FROM fct_zuvo_consent WHERE consent_effective_at IS NULL", "NULL values"},
};

// Holds references to the connection and the configuration, so it must not outlive either. The
// table methods share `checks_` and catch their own statement errors.
class Audit {
 public:
  Audit(Connection& con, const json& config) : con_(con), config_(config), logger_(get_logger(LOGGER_NAME)) {}

  // The call order is the order of the names in the result. degraded_columns() comes last so that
  // its failure replaces a pass already recorded under the same name. The result is moved out, so
  // an Audit is good for one run.
  ValidationChecks run() {
    demographics();
    metrics();
    consent();
    segments();
    if (has_config()) facts();
    degraded_columns();
    return std::move(checks_);
  }

 private:
  // A null configuration and an empty mapping both count as none; the fact checks are then left
  // out and segment columns have no configured type.
  bool has_config() const { return config_.is_object() && !config_.empty(); }

  // Accepts the count as an integer or a double, whichever the connection returns. Anything else
  // throws, which the callers' catch blocks turn into a failed check.
  int64_t count(const std::string& statement) {
    const Value value = con_.query_value(statement);
    if (const auto* n = std::get_if<int64_t>(&value)) return *n;
    if (const auto* n = std::get_if<double>(&value)) return static_cast<int64_t>(*n);
    throw ValueError("Counting statement returned no count");
  }

  // Runs one check: the key passes when nothing offends; otherwise the warning is logged.
  void check(const std::string& statement, const std::string& key, const std::string& subject,
             const std::string& problem) {
    // Counting comes before recording: if the statement throws, nothing is set here and the
    // caller's catch has to record the key as failed.
    const int64_t n = count(statement);
    checks_.set(key, n == 0);
    if (n > 0) logger_->warn("{} has {} {}", subject, n, problem);
  }

  // Copies the names out before the caller runs a further statement for each of them. A NULL name
  // is skipped.
  std::vector<std::string> column_names(const char* statement) {
    const DataFrame frame = con_.query_df(statement);
    std::vector<std::string> names;
    const Column& column = frame.column("column_name");
    for (size_t row = 0; row < column.size(); ++row) {
      if (auto name = column.string_at(row)) names.emplace_back(*name);
    }
    return names;
  }

  // Returns a reference into the configuration, or to a shared empty list when the key is absent
  // or null. The value is not checked to be a list, so a caller that depends on that must test it,
  // as facts() does.
  const json& list_of(const char* key) const {
    static const json empty = json::array();
    if (!has_config()) return empty;
    auto found = config_.find(key);
    return found == config_.end() || found->is_null() ? empty : *found;
  }

  // An entry that is not a mapping, or lacks the key, gives empty text, so callers can compare
  // names without testing the entry's shape first.
  static std::string text_of(const json& entry, const char* key) {
    if (!entry.is_object()) return "";
    auto found = entry.find(key);
    return found == entry.end() ? std::string() : display::str(*found);
  }

  // Both checks share one try block: if the duplicate statement throws, a pass already recorded
  // for the NULL check is overwritten with a failure too.
  void demographics() {
    try {
      check("SELECT COUNT(*) AS n FROM dim_zuvo_demographic WHERE profile_id IS NULL", "dim_zuvo_no_null_profile_id",
            "dim_zuvo_demographic", "rows with NULL profile_id");
      check(DEMOGRAPHIC_DUPLICATES, "dim_zuvo_no_duplicates", "dim_zuvo_demographic", "duplicate profile_ids");
    } catch (const std::exception& error) {
      logger_->error("Error validating dim_zuvo_demographic: {}", error.what());
      checks_.set("dim_zuvo_no_null_profile_id", false);
      checks_.set("dim_zuvo_no_duplicates", false);
    }
  }

  // Each numeric column has its own try block, so a column that cannot be checked fails alone and
  // leaves the two table-level results as they are. A column named revenue is recorded as
  // metrics_revenue_non_negative. NULL metrics pass, because NULL < 0 is not true.
  void metrics() {
    try {
      check("SELECT COUNT(*) AS n FROM dim_zuvo_metric WHERE profile_id IS NULL", "metrics_no_null_profile_id",
            "dim_zuvo_metric", "rows with NULL profile_id");
      check(METRIC_DUPLICATES, "metrics_no_duplicates", "dim_zuvo_metric", "duplicate profile_ids");
      for (const std::string& column : column_names(NUMERIC_METRIC_COLUMNS)) {
        const std::string identifier = sanitize_sql_identifier(column);
        const std::string key = "metrics_" + column + "_non_negative";
        try {
          check("SELECT COUNT(*) AS n FROM dim_zuvo_metric WHERE " + identifier + " < 0", key,
                "dim_zuvo_metric." + column, "negative values");
        } catch (const std::exception& error) {
          // A check that could not run has not passed.
          logger_->error("Error validating dim_zuvo_metric.{}: {}", column, error.what());
          checks_.set(key, false);
        }
      }
    } catch (const std::exception& error) {
      logger_->error("Error validating dim_zuvo_metric: {}", error.what());
      checks_.set("metrics_no_null_profile_id", false);
      checks_.set("metrics_no_duplicates", false);
    }
  }

  // If the first statement throws, as it does when the table is missing, the column loop is
  // skipped and only consent_no_null_profile_id is recorded, as failed.
  void consent() {
    try {
      check("SELECT COUNT(*) AS n FROM fct_zuvo_consent WHERE profile_id IS NULL", "consent_no_null_profile_id",
            "fct_zuvo_consent", "rows with NULL profile_id");
      for (const ConsentCheck& item : CONSENT_CHECKS) {
        try {
          check(item.statement, item.key, std::string("fct_zuvo_consent.") + item.column, item.problem);
        } catch (const std::exception& error) {
          logger_->error("Error validating fct_zuvo_consent.{}: {}", item.column, error.what());
          checks_.set(item.key, false);
        }
      }
    } catch (const std::exception& error) {
      logger_->error("Error validating fct_zuvo_consent: {}", error.what());
      checks_.set("consent_no_null_profile_id", false);
    }
  }

  // The configured labels of the first segment whose name matches `lowered` (lower-cased).
  std::optional<json> cohort_labels(const std::string& lowered) const {
    for (const json& segment : list_of("segments")) {
      if (text::to_lower(text_of(segment, "name")) != lowered) continue;
      json labels = json::array();
      if (segment.is_object()) {
        auto boundaries = segment.find("boundaries");
        if (boundaries != segment.end() && boundaries->is_object()) {
          auto found = boundaries->find("labels");
          if (found != boundaries->end() && !found->is_null()) labels = *found;
        }
      }
      return labels;
    }
    // No segment has this name. A segment that exists without labels gives an empty list instead;
    // segment_column treats the two alike.
    return std::nullopt;
  }

  // A categorical_cohort column is checked against its configured labels, and a column of any
  // other type, \"unknown\" included, against TRUE and FALSE. So a cohort column tier is recorded
  // as segments_tier_valid_labels, and a column vip of another type as segments_vip_boolean.
  void segment_column(const std::string& column, const std::string& identifier, const std::string& type) {
    const bool cohort = type == "categorical_cohort";
    const std::string key = "segments_" + column + (cohort ? "_valid_labels" : "_boolean");
    try {
      if (cohort) {
        const std::optional<json> labels = cohort_labels(text::to_lower(column));
        // Without labels there is nothing to compare with, and an empty NOT IN () list is not
        // valid SQL, so the check is recorded as passed without running a statement.
        if (!labels || !labels->is_array() || labels->empty()) {
          checks_.set(key, true);
          return;
        }
        std::string literals;
        for (const json& label : *labels) {
          if (!literals.empty()) literals += ", ";
          literals += transform::escape_sql_string_literal(display::str(label));
        }
        check("\n                                SELECT COUNT(*) AS n FROM dim_zuvo_segment\n"
              "                                WHERE " +
                  identifier + " IS NOT NULL\n                                  AND " + identifier + " NOT IN (" +
                  literals + ")\n                                ",
              key, "dim_zuvo_segment." + column, "values not in configured labels: " + display::repr(*labels));
      } else {
        // NULL means no value and is allowed. If the column's values cannot be compared with
        // booleans, the statement throws and the catch below records the check as failed.
        check("\n                        SELECT COUNT(*) AS n FROM dim_zuvo_segment\n                        WHERE " +
                  identifier + " IS NOT NULL\n                          AND " + identifier +
                  " NOT IN (TRUE, FALSE)\n                        ",
              key, "dim_zuvo_segment." + column, "non-boolean values");
      }
    } catch (const std::exception& error) {
      logger_->warn("Error validating segment column {}: {}", column, error.what());
      checks_.set(key, false);
    }
  }

  void segments() {
    try {
      check("SELECT COUNT(*) AS n FROM dim_zuvo_segment WHERE profile_id IS NULL", "segments_no_null_profile_id",
            "dim_zuvo_segment", "rows with NULL profile_id");
      check(SEGMENT_DUPLICATES, "segments_no_duplicates", "dim_zuvo_segment", "duplicate profile_ids");
      const std::vector<std::string> columns = column_names(SEGMENT_COLUMNS);
      // Keyed by lower-cased name because the table's column names may differ in letter case from
      // the configured ones. A column with no entry here becomes \"unknown\" and gets the boolean
      // check.
      std::map<std::string, std::string> types;
      for (const json& segment : list_of("segments")) {
        const std::string name = text::to_lower(text_of(segment, "name"));
        if (!name.empty()) types[name] = text::to_lower(text_of(segment, "type"));
      }
      for (const std::string& column : columns) {
        const std::string identifier = sanitize_sql_identifier(column);
        auto type = types.find(text::to_lower(column));
        segment_column(column, identifier, type == types.end() ? "unknown" : type->second);
      }
    } catch (const std::exception& error) {
      logger_->error("Error validating dim_zuvo_segment: {}", error.what());
      checks_.set("segments_no_null_profile_id", false);
      checks_.set("segments_no_duplicates", false);
    }
  }

  // A source list or entry of the wrong kind throws out of the whole audit, so no checks are
  // returned; a fact table that cannot be queried only fails its own check.
  void facts() {
    const json& sources = list_of("sources");
    if (!sources.is_array()) {
      throw TypeError("sources must be a list of source mappings, got " + io::described_value(sources));
    }
    for (size_t index = 0; index < sources.size(); ++index) {
      const json& source = sources[index];
      if (!source.is_object()) {
        throw AttributeError("sources[" + std::to_string(index) + "] must be a mapping, got " +
                             io::described_value(source));
      }
      auto type = source.find("type");
      if (type == source.end() || !type->is_string() || type->get<std::string>() != "fact") continue;
      // A suffix key that is present wins over the name even when it is null or empty, and the
      // source is then skipped. A source named orders with suffix ord is read from fct_zuvo_ord
      // but recorded as orders_no_null_profile_id; without the suffix key its table is
      // fct_zuvo_orders.
      auto suffix = source.contains("suffix") ? source.find("suffix") : source.find("name");
      if (suffix == source.end() || !display::truthy(*suffix)) continue;
      const std::string table = std::string("fct_zuvo_") + display::str(*suffix);
      const std::string identifier = sanitize_sql_identifier(table);
      const std::string key = display::str(source.value("name", json())) + "_no_null_profile_id";
      try {
        check("SELECT COUNT(*) AS n FROM " + identifier + " WHERE profile_id IS NULL", key, table,
              "rows with NULL profile_id");
      } catch (const std::exception& error) {
        logger_->error("Error validating {}: {}", table, error.what());
        checks_.set(key, false);
      }
    }
  }

  // The columns the builders could not build as configured (their own warnings said why): each
  // is a failed check, so that a degraded run is never reported as passed.
  void degraded_columns() {
    try {
      for (const auto& degradation : transform::recorded_degradations(con_)) checks_.set(degradation.check_name, false);
    } catch (const std::exception& error) {
      logger_->error("Error reading the degraded output columns: {}", error.what());
      // Stands in for the degradations that could not be read, so that their absence from the
      // result does not look like a pass.
      checks_.set("degraded_columns_readable", false);
    }
  }

  Connection& con_;
  const json& config_;
  std::shared_ptr<spdlog::logger> logger_;
  ValidationChecks checks_;
};

}  // namespace

ValidationChecks validate_outputs(Connection& con, const json& config) {
  if (!config.is_null()) io::require_dict(config, "config");
  return Audit(con, config).run();
}

}  // namespace velora::zuvo_compiler::validation
