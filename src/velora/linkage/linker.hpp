#pragma once
// A record linker over one table of the caller's DuckDB database.
//
// The linker numbers the input records 0..n-1 in the order of their unique id (in a working table
// beside the input, holding only the columns it compares or blocks on), builds candidate pairs
// from the blocking rules in SQL, scores them with the Fellegi-Sunter model and clusters linked
// pairs with a union-find over pairs streamed back in chunks. Every step is repeatable: the same input and settings give the same clusters.
//
// Model choices:
//   - m probabilities: the comparison defaults (see comparison.hpp); m is never trained.
//   - u probabilities: from at most `max_pairs` record pairs drawn with a fixed seed (all pairs
//     when there are no more than that). Each non-null level's count gets U_PSEUDO_COUNT added
//     before dividing: u = (count + 1/2) / (pairs with both values + L/2) for L levels. A level
//     the sample never shows thus gets a small but sample-sized u (about 5e-5 for 10,000 pairs),
//     never a tiny floor that would outweigh every other comparison.
//   - prior (probability that two random records match): the number of record pairs satisfying
//     at least one deterministic matching rule, divided by the recall and by n(n-1)/2, capped at
//     1; 0 when no pair satisfies a rule or there are fewer than two records. Until estimated it
//     is DEFAULT_PROBABILITY_TWO_RANDOM_RECORDS_MATCH.
//   - match weight = log2(prior / (1 - prior)) + sum of log2(m / u) of each comparison's level
//     (the null level adds 0); match probability = 2^w / (1 + 2^w).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/duckdb.hpp"
#include "velora/linkage/block_groups.hpp"
#include "velora/linkage/blocking.hpp"
#include "velora/linkage/comparison.hpp"
#include "velora/linkage/duckdb_api.hpp"
#include "velora/linkage/settings.hpp"

namespace velora::linkage {

inline constexpr uint64_t DEFAULT_SAMPLING_SEED = 42;
inline constexpr double U_PSEUDO_COUNT = 0.5;
inline constexpr double DEFAULT_PROBABILITY_TWO_RANDOM_RECORDS_MATCH = 0.0001;
// The cluster column of a clustering result.
inline constexpr const char* CLUSTER_ID_COLUMN = "cluster_id";

namespace detail {
struct LinkerState;
}

// Candidate pairs held in a working table of the database.
class PairsTable {
 public:
  const std::string& table_name() const { return table_; }
  // Whether the pairs are scored (predictions are, links are not). The table holds the match
  // weight; the relation shows the match probability beside it.
  bool has_match_probability() const { return scored_; }
  int64_t row_count() const;
  // The pairs with both records' unique ids ("<id>_l", "<id>_r"), then match_key (the position
  // of the first blocking rule that pairs them), the scores of predictions, the comparison levels
  // when retained, and the compared values of both records when retained.
  Relation as_duckdbpyrelation() const;

 private:
  friend class Inference;
  friend class Clustering;
  PairsTable(std::shared_ptr<detail::LinkerState> state, std::string table, bool scored)
      : state_(std::move(state)), table_(std::move(table)), scored_(scored) {}

  std::shared_ptr<detail::LinkerState> state_;
  std::string table_;
  bool scored_;
};

// Every input record with its cluster.
class ClusterResult {
 public:
  int64_t cluster_count() const { return cluster_count_; }
  // Every column of the input table, then CLUSTER_ID_COLUMN: the unique id of the cluster's
  // record that comes first by unique id. One row per input record, in no particular order.
  Relation as_duckdbpyrelation() const;

 private:
  friend class Clustering;
  ClusterResult(std::shared_ptr<detail::LinkerState> state, std::string table, int64_t clusters)
      : state_(std::move(state)), table_(std::move(table)), cluster_count_(clusters) {}

  std::shared_ptr<detail::LinkerState> state_;
  std::string table_;  // each input row's number and the record number of its cluster's first record
  int64_t cluster_count_;
};

class Training {
 public:
  // Sets every comparison level's u probability from random record pairs (see the file comment).
  void estimate_u_using_random_sampling(int64_t max_pairs, uint64_t seed = DEFAULT_SAMPLING_SEED);
  // Sets the prior from the pairs that satisfy at least one of the rules; `recall` (0 < recall
  // <= 1) is the share of true matches the rules are taken to find.
  void estimate_probability_two_random_records_match(const std::vector<BlockingRule>& deterministic_matching_rules,
                                                     double recall);

 private:
  friend class Linker;
  explicit Training(std::shared_ptr<detail::LinkerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LinkerState> state_;
};

class Inference {
 public:
  // Every candidate pair of the blocking rules, scored.
  PairsTable predict();
  // Every pair that satisfies at least one blocking rule, unscored.
  PairsTable deterministic_link();

 private:
  friend class Linker;
  explicit Inference(std::shared_ptr<detail::LinkerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LinkerState> state_;
};

class Clustering {
 public:
  // Connected components of the pairs whose match_probability is at least the threshold, or of
  // every pair without a threshold; a record in no such pair is a cluster of its own.
  ClusterResult cluster_pairwise_predictions_at_threshold(
      const PairsTable& pairs, std::optional<double> threshold_match_probability = std::nullopt);

 private:
  friend class Linker;
  explicit Clustering(std::shared_ptr<detail::LinkerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LinkerState> state_;
};

class Linker {
 public:
  // `input_table_name` names a table of db_api's database; its rows are the records. The table
  // must not change while the linker and its results are in use. `groups`, when given, are the
  // blocking rules' groups over that table, made by the caller for the same rules (ValueError
  // otherwise); the linker then groups nothing itself. Used only while constructing.
  Linker(std::string input_table_name, SettingsCreator settings, DuckDBAPI db_api, const BlockGroups* groups = nullptr);

  Training training() { return Training(state_); }
  Inference inference() { return Inference(state_); }
  Clustering clustering() { return Clustering(state_); }

  const std::vector<Comparison>& comparisons() const;
  double probability_two_random_records_match() const;
  int64_t record_count() const;

 private:
  std::shared_ptr<detail::LinkerState> state_;
};

}  // namespace velora::linkage
