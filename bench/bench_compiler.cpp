// A whole profile-compiler run from a configuration folder: 1,000,000 profiles (1,933,333 identity
// records, of which 100,000 from an unconfigured dataset that the dataset filter drops), three
// dimension sources, two fact sources with 10,000,000 rows together (6,000,000 orders and
// 4,000,000 store visits), three consent mappings, 6 metrics and 6 segments, read from Parquet
// files (CSV files with --inputs csv) and written back as Parquet files. Target: the whole run
// under 60 s on 2 cores.
//
//   bench_compiler [benchmark flags] [--profiles N] [--orders N] [--visits N] [--cores N] [--inputs csv|parquet]
//                  [--write-inputs DIR]
//
// The process is pinned to --cores CPUs (default 2, as a small CI machine; 0 leaves it unpinned)
// with DuckDB running one worker per CPU the process may use. Generating the input files is not timed.
// With --write-inputs the input files and their zuvo_config.yml are written to DIR and nothing is
// run: examples/compile_profiles then compiles them in a process of its own (the memory-capped
// runs of scripts/bench_report.py).
//
// BM_CompilerRun reports, besides the phase times (phase_... counters):
//   seconds, cpu_seconds              the whole run (config read, extract, five phases, output
//                                     checks, writes), wall and CPU time of the process;
//   floor_seconds, floor_cpu_seconds  DuckDB alone on the same files in the same process: bare
//                                     loads of the columns the run reads, their types given, one
//                                     plain statement per phase and the same writes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/duckdb.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/phase_timings.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/zuvo_compiler.hpp"
#include "compiler_bench_support.hpp"

namespace {

// The verdict printed at the end and the target_seconds counter use this limit. A slower run
// prints MISSED but leaves the exit code at 0.
constexpr double TARGET_SECONDS = 60.0;

// The defaults give the full-size run, and parse overwrites them from the command line. The three
// row counts are at least 1 after parsing; only cores may be 0.
struct Settings {
  int64_t profiles = 1'000'000;
  int64_t orders = 6'000'000;
  int64_t visits = 4'000'000;
  // Has no effect together with --write-inputs, because main returns before it pins the process.
  int cores = 2;
  // Serves both as file extension and as COPY format, and goes to the compiler as the source type,
  // so the three cannot drift apart.
  std::string inputs = "parquet";  // the format of the input files and the run's source type
  std::string write_inputs;        // a folder to write the inputs to instead of running
};

// Owns a fresh temporary folder for as long as the object lives. Everything below the path goes
// with it, so it has to outlive each user of the inputs and outputs folders.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X characters in place with a unique suffix. The pattern therefore
    // has to be a mutable string, and afterwards it holds the name of the folder that was created.
    std::string pattern = (std::filesystem::temp_directory_path() / "velora-bench-compiler-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
  }
  ~ScratchDir() {
    // With an error code, a failed deletion is reported there rather than thrown. An exception
    // leaving a destructor would end the process and hide the error that was already being
    // handled.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string n(int64_t value) { return std::to_string(value); }

// Writes one input file, `name` with the format's extension.
void copy_input(velora::Connection& con, const std::string& select, const std::filesystem::path& dir,
                const std::string& name, const std::string& format) {
  // The file stem is a contract: write_config puts the same stem and extension into the YAML, and
  // read_input rebuilds the same path for the floor.
  const std::filesystem::path file = dir / (name + "." + format);
  // The header row matters for CSV, since read_input reads the file back with header = true.
  con.execute("COPY (" + select + ") TO '" + file.string() + "' " +
              (format == "csv" ? "(FORMAT CSV, HEADER)" : "(FORMAT PARQUET)"));
}

// The input files: every profile has a CRM record, every second one a web account, every third
// one a loyalty membership.
void generate_inputs(const Settings& s, const std::filesystem::path& dir) {
  // The connection ends with this function, so what passes on to the compiler run and the floor is
  // the files alone, not tables that are already loaded.
  velora::Connection con = velora::io::connect_in_memory();
  // Integer division: 1,000,000 profiles give 500,000 web accounts and 333,333 memberships. With
  // the 100,000 legacy rows, the identity graph gets 1,000,000 + 500,000 + 333,333 + 100,000 =
  // 1,933,333 rows.
  const int64_t web = s.profiles / 2;
  const int64_t store = s.profiles / 3;
  // Zero-padding makes one number give one profile id in every dataset, which is what links the
  // sources. C42, W21 (21 * 2) and L14 (14 * 3) all become p00000042, so that profile has all
  // three kinds of record.
  const std::string profile = "'p' || lpad(CAST(%s AS VARCHAR), 8, '0')";
  auto profile_of = [&](const std::string& expr) {
    std::string text = profile;
    return text.replace(text.find("%s"), 2, expr);
  };
  // The text refers to the row number i of whichever SELECT it is pasted into. UNION ALL matches
  // columns by position, so all four branches have to carry these five columns in the same place
  // and order.
  const std::string identity_columns =
      "TIMESTAMPTZ '2024-01-01 00:00:00+00' + INTERVAL (i % 365) DAY AS created_date, "
      "TIMESTAMPTZ '2025-01-01 00:00:00+00' + INTERVAL (i % 300) DAY AS modified_date, "
      "'first' || (i % 5000) AS first_name, 'last' || (i % 20000) AS last_name, "
      "'person' || i || '@example.com' AS email";
  // The multipliers keep each configured branch inside the CRM range: the last web row maps to
  // 999,998 and the last store row to 999,996 at the default size. The configured datasets
  // therefore yield exactly s.profiles distinct profiles. The legacy branch has a fixed 100,000
  // rows whatever --profiles says, and its dataset name matches none of the configured patterns.
  copy_input(con,
                  "SELECT 'crm' AS source_dataset, 'C' || i AS source_id, " + profile_of("i") + " AS profile_id, " +
                      identity_columns + " FROM range(" + n(s.profiles) + ") t(i) "
                      "UNION ALL SELECT 'web_shop', 'W' || i, " + profile_of("i * 2") + ", " + identity_columns +
                      " FROM range(" + n(web) + ") t(i) "
                      "UNION ALL SELECT 'store_loyalty', 'L' || i, " + profile_of("i * 3") + ", " + identity_columns +
                      " FROM range(" + n(store) + ") t(i) "
                      "UNION ALL SELECT 'legacy', 'X' || i, " + profile_of("i * 7") + ", " + identity_columns +
                      " FROM range(100000) t(i)", dir, "id_graph", s.inputs);
  // customer_id repeats the source_id of the crm branch above, so each row joins to exactly one
  // identity row. The opt-in values rotate through yes, no and unknown, which gives all three
  // consent states about a third of the rows.
  copy_input(con,
                  "SELECT 'C' || i AS customer_id, 'First' || (i % 5000) AS first_name, "
                  "'Last' || (i % 20000) AS last_name, 'person' || i || '@example.com' AS email, "
                  "'city' || (i % 900) AS city, 'S' || (i % 50) AS state, "
                  "DATE '1950-01-01' + CAST(i % 20000 AS INTEGER) AS birthdate, "
                  "CASE i % 3 WHEN 0 THEN 'yes' WHEN 1 THEN 'no' ELSE 'unknown' END AS email_opt_in, "
                  "TIMESTAMP '2025-01-01 00:00:00' + INTERVAL (i % 500) HOUR AS updated_at "
                  "FROM range(" + n(s.profiles) + ") t(i)", dir, "crm", s.inputs);
  copy_input(con,
                  "SELECT 'W' || i AS account_id, 'First' || (i % 5000) AS fname, "
                  "'web' || i || '@example.com' AS email, "
                  "TIMESTAMP '2023-01-01 00:00:00' + INTERVAL (i % 700) DAY AS signup_at, "
                  "CASE WHEN i % 4 = 0 THEN 'denied' ELSE 'granted' END AS marketing_consent, "
                  "TIMESTAMP '2025-06-01 00:00:00' + INTERVAL (i % 900) HOUR AS consent_updated_at "
                  "FROM range(" + n(web) + ") t(i)", dir, "web", s.inputs);
  copy_input(con,
                  "SELECT 'L' || i AS member_id, CASE i % 3 WHEN 0 THEN 'gold' WHEN 1 THEN 'silver' ELSE 'bronze' END "
                  "AS tier, DATE '2022-01-01' + CAST(i % 1000 AS INTEGER) AS joined_at "
                  "FROM range(" + n(store) + ") t(i)", dir, "store", s.inputs);
  // Hashing the row number spreads orders over the accounts repeatably, about 12 each at the
  // default sizes, and the modulus keeps every order on an existing account. Separate multipliers
  // stop date and amount from following the account. Dates lie 0 to 729 days before the day of
  // generation, so the 6 and 12 month windows always cut off part of the rows. Amounts are whole
  // cents from 0.00 to 499.99.
  copy_input(con,
                  "SELECT 'O' || i AS order_id, 'W' || (hash(i) % " + n(web) + ") AS account_id, "
                  "CAST(CURRENT_DATE - INTERVAL (CAST(hash(i * 13) % 730 AS INTEGER)) DAY AS DATE) AS order_date, "
                  "CAST(hash(i * 7) % 50000 AS DOUBLE) / 100 AS amount FROM range(" + n(s.orders) + ") t(i)",
                  dir, "orders", s.inputs);
  // Built like the orders, but keyed to loyalty memberships: about 12 visits each at the default
  // sizes, with spend from 0.00 to 199.99. The date is cast to a timestamp at midnight, which is
  // why input_files types it TIMESTAMP while order_date is a DATE.
  copy_input(con,
                  "SELECT 'V' || i AS visit_id, 'L' || (hash(i + 1) % " + n(store) + ") AS member_id, "
                  "CAST(CURRENT_DATE - INTERVAL (CAST(hash(i * 17) % 730 AS INTEGER)) DAY AS TIMESTAMP) AS visit_date, "
                  "CAST(hash(i * 11) % 20000 AS DOUBLE) / 100 AS spend FROM range(" + n(s.visits) + ") t(i)",
                  dir, "visits", s.inputs);
}

// The thresholds fall between whole cents: a sum of amounts in cents lands on a whole-cent
// threshold give or take its last bit, which varies with the order in which DuckDB's threads add
// the amounts up, so runs that must give the same outputs (capped against uncapped) could differ.
void write_config(const std::filesystem::path& dir, const std::string& format) {
  // Dataset paths are written with this folder in front, so the config works from another working
  // directory only if the folder is absolute.
  const std::string d = dir.string() + "/";
  const std::string x = "." + format;
  std::ofstream out(dir / "zuvo_config.yml");
  // File and column names here have to match what generate_inputs writes. run_floor repeats the
  // same patterns, precedence, windows and thresholds by hand in SQL, so a change to a metric,
  // segment or consent mapping belongs in both places; otherwise the floor measures different work
  // from the run it is compared with.
  out << "id_graph:\n"
         "  dataset: " << d << "id_graph" << x << "\n"
         "  profile_id_column: profile_id\n"
         "  source_dataset_column: source_dataset\n"
         "  source_id_column: source_id\n"
         "sources:\n"
         "  - {name: crm, type: dimension, dataset: " << d << "crm" << x << ", id_column: customer_id,\n"
         "     dataset_pattern: crm,\n"
         "     demographics: {first_name: first_name, last_name: last_name, email: email, city: city,\n"
         "                    state: state, birthdate: birthdate, updated_at: updated_at}}\n"
         "  - {name: web, type: dimension, dataset: " << d << "web" << x << ", id_column: account_id,\n"
         "     dataset_pattern: 'web%', demographics: {first_name: fname, email: email, signup_at: signup_at}}\n"
         "  - {name: store, type: dimension, dataset: " << d << "store" << x << ", id_column: member_id,\n"
         "     dataset_pattern: 'store%', demographics: {loyalty_tier: tier, joined_at: joined_at}}\n"
         "  - {name: orders, type: fact, dataset: " << d << "orders" << x << ", id_column: account_id,\n"
         "     date_column: order_date, dim_source: web, suffix: orders}\n"
         "  - {name: visits, type: fact, dataset: " << d << "visits" << x << ", id_column: member_id,\n"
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
         "  - {name: high_value, type: filter_based, filter: total_value > 1000.005}\n"
         "  - name: latest_consent_granted\n"
         "    type: filter_based\n"
         "    filter: consent_state = 'granted'\n"
         "    fact_deduplication: {consent: {strategy: most_recent, order_by: consent_effective_at DESC}}\n"
         "  - name: value_tier\n"
         "    type: categorical_cohort\n"
         "    source_expression: total_value\n"
         "    boundaries: {type: fixed_thresholds, thresholds: [100.005, 1000.005], labels: [low, medium, high]}\n"
         "  - name: visit_band\n"
         "    type: categorical_cohort\n"
         "    source_expression: visit_spend\n"
         "    boundaries: {type: percentile_thresholds, percentiles: [0.5, 0.9], labels: [light, regular, heavy]}\n"
         "output_names: {dimensions: dim_zuvo_demographic, metrics: dim_zuvo_metric, consent: fct_zuvo_consent,\n"
         "               segments: dim_zuvo_segment, fact: fct_zuvo_}\n";
}

// Expects the benchmark library's own flags to be gone already; what remains is read as pairs of
// option and value. On false the settings may be partly overwritten, so the caller must not go on
// with them.
bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes a value, so a last argument standing alone is refused before anything
    // reads past the end of argv.
    if (i + 1 >= argc) return false;
    // The two text options are handled before the numeric conversion below, which would turn their
    // values into 0.
    if (arg == "--inputs") {
      s.inputs = argv[++i];
      if (s.inputs != "csv" && s.inputs != "parquet") return false;
      continue;
    }
    if (arg == "--write-inputs") {
      s.write_inputs = argv[++i];
      if (s.write_inputs.empty()) return false;
      continue;
    }
    // atoll gives 0 for text that does not start with a number, so --orders abc fails the next
    // test just as --orders 0 does.
    const int64_t value = std::atoll(argv[++i]);
    // Zero is a meaningful value for --cores alone, where it means no pinning; a row count has to
    // be positive.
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

std::string quoted(const std::filesystem::path& file) { return "'" + file.string() + "'"; }

// One input file as generate_inputs writes it: its columns in order with their types, and which of
// them the run reads.
struct InputFile {
  // The file stem, and also the base of the floor's table name: id_graph keeps it, the others
  // become src_crm, src_web and so on.
  const char* name;
  // For CSV this list describes the whole file, so its order has to follow the SELECT in
  // generate_inputs. For Parquet the types go unused, as the file carries its own.
  std::vector<std::pair<const char*, const char*>> columns;
  std::vector<const char*> read;  // empty: every column
};

const std::vector<InputFile>& input_files() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<InputFile> files = {
      {"id_graph",
       {{"source_dataset", "VARCHAR"}, {"source_id", "VARCHAR"}, {"profile_id", "VARCHAR"},
        {"created_date", "VARCHAR"}, {"modified_date", "VARCHAR"}, {"first_name", "VARCHAR"},
        {"last_name", "VARCHAR"}, {"email", "VARCHAR"}},
       {"source_dataset", "source_id", "profile_id"}},
      {"crm",
       {{"customer_id", "VARCHAR"}, {"first_name", "VARCHAR"}, {"last_name", "VARCHAR"}, {"email", "VARCHAR"},
        {"city", "VARCHAR"}, {"state", "VARCHAR"}, {"birthdate", "DATE"}, {"email_opt_in", "VARCHAR"},
        {"updated_at", "TIMESTAMP"}},
       {}},
      {"web",
       {{"account_id", "VARCHAR"}, {"fname", "VARCHAR"}, {"email", "VARCHAR"}, {"signup_at", "TIMESTAMP"},
        {"marketing_consent", "VARCHAR"}, {"consent_updated_at", "TIMESTAMP"}},
       {}},
      {"store", {{"member_id", "VARCHAR"}, {"tier", "VARCHAR"}, {"joined_at", "DATE"}}, {}},
      {"orders", {{"order_id", "VARCHAR"}, {"account_id", "VARCHAR"}, {"order_date", "DATE"}, {"amount", "DOUBLE"}}, {}},
      {"visits",
       {{"visit_id", "VARCHAR"}, {"member_id", "VARCHAR"}, {"visit_date", "TIMESTAMP"}, {"spend", "DOUBLE"}},
       {}},
  };
  return files;
}

// A SELECT of the columns the run reads of one input file: a CSV file with its columns and types
// given (nothing detected, and the columns it does not read never converted), a Parquet file as
// it is typed.
std::string read_input(const std::filesystem::path& inputs, const InputFile& input, const std::string& format) {
  std::string selected;
  std::string typed;
  for (const auto& [name, type] : input.columns) {
    // The comparison goes through string_view because both sides are character pointers; comparing
    // those directly would test addresses rather than text.
    const bool read = input.read.empty() ||
                      std::find_if(input.read.begin(), input.read.end(),
                                   [&](const char* wanted) { return std::string_view(wanted) == name; }) !=
                          input.read.end();
    // The two lists grow apart on purpose. For id_graph, selected ends as "source_dataset,
    // source_id, profile_id", while typed names all eight columns, since a CSV reader needs the
    // full layout to find the three that are wanted.
    if (read) selected += std::string(selected.empty() ? "" : ", ") + name;
    typed += std::string(typed.empty() ? "" : ", ") + "'" + name + "': '" + type + "'";
  }
  const std::string file = quoted(inputs / (std::string(input.name) + "." + format));
  const std::string from = format == "csv" ? "read_csv(" + file + ", header = true, columns = {" + typed + "})"
                                           : "read_parquet(" + file + ")";
  return "SELECT " + selected + " FROM " + from;
}

// The same work as the compiler run, as the plain SQL that DuckDB needs for it: only the input
// columns that the run reads, with their types given (the identity graph filtered to the
// configured datasets), one statement per output table and the same Parquet writes.
void run_floor(const std::filesystem::path& inputs, const std::filesystem::path& outputs, const std::string& format) {
  // As many DuckDB workers as in the compiler run: both share the pinned CPUs alike.
  velora::Connection con = velora::io::connect_in_memory();
  // The zoned timestamps in the statements below, with their casts and month arithmetic, rely on
  // DuckDB's ICU extension.
  con.execute("LOAD icu");
  for (const InputFile& input : input_files()) {
    const std::string table = std::string(input.name) == "id_graph" ? "id_graph" : "src_" + std::string(input.name);
    std::string load = "CREATE TABLE " + table + " AS " + read_input(inputs, input, format);
    if (table == "id_graph") {
      // Uses the dataset patterns of the config. It drops the 100,000 legacy rows at load time and
      // leaves 1,833,333, so no later statement has to exclude them.
      load += " WHERE source_dataset LIKE 'crm' OR source_dataset LIKE 'web%' OR source_dataset LIKE 'store%'";
    }
    con.execute(load);
  }
  // Each source is reduced to one row per profile before the joins, so matches in several sources
  // cannot multiply rows. The full joins keep a profile that is missing from some of them.
  // COALESCE follows the configured precedence: crm before web for first_name, web before crm for
  // email.
  con.execute(
      "CREATE TABLE dim_demographic AS "
      "WITH c AS (SELECT ig.profile_id, MAX(s.first_name) AS first_name, MAX(s.last_name) AS last_name, "
      "  MAX(s.email) AS email, MAX(s.city) AS city, MAX(s.state) AS state, MAX(s.birthdate) AS birthdate, "
      "  MAX(s.updated_at) AS updated_at "
      "  FROM id_graph ig JOIN src_crm s ON ig.source_dataset = 'crm' AND s.customer_id = ig.source_id GROUP BY 1), "
      "w AS (SELECT ig.profile_id, MAX(s.fname) AS first_name, MAX(s.email) AS email, MIN(s.signup_at) AS signup_at "
      "  FROM id_graph ig JOIN src_web s ON ig.source_dataset LIKE 'web%' AND s.account_id = ig.source_id GROUP BY 1), "
      "st AS (SELECT ig.profile_id, MAX(s.tier) AS loyalty_tier, MAX(s.joined_at) AS joined_at "
      "  FROM id_graph ig JOIN src_store s ON ig.source_dataset LIKE 'store%' AND s.member_id = ig.source_id "
      "  GROUP BY 1) "
      "SELECT profile_id, COALESCE(c.first_name, w.first_name) AS first_name, c.last_name, "
      "COALESCE(w.email, c.email) AS email, c.city, c.state, c.birthdate, c.updated_at, w.signup_at, "
      "st.loyalty_tier, st.joined_at, CURRENT_TIMESTAMP AS computed_at "
      "FROM c FULL JOIN w USING (profile_id) FULL JOIN st USING (profile_id)");
  // One pass over the orders yields all three order metrics, because FILTER applies each window
  // inside the aggregate. Starting from the distinct profiles keeps those without orders or
  // visits, whose counts and sums become 0. avg_order_12m divides the 12 month revenue by the
  // lifetime order count, so 300.00 and 6 orders give 50; NULLIF turns a count of 0 into NULL
  // instead of dividing by it.
  con.execute(
      "CREATE TABLE dim_metric AS "
      "WITH o AS (SELECT ig.profile_id, COUNT(DISTINCT order_id) AS order_count, "
      "  COALESCE(SUM(amount) FILTER (WHERE order_date >= CURRENT_TIMESTAMP - INTERVAL 12 MONTH), 0) AS revenue_12m, "
      "  COUNT(*) FILTER (WHERE order_date >= CURRENT_TIMESTAMP - INTERVAL 6 MONTH) AS orders_6m "
      "  FROM src_orders JOIN id_graph ig ON ig.source_dataset LIKE 'web%' AND ig.source_id = account_id GROUP BY 1), "
      "v AS (SELECT ig.profile_id, COALESCE(SUM(spend), 0) AS visit_spend "
      "  FROM src_visits JOIN id_graph ig ON ig.source_dataset LIKE 'store%' AND ig.source_id = member_id GROUP BY 1) "
      "SELECT p.profile_id, COALESCE(order_count, 0) AS order_count, COALESCE(revenue_12m, 0) AS revenue_12m, "
      "COALESCE(orders_6m, 0) AS orders_6m, COALESCE(visit_spend, 0) AS visit_spend, "
      "revenue_12m / NULLIF(order_count, 0) AS avg_order_12m, revenue_12m + visit_spend AS total_value, "
      "CURRENT_TIMESTAMP AS computed_at "
      "FROM (SELECT DISTINCT profile_id FROM id_graph) p LEFT JOIN o USING (profile_id) LEFT JOIN v USING (profile_id)");
  // Keeps one row per profile, source, medium and purpose: the newest. At equal times the test for
  // 'granted' sorts false first, so a denied or unknown state wins over a granted one. A dozen
  // orders of one profile thus shrink to a single transactional row.
  con.execute(
      "CREATE TABLE fct_consent AS "
      "SELECT sha256(concat_ws('|', profile_id, consent_source, consent_medium, consent_purpose, "
      "consent_effective_at)) AS hash_id, *, CURRENT_TIMESTAMP AS computed_at FROM ("
      "  SELECT ig.profile_id, 'crm' AS consent_source, 'email' AS consent_medium, 'promotional' AS consent_purpose, "
      "  CASE upper(email_opt_in) WHEN 'YES' THEN 'granted' WHEN 'NO' THEN 'denied' ELSE 'unknown' END AS consent_state, "
      "  CAST(updated_at AS TIMESTAMPTZ) AS consent_effective_at "
      "  FROM id_graph ig JOIN src_crm ON ig.source_dataset = 'crm' AND ig.source_id = customer_id "
      "  UNION ALL SELECT ig.profile_id, 'web', 'email', 'promotional', "
      "  CASE upper(marketing_consent) WHEN 'GRANTED' THEN 'granted' WHEN 'DENIED' THEN 'denied' ELSE 'unknown' END, "
      "  CAST(consent_updated_at AS TIMESTAMPTZ) "
      "  FROM id_graph ig JOIN src_web ON ig.source_dataset LIKE 'web%' AND ig.source_id = account_id "
      "  UNION ALL SELECT ig.profile_id, 'orders', 'email', 'transactional', 'granted', CAST(order_date AS TIMESTAMPTZ) "
      "  FROM id_graph ig JOIN src_orders ON ig.source_dataset LIKE 'web%' AND ig.source_id = account_id) "
      "QUALIFY ROW_NUMBER() OVER (PARTITION BY profile_id, consent_source, consent_medium, consent_purpose "
      "  ORDER BY consent_effective_at DESC, consent_state = 'granted') = 1 "
      "ORDER BY profile_id, consent_source, consent_medium, consent_purpose");
  // Has to follow the metric and consent statements, whose tables it reads. The CTE b is an
  // aggregate without grouping, so it has exactly one row and the cross join adds none. DuckDB
  // lists count from 1: q[1] is the 0.5 quantile and q[2] the 0.9 one. A total of 1000.00 is
  // medium and not high_value; 1000.01 is high and high_value.
  con.execute(
      "CREATE TABLE dim_segment AS "
      "WITH p AS (SELECT profile_id, bool_or(source_dataset = 'crm') AS in_crm, "
      "  bool_or(source_dataset LIKE 'store%') AS loyalty_member FROM id_graph GROUP BY profile_id), "
      "c AS (SELECT profile_id, consent_state FROM fct_consent "
      "  QUALIFY ROW_NUMBER() OVER (PARTITION BY profile_id ORDER BY consent_effective_at DESC) = 1), "
      "b AS (SELECT quantile_cont(visit_spend, [0.5, 0.9]) AS q FROM dim_metric WHERE visit_spend IS NOT NULL) "
      "SELECT p.profile_id, in_crm, loyalty_member, COALESCE(total_value > 1000.005, FALSE) AS high_value, "
      "COALESCE(consent_state = 'granted', FALSE) AS latest_consent_granted, "
      "CASE WHEN total_value IS NULL THEN NULL WHEN total_value < 100.005 THEN 'low' WHEN total_value < 1000.005 THEN 'medium' "
      "  ELSE 'high' END AS value_tier, "
      "CASE WHEN visit_spend IS NULL THEN NULL WHEN visit_spend < b.q[1] THEN 'light' WHEN visit_spend < b.q[2] "
      "  THEN 'regular' ELSE 'heavy' END AS visit_band, CURRENT_TIMESTAMP AS computed_at "
      "FROM p LEFT JOIN dim_metric m USING (profile_id) LEFT JOIN c USING (profile_id), b");
  // The left join keeps an order whose account has no identity row, with a NULL profile_id. An
  // account occurs once among the web rows, so the join does not multiply orders and the table has
  // as many rows as the input.
  con.execute(
      "CREATE TABLE fct_orders AS SELECT o.*, ig.profile_id, "
      "sha256(concat_ws('|', o.account_id, o.order_date, ig.profile_id)) AS fact_pk, CURRENT_TIMESTAMP AS computed_at "
      "FROM src_orders o LEFT JOIN id_graph ig ON ig.source_dataset LIKE 'web%' AND ig.source_id = o.account_id");
  con.execute(
      "CREATE TABLE fct_store_visits AS SELECT v.*, ig.profile_id, "
      "sha256(concat_ws('|', v.member_id, v.visit_date, ig.profile_id)) AS fact_pk, CURRENT_TIMESTAMP AS computed_at "
      "FROM src_visits v LEFT JOIN id_graph ig ON ig.source_dataset LIKE 'store%' AND ig.source_id = v.member_id");
  // compiler_run deletes the parent folder just before calling, so the whole path has to be
  // created again here.
  std::filesystem::create_directories(outputs);
  for (const char* table :
       {"dim_demographic", "dim_metric", "fct_consent", "dim_segment", "fct_orders", "fct_store_visits"}) {
    con.execute(std::string("COPY ") + table + " TO " + quoted(outputs / (std::string(table) + ".parquet")) +
                " (FORMAT PARQUET)");
  }
}

// Filled in by main and then captured by reference in the registered benchmark, so it has to live
// until the benchmarks have run. The outputs folder is deleted repeatedly and must hold nothing
// else.
struct Bench {
  Settings settings;
  std::filesystem::path inputs;
  std::filesystem::path outputs;
};

void compiler_run(benchmark::State& state, const Bench& bench) {
  using namespace velora::zuvo_compiler;
  const Settings& s = bench.settings;
  velora::bench::Elapsed run;
  velora::PhaseTimings timings;
  // Adds up over iterations, while checks_run is overwritten each time. The two are comparable
  // because main registers exactly one iteration.
  int passed = 0;
  size_t checks_run = 0;
  int64_t profiles = 0;
  for (auto _ : state) {
    // Clearing old outputs comes before the stopwatch starts, so it is missing from the seconds
    // counter, though the benchmark library's own time for the iteration includes it.
    std::filesystem::remove_all(bench.outputs);
    std::filesystem::create_directories(bench.outputs);
    // Started before the compiler is built, so that reading the config counts as part of the run.
    const velora::bench::Stopwatch watch;
    CompilerOptions options;
    options.benchmark = true;
    ZuvoCompiler compiler = ZuvoCompiler::from_config_folder(bench.inputs, DEFAULT_CONFIG_FILENAME, options);
    RunOptions run_options;
    run_options.output_dir = bench.outputs;
    const auto result = compiler.run(s.inputs, "parquet", run_options);
    // Taken directly after the run, so counting the checks and closing the compiler stay out of
    // the measured time.
    run = watch.elapsed();
    timings = *result->phase_timings_sec();
    const auto checks = result->validation_checks();
    checks_run = checks.size();
    for (const auto& entry : checks.entries()) passed += entry.second ? 1 : 0;
    profiles = result->input_summary().id_graph_distinct_profiles();
    compiler.close();
  }
  // The floor starts from an empty outputs folder, and the compiler's files do not take up disk
  // space beside its own.
  std::filesystem::remove_all(bench.outputs);
  // Runs after the benchmark loop, so the library's reported time leaves the floor out. Its own
  // measurement includes opening the connection and loading the extension.
  const velora::bench::Stopwatch floor_watch;
  run_floor(bench.inputs, bench.outputs / "floor", s.inputs);
  const velora::bench::Elapsed floor = floor_watch.elapsed();
  std::filesystem::remove_all(bench.outputs);

  state.counters["seconds"] = run.wall;
  state.counters["cpu_seconds"] = run.cpu;
  state.counters["floor_seconds"] = floor.wall;
  state.counters["floor_cpu_seconds"] = floor.cpu;
  state.counters["target_seconds"] = TARGET_SECONDS;
  state.counters["profiles"] = static_cast<double>(profiles);
  // Converting first makes this a floating-point subtraction; mixing size_t and int would be
  // computed unsigned. With 12 checks and 11 passed the counter is 1.
  state.counters["checks_failed"] = static_cast<double>(checks_run) - passed;
  for (const auto& [phase, seconds] : timings.entries()) state.counters[phase] = seconds;

  // The temporary string behind c_str() lives until the whole printf statement ends, so the
  // pointer is valid while it prints.
  std::printf("\nWhole run on %s (%lld profiles):\n",
              s.cores > 0 ? (std::to_string(s.cores) + " cores").c_str() : "every core",
              static_cast<long long>(profiles));
  for (const auto& [phase, seconds] : timings.entries()) std::printf("  %-30s %8.3f s\n", phase.c_str(), seconds);
  // Only wall time decides, and the comparison is strict: exactly 60 s counts as MISSED.
  std::printf("  %-30s %8.3f s wall, %8.3f s CPU (target %.0f s: %s)\n", "total", run.wall, run.cpu, TARGET_SECONDS,
              run.wall < TARGET_SECONDS ? "met" : "MISSED");
  std::printf("  %-30s %8.3f s wall, %8.3f s CPU\n", "floor (plain DuckDB)", floor.wall, floor.cpu);
  std::printf("  checks passed: %d/%zu\n\n", passed, checks_run);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before parse: it removes the flags it recognises from argv, and parse rejects any
  // option it does not know.
  benchmark::Initialize(&argc, argv);
  Bench bench;
  if (!parse(argc, argv, bench.settings)) {
    std::cerr << "usage: bench_compiler [benchmark flags] [--profiles N] [--orders N] [--visits N] [--cores N] "
                 "[--inputs csv|parquet] [--write-inputs DIR]\n";
    // Exit code 2 marks a wrong command line, 1 a failure while generating or running.
    return 2;
  }
  try {
    if (!bench.settings.write_inputs.empty()) {
      // The path ends up inside the generated config, and making it absolute lets a process
      // started elsewhere find the files. This folder is not a ScratchDir, so it stays after the
      // exit.
      const std::filesystem::path folder = std::filesystem::absolute(bench.settings.write_inputs);
      std::filesystem::create_directories(folder);
      generate_inputs(bench.settings, folder);
      write_config(folder, bench.settings.inputs);
      std::cout << "inputs and zuvo_config.yml written to " << folder.string() << std::endl;
      return 0;
    }
    // Pinning precedes the first DuckDB connection, because the number of workers follows from the
    // CPUs the process may use. Done later, it would leave more workers than CPUs.
    if (bench.settings.cores > 0) velora::bench::pin_to_cores(bench.settings.cores);
    // Destroyed at the end of the try block, also when an exception leaves it, so the folder is
    // gone before the handler prints its message.
    ScratchDir scratch;
    bench.inputs = scratch.path() / "inputs";
    bench.outputs = scratch.path() / "outputs";
    std::filesystem::create_directories(bench.inputs);
    const Settings& s = bench.settings;
    std::cout << "Generating " << s.profiles << " profiles, " << s.orders << " orders and " << s.visits
              << " store visits..." << std::endl;
    const velora::bench::Stopwatch generation;
    generate_inputs(s, bench.inputs);
    write_config(bench.inputs, bench.settings.inputs);
    std::cout << "  generated in " << generation.elapsed().wall << " s" << std::endl;

    // Registered at run time because the benchmark needs the parsed settings and the generated
    // files. One iteration suffices for a run this long, and real time is used because much of the
    // work happens on DuckDB's worker threads, which the CPU time of the main thread would miss.
    benchmark::RegisterBenchmark("BM_CompilerRun", [&bench](benchmark::State& state) { compiler_run(state, bench); })
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "bench_compiler: " << velora::describe_error(error) << "\n";
    return 1;
  }
}
