/*
 * Runs the linkage over the staging table and stores its clusters as the person table. The JSON
 * overload only checks and reads the settings before calling the other one, which picks the usable
 * comparisons, builds the linker and gets pairs either from the probabilistic model or from the
 * blocking rules alone. Both branches end in a cluster result that is written out once, after
 * which the blocking diagnostics are taken. The caller's groups serve both the linker and the
 * diagnostics.
 */
#include "velora/id_linker/cluster_assignment.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/id_linker/blocking_diagnostics.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/linkage_settings.hpp"
#include "velora/linkage/linker.hpp"

namespace velora::id_linker {

namespace {

using json = nlohmann::ordered_json;

constexpr int64_t U_SAMPLE_PAIRS = 10000;
constexpr double MATCHING_RULES_RECALL = 0.8;

// Nothing means that the column has no comparison, and the caller then leaves it out. The
// Jaro-Winkler thresholds are similarities, listed from strict to loose; the Levenshtein ones are
// edit distances, so they rise instead.
std::optional<linkage::Comparison> comparison_for(const std::string& column) {
  if (column == "first_name" || column == "last_name") return linkage::JaroWinklerAtThresholds(column, {0.9, 0.7});
  if (column == "birthdate") return linkage::ExactMatch(column);
  if (column == "email") return linkage::LevenshteinAtThresholds(column, {1, 2});
  return std::nullopt;
}

// Gives one blocking rule for each entry, in the same order; used for the blocking rules and for
// the matching rules alike.
std::vector<linkage::BlockingRule> block_on_each(const std::vector<detail::RuleColumns>& rules) {
  std::vector<linkage::BlockingRule> blocking;
  for (const auto& rule : rules) blocking.push_back(linkage::block_on(rule.names));
  return blocking;
}

// A prior of 0 scores every pair as a non-match: not even two identical records would link, and
// the run would report success. That happens when the matching rules match no pair of records;
// with fewer than two records there is nothing to link anyway.
void require_a_prior_above_zero(const linkage::Linker& linker, const detail::LinkageSettings& settings) {
  // Must run after the prior has been estimated, since it judges the linker's current value.
  if (linker.probability_two_random_records_match() > 0.0 || linker.record_count() < 2) return;
  throw ValueError("The probabilistic model's 'matching_rules' match no pair of the " +
                   std::to_string(linker.record_count()) +
                   " staged records, so the prior they estimate is 0 and no two records could link: " +
                   display::repr(settings.matching_rules_value) +
                   ". List a rule whose columns two records of one person share, such as {'columns': ['email']}.");
}

}  // namespace

json assign_clusters(Connection& connection, const json& linkage_settings, double match_threshold,
                     PhaseTimings& step_timings, const linkage::BlockGroups* groups) {
  detail::require_settings_mapping(linkage_settings);
  if (!connection.is_open()) detail::throw_connection_not_initialized();
  return assign_clusters(connection, detail::read_linkage_settings(linkage_settings), match_threshold, step_timings,
                         groups);
}

json assign_clusters(Connection& connection, const detail::LinkageSettings& settings, double match_threshold,
                     PhaseTimings& step_timings, const linkage::BlockGroups* groups) {
  if (!connection.is_open()) detail::throw_connection_not_initialized();
  // Cleared only once the connection is known to be open, so a call refused for a closed
  // connection leaves the earlier timings in place.
  step_timings.clear();

  const DataFrame table_info =
      connection.query_df("PRAGMA table_info(" + std::string(constants::TEMP_TABLE_NAME) + ")");
  std::vector<std::string> staging_columns;
  for (size_t row = 0; row < table_info.num_rows(); ++row) {
    staging_columns.push_back(std::get<std::string>(table_info.column(1).at(row)));
  }

  std::vector<linkage::Comparison> comparisons;
  for (const auto& name : settings.comparisons) {
    // A comparison on a column that the staging table lacks is dropped here, before it can reach
    // the linker. The order of the settings is kept.
    if (std::find(staging_columns.begin(), staging_columns.end(), name) == staging_columns.end()) continue;
    if (auto comparison = comparison_for(name)) comparisons.push_back(std::move(*comparison));
  }

  linkage::SettingsCreator linker_settings{
      .link_type = "dedupe_only",
      .comparisons = std::move(comparisons),
      .unique_id_column_name = constants::UNIQUE_ID_COLUMN_NAME,
      .blocking_rules_to_generate_predictions = block_on_each(settings.blocking_rules),
      .retain_matching_columns = false,
      .retain_intermediate_calculation_columns = false,
      .em_convergence = 0.01,
  };
  // The linker settings are moved from here, so linker_settings must not be used afterwards.
  linkage::Linker linker(constants::TEMP_TABLE_NAME, std::move(linker_settings), linkage::DuckDBAPI(connection), groups);

  // Declared outside the branches because the result of either one is written to the person table
  // after them.
  std::optional<linkage::ClusterResult> clusters;
  if (settings.probabilistic()) {
    // The prior first: when it comes out 0 the run is refused before any further work.
    linker.training().estimate_probability_two_random_records_match(block_on_each(settings.matching_rules),
                                                                     MATCHING_RULES_RECALL);
    require_a_prior_above_zero(linker, settings);
    linker.training().estimate_u_using_random_sampling(U_SAMPLE_PAIRS);
    // Declared outside the braces so that the pairs outlive the prediction timer; the braces end
    // that timer before the clustering timer starts, which keeps the two steps apart.
    std::optional<linkage::PairsTable> predictions;
    {
      PhaseTimer timer(step_timings, "assign_clusters_predict");
      predictions = linker.inference().predict();
    }
    PhaseTimer timer(step_timings, "assign_clusters_cluster_pairwise");
    clusters = linker.clustering().cluster_pairwise_predictions_at_threshold(*predictions, match_threshold);
  } else {
    std::optional<linkage::PairsTable> links;
    {
      PhaseTimer timer(step_timings, "assign_clusters_deterministic_link");
      links = linker.inference().deterministic_link();
    }
    PhaseTimer timer(step_timings, "assign_clusters_cluster_pairwise");
    // Deterministic links carry no threshold here: match_threshold plays no part in this branch.
    clusters = linker.clustering().cluster_pairwise_predictions_at_threshold(*links);
  }
  {
    PhaseTimer timer(step_timings, "assign_clusters_to_table");
    clusters->as_duckdbpyrelation().to_table(constants::PERSON_TABLE_NAME);
  }

  // The person table already exists at this point, so an exception from the diagnostics leaves it
  // behind unless the caller rolls back.
  json diagnostics = detail::compute_blocking_diagnostics(connection, settings.blocking_rules, groups);
  if (!diagnostics.is_array() && !diagnostics.is_null()) {
    throw TypeError("The blocking diagnostics must be a list, got " + display::repr(diagnostics));
  }
  return diagnostics;
}

}  // namespace velora::id_linker
