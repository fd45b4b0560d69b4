// A whole profile-compiler run from a configuration folder: 1,000,000 profiles (1,933,333 identity
// records, of which 100,000 from an unconfigured dataset that the dataset filter drops), three
// dimension sources, two fact sources with 10,000,000 rows together (6,000,000 orders and
// 4,000,000 store visits), three consent mappings, 6 metrics and 6 segments, read from Parquet
// files and written back as Parquet files. The per-phase times of the run are printed. Target: the
// whole run under 60 s on 2 cores.
//
//   bench_compiler [--profiles N] [--orders N] [--visits N] [--cores N]
//
// The process is pinned to --cores CPUs (default 2, as a small CI machine; 0 leaves it unpinned).
// DuckDB still starts one worker per CPU of the machine, so on a larger machine the pinned figure
// is pessimistic: its workers contend for the pinned CPUs, which a real 2-core machine avoids.
// Generating the input files is not timed.

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "velora/core/duckdb.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/phase_timings.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/zuvo_compiler.hpp"

namespace {

constexpr double TARGET_SECONDS = 60.0;

struct Settings {
  int64_t profiles = 1'000'000;
  int64_t orders = 6'000'000;
  int64_t visits = 4'000'000;
  int cores = 2;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velora-bench-compiler-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string n(int64_t value) { return std::to_string(value); }

void copy_to_parquet(velora::Connection& con, const std::string& select, const std::filesystem::path& file) {
  con.execute("COPY (" + select + ") TO '" + file.string() + "' (FORMAT PARQUET)");
}

// The input files: every profile has a CRM record, every second one a web account, every third
// one a loyalty membership.
void generate_inputs(const Settings& s, const std::filesystem::path& dir) {
  velora::Connection con = velora::io::connect_in_memory();
  const int64_t web = s.profiles / 2;
  const int64_t store = s.profiles / 3;
  const std::string profile = "'p' || lpad(CAST(%s AS VARCHAR), 8, '0')";
  auto profile_of = [&](const std::string& expr) {
    std::string text = profile;
    return text.replace(text.find("%s"), 2, expr);
  };
  const std::string identity_columns =
      "TIMESTAMPTZ '2024-01-01 00:00:00+00' + INTERVAL (i % 365) DAY AS created_date, "
      "TIMESTAMPTZ '2025-01-01 00:00:00+00' + INTERVAL (i % 300) DAY AS modified_date, "
      "'first' || (i % 5000) AS first_name, 'last' || (i % 20000) AS last_name, "
      "'person' || i || '@example.com' AS email";
  copy_to_parquet(con,
                  "SELECT 'crm' AS source_dataset, 'C' || i AS source_id, " + profile_of("i") + " AS profile_id, " +
                      identity_columns + " FROM range(" + n(s.profiles) + ") t(i) "
                      "UNION ALL SELECT 'web_shop', 'W' || i, " + profile_of("i * 2") + ", " + identity_columns +
                      " FROM range(" + n(web) + ") t(i) "
                      "UNION ALL SELECT 'store_loyalty', 'L' || i, " + profile_of("i * 3") + ", " + identity_columns +
                      " FROM range(" + n(store) + ") t(i) "
                      "UNION ALL SELECT 'legacy', 'X' || i, " + profile_of("i * 7") + ", " + identity_columns +
                      " FROM range(100000) t(i)",
                  dir / "id_graph.parquet");
  copy_to_parquet(con,
                  "SELECT 'C' || i AS customer_id, 'First' || (i % 5000) AS first_name, "
                  "'Last' || (i % 20000) AS last_name, 'person' || i || '@example.com' AS email, "
                  "'city' || (i % 900) AS city, 'S' || (i % 50) AS state, "
                  "DATE '1950-01-01' + CAST(i % 20000 AS INTEGER) AS birthdate, "
                  "CASE i % 3 WHEN 0 THEN 'yes' WHEN 1 THEN 'no' ELSE 'unknown' END AS email_opt_in, "
                  "TIMESTAMP '2025-01-01 00:00:00' + INTERVAL (i % 500) HOUR AS updated_at "
                  "FROM range(" + n(s.profiles) + ") t(i)",
                  dir / "crm.parquet");
  copy_to_parquet(con,
                  "SELECT 'W' || i AS account_id, 'First' || (i % 5000) AS fname, "
                  "'web' || i || '@example.com' AS email, "
                  "TIMESTAMP '2023-01-01 00:00:00' + INTERVAL (i % 700) DAY AS signup_at, "
                  "CASE WHEN i % 4 = 0 THEN 'denied' ELSE 'granted' END AS marketing_consent, "
                  "TIMESTAMP '2025-06-01 00:00:00' + INTERVAL (i % 900) HOUR AS consent_updated_at "
                  "FROM range(" + n(web) + ") t(i)",
                  dir / "web.parquet");
  copy_to_parquet(con,
                  "SELECT 'L' || i AS member_id, CASE i % 3 WHEN 0 THEN 'gold' WHEN 1 THEN 'silver' ELSE 'bronze' END "
                  "AS tier, DATE '2022-01-01' + CAST(i % 1000 AS INTEGER) AS joined_at "
                  "FROM range(" + n(store) + ") t(i)",
                  dir / "store.parquet");
  copy_to_parquet(con,
                  "SELECT 'O' || i AS order_id, 'W' || (hash(i) % " + n(web) + ") AS account_id, "
                  "CAST(CURRENT_DATE - INTERVAL (CAST(hash(i * 13) % 730 AS INTEGER)) DAY AS DATE) AS order_date, "
                  "CAST(hash(i * 7) % 50000 AS DOUBLE) / 100 AS amount FROM range(" + n(s.orders) + ") t(i)",
                  dir / "orders.parquet");
  copy_to_parquet(con,
                  "SELECT 'V' || i AS visit_id, 'L' || (hash(i + 1) % " + n(store) + ") AS member_id, "
                  "CAST(CURRENT_DATE - INTERVAL (CAST(hash(i * 17) % 730 AS INTEGER)) DAY AS TIMESTAMP) AS visit_date, "
                  "CAST(hash(i * 11) % 20000 AS DOUBLE) / 100 AS spend FROM range(" + n(s.visits) + ") t(i)",
                  dir / "visits.parquet");
}

void write_config(const std::filesystem::path& dir) {
  const std::string d = dir.string() + "/";
  std::ofstream out(dir / "zuvo_config.yml");
  out << "id_graph:\n"
         "  dataset: " << d << "id_graph.parquet\n"
         "  profile_id_column: profile_id\n"
         "  source_dataset_column: source_dataset\n"
         "  source_id_column: source_id\n"
         "sources:\n"
         "  - {name: crm, type: dimension, dataset: " << d << "crm.parquet, id_column: customer_id,\n"
         "     dataset_pattern: crm,\n"
         "     demographics: {first_name: first_name, last_name: last_name, email: email, city: city,\n"
         "                    state: state, birthdate: birthdate, updated_at: updated_at}}\n"
         "  - {name: web, type: dimension, dataset: " << d << "web.parquet, id_column: account_id,\n"
         "     dataset_pattern: 'web%', demographics: {first_name: fname, email: email, signup_at: signup_at}}\n"
         "  - {name: store, type: dimension, dataset: " << d << "store.parquet, id_column: member_id,\n"
         "     dataset_pattern: 'store%', demographics: {loyalty_tier: tier, joined_at: joined_at}}\n"
         "  - {name: orders, type: fact, dataset: " << d << "orders.parquet, id_column: account_id,\n"
         "     date_column: order_date, dim_source: web, suffix: orders}\n"
         "  - {name: visits, type: fact, dataset: " << d << "visits.parquet, id_column: member_id,\n"
         "     date_column: visit_date, dim_source: store, suffix: store_visits}\n"
         "precedence:\n"
         "  default: {strategy: coalesce, sources: [crm, web, store]}\n"
         "  email: {strategy: coalesce, sources: [web, crm]}\n"
         "  signup_at: {strategy: least, sources: [web]}\n"
         "consent:\n"
         "  conflict_precedence: [denied, unknown, granted]\n"
         "  mappings:\n"
         "    - {source: crm, column: email_opt_in, effective_date: updated_at, purpose: promotional, medium: email}\n"
         "    - {source: web, column: marketing_consent, effective_date: consent_updated_at, purpose: promotional,\n"
         "       medium: email}\n"
         "    - {source: orders, status: granted, effective_date: order_date, purpose: transactional, medium: email}\n"
         "metrics:\n"
         "  - {name: order_count, source: orders, measure: COUNT(DISTINCT order_id), window: lifetime}\n"
         "  - {name: revenue_12m, source: orders, measure: 'COALESCE(SUM(amount), 0)', window: 12_months}\n"
         "  - {name: orders_6m, source: orders, measure: COUNT(*), window: 6_months}\n"
         "  - {name: visit_spend, source: visits, measure: 'COALESCE(SUM(spend), 0)', window: lifetime}\n"
         "  - {name: avg_order_12m, source: derived, expression: 'revenue_12m / NULLIF(order_count, 0)'}\n"
         "  - {name: total_value, source: derived, expression: revenue_12m + visit_spend}\n"
         "segments:\n"
         "  - {name: in_crm, type: source_based, source: crm}\n"
         "  - {name: loyalty_member, type: source_based, source: store}\n"
         "  - {name: high_value, type: filter_based, filter: total_value > 1000}\n"
         "  - name: latest_consent_granted\n"
         "    type: filter_based\n"
         "    filter: consent_state = 'granted'\n"
         "    fact_deduplication: {consent: {strategy: most_recent, order_by: consent_effective_at DESC}}\n"
         "  - name: value_tier\n"
         "    type: categorical_cohort\n"
         "    source_expression: total_value\n"
         "    boundaries: {type: fixed_thresholds, thresholds: [100, 1000], labels: [low, medium, high]}\n"
         "  - name: visit_band\n"
         "    type: categorical_cohort\n"
         "    source_expression: visit_spend\n"
         "    boundaries: {type: percentile_thresholds, percentiles: [0.5, 0.9], labels: [light, regular, heavy]}\n"
         "output_names: {dimensions: dim_zuvo_demographic, metrics: dim_zuvo_metric, consent: fct_zuvo_consent,\n"
         "               segments: dim_zuvo_segment, fact: fct_zuvo_}\n";
}

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    const int64_t value = std::atoll(argv[++i]);
    if (value < 0 || (value == 0 && arg != "--cores")) return false;
    if (arg == "--profiles") {
      s.profiles = value;
    } else if (arg == "--orders") {
      s.orders = value;
    } else if (arg == "--visits") {
      s.visits = value;
    } else if (arg == "--cores") {
      s.cores = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return true;
}

// Every thread started from now on, DuckDB's workers included, runs on the first `cores` CPUs
// the process may use.
void pin_to_cores(int cores) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof(pinned), &pinned) != 0) std::perror("sched_setaffinity");
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::cerr << "usage: bench_compiler [--profiles N] [--orders N] [--visits N] [--cores N]\n";
    return 2;
  }
  try {
    if (settings.cores > 0) pin_to_cores(settings.cores);
    ScratchDir scratch;
    const std::filesystem::path inputs = scratch.path() / "inputs";
    const std::filesystem::path outputs = scratch.path() / "outputs";
    std::filesystem::create_directories(inputs);
    std::cout << "Generating " << settings.profiles << " profiles, " << settings.orders << " orders and "
              << settings.visits << " store visits..." << std::endl;
    const double generation_started = velora::monotonic_seconds();
    generate_inputs(settings, inputs);
    write_config(inputs);
    std::cout << "  generated in " << velora::monotonic_seconds() - generation_started << " s" << std::endl;

    using namespace velora::zuvo_compiler;
    CompilerOptions options;
    options.benchmark = true;
    ZuvoCompiler compiler = ZuvoCompiler::from_config_folder(inputs, DEFAULT_CONFIG_FILENAME, options);
    RunOptions run;
    run.output_dir = outputs;
    const auto result = compiler.run("parquet", "parquet", run);

    const velora::PhaseTimings timings = *result->phase_timings_sec();
    std::printf("\nWhole run on %s (%lld profiles):\n",
                settings.cores > 0 ? (std::to_string(settings.cores) + " cores").c_str() : "every core",
                static_cast<long long>(result->input_summary().id_graph_distinct_profiles()));
    for (const auto& [phase, seconds] : timings.entries()) std::printf("  %-30s %8.3f s\n", phase.c_str(), seconds);
    const double total = *timings.get("phase_config_total") + *timings.get("phase_task_total");
    int passed = 0;
    const auto checks = result->validation_checks();
    for (const auto& entry : checks.entries()) passed += entry.second ? 1 : 0;
    std::printf("  %-30s %8.3f s (target %.0f s: %s)\n", "total", total, TARGET_SECONDS,
                total < TARGET_SECONDS ? "met" : "MISSED");
    std::printf("  checks passed: %d/%zu\n", passed, checks.size());
    compiler.close();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "bench_compiler: " << velora::describe_error(error) << "\n";
    return 1;
  }
}
