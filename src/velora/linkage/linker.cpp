#include "velora/linkage/linker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include "velora/core/any_insertion_order.hpp"
#include "velora/core/cleanup.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/linkage/bounded_levenshtein.hpp"
#include "velora/linkage/union_find.hpp"

namespace velora::linkage {

namespace detail {

struct LinkerState {
  Connection connection;
  SettingsCreator settings;
  std::string input_table;
  // Each input record's number (RID), its row in the input (SOURCE_ROW), its unique id and the
  // columns the comparisons read: a narrow copy, so that pairs never drag whole records. It also
  // holds each blocking rule's integer key (see block_key).
  std::string records_table;
  int64_t record_count = 0;
  // SQL type of the record numbers: INTEGER whenever the records fit, since pair tables hold two
  // of them per pair and narrower columns are a good part of the cost of writing many pairs.
  std::string rid_type = "BIGINT";
  double prior = DEFAULT_PROBABILITY_TWO_RANDOM_RECORDS_MATCH;
  // Per comparison: the bounded Levenshtein SQL function it uses, or empty.
  std::vector<std::string> levenshtein_functions;
};

}  // namespace detail

namespace {

using detail::LinkerState;

constexpr const char* RID = "__velora_rid";
constexpr const char* SOURCE_ROW = "__velora_source_row";
constexpr const char* RID_L = "__velora_rid_l";
constexpr const char* RID_R = "__velora_rid_r";
constexpr const char* ROOT_RID = "__velora_root_rid";
// Pairs per record from which the records table is laid out block by block (see Linker::Linker).
constexpr int64_t LAYOUT_PAIRS_PER_RECORD = 2;

std::string q(std::string_view name) { return sql::quote_identifier(name); }

std::string sql_double(double value) {
  if (std::isnan(value)) return "CAST('nan' AS DOUBLE)";
  if (std::isinf(value)) return value > 0 ? "CAST('inf' AS DOUBLE)" : "CAST('-inf' AS DOUBLE)";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return std::string("CAST(") + buffer + " AS DOUBLE)";
}

// The columns that the comparisons read, each once, in order of first use.
std::vector<std::string> compared_columns(const LinkerState& state) {
  std::vector<std::string> columns;
  for (const auto& comparison : state.settings.comparisons) {
    if (std::find(columns.begin(), columns.end(), comparison.column_name()) == columns.end()) {
      columns.push_back(comparison.column_name());
    }
  }
  return columns;
}

// The match_key of rule k in a pairs table: stored as narrow as the number of rules allows, shown
// as INTEGER (see MATCH_KEY_SHOWN).
std::string match_key_sql(size_t rule, size_t rule_count) {
  const char* type = rule_count <= 256 ? "UTINYINT" : rule_count <= 65536 ? "USMALLINT" : "INTEGER";
  return "CAST(" + std::to_string(rule) + " AS " + type + ")";
}
constexpr const char* MATCH_KEY_SHOWN = "CAST(p.match_key AS INTEGER) AS match_key";

std::string value_alias(size_t column_index, char side) {
  return q("__velora_v" + std::to_string(column_index) + "_" + side);
}

size_t column_index(const std::vector<std::string>& columns, const std::string& name) {
  return static_cast<size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin());
}

// The records table's column of rule k's blocking key: equal for two records exactly when the rule
// pairs them (see BlockGroups::key_sql). Integer keys make the self-joins and the test whether an
// earlier rule already pairs two records much cheaper than comparing the values, and let that
// test run inside the join.
std::string block_key(size_t rule) { return q("__velora_block_" + std::to_string(rule)); }

// One SELECT of the pairs that satisfy at least one of the settings' blocking rules, each pair once
// (l before r by record number) with match_key the position of the first rule that pairs it, and
// the values of `columns` for both records.
std::string candidate_pairs_sql(const LinkerState& state, const std::vector<std::string>& columns) {
  const auto& rules = state.settings.blocking_rules_to_generate_predictions;
  const std::string records = q(state.records_table);
  auto branch = [&](const std::string& match_key, const std::string& join_condition) {
    std::string sql = "SELECT l." + q(RID) + " AS " + q(RID_L) + ", r." + q(RID) + " AS " + q(RID_R) + ", " + match_key +
                      " AS match_key";
    for (size_t c = 0; c < columns.size(); ++c) {
      sql += ", l." + q(columns[c]) + " AS " + value_alias(c, 'l') + ", r." + q(columns[c]) + " AS " + value_alias(c, 'r');
    }
    return sql + " FROM " + records + " AS l JOIN " + records + " AS r ON " + join_condition;
  };
  if (rules.empty()) return branch("0", "FALSE");
  std::string sql;
  for (size_t k = 0; k < rules.size(); ++k) {
    // A pair belongs to the first rule that pairs it: rule k skips the pairs of every earlier rule.
    std::string condition = "l." + block_key(k) + " = r." + block_key(k) + " AND l." + q(RID) + " < r." + q(RID);
    for (size_t earlier = 0; earlier < k; ++earlier) {
      condition += " AND l." + block_key(earlier) + " <> r." + block_key(earlier);
    }
    if (k) sql += " UNION ALL ";
    sql += branch(match_key_sql(k, rules.size()), condition);
  }
  return sql;
}

// Distinct output names "gamma_<column>" for each comparison.
std::vector<std::string> gamma_names(const LinkerState& state) {
  std::vector<std::string> names;
  for (const auto& comparison : state.settings.comparisons) {
    std::string name = "gamma_" + comparison.column_name();
    for (int suffix = 2; std::find(names.begin(), names.end(), name) != names.end(); ++suffix) {
      name = "gamma_" + comparison.column_name() + "_" + std::to_string(suffix);
    }
    names.push_back(name);
  }
  return names;
}

// The match probability 2^w / (1 + 2^w) of a match weight w, written so that no power overflows.
// Predictions store only the weight: the probability follows from it exactly, and one column less
// to write is a good part of the cost of scoring many pairs.
std::string probability_sql(const std::string& weight) {
  return "CASE WHEN " + weight + " >= 0 THEN 1.0 / (1.0 + pow(2.0, -" + weight + ")) ELSE pow(2.0, " + weight +
         ") / (1.0 + pow(2.0, " + weight + ")) END";
}

std::string measure_alias(size_t comparison_index) { return q("__velora_m" + std::to_string(comparison_index)); }

// SELECT list entries of each comparison's measure, reading the values from the aliases of
// candidate_pairs_sql.
std::string measures_sql(const LinkerState& state, const std::vector<std::string>& columns) {
  std::string sql;
  const auto& comparisons = state.settings.comparisons;
  for (size_t i = 0; i < comparisons.size(); ++i) {
    const size_t c = column_index(columns, comparisons[i].column_name());
    sql += ", " + comparisons[i].measure_sql(value_alias(c, 'l'), value_alias(c, 'r'), state.levenshtein_functions[i]) +
           " AS " + measure_alias(i);
  }
  return sql;
}

int64_t count_rows(Connection& connection, const std::string& table) {
  return std::get<int64_t>(connection.query_value("SELECT count(*) FROM " + q(table)));
}

uint64_t next_random(uint64_t& state) {
  // splitmix64: small, fast and the same on every platform.
  state += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The rules that can add a pair to those of the rules before them: a rule is left out when an
// earlier rule's columns are among its own, since every pair it joins agrees on those too.
std::vector<BlockingRule> rules_adding_pairs(const std::vector<BlockingRule>& rules) {
  std::vector<BlockingRule> kept;
  for (const auto& rule : rules) {
    const std::set<std::string> columns(rule.columns().begin(), rule.columns().end());
    const bool implied = std::any_of(kept.begin(), kept.end(), [&](const BlockingRule& earlier) {
      return std::all_of(earlier.columns().begin(), earlier.columns().end(),
                         [&](const std::string& column) { return columns.count(column) > 0; });
    });
    if (!implied) kept.push_back(rule);
  }
  return kept;
}

// "l.a = r.a AND l.b = r.b ...": true when the rule joins the two records, NULL or false when not.
std::string rule_joins_sql(const BlockingRule& rule) { return rule.sql_condition("l", "r"); }

// One query counting the record pairs of `table` that satisfy at least one rule, each pair once,
// the way candidate pairs are formed: rule k counts only the pairs it joins that no earlier rule
// joins. The first rule needs no pairs at all: the sizes of its groups give its count. So the cost
// grows with the rules and their pairs, never with the number of sets of rules. Matching rules
// mark sure matches and so join few pairs: comparing an earlier rule's values on those pairs
// costs less than giving every record an integer key per rule first.
std::string pairs_satisfying_any_rule_sql(const std::string& table, const std::vector<BlockingRule>& rules) {
  const std::string input = q(table);
  std::string not_missing;
  std::string group;
  for (const auto& column : rules[0].columns()) {
    not_missing += std::string(not_missing.empty() ? "" : " AND ") + q(column) + " IS NOT NULL";
    group += std::string(group.empty() ? "" : ", ") + q(column);
  }
  std::string counts = "SELECT sum(n * (n - 1) // 2) AS pairs FROM (SELECT count(*) AS n FROM " + input + " WHERE " +
                       not_missing + " GROUP BY " + group + ")";
  for (size_t k = 1; k < rules.size(); ++k) {
    std::string condition = rule_joins_sql(rules[k]) + " AND l.rowid < r.rowid";
    for (size_t earlier = 0; earlier < k; ++earlier) {
      condition += " AND NOT coalesce(" + rule_joins_sql(rules[earlier]) + ", false)";
    }
    counts += " UNION ALL SELECT count(*) AS pairs FROM " + input + " AS l JOIN " + input + " AS r ON " + condition;
  }
  return "SELECT CAST(COALESCE(sum(pairs), 0) AS BIGINT) FROM (" + counts + ")";
}

}  // namespace

// --- Linker ----------------------------------------------------------------------------------

Linker::Linker(std::string input_table_name, SettingsCreator settings, DuckDBAPI db_api, const BlockGroups* groups)
    : state_(std::make_shared<LinkerState>()) {
  if (settings.link_type != "dedupe_only") {
    throw ValueError("Unsupported link_type '" + settings.link_type + "': only 'dedupe_only' is available");
  }
  state_->connection = db_api.connection();
  state_->settings = std::move(settings);
  state_->input_table = std::move(input_table_name);
  state_->records_table = DuckDBAPI::working_table_name("records");
  Connection& connection = state_->connection;
  for (const auto& comparison : state_->settings.comparisons) {
    state_->levenshtein_functions.push_back(comparison.kind() == ComparisonKind::Levenshtein
                                                ? ensure_bounded_levenshtein_function(connection, comparison.max_distance())
                                                : std::string());
  }
  // Records are numbered in unique-id order, so that the numbering, and with it every sample and
  // cluster, depends only on the input's content.
  const std::string& id = state_->settings.unique_id_column_name;
  std::vector<std::string> columns = {id};
  auto keep = [&](const std::string& column) {
    if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
  };
  // The rules' values are needed only for their keys, computed from the input as it is read.
  for (const auto& column : compared_columns(*state_)) keep(column);
  std::string select;
  for (const auto& column : columns) select += ", i." + q(column);
  const int64_t input_rows = std::get<int64_t>(connection.query_value("SELECT count(*) FROM " + q(state_->input_table)));
  if (input_rows <= std::numeric_limits<int32_t>::max()) state_->rid_type = "INTEGER";

  // The rules' groups decide how each block key is computed; a caller that has them already (the
  // large-block check made them) passes them in, so no rule is grouped twice.
  const auto& rules = state_->settings.blocking_rules_to_generate_predictions;
  std::vector<std::vector<std::string>> rule_columns;
  for (const auto& rule : rules) rule_columns.push_back(rule.columns());
  std::optional<BlockGroups> own_groups;
  if (groups == nullptr) {
    own_groups.emplace(connection, state_->input_table, rule_columns);
    groups = &*own_groups;
  } else if (groups->input_table() != state_->input_table || groups->rules() != rule_columns) {
    throw ValueError("The block groups were made for other rules or another table");
  }
  std::string keys;
  for (size_t k = 0; k < rules.size(); ++k) keys += ", " + groups->key_sql(k, "i") + " AS " + block_key(k);

  // A big block's pairs are found fastest when its records lie side by side: the join then meets
  // each record's block mates in memory it has just read, rather than one cache miss per pair (at
  // a million records with blocks of fifty, four times faster). The sort pays for itself only when
  // blocks are big, so the records are laid out by the rule that makes the most pairs, and only
  // when it makes several per record.
  std::string layout;
  int64_t most_pairs = 0;
  for (size_t k = 0; k < rules.size(); ++k) {
    const int64_t pairs = groups->pair_count(k);
    if (pairs > most_pairs) {
      most_pairs = pairs;
      layout = " ORDER BY " + block_key(k);
    }
  }
  if (most_pairs < LAYOUT_PAIRS_PER_RECORD * input_rows) layout.clear();

  // Numbering sorts the row numbers alone by unique id into a table of their own, whose row ids
  // are then the records' numbers (a table written from an ORDER BY keeps its order, whatever
  // the connection's setting), and joins them back by row: it costs far less than a window,
  // whose row_number over one sorted whole DuckDB computes on one thread, let alone one that
  // carries every column through the sort.
  const std::string numbering = DuckDBAPI::working_table_name("numbering");
  AnyInsertionOrder any_order(connection);
  run_then_clean_up(
      [&] {
        connection.execute("CREATE TEMP TABLE " + q(numbering) + " AS SELECT rowid AS " + q(SOURCE_ROW) + " FROM " +
                           q(state_->input_table) + " ORDER BY " + q(id) + " NULLS LAST, rowid");
        connection.execute("CREATE TEMP TABLE " + q(state_->records_table) + " AS SELECT i.rowid AS " + q(SOURCE_ROW) +
                           ", CAST(n.rowid AS " + state_->rid_type + ") AS " + q(RID) + select + keys + " FROM " +
                           q(state_->input_table) + " AS i JOIN " + q(numbering) + " AS n ON i.rowid = n." +
                           q(SOURCE_ROW) + layout);
      },
      [&] { connection.execute("DROP TABLE IF EXISTS " + q(numbering)); });
  state_->record_count = count_rows(connection, state_->records_table);
}

const std::vector<Comparison>& Linker::comparisons() const { return state_->settings.comparisons; }
double Linker::probability_two_random_records_match() const { return state_->prior; }
int64_t Linker::record_count() const { return state_->record_count; }

// --- Training --------------------------------------------------------------------------------

void Training::estimate_u_using_random_sampling(int64_t max_pairs, uint64_t seed) {
  if (max_pairs <= 0) throw ValueError("max_pairs must be a positive number of record pairs");
  LinkerState& state = *state_;
  auto& comparisons = state.settings.comparisons;
  if (comparisons.empty()) return;
  Connection& connection = state.connection;
  const std::string records = q(state.records_table);
  const int64_t n = state.record_count;
  const double all_pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;

  // Each comparison's count per level index (-1 for the null level) over the sampled pairs.
  std::vector<std::map<int64_t, int64_t>> counts(comparisons.size());
  if (n >= 2) {
    std::string sample_source;
    std::string sample_frame;
    if (all_pairs <= static_cast<double>(max_pairs)) {
      sample_source = records + " AS l JOIN " + records + " AS r ON l." + q(RID) + " < r." + q(RID);
    } else {
      // Pairs drawn with replacement from a fixed seed, so the same input gives the same u.
      Column left(RID_L, ColumnType::Int64);
      Column right(RID_R, ColumnType::Int64);
      left.resize(static_cast<size_t>(max_pairs));
      right.resize(static_cast<size_t>(max_pairs));
      uint64_t random = seed;
      const uint64_t count = static_cast<uint64_t>(n);
      for (size_t i = 0; i < static_cast<size_t>(max_pairs); ++i) {
        const uint64_t a = next_random(random) % count;
        uint64_t b = next_random(random) % (count - 1);
        if (b >= a) ++b;
        left.ints()[i] = static_cast<int64_t>(a);
        right.ints()[i] = static_cast<int64_t>(b);
        left.validity()[i] = 1;
        right.validity()[i] = 1;
      }
      sample_frame = DuckDBAPI::working_table_name("u_sample");
      connection.register_frame(sample_frame, DataFrame({std::move(left), std::move(right)}));
      sample_source = q(sample_frame) + " AS s JOIN " + records + " AS l ON l." + q(RID) + " = s." + q(RID_L) + " JOIN " +
                      records + " AS r ON r." + q(RID) + " = s." + q(RID_R);
    }
    const std::vector<std::string> columns = compared_columns(state);
    std::string measured = "SELECT 0 AS __velora_unused";
    for (size_t i = 0; i < comparisons.size(); ++i) {
      const std::string column = q(comparisons[i].column_name());
      measured += ", " + comparisons[i].measure_sql("l." + column, "r." + column, state.levenshtein_functions[i]) + " AS " +
                  measure_alias(i);
    }
    measured += " FROM " + sample_source;
    std::string sql = "WITH measured AS (" + measured + ") ";
    for (size_t i = 0; i < comparisons.size(); ++i) {
      std::vector<std::string> indexes;
      for (size_t level = 0; level < comparisons[i].levels().size(); ++level) indexes.push_back(std::to_string(level));
      if (i) sql += " UNION ALL ";
      sql += "SELECT " + std::to_string(i) + " AS comparison, " +
             comparisons[i].level_case_sql(measure_alias(i), "-1", indexes) +
             " AS level, count(*) AS pairs FROM measured GROUP BY ALL";
    }
    const DataFrame rows = connection.query_df(sql);
    if (!sample_frame.empty()) connection.unregister(sample_frame);
    for (size_t row = 0; row < rows.num_rows(); ++row) {
      const auto comparison = static_cast<size_t>(std::get<int64_t>(rows.column(0).at(row)));
      counts[comparison][std::get<int64_t>(rows.column(1).at(row))] += std::get<int64_t>(rows.column(2).at(row));
    }
  }
  for (size_t i = 0; i < comparisons.size(); ++i) {
    auto& levels = comparisons[i].levels();
    double observed = 0.0;
    for (size_t level = 0; level < levels.size(); ++level) observed += static_cast<double>(counts[i][static_cast<int64_t>(level)]);
    const double denominator = observed + U_PSEUDO_COUNT * static_cast<double>(levels.size());
    for (size_t level = 0; level < levels.size(); ++level) {
      levels[level].u_probability =
          (static_cast<double>(counts[i][static_cast<int64_t>(level)]) + U_PSEUDO_COUNT) / denominator;
    }
  }
}

void Training::estimate_probability_two_random_records_match(const std::vector<BlockingRule>& deterministic_matching_rules,
                                                              double recall) {
  if (!(recall > 0.0 && recall <= 1.0)) throw ValueError("recall must be greater than 0 and at most 1");
  LinkerState& state = *state_;
  const int64_t n = state.record_count;
  const std::vector<BlockingRule> rules = rules_adding_pairs(deterministic_matching_rules);
  if (rules.empty() || n < 2) {
    state.prior = 0.0;
    return;
  }
  const int64_t matched =
      std::get<int64_t>(state.connection.query_value(pairs_satisfying_any_rule_sql(state.input_table, rules)));
  const double all_pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
  state.prior = std::min(1.0, static_cast<double>(matched) / recall / all_pairs);
}

// --- Inference -------------------------------------------------------------------------------

PairsTable Inference::predict() {
  LinkerState& state = *state_;
  const auto& comparisons = state.settings.comparisons;
  const std::vector<std::string> columns = compared_columns(state);
  const std::vector<std::string> gammas = gamma_names(state);
  const bool keep_gammas = state.settings.retain_intermediate_calculation_columns;
  const double prior = state.prior;
  const double prior_weight = prior <= 0.0 ? -std::numeric_limits<double>::infinity()
                            : prior >= 1.0 ? std::numeric_limits<double>::infinity()
                                           : std::log2(prior / (1.0 - prior));

  std::string weight = sql_double(prior_weight);
  std::string gamma_columns;
  for (size_t i = 0; i < comparisons.size(); ++i) {
    std::vector<std::string> level_weights;
    std::vector<std::string> level_gammas;
    for (const auto& level : comparisons[i].levels()) {
      level_weights.push_back(sql_double(std::log2(level.m_probability / level.u_probability)));
      level_gammas.push_back(std::to_string(level.gamma));
    }
    weight += " + " + comparisons[i].level_case_sql(measure_alias(i), "0", level_weights);
    gamma_columns += ", " + comparisons[i].level_case_sql(measure_alias(i), "-1", level_gammas) + " AS " + q(gammas[i]);
  }
  const std::string ids = q(RID_L) + ", " + q(RID_R) + ", match_key";
  const std::string table = DuckDBAPI::working_table_name("predictions");
  const std::string sql =
      "CREATE TEMP TABLE " + q(table) + " AS SELECT " + ids + ", " + weight + " AS match_weight" +
      (keep_gammas ? gamma_columns : "") + " FROM (SELECT " + ids + measures_sql(state, columns) + " FROM (" +
      candidate_pairs_sql(state, columns) +
      ") AS pairs) AS measured";
  AnyInsertionOrder any_order(state.connection);
  state.connection.execute(sql);
  return PairsTable(state_, table, true);
}

PairsTable Inference::deterministic_link() {
  LinkerState& state = *state_;
  const std::string table = DuckDBAPI::working_table_name("links");
  AnyInsertionOrder any_order(state.connection);
  state.connection.execute("CREATE TEMP TABLE " + q(table) + " AS " +
                           candidate_pairs_sql(state, {}));
  return PairsTable(state_, table, false);
}

// --- Pairs and clusters ----------------------------------------------------------------------

int64_t PairsTable::row_count() const { return count_rows(state_->connection, table_); }

Relation PairsTable::as_duckdbpyrelation() const {
  const LinkerState& state = *state_;
  const std::string& id = state.settings.unique_id_column_name;
  std::string sql = "SELECT l." + q(id) + " AS " + q(id + "_l") + ", r." + q(id) + " AS " + q(id + "_r") + ", " + MATCH_KEY_SHOWN;
  if (scored_) {
    sql += ", p.match_weight, " + probability_sql("p.match_weight") + " AS match_probability";
    if (state.settings.retain_intermediate_calculation_columns) {
      for (const auto& gamma : gamma_names(state)) sql += ", p." + q(gamma);
    }
  }
  if (state.settings.retain_matching_columns) {
    for (const auto& column : compared_columns(state)) {
      sql += ", l." + q(column) + " AS " + q(column + "_l") + ", r." + q(column) + " AS " + q(column + "_r");
    }
  }
  const std::string records = q(state.records_table);
  sql += " FROM " + q(table_) + " AS p JOIN " + records + " AS l ON l." + q(RID) + " = p." + q(RID_L) + " JOIN " + records +
         " AS r ON r." + q(RID) + " = p." + q(RID_R);
  return Relation(state.connection, sql);
}

ClusterResult Clustering::cluster_pairwise_predictions_at_threshold(const PairsTable& pairs,
                                                                    std::optional<double> threshold_match_probability) {
  if (pairs.state_ != state_) throw ValueError("The pairs were made by another linker");
  if (threshold_match_probability && !pairs.has_match_probability()) {
    throw ValueError("Pairs without match probabilities cannot be clustered at a threshold");
  }
  LinkerState& state = *state_;
  Connection& connection = state.connection;
  const size_t n = static_cast<size_t>(state.record_count);
  DisjointSets sets(n);
  {
    std::string sql = "SELECT CAST(" + q(RID_L) + " AS BIGINT), CAST(" + q(RID_R) + " AS BIGINT) FROM " + q(pairs.table_name());
    std::vector<Value> params;
    if (threshold_match_probability) {
      sql += " WHERE " + probability_sql("match_weight") + " >= ?";
      params.push_back(*threshold_match_probability);
    }
    // Pairs can far outnumber records: read them as they stream, never all at once.
    QueryResult result = connection.query_streaming(sql, params);
    while (auto chunk = result.fetch_chunk()) {
      const int64_t* left = chunk->int64_data(0);
      const int64_t* right = chunk->int64_data(1);
      const size_t rows = chunk->size();
      for (size_t i = 0; i < rows; ++i) {
        const auto a = static_cast<size_t>(left[i]);
        const auto b = static_cast<size_t>(right[i]);
        if (a >= n || b >= n) throw AssertionError("Pair refers to a record outside the input");
        sets.unite(a, b);
      }
    }
  }
  // Each record's cluster is named by the unique id of its set's representative (its first record
  // by unique id). Only record numbers travel out of DuckDB and back: DuckDB looks the names up
  // itself as it writes the clustering result (see as_duckdbpyrelation). Copying a million ids
  // through here, one random read each, cost more than the lookup and the whole person-table
  // write together.
  const DataFrame numbered =
      connection.query_df("SELECT " + q(SOURCE_ROW) + ", CAST(" + q(RID) + " AS BIGINT) FROM " + q(state.records_table));
  if (numbered.num_rows() != n) throw AssertionError("The records table lost records");
  const auto& rids = numbered.column(1).ints();
  Column roots(ROOT_RID, ColumnType::Int64);
  roots.resize(n);
  int64_t cluster_count = 0;
  for (size_t row = 0; row < n; ++row) {
    const auto rid = static_cast<size_t>(rids[row]);
    const size_t root = sets.find(rid);
    if (root == rid) ++cluster_count;
    roots.ints()[row] = static_cast<int64_t>(root);
    roots.validity()[row] = 1;
  }
  Column source_rows = numbered.column(0);
  const std::string frame = DuckDBAPI::working_table_name("roots");
  const std::string table = DuckDBAPI::working_table_name("clusters");
  connection.register_frame(frame, DataFrame({std::move(source_rows), std::move(roots)}));
  run_then_clean_up(
      [&] {
        const AnyInsertionOrder any_order(connection);
        connection.execute("CREATE TEMP TABLE " + q(table) + " AS SELECT * FROM " + q(frame));
      },
      [&] { connection.unregister(frame); });
  return ClusterResult(state_, table, cluster_count);
}

Relation ClusterResult::as_duckdbpyrelation() const {
  const LinkerState& state = *state_;
  // Joined by row number, not laid side by side with the input (a positional join, which DuckDB
  // runs on one thread): writing every record's columns is most of the cost of the clustering
  // result.
  return Relation(state.connection, "SELECT i.*, k." + q(state.settings.unique_id_column_name) + " AS " +
                                        q(CLUSTER_ID_COLUMN) + " FROM " + q(state.input_table) + " AS i JOIN " +
                                        q(table_) + " AS c ON c." + q(SOURCE_ROW) + " = i.rowid JOIN " +
                                        q(state.records_table) + " AS k ON k." + q(RID) + " = c." + q(ROOT_RID));
}

}  // namespace velora::linkage
