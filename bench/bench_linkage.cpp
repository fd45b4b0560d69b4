// Record linkage on generated customer records: 1,000,000 records of which about 30% are
// duplicates of another record with a typo (in a name or the e-mail) or a missing phone.
//
//   BM_DeterministicLinkage   links on e-mail and phone rules, clusters, writes the person table
//   BM_ProbabilisticLinkage   scores first name, last name, birth date and e-mail on the pairs of
//                             e-mail, phone and birth-date rules (the birth-date rule alone gives
//                             about 20 million pairs), clusters at 0.7, writes the person table
//   BM_ProbabilisticLinkage1GB  the same with a 1 GB memory limit and a temporary directory
//
// Floors: what DuckDB itself costs for the same pairs on the same data, as bare SQL a careful user
// would write (records numbered beforehand, untimed; insertion order not preserved, like the
// linker's working tables). Only the pair statement is timed; the floors set candidate_pairs,
// pairs_per_second, pairs_per_cpu_second and pair_seconds, comparable with the linkage runs.
//   BM_DeterministicFloor     the e-mail and phone self-joins, each pair once (a pair of the phone
//                             rule is left out when the e-mail rule already pairs it), written as
//                             a table of record numbers and the rule; no clustering
//   BM_ProbabilisticFloor     the e-mail, phone and birth-date self-joins likewise; first and last
//                             name by jaro_winkler_similarity (with its 0.7 cutoff), birth date by
//                             equality and e-mail by levenshtein, each turned into levels with
//                             CASE; the levels' log2 Bayes factors summed with the prior into a
//                             match weight, written with the pair into a table; no clustering
//
// Counters: candidate_pairs, pairs_per_second (scoring, or link generation), pairs_per_cpu_second
// (the same per CPU second of all threads: times 8 it is the rate 8 idle cores reach), pair_seconds,
// cluster_seconds, table_seconds and end_to_end_seconds (linker set-up, training, pairs,
// clustering and the person table; data generation excluded).

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "velora/core/duckdb.hpp"
#include "velora/core/phase_timings.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/linkage/linkage.hpp"

namespace {

using namespace velora;
namespace c = velora::id_linker::constants;

constexpr int64_t RECORDS = 1'000'000;
constexpr int64_t DUPLICATES = RECORDS * 3 / 10;

// Fills the staging table with RECORDS records: RECORDS - DUPLICATES persons, then the duplicates.
void generate(Connection& connection) {
  std::string create = std::string("CREATE TABLE ") + c::TEMP_TABLE_NAME + " (" + c::UNIQUE_ID_COLUMN_NAME +
                       " VARCHAR UNIQUE, source_dataset VARCHAR, source_id VARCHAR, profile_id VARCHAR, "
                       "created_date TIMESTAMPTZ, modified_date TIMESTAMPTZ";
  for (const char* property : {"first_name", "last_name", "email", "phone", "street_address", "city", "state", "zip_code",
                               "country", "birthdate", "gender", "full_name", "full_address", "age"}) {
    create += std::string(", ") + property + " VARCHAR";
  }
  connection.execute(create + ")");
  const std::string persons = std::to_string(RECORDS - DUPLICATES);
  connection.execute(
      "CREATE TEMP TABLE bench_persons AS "
      "WITH s AS (SELECT ['an','be','ca','de','el','fi','ga','ho','is','jo','ka','li','ma','ne','or','pa','qu','ri',"
      "'sa','te','ul','vi','wy','zo'] AS syl) "
      "SELECT i AS person, "
      "syl[CAST(1 + hash('p' || i || '-1') % 24 AS BIGINT)] || syl[CAST(1 + hash('p' || i || '-2') % 24 AS BIGINT)] || CASE WHEN hash('p' || i || '-3') % 3 = 0 THEN syl[CAST(1 + hash('p' || i || '-4') % 24 AS BIGINT)] ELSE '' END AS first_name, "
      "syl[CAST(1 + hash('p' || i || '-5') % 24 AS BIGINT)] || syl[CAST(1 + hash('p' || i || '-6') % 24 AS BIGINT)] || syl[CAST(1 + hash('p' || i || '-7') % 24 AS BIGINT)] AS last_name, "
      "'+1' || CAST(2000000000 + hash('p' || i || '-8') % 7000000000 AS VARCHAR) AS phone, "
      "CAST(DATE '1940-01-01' + CAST(hash('p' || i || '-9') % 25000 AS INTEGER) AS VARCHAR) AS birthdate "
      "FROM range(" + persons + ") t(i), s");
  // A typo replaces one character with 'x'.
  auto typo = [](const std::string& column, const std::string& salt) {
    const std::string position = "CAST(hash('d' || j || '-" + salt + "') % length(" + column + ") AS BIGINT)";
    return "substr(" + column + ", 1, " + position + ") || 'x' || substr(" + column + ", " + position + " + 2)";
  };
  const std::string email = "first_name || '.' || last_name || CAST(person % 1000 AS VARCHAR) || '@example.com'";
  connection.execute(std::string("INSERT INTO ") + c::TEMP_TABLE_NAME +
                     " (record_uid, source_dataset, source_id, first_name, last_name, email, phone, birthdate) "
                     "SELECT 'crm__' || person, 'crm', CAST(person AS VARCHAR), first_name, last_name, " + email +
                     ", phone, birthdate FROM bench_persons");
  connection.execute(std::string("INSERT INTO ") + c::TEMP_TABLE_NAME +
                     " (record_uid, source_dataset, source_id, first_name, last_name, email, phone, birthdate) "
                     "SELECT 'shop__' || j, 'shop', CAST(j AS VARCHAR), "
                     "CASE WHEN j % 4 = 0 THEN " + typo("first_name", "11") + " ELSE first_name END, "
                     "CASE WHEN j % 4 = 1 THEN " + typo("last_name", "12") + " ELSE last_name END, "
                     "CASE WHEN j % 4 = 2 THEN " + typo(email, "13") + " ELSE " + email + " END, "
                     "CASE WHEN j % 4 = 3 THEN NULL ELSE phone END, birthdate "
                     "FROM (SELECT j, hash('d' || j || '-10') % " + persons + " AS picked FROM range(" + std::to_string(DUPLICATES) +
                     ") t(j)) d JOIN bench_persons p ON p.person = d.picked");
  connection.execute("DROP TABLE bench_persons");
}

// CPU seconds of every thread of the process (DuckDB's workers included): on a shared machine the
// wall clock says little, but CPU per pair bounds what 8 idle cores can do.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
  int64_t candidate_pairs = 0;
  double pair_seconds = 0.0;
  double pair_cpu_seconds = 0.0;
  double cluster_seconds = 0.0;
  double table_seconds = 0.0;
  double end_to_end_seconds = 0.0;
};

Run link(Connection& connection, bool probabilistic) {
  using namespace velora::linkage;
  Run run;
  const double start = monotonic_seconds();
  SettingsCreator settings{.link_type = "dedupe_only", .unique_id_column_name = c::UNIQUE_ID_COLUMN_NAME};
  settings.blocking_rules_to_generate_predictions = {block_on({"email"}), block_on({"phone"})};
  if (probabilistic) {
    settings.blocking_rules_to_generate_predictions.push_back(block_on({"birthdate"}));
    settings.comparisons = {JaroWinklerAtThresholds("first_name", {0.9, 0.7}), JaroWinklerAtThresholds("last_name", {0.9, 0.7}),
                            ExactMatch("birthdate"), LevenshteinAtThresholds("email", {1, 2})};
  }
  Linker linker(c::TEMP_TABLE_NAME, std::move(settings), DuckDBAPI(connection));
  if (probabilistic) {
    linker.training().estimate_u_using_random_sampling(10000);
    linker.training().estimate_probability_two_random_records_match({block_on({"email"})}, 0.8);
  }
  double mark = monotonic_seconds();
  const double cpu_mark = process_cpu_seconds();
  std::optional<PairsTable> pairs;
  pairs = probabilistic ? linker.inference().predict() : linker.inference().deterministic_link();
  run.pair_seconds = monotonic_seconds() - mark;
  run.pair_cpu_seconds = process_cpu_seconds() - cpu_mark;
  mark = monotonic_seconds();
  const ClusterResult clusters = probabilistic
                                     ? linker.clustering().cluster_pairwise_predictions_at_threshold(*pairs, 0.7)
                                     : linker.clustering().cluster_pairwise_predictions_at_threshold(*pairs);
  run.cluster_seconds = monotonic_seconds() - mark;
  mark = monotonic_seconds();
  clusters.as_duckdbpyrelation().to_table(c::PERSON_TABLE_NAME);
  run.table_seconds = monotonic_seconds() - mark;
  run.end_to_end_seconds = monotonic_seconds() - start;
  run.candidate_pairs = pairs->row_count();
  return run;
}

constexpr const char* FLOOR_RECORDS = "bench_floor_records";

// The pairs of the floor's rules, each once: rule k keeps only the pairs no earlier rule pairs.
std::string floor_pairs_sql(const std::vector<std::string>& rules, const std::string& columns) {
  std::string sql;
  std::string earlier;
  for (size_t k = 0; k < rules.size(); ++k) {
    if (k) sql += " UNION ALL ";
    sql += "SELECT l.rid AS rid_l, r.rid AS rid_r, " + std::to_string(k) + " AS match_key" + columns + " FROM " + FLOOR_RECORDS +
           " AS l JOIN " + FLOOR_RECORDS + " AS r ON l." + rules[k] + " = r." + rules[k] + " AND l.rid < r.rid";
    if (!earlier.empty()) sql += " WHERE " + earlier;
    if (!earlier.empty()) earlier += " AND ";
    earlier += "NOT COALESCE(l." + rules[k] + " = r." + rules[k] + ", FALSE)";
  }
  return sql;
}

// Log2 Bayes factors of a comparison's levels: the default m over u spread evenly over the levels
// (the floor's cost does not depend on the values, only on their being levels of a CASE).
std::string weight_case(const std::string& measure, const std::vector<std::string>& conditions,
                        const std::vector<double>& m) {
  const double u = 1.0 / static_cast<double>(m.size());
  std::string sql = "CASE WHEN " + measure + " IS NULL THEN 0.0";
  for (size_t i = 0; i < conditions.size(); ++i) {
    sql += " WHEN " + conditions[i] + " THEN " + std::to_string(std::log2(m[i] / u));
  }
  return sql + " ELSE " + std::to_string(std::log2(m.back() / u)) + " END";
}

std::string floor_sql(bool probabilistic) {
  if (!probabilistic) return floor_pairs_sql({"email", "phone"}, "");
  std::string values;
  for (const char* column : {"first_name", "last_name", "birthdate", "email"}) {
    values += std::string(", l.") + column + " AS " + column + "_l, r." + column + " AS " + column + "_r";
  }
  auto jaro = [](const std::string& column) {
    return "CASE WHEN " + column + "_l = " + column + "_r THEN 2.0 ELSE jaro_winkler_similarity(" + column + "_l, " + column +
           "_r, 0.7) END";
  };
  const std::vector<double> graded = {0.80, 0.10, 0.05, 0.05};
  const std::string measures = "SELECT rid_l, rid_r, match_key, " + jaro("first_name") + " AS first_name_m, " + jaro("last_name") +
                               " AS last_name_m, birthdate_l = birthdate_r AS birthdate_m, levenshtein(email_l, email_r) AS email_m FROM (" +
                               floor_pairs_sql({"email", "phone", "birthdate"}, values) + ")";
  const std::string weight =
      "-13.0 + " + weight_case("first_name_m", {"first_name_m = 2.0", "first_name_m >= 0.9", "first_name_m >= 0.7"}, graded) +
      " + " + weight_case("last_name_m", {"last_name_m = 2.0", "last_name_m >= 0.9", "last_name_m >= 0.7"}, graded) + " + " +
      weight_case("birthdate_m", {"birthdate_m"}, {0.90, 0.10}) + " + " +
      weight_case("email_m", {"email_m = 0", "email_m <= 1", "email_m <= 2"}, graded);
  return "SELECT rid_l, rid_r, match_key, " + weight + " AS match_weight FROM (" + measures + ")";
}

Run floor(Connection& connection, bool probabilistic) {
  connection.execute("SET preserve_insertion_order = false");
  connection.execute(std::string("CREATE TEMP TABLE ") + FLOOR_RECORDS + " AS SELECT row_number() OVER (ORDER BY " +
                     c::UNIQUE_ID_COLUMN_NAME + ") - 1 AS rid, first_name, last_name, email, phone, birthdate FROM " +
                     c::TEMP_TABLE_NAME);
  Run run;
  const double mark = monotonic_seconds();
  const double cpu_mark = process_cpu_seconds();
  connection.execute("CREATE TEMP TABLE bench_floor_pairs AS " + floor_sql(probabilistic));
  run.pair_seconds = monotonic_seconds() - mark;
  run.pair_cpu_seconds = process_cpu_seconds() - cpu_mark;
  run.candidate_pairs = std::get<int64_t>(connection.query_value("SELECT count(*) FROM bench_floor_pairs"));
  return run;
}

void report_pairs(benchmark::State& state, const Run& run) {
  state.counters["candidate_pairs"] = static_cast<double>(run.candidate_pairs);
  state.counters["pairs_per_second"] = static_cast<double>(run.candidate_pairs) / run.pair_seconds;
  state.counters["pair_seconds"] = run.pair_seconds;
  state.counters["pairs_per_cpu_second"] = static_cast<double>(run.candidate_pairs) / run.pair_cpu_seconds;
}

void report(benchmark::State& state, const Run& run) {
  report_pairs(state, run);
  state.counters["cluster_seconds"] = run.cluster_seconds;
  state.counters["table_seconds"] = run.table_seconds;
  state.counters["end_to_end_seconds"] = run.end_to_end_seconds;
}

void run_benchmark(benchmark::State& state, bool probabilistic, const std::optional<std::string>& memory_limit) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<std::filesystem::path> spill;
    if (memory_limit) {
      spill = std::filesystem::temp_directory_path() / ("velora-bench-linkage-" + std::to_string(::getpid()));
      std::filesystem::create_directories(*spill);
    }
    {
      Connection connection = io::connect_in_memory(memory_limit, spill ? std::optional<std::string>(spill->string()) : std::nullopt);
      generate(connection);
      state.ResumeTiming();
      const Run run = link(connection, probabilistic);
      state.PauseTiming();
      report(state, run);
      connection.close();
    }
    if (spill) std::filesystem::remove_all(*spill);
    state.ResumeTiming();
  }
}

void run_floor(benchmark::State& state, bool probabilistic) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Connection connection = io::connect_in_memory();
      generate(connection);
      state.ResumeTiming();
      const Run run = floor(connection, probabilistic);
      state.PauseTiming();
      report_pairs(state, run);
      connection.close();
    }
    state.ResumeTiming();
  }
}

void BM_DeterministicLinkage(benchmark::State& state) { run_benchmark(state, false, std::nullopt); }
void BM_ProbabilisticLinkage(benchmark::State& state) { run_benchmark(state, true, std::nullopt); }
void BM_ProbabilisticLinkage1GB(benchmark::State& state) { run_benchmark(state, true, "1GB"); }
void BM_DeterministicFloor(benchmark::State& state) { run_floor(state, false); }
void BM_ProbabilisticFloor(benchmark::State& state) { run_floor(state, true); }

BENCHMARK(BM_DeterministicLinkage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ProbabilisticLinkage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ProbabilisticLinkage1GB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DeterministicFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ProbabilisticFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
