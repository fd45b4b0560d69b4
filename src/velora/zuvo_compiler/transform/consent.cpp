#include "velora/zuvo_compiler/transform/consent.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/zuvo_compiler/transform/builder_run.hpp"
#include "velora/zuvo_compiler/transform/config_access.hpp"
#include "velora/zuvo_compiler/transform/demographics.hpp"
#include "velora/zuvo_compiler/transform/typed_dates.hpp"
#include "velora/zuvo_compiler/transform/unreadable_dates.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {

namespace {

using json = nlohmann::ordered_json;
using detail::get_or;
using detail::text_form;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("velora.zuvo_compiler.transform.consent");
  return instance;
}

bool is_one_of(const json& value, std::initializer_list<const char*> allowed) {
  for (const char* candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

// Source name -> source entry, every source type; a later entry of a name replaces the earlier.
class SourceMap {
 public:
  explicit SourceMap(const json& sources) {
    for (json& entry : detail::iterate(sources)) {
      const json& name = get_or(entry, "name");
      if (!display::truthy(name)) continue;
      detail::require_hashable(name);
      json key = name;
      bool replaced = false;
      for (auto& [existing, stored] : entries_) {
        if (existing == key) {
          stored = std::move(entry);
          replaced = true;
          break;
        }
      }
      if (!replaced) entries_.emplace_back(std::move(key), std::move(entry));
    }
  }
  const json* find(const json& name) const {
    detail::require_hashable(name);
    for (const auto& [existing, stored] : entries_) {
      if (existing == name) return &stored;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<json, json>> entries_;
};

bool table_exists(Connection& con, const std::string& table) {
  Value count = con.query_value("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = ?", {Value{table}});
  const auto* number = std::get_if<int64_t>(&count);
  return number != nullptr && *number > 0;
}

// One SELECT of consent rows for a usable mapping, or nullopt (after its warning) for a mapping
// that one of the skip rules rejects.
std::optional<std::string> consent_part(Connection& con, const SourceMap& sources, const json& mapping) {
  const json& source = get_or(mapping, "source");
  if (!display::truthy(source)) {
    logger()->warn("Skipping consent mapping with missing 'source' field");
    return std::nullopt;
  }
  const std::string source_text = text_form(source);
  const json* source_config = sources.find(source);
  if (source_config == nullptr) {
    logger()->warn("Skipping consent mapping for source '{}' - source config not found", source_text);
    return std::nullopt;
  }
  const std::string table = sanitize_table_name(source_text);
  if (!table_exists(con, table)) {
    logger()->warn("Skipping consent mapping for source '{}' - table '{}' not found in connection", source_text, table);
    return std::nullopt;
  }
  const json& effective_date = get_or(mapping, "effective_date");
  const json& purpose = get_or(mapping, "purpose");
  const json& medium = get_or(mapping, "medium");
  if (!display::truthy(effective_date) || !display::truthy(purpose) || !display::truthy(medium)) {
    logger()->warn("Skipping consent mapping for source '{}' - missing required fields", source_text);
    return std::nullopt;
  }
  if (!is_one_of(purpose, {"promotional", "transactional"})) {
    logger()->warn("Skipping consent mapping for source '{}' - invalid purpose '{}'", source_text, text_form(purpose));
    return std::nullopt;
  }
  if (!is_one_of(medium, {"email", "sms", "targeted_advertising"})) {
    logger()->warn("Skipping consent mapping for source '{}' - invalid medium '{}'", source_text, text_form(medium));
    return std::nullopt;
  }
  const bool is_fact = get_or(*source_config, "type", json("dimension")) == "fact";
  const json& id_column = get_or(*source_config, "id_column");
  std::string match;
  if (is_fact) {
    const json& dim_source = get_or(*source_config, "dim_source");
    if (!display::truthy(id_column) || !display::truthy(dim_source)) {
      logger()->warn("Skipping consent mapping for fact source '{}' - missing id_column or dim_source", source_text);
      return std::nullopt;
    }
    const json* dim_config = sources.find(dim_source);
    if (dim_config == nullptr) {
      logger()->warn("Skipping consent mapping for fact source '{}' - dim_source '{}' not found", source_text,
                     text_form(dim_source));
      return std::nullopt;
    }
    // The fact's own rows are joined, but only to the graph rows of the dataset its ids refer to.
    match = build_source_dataset_match(text_form(dim_source), *dim_config);
  } else {
    if (!display::truthy(id_column)) {
      logger()->warn("Skipping consent mapping for dimension source '{}' - missing id_column", source_text);
      return std::nullopt;
    }
    match = build_source_dataset_match(source_text, *source_config);
  }
  const json& column = get_or(mapping, "column");
  const json& status = get_or(mapping, "status");
  if (!display::truthy(column) && !display::truthy(status)) {
    logger()->warn("Skipping consent mapping for source '{}' - missing both 'column' and 'status'", source_text);
    return std::nullopt;
  }

  const std::string table_ref = sanitize_sql_identifier(table);
  const std::string id = sanitize_sql_identifier(detail::lower_text(id_column));
  const std::string effective = table_ref + "." + sanitize_sql_identifier(detail::lower_text(effective_date));
  std::string state;
  std::vector<std::string> filters;
  if (display::truthy(column)) {
    const std::string value = table_ref + "." + sanitize_sql_identifier(detail::lower_text(column));
    const std::string normalised = "TRIM(UPPER(CAST(" + value + " AS VARCHAR)))";
    state = "CASE\n            WHEN " + normalised + " IN ('TRUE', 'GRANTED', 'YES', '1') THEN 'granted'\n" +
            "            WHEN " + normalised + " IN ('FALSE', 'DENIED', 'NO', '0') THEN 'denied'\n" +
            "            ELSE 'unknown'\n        END";
    filters.push_back(value + " IS NOT NULL");
  } else {
    state = escape_sql_string_literal(detail::lower_text(status));
  }
  filters.push_back(effective + " IS NOT NULL");

  // Offsets written after a blank ("10:00:00 +0000") join their time, and those without a colon
  // ("+0530") get one, which the zone-aware cast needs.
  const auto text_effective_at_of = [](const std::string& column) {
    const std::string text = "CAST(" + column + " AS VARCHAR)";
    const std::string normalised = "regexp_replace(" + sql_normalize_timestamp_varchar(column) +
                                   ", '([+-][0-9]{2})([0-9]{2})$', '\\1:\\2')";
    // The DATE cast reads the day of anything that starts with one: it is the last resort only
    // for a value without a time of day, since a time it dropped would be a value that did not
    // read. A date beyond the timestamp range (year 300000) is a valid DATE whose plain cast to
    // TIMESTAMP fails the whole statement; the outer TRY_CAST makes it NULL like any other
    // unreadable date.
    return "COALESCE(TRY_CAST(" + normalised + " AS TIMESTAMPTZ), TRY_CAST(" + normalised +
           " AS TIMESTAMP), CASE WHEN NOT regexp_matches(" + text + ", '[0-9]:[0-9]') THEN TRY_CAST(TRY_CAST(" +
           text + " AS DATE) AS TIMESTAMP) END)";
  };
  const std::string effective_column = detail::lower_text(effective_date);
  const std::string column_type = get_duckdb_column_type(con, table, effective_column);
  const bool utc = session_is_utc(con);
  const auto effective_at_of = [&](const std::string& column) {
    return typed_instant_sql(column_type, column, utc).value_or(text_effective_at_of(column));
  };
  const std::string effective_at = effective_at_of(effective);
  warn_about_unreadable_dates(con, *logger(), table, effective_column,
                              effective_at_of(sanitize_sql_identifier(effective_column)),
                              "Consent source '" + source_text + "'", "effective date column",
                              "those consent states have no effective date",
                              !typed_instant_sql(column_type, effective_column, utc).has_value());

  std::string filter;
  for (const std::string& condition : filters) filter += (filter.empty() ? "" : " AND ") + condition;
  return "    SELECT\n        ig.profile_id,\n        " + escape_sql_string_literal(source_text) +
         " AS consent_source,\n        " + escape_sql_string_literal(text_form(medium)) +
         " AS consent_medium,\n        " + escape_sql_string_literal(text_form(purpose)) +
         " AS consent_purpose,\n        " + state + " AS consent_state,\n        " + effective_at +
         " AS consent_effective_at\n    FROM id_graph AS ig\n    INNER JOIN " + table_ref + " ON (" + match +
         ") AND CAST(ig.source_id AS VARCHAR) = CAST(" + table_ref + "." + id + " AS VARCHAR)\n    WHERE " + filter;
}

std::string precedence_expression(const json& conflict_precedence) {
  std::string cases;
  int position = 0;
  for (const json& entry : detail::iterate(conflict_precedence)) {
    ++position;
    if (!cases.empty()) cases += " ";
    cases += "WHEN consent_state = " + escape_sql_string_literal(detail::lower_text(entry)) + " THEN " +
             std::to_string(position);
  }
  if (cases.empty()) {
    cases =
        "WHEN consent_state = 'denied' THEN 1 WHEN consent_state = 'unknown' THEN 2 "
        "WHEN consent_state = 'granted' THEN 3";
  }
  return "CASE " + cases + " ELSE 999 END";
}

void build(Connection& con, const json& config, const SourceMap& sources) {
  const json& consent = get_or(config, "consent", detail::empty_mapping());
  if (!consent.is_object()) {
    throw RuntimeError("consent configuration must be a dictionary with 'mappings' and 'conflict_precedence'");
  }
  const json& mappings = get_or(consent, "mappings", detail::empty_list());
  if (!display::truthy(mappings)) throw RuntimeError("No consent mappings found in configuration");
  static const json default_precedence = json::array({"denied", "unknown", "granted"});
  const json& conflict_precedence = get_or(consent, "conflict_precedence", default_precedence);

  std::vector<std::string> parts;
  for (const json& mapping : detail::iterate(mappings)) {
    if (auto part = consent_part(con, sources, mapping)) parts.push_back(std::move(*part));
  }
  if (parts.empty()) throw RuntimeError("No valid consent mappings found after processing");

  std::vector<std::string> key_columns;
  for (const char* column :
       {"profile_id", "consent_source", "consent_medium", "consent_purpose", "consent_effective_at"}) {
    key_columns.push_back(sanitize_sql_identifier(column));
  }
  // The latest consent per key wins (an undated one loses to any dated one, as NULLs sort last in
  // DuckDB's default descending order), then the state that the conflict precedence puts first,
  // then the greater state text, so that even a full tie has one answer. One grouping with
  // arg_max picks it: ranking every row with ROW_NUMBER sorted millions of rows to keep one per key.
  const std::string statement =
      "CREATE OR REPLACE TABLE fct_zuvo_consent AS\nWITH consent_raw AS (\n" + display::join(parts, "\nUNION ALL\n") +
      "\n),\nconsent_deduplicated AS (\n"
      "    SELECT profile_id, consent_source, consent_medium, consent_purpose,\n"
      "        arg_max(consent_state, struct_pack(\n"
      "            dated := consent_effective_at IS NOT NULL,\n"
      "            effective_at := COALESCE(consent_effective_at, TIMESTAMPTZ '-infinity'),\n"
      "            preferred := -(" + precedence_expression(conflict_precedence) + "),\n"
      "            state := consent_state\n"
      "        )) AS consent_state,\n"
      "        max(consent_effective_at) AS consent_effective_at\n"
      "    FROM consent_raw\n"
      "    GROUP BY profile_id, consent_source, consent_medium, consent_purpose\n)\nSELECT\n    " +
      build_deterministic_hash_expr(key_columns, "hash_id", "sha256") +
      ",\n    profile_id,\n    consent_source,\n    consent_medium,\n    consent_purpose,\n    consent_state,\n"
      "    consent_effective_at,\n    CURRENT_TIMESTAMP AS computed_at\nFROM consent_deduplicated\n"
      "ORDER BY profile_id, consent_source, consent_medium, consent_purpose\n";

  const std::string query_id = generate_query_id(statement);
  log_query_debug(statement, query_id, "build_customer_consent");
  try {
    con.execute(statement);
  } catch (const std::exception& error) {
    throw_chained(RuntimeError("Failed to execute consent query in build_customer_consent (query_id: " + query_id +
                               "). Error: " + error.what() + ". Check DEBUG logs for full query."));
  }
}

}  // namespace

void build_customer_consent(Connection& con, const nlohmann::ordered_json& config,
                            [[maybe_unused]] PhaseTimings* phase_timings_sec) {
  detail::require_config_mapping(config);
  // Only the zone-aware cast of effective dates needs it.
  load_icu(con);
  // A malformed sources list fails here as it is, outside the builder's own failure policy.
  const SourceMap sources(get_or(config, "sources", detail::empty_list()));
  run_builder("build_customer_consent", [&] { build(con, config, sources); });
}

}  // namespace velora::zuvo_compiler::transform
