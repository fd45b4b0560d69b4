#pragma once
// The result of one profile-compiler run: owner of the run's DuckDB connection, with the output
// tables, the input summary, the output checks and the phase timings.

#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/core/phase_timings.hpp"
#include "velora/export.hpp"
#include "velora/zuvo_compiler/table_names.hpp"
#include "velora/zuvo_compiler/validation/output_audit.hpp"
#include "velora/zuvo_compiler/zuvo_table_result.hpp"

namespace velora::zuvo_compiler {

using validation::ValidationChecks;

// What a run loaded: identity-graph rows and distinct profiles, the row count of every
// configured source table that holds rows (by configured name, in code-point order), and which
// of those are fact sources. Immutable once made.
class VELORA_EXPORT InputSummary {
 public:
  InputSummary(int64_t id_graph_rows, int64_t id_graph_distinct_profiles, std::map<std::string, int64_t> source_rows,
               std::set<std::string> fact_source_names)
      : id_graph_rows_(id_graph_rows),
        id_graph_distinct_profiles_(id_graph_distinct_profiles),
        source_rows_(std::move(source_rows)),
        fact_source_names_(std::move(fact_source_names)) {}

  int64_t id_graph_rows() const { return id_graph_rows_; }
  int64_t id_graph_distinct_profiles() const { return id_graph_distinct_profiles_; }
  const std::map<std::string, int64_t>& source_rows() const { return source_rows_; }
  const std::set<std::string>& fact_source_names() const { return fact_source_names_; }

  friend bool operator==(const InputSummary&, const InputSummary&) = default;

 private:
  int64_t id_graph_rows_;
  int64_t id_graph_distinct_profiles_;
  std::map<std::string, int64_t> source_rows_;
  std::set<std::string> fact_source_names_;
};

// Counts what `con` holds for the configuration: one distinct-profile query on id_graph over the
// configured `id_graph.profile_id_column` ("PROFILE_ID" when not configured), then every named
// source whose table exists and is not empty. TypeError when `config` is not a mapping; a missing
// id_graph table fails with DuckDB's error.
VELORA_EXPORT InputSummary collect_input_summary(Connection& con, const nlohmann::ordered_json& config);

class VELORA_EXPORT ZuvoResult {
 public:
  // Takes over `con`: from now on the result closes it. Reads the input summary and the fact
  // tables at once; a fact source whose table the fact step did not build is left out of the
  // result with a warning. TypeError when `config` is not a mapping. When construction fails the
  // connection is not closed and stays with the caller.
  ZuvoResult(Connection con, nlohmann::ordered_json config, ValidationChecks validation_checks,
             std::optional<PhaseTimings> phase_timings_sec = std::nullopt);

  const nlohmann::ordered_json& config() const { return config_; }
  const InputSummary& input_summary() const { return input_summary_; }

  // A new table object on every call; reading it needs the result to be open.
  ZuvoTableResult demographics() const { return table(DUCKDB_DIMENSIONS); }
  ZuvoTableResult metrics() const { return table(DUCKDB_METRICS); }
  ZuvoTableResult consent() const { return table(DUCKDB_CONSENT); }
  ZuvoTableResult segments() const { return table(DUCKDB_SEGMENTS); }

  // Fact source name -> DuckDB table, for the fact tables that exist, in configuration order.
  FactTableMap fact_duckdb_tables() const { return fact_duckdb_tables_; }
  // Fact source name -> a new table object, in the same order.
  std::vector<std::pair<std::string, ZuvoTableResult>> enriched_facts() const;

  ValidationChecks validation_checks() const { return validation_checks_; }
  // The configured `output_names` (an object; empty when none were configured), without defaults.
  nlohmann::ordered_json output_names() const { return output_names_; }
  // None when no timings are held or the held mapping is empty.
  std::optional<PhaseTimings> phase_timings_sec() const;
  // Merges `timings` into the held mapping (new keys appended, existing ones updated in place).
  void update_phase_timings(const PhaseTimings& timings);

  // Row count of the table of that name; DuckDB's error when it is missing or the result closed.
  int64_t table_count(std::string_view table_name);
  // The table of that name (a dotted name is schema-qualified) as a relation on the owned
  // connection; DuckDB's error when it does not exist.
  Relation to_relation(std::string_view table_name);
  // Output name -> table frame: the four profile tables, then every fact table. A name given
  // twice keeps its first position and its last frame.
  std::vector<std::pair<std::string, DataFrame>> to_dict();

  // The run summary: input rows, output rows counted now, and the check results.
  void print_summary(std::ostream& out = std::cout);

  // Closes the owned connection. What the result holds stays readable.
  void close() { con_.close(); }

 private:
  ZuvoTableResult table(const std::string& name) const { return ZuvoTableResult(con_, name); }
  std::string fact_output_name(std::string_view suffix) const;
  std::string profile_output_name(const char* key, const char* duckdb_name) const;

  Connection con_;
  nlohmann::ordered_json config_;
  ValidationChecks validation_checks_;
  nlohmann::ordered_json output_names_;
  FactTableMap fact_duckdb_tables_;
  std::optional<PhaseTimings> phase_timings_sec_;
  InputSummary input_summary_;
  std::string dim_name_;
  std::string metrics_name_;
  std::string consent_name_;
  std::string segments_name_;
};

// "1,234,567": decimal digits with a comma between groups of three, counted from the right.
VELORA_EXPORT std::string grouped_number(int64_t value);

}  // namespace velora::zuvo_compiler
