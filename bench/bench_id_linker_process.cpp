// A whole identity run as users run it: the three customer files of the large sample
// (scripts/generate_large_sample.py: each person's records spread over the files, rows shuffled,
// placeholder phones and test e-mail addresses) staged with IDLinker::add from CSV and linked
// deterministically by the sample job's rules [email], [phone], [first_name, last_name, zip_code]
// with IDLinker::process, each phase timed, then each phase's floor measured in the same run on
// the same data:
//   staging          DuckDB loading and cleaning the files in bare SQL (trim, accent folding,
//                    lower case, an e-mail pattern, the digits of phones), plus libphonenumber
//                    alone on every phone value (one thread) divided by the CPUs in use;
//   assign_clusters  the bare pair self-joins of the rules over the staged records and a
//                    union-find over the streamed pairs;
//   assign_profile_ids  one CREATE TABLE AS writing the person table with each cluster's id.
//
//   bench_id_linker_process --sample DIR [--cores N] [benchmark flags]
//
// --cores pins the process to its first N CPUs (default 0: every CPU it may use); the library's
// connections then run as many DuckDB workers. Targets (on an idle machine, 1M records): staging
// <= 1.5x its floor, assign_clusters <= 2x, assign_profile_ids <= 1.5x, and the whole run <= 1.5x
// the floors' sum on 2 pinned CPUs.

#include <benchmark/benchmark.h>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "compiler_bench_support.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/core/usable_cpus.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/linkage/union_find.hpp"

namespace {

namespace fs = std::filesystem;
namespace il = velora::id_linker;
using velora::Connection;
using velora::bench::Elapsed;
using velora::bench::Stopwatch;
using json = nlohmann::ordered_json;

fs::path sample_dir;  // set once from the command line before any benchmark runs

struct Field {
  const char* column;
  il::FieldType type;
  const char* property;
};

struct Dataset {
  const char* name;
  const char* file;
  const char* key;
  std::vector<Field> fields;
};

// The sample's job file (link_job.yml), as link_csv reads it.
const std::vector<Dataset>& datasets() {
  using il::FieldType;
  static const std::vector<Dataset> all = {
      {"crm", "crm_customers.csv", "CustomerID",
       {{"FirstName", FieldType::Text, "first_name"},
        {"LastName", FieldType::Text, "last_name"},
        {"Email", FieldType::Email, "email"},
        {"Phone", FieldType::Phonenumber, "phone"},
        {"Street", FieldType::Text, "street_address"},
        {"City", FieldType::Text, "city"},
        {"State", FieldType::Text, "state"},
        {"Zip", FieldType::Text, "zip_code"},
        {"BirthDate", FieldType::Text, "birthdate"},
        {"person_ref", FieldType::Text, "true_unique_id"}}},
      {"webshop", "webshop_accounts.csv", "account_id",
       {{"first", FieldType::Text, "first_name"},
        {"last", FieldType::Text, "last_name"},
        {"email_address", FieldType::Email, "email"},
        {"mobile", FieldType::Phonenumber, "phone"},
        {"postcode", FieldType::Text, "zip_code"},
        {"person_ref", FieldType::Text, "true_unique_id"}}},
      {"newsletter", "newsletter_signups.csv", "signup_id",
       {{"given_name", FieldType::Text, "first_name"},
        {"family_name", FieldType::Text, "last_name"},
        {"email", FieldType::Email, "email"},
        {"zip", FieldType::Text, "zip_code"},
        {"person_ref", FieldType::Text, "true_unique_id"}}},
  };
  return all;
}

const std::vector<std::string> PROPERTIES = {"first_name", "last_name", "email",    "phone",     "street_address",
                                             "city",       "state",     "zip_code", "birthdate", "true_unique_id"};

const json& linkage_settings() {
  static const json settings = {
      {"linkage_model", "det"},
      {"blocking_rules",
       {{{"columns", {"email"}}}, {{"columns", {"phone"}}}, {{"columns", {"first_name", "last_name", "zip_code"}}}}}};
  return settings;
}

il::FieldRegistry registry_of(const Dataset& dataset) {
  il::FieldRegistry registry;
  for (const Field& field : dataset.fields) registry.set(field.column, il::FieldMetadata(field.type, field.property));
  return registry;
}

std::string csv_path(const Dataset& dataset) { return "'" + (sample_dir / dataset.file).string() + "'"; }

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// --- floors -----------------------------------------------------------------------------------

// DuckDB reading the files and cleaning them in bare SQL into one table of the staged columns;
// phones keep their digits only (libphonenumber's share is timed on its own).
void load_and_clean_in_sql() {
  Connection con = velora::io::connect_in_memory();
  std::string select;
  for (const Dataset& dataset : datasets()) {
    std::string columns = "'" + std::string(dataset.name) + "__' || " + quoted(dataset.key) + " AS uid";
    for (const std::string& property : PROPERTIES) {
      std::string expression = "NULL::VARCHAR";
      for (const Field& field : dataset.fields) {
        if (property != field.property) continue;
        const std::string value = "trim(" + quoted(field.column) + "::VARCHAR)";
        switch (field.type) {
          case il::FieldType::Email:
            expression = "CASE WHEN regexp_full_match(lower(" + value +
                         "), '[a-z0-9._%+-]+@[a-z0-9-]+(\\.[a-z0-9-]+)+') THEN lower(" + value + ") END";
            break;
          case il::FieldType::Phonenumber:
            expression = "NULLIF(regexp_replace(" + value + ", '[^0-9]', '', 'g'), '')";
            break;
          default: expression = "NULLIF(lower(strip_accents(" + value + ")), '')"; break;
        }
      }
      columns += ", " + expression + " AS " + quoted(property);
    }
    if (!select.empty()) select += " UNION ALL ";
    select += "SELECT " + columns + " FROM read_csv(" + csv_path(dataset) + ", all_varchar = true)";
  }
  con.execute("CREATE TABLE staged AS " + select);
}

// libphonenumber alone, on one thread: parse, validate and format every phone value of the files.
double phone_parsing_cpu_seconds() {
  std::vector<std::string> phones;
  {
    Connection con = velora::io::connect_in_memory();
    for (const Dataset& dataset : datasets()) {
      for (const Field& field : dataset.fields) {
        if (field.type != il::FieldType::Phonenumber) continue;
        const velora::DataFrame values = con.query_df("SELECT trim(" + quoted(field.column) + "::VARCHAR) FROM read_csv(" +
                                                      csv_path(dataset) + ", all_varchar = true) WHERE " +
                                                      quoted(field.column) + " IS NOT NULL");
        const auto& column = values.column(0);
        for (size_t row = 0; row < column.size(); ++row) phones.push_back(column.strings()[row]);
      }
    }
  }
  using i18n::phonenumbers::PhoneNumber;
  using i18n::phonenumbers::PhoneNumberUtil;
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  std::string formatted;
  size_t valid = 0;
  const Stopwatch watch;
  for (const std::string& phone : phones) {
    if (util.Parse(phone, "US", &number) != PhoneNumberUtil::NO_PARSING_ERROR) continue;
    if (!util.IsValidNumber(number)) continue;
    formatted.clear();
    util.Format(number, PhoneNumberUtil::E164, &formatted);
    ++valid;
  }
  benchmark::DoNotOptimize(valid);
  return watch.elapsed().cpu;
}

// The rules' bare self-joins over the staged records (each pair once per rule that pairs it),
// then a union-find over the pairs as they stream back.
void pairs_and_union_find(Connection& con) {
  std::string keys;
  for (const auto& rule : linkage_settings()["blocking_rules"]) {
    for (const auto& column : rule["columns"]) {
      if (keys.find(quoted(column.get<std::string>())) == std::string::npos) keys += ", " + quoted(column.get<std::string>());
    }
  }
  con.execute("CREATE TEMP TABLE floor_records AS SELECT CAST(row_number() OVER () - 1 AS INTEGER) AS rid" + keys +
              " FROM " + il::constants::TEMP_TABLE_NAME);
  std::string pairs;
  for (const auto& rule : linkage_settings()["blocking_rules"]) {
    std::string condition = "l.rid < r.rid";
    for (const auto& column : rule["columns"]) {
      condition += " AND l." + quoted(column.get<std::string>()) + " = r." + quoted(column.get<std::string>());
    }
    if (!pairs.empty()) pairs += " UNION ALL ";
    pairs += "SELECT l.rid AS a, r.rid AS b FROM floor_records l JOIN floor_records r ON " + condition;
  }
  con.execute("CREATE TEMP TABLE floor_pairs AS " + pairs);
  const auto records = static_cast<size_t>(std::get<int64_t>(con.query_value("SELECT count(*) FROM floor_records")));
  velora::linkage::DisjointSets sets(records);
  velora::QueryResult result = con.query_streaming("SELECT CAST(a AS BIGINT), CAST(b AS BIGINT) FROM floor_pairs");
  while (auto chunk = result.fetch_chunk()) {
    const int64_t* left = chunk->int64_data(0);
    const int64_t* right = chunk->int64_data(1);
    for (size_t i = 0; i < chunk->size(); ++i) sets.unite(static_cast<size_t>(left[i]), static_cast<size_t>(right[i]));
  }
  size_t clusters = 0;
  for (size_t i = 0; i < records; ++i) clusters += sets.find(i) == i;
  benchmark::DoNotOptimize(clusters);
}

// The person table written once with every record's profile id and dates: each cluster's id from
// its oldest record, else a new UUID.
void profile_ids_in_one_statement(Connection& con) {
  con.execute(std::string("CREATE TEMP TABLE floor_person AS SELECT p.* REPLACE (c.id AS profile_id, "
                          "COALESCE(p.created_date, now()) AS created_date, c.modified AS modified_date) FROM ") +
              il::constants::PERSON_TABLE_NAME +
              " p JOIN (SELECT cluster_id, COALESCE(arg_min(profile_id, created_date), uuidv7()::VARCHAR) AS id, "
              "max(modified_date) AS modified FROM " +
              il::constants::PERSON_TABLE_NAME + " GROUP BY cluster_id) c USING (cluster_id)");
}

// --- the run ----------------------------------------------------------------------------------

void BM_IdentityRun(benchmark::State& state) {
  const int cpus = velora::cpus::usable_cpu_count();
  for (auto _ : state) {
    const Stopwatch run_watch;
    il::IDLinker linker({.id_graph_properties = PROPERTIES});
    const Stopwatch stage_watch;
    for (const Dataset& dataset : datasets()) {
      const il::FieldRegistry registry = registry_of(dataset);
      linker.add(velora::io::InputSource::from_csv(sample_dir / dataset.file), dataset.name, dataset.key, registry);
    }
    const Elapsed stage = stage_watch.elapsed();
    velora::PhaseTimings timings;
    const Stopwatch process_watch;
    try {
      linker.process(linkage_settings(), {.phase_timings_sec = &timings});
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    const Elapsed process = process_watch.elapsed();
    const Elapsed run = run_watch.elapsed();

    state.PauseTiming();
    Connection con = linker.connection();
    const velora::DataFrame totals = con.query_df(std::string("SELECT COUNT(*), COUNT(DISTINCT profile_id) FROM ") +
                                                  il::constants::PERSON_TABLE_NAME);
    state.counters["records"] = static_cast<double>(std::get<int64_t>(totals.column(0).at(0)));
    state.counters["profiles"] = static_cast<double>(std::get<int64_t>(totals.column(1).at(0)));
    state.counters["cpus"] = cpus;
    state.counters["seconds"] = run.wall;
    state.counters["cpu_seconds"] = run.cpu;
    state.counters["stage_seconds"] = stage.wall;
    state.counters["process_seconds"] = process.wall;
    for (const auto& [phase, seconds] : timings.entries()) state.counters[phase + "_seconds"] = seconds;

    Stopwatch floor_watch;
    load_and_clean_in_sql();
    const double load_clean = floor_watch.elapsed().wall;
    const double phone_cpu = phone_parsing_cpu_seconds();
    floor_watch = Stopwatch();
    pairs_and_union_find(con);
    const double pairs = floor_watch.elapsed().wall;
    floor_watch = Stopwatch();
    profile_ids_in_one_statement(con);
    const double profile_ids = floor_watch.elapsed().wall;

    const double stage_floor = load_clean + phone_cpu / cpus;
    state.counters["load_clean_floor_seconds"] = load_clean;
    state.counters["phone_floor_cpu_seconds"] = phone_cpu;
    state.counters["stage_floor_seconds"] = stage_floor;
    state.counters["assign_clusters_floor_seconds"] = pairs;
    state.counters["assign_profile_ids_floor_seconds"] = profile_ids;
    state.counters["floor_seconds"] = stage_floor + pairs + profile_ids;
    state.ResumeTiming();
  }
}

BENCHMARK(BM_IdentityRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int cores = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sample" && i + 1 < argc) sample_dir = argv[++i];
    else if (arg == "--cores" && i + 1 < argc) cores = std::atoi(argv[++i]);
    else {
      std::cerr << "usage: bench_id_linker_process --sample DIR [--cores N] [benchmark flags]\n";
      return 2;
    }
  }
  if (sample_dir.empty() || !fs::exists(sample_dir / datasets().front().file)) {
    std::cerr << "bench_id_linker_process: --sample must name a folder written by scripts/generate_large_sample.py\n";
    return 2;
  }
  if (cores > 0) velora::bench::pin_to_cores(cores);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
