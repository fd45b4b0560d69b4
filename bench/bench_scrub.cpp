// Cleaning throughput on 1,000,000 generated customer rows (names, e-mails, phones), one thread.
// Targets: text and e-mail cleaning at least 2 million values/s; phone cleaning within 1.5x of
// libphonenumber's own parse + validate + format over the same values, which BM_PhoneFloor
// measures in the same run (BM_CleanPhoneNumbers reports the ratio as `vs_floor`). The text and
// e-mail floors are DuckDB's bare SQL on one thread over the same values: trim, accent folding
// and lower case for names; trim, lower case and a syntax pattern for e-mail addresses.
//
// Staging (BM_Staging/<cpus>): IDLinker::add of a messy customer CSV file (default 1,000,000
// records; the first argument sets another count) with names, e-mail addresses and phones that
// repeat the way real files do, placeholders included, with the process pinned to 1 CPU, to 2
// and to all it may use. Its floor, measured on the same CPUs in the same run, is DuckDB loading the file
// and cleaning it in bare SQL (BM_StagingSqlFloor/<cpus>) plus libphonenumber alone over the
// file's phone values (BM_StagingPhoneFloor, one thread) divided by the CPUs. Target: staging
// within 1.5x of that floor on 2 CPUs and on all of them (`vs_floor`). How far libphonenumber
// itself gains from more threads BM_StagingPhoneFloorThreads/<cpus> measures (`speedup`), and
// `vs_threaded_floor` is staging against the SQL floor plus that. `cpu_seconds` counts the work
// of every thread, so cpu_seconds / seconds shows how many CPUs the staging kept busy.

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include "velora/core/duckdb.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/input_source.hpp"
#include "velora/core/sql_text.hpp"

namespace {

using velora::Column;
using velora::ColumnType;
using velora::DataFrame;

constexpr std::size_t ROWS = 1'000'000;

template <std::size_t N>
const char* pick(std::mt19937_64& random, const char* const (&items)[N]) {
  return items[random() % N];
}

std::string padded(std::mt19937_64& random, std::string text) {
  switch (random() % 8) {
    case 0: return "  " + text;
    case 1: return text + " ";
    default: return text;
  }
}

struct Rows {
  std::vector<std::string> names;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
};

const Rows& rows() {
  static const Rows generated = [] {
    const char* const first[] = {"John", "Mary", "Jos\xC3\xA9", "Zo\xC3\xAB", "Fran\xC3\xA7ois", "AHMED",
                                 "li", "Bj\xC3\xB6rn", "Anne-Marie", "Chlo\xC3\xA9", "William", "O'NEIL"};
    const char* const last[] = {"Smith", "Garc\u00EDa", "M\xC3\xBCller", "\xC3\x98rsted", "Nguyen",
                                "Johnson", "Brown", "Dupont", "Kowalski", "Rossi", "Lee", "Williams"};
    const char* const domains[] = {"gmail.com", "example.com", "Yahoo.com", "mail.example.org",
                                   "googlemail.com", "outlook.com"};
    const char* const areas[] = {"212", "415", "312", "617", "213", "305", "512", "646"};
    std::mt19937_64 random(7);
    Rows out;
    out.names.reserve(ROWS);
    out.emails.reserve(ROWS);
    out.phones.reserve(ROWS);
    for (std::size_t i = 0; i < ROWS; ++i) {
      const std::string given = pick(random, first);
      const std::string family = pick(random, last);
      out.names.push_back(padded(random, random() % 2 ? given : family));

      std::string email = "user" + std::to_string(random() % 100000);
      switch (random() % 10) {
        case 0: email = "not an email " + email; break;
        case 1: email += "@"; break;
        case 2: email += "+promo" + std::to_string(i % 10) + "@" + pick(random, domains); break;
        case 3: email = "First.Last" + email + "@" + pick(random, domains); break;
        default: email += "@" + std::string(pick(random, domains)); break;
      }
      out.emails.push_back(padded(random, email));

      const std::string exchange = std::to_string(200 + random() % 800);
      const std::string line = std::to_string(1000 + random() % 9000);
      const std::string area = pick(random, areas);
      std::string phone;
      switch (random() % 10) {
        case 0: phone = "+44 20 7946 " + line; break;
        case 1: phone = "555-123-" + line; break;
        case 2: phone = "n/a"; break;
        case 3: phone = "+1 " + area + "." + exchange + "." + line; break;
        case 4: phone = area + exchange + line; break;
        default: phone = "(" + area + ") " + exchange + "-" + line; break;
      }
      out.phones.push_back(padded(random, phone));
    }
    return out;
  }();
  return generated;
}

DataFrame frame_of(const char* name, const std::vector<std::string>& values) {
  Column column(name, ColumnType::String);
  column.resize(values.size());
  column.strings() = values;
  std::fill(column.validity().begin(), column.validity().end(), 1);
  return DataFrame({std::move(column)});
}

template <class Clean>
void run_column(benchmark::State& state, const char* name, const std::vector<std::string>& values, Clean clean) {
  for (auto _ : state) {
    state.PauseTiming();
    DataFrame df = frame_of(name, values);
    state.ResumeTiming();
    clean(df);
    benchmark::DoNotOptimize(df);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

void BM_CleanTextFields(benchmark::State& state) {
  run_column(state, "name", rows().names,
             [](DataFrame& df) { velora::id_linker::clean_text_fields(df, "name"); });
}

void BM_CleanEmail(benchmark::State& state) {
  run_column(state, "email", rows().emails,
             [](DataFrame& df) { velora::id_linker::clean_email(df, "email"); });
}

// DuckDB cleaning the same column with bare SQL on one thread.
void run_sql_floor(benchmark::State& state, const char* name, const std::vector<std::string>& values,
                   const std::string& expression) {
  velora::Connection con = velora::io::connect_in_memory();
  con.execute("SET threads=1");
  con.register_frame("input", frame_of(name, values));
  for (auto _ : state) {
    con.execute("CREATE OR REPLACE TABLE cleaned AS SELECT " + expression + " AS value FROM input");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

void BM_TextFloorDuckDB(benchmark::State& state) {
  run_sql_floor(state, "name", rows().names, "NULLIF(lower(strip_accents(trim(name))), '')");
}

void BM_EmailFloorDuckDB(benchmark::State& state) {
  run_sql_floor(state, "email", rows().emails,
                "CASE WHEN regexp_full_match(lower(trim(email)), '[a-z0-9._%+-]+@[a-z0-9-]+(\\.[a-z0-9-]+)+') "
                "THEN lower(trim(email)) END");
}

double floor_seconds_per_value = 0.0;

// libphonenumber alone: parse, validate and format every value, nothing else.
void BM_PhoneFloor(benchmark::State& state) {
  using i18n::phonenumbers::PhoneNumber;
  using i18n::phonenumbers::PhoneNumberUtil;
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  const std::vector<std::string>& phones = rows().phones;
  const std::string region = "US";
  PhoneNumber number;
  std::string formatted;
  std::size_t valid = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const std::string& phone : phones) {
      if (util.Parse(phone, region, &number) != PhoneNumberUtil::NO_PARSING_ERROR) continue;
      if (!util.IsValidNumber(number)) continue;
      formatted.clear();
      util.Format(number, PhoneNumberUtil::E164, &formatted);
      ++valid;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  floor_seconds_per_value = elapsed.count() / static_cast<double>(state.iterations() * phones.size());
  benchmark::DoNotOptimize(valid);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * phones.size()));
}

void BM_CleanPhoneNumbers(benchmark::State& state) {
  const std::vector<std::string>& phones = rows().phones;
  double seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    DataFrame df = frame_of("phone", phones);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    velora::id_linker::clean_phone_numbers(df, "phone");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(df);
  }
  const double per_value = seconds / static_cast<double>(state.iterations() * phones.size());
  if (floor_seconds_per_value > 0.0) state.counters["vs_floor"] = per_value / floor_seconds_per_value;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * phones.size()));
}

// ---------------------------------------------------------------------------------------------
// Staging a messy file, the way IDLinker::add does it, beside its floor.

int64_t staging_records = 1'000'000;  // set once from the command line before any benchmark runs

// Writes the customer file: about 1.4 records per person, so e-mail addresses and phones repeat;
// each person's phone keeps one written form in most records; placeholders ("N/A", "unknown",
// a test address) at realistic rates; accents, stray blanks and mixed case in names; rows in no
// particular order.
std::filesystem::path staging_file() {
  static const velora::TemporaryDirectory directory("velora-bench-scrub-");
  static const std::filesystem::path path = [] {
    const std::filesystem::path file = directory.path() / "customers.csv";
    const std::string records = std::to_string(staging_records);
    const std::string persons = std::to_string(std::max<int64_t>(1, staging_records * 10 / 14));
    velora::Connection con = velora::io::connect_in_memory();
    con.execute(R"sql(
      COPY (
        WITH records AS (
          SELECT i, (hash(i * 7919) % )sql" + persons + R"sql()::BIGINT AS person, (hash(i, 'variant') % 100)::BIGINT AS roll
          FROM range()sql" + records + R"sql() t(i)),
        people AS (
          SELECT *,
            (['212', '415', '312', '617', '206', '305', '512', '646'])[1 + person % 8] AS area,
            (200 + (person // 8) % 700)::VARCHAR AS exchange,
            lpad(((person // 5600) % 10000)::VARCHAR, 4, '0') AS line,
            (['Anna', 'Bob', 'Chloé', 'DAVID', 'eve', 'François', 'Zoë', 'Héctor', 'li',
              'Björn', 'Anne-Marie', 'O''Neil'])[1 + person % 12] AS given,
            (['Smith', 'GARCÍA', 'Müller', 'Ørsted', 'Nguyen', 'johnson', 'Brown',
              'Dupont', 'Kowalski', 'Rossi', 'Lee', 'Williams'])[1 + (person // 12) % 12] AS family
          FROM records)
        SELECT
          i AS customer_id,
          CASE WHEN roll % 9 = 0 THEN '  ' || given ELSE given END AS first_name,
          CASE WHEN roll % 11 = 0 THEN family || ' ' ELSE family END AS last_name,
          CASE WHEN roll < 2 THEN 'test@example.com'
               WHEN roll < 5 THEN NULL
               WHEN roll < 7 THEN 'n/a'
               WHEN roll < 20 THEN upper(lower(given[1]) || '.' || lower(family)) || person || '+shop@gmail.com'
               ELSE lower(given[1]) || '.' || lower(family) || person || '@example.com' END AS email,
          CASE WHEN roll < 3 THEN 'N/A'
               WHEN roll < 4 THEN 'unknown'
               WHEN roll < 9 THEN NULL
               -- Most records of a person write the number the same way.
               ELSE (['(' || area || ') ' || exchange || '-' || line, '+1 ' || area || ' ' || exchange || ' ' || line,
                      area || exchange || line, area || '-' || exchange || '-' || line])
                    [1 + ((CASE WHEN roll < 25 THEN hash(person, roll) ELSE hash(person) END) % 4)::BIGINT] END AS phone,
          (['Springfield', ' Riverton', 'LAKEVIEW', 'Fairview'])[1 + person % 4] AS city,
          (['OR', 'ca', 'Ny ', 'TX'])[1 + person % 4] AS state
        FROM people
        ORDER BY hash(i, 'order'))
      TO )sql" + velora::sql::quote_literal(file.string()) + " (HEADER)");
    return file;
  }();
  return path;
}

velora::id_linker::FieldRegistry staging_registry() {
  using velora::id_linker::FieldMetadata;
  using velora::id_linker::FieldType;
  return velora::id_linker::FieldRegistry{{"first_name", FieldMetadata(FieldType::Text, "first_name")},
                                          {"last_name", FieldMetadata(FieldType::Text, "last_name")},
                                          {"email", FieldMetadata(FieldType::Email, "email")},
                                          {"phone", FieldMetadata(FieldType::Phonenumber, "phone")},
                                          {"city", FieldMetadata(FieldType::Text, "city")},
                                          {"state", FieldMetadata(FieldType::Text, "state")}};
}

// The CPUs this process may run on.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Pins the calling thread, and so every thread it starts (DuckDB's workers), to the first
// `count` CPUs the process may use, until the object goes away.
class PinnedToCpus {
 public:
  explicit PinnedToCpus(std::size_t count) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    const std::vector<int> cpus = allowed_cpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < std::min(count, cpus.size()); ++i) CPU_SET(cpus[i], &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  ~PinnedToCpus() { sched_setaffinity(0, sizeof saved_, &saved_); }
  PinnedToCpus(const PinnedToCpus&) = delete;
  PinnedToCpus& operator=(const PinnedToCpus&) = delete;

 private:
  cpu_set_t saved_;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double staging_phone_floor_seconds = 0.0;
std::map<std::size_t, double> staging_phone_threads_seconds;
std::map<std::size_t, double> staging_sql_floor_seconds;

// The file's phone values as it holds them.
const Column& staging_phones() {
  static const DataFrame frame = [] {
    velora::Connection con = velora::io::connect_in_memory();
    return con.query_df("SELECT phone FROM read_csv(" + velora::sql::quote_literal(staging_file().string()) + ")");
  }();
  return frame.column("phone");
}

// libphonenumber's parse + validate + format of every `step`-th phone value from `first` on.
std::size_t parse_phones(const Column& phones, std::size_t first, std::size_t step) {
  using i18n::phonenumbers::PhoneNumber;
  using i18n::phonenumbers::PhoneNumberUtil;
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  std::string formatted;
  std::size_t valid = 0;
  for (std::size_t row = first; row < phones.size(); row += step) {
    if (phones.is_null(row)) continue;
    if (util.Parse(phones.strings()[row], "US", &number) != PhoneNumberUtil::NO_PARSING_ERROR) continue;
    if (!util.IsValidNumber(number)) continue;
    formatted.clear();
    util.Format(number, PhoneNumberUtil::E164, &formatted);
    ++valid;
  }
  return valid;
}

// libphonenumber alone over every phone value of the file, on one thread.
void BM_StagingPhoneFloor(benchmark::State& state) {
  const Column& phones = staging_phones();
  std::size_t valid = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    valid += parse_phones(phones, 0, 1);
    seconds += seconds_since(start);
  }
  benchmark::DoNotOptimize(valid);
  staging_phone_floor_seconds = seconds / static_cast<double>(state.iterations());
  state.counters["seconds"] = staging_phone_floor_seconds;
  state.counters["values"] = static_cast<double>(phones.size());
}

// The same work shared by `cpus` threads on as many CPUs (`speedup` against one thread): what
// libphonenumber's own scaling leaves of the one-thread figure divided by the CPUs.
void BM_StagingPhoneFloorThreads(benchmark::State& state) {
  const auto cpus = static_cast<std::size_t>(state.range(0));
  const Column& phones = staging_phones();
  std::atomic<std::size_t> valid{0};
  double seconds = 0.0;
  for (auto _ : state) {
    PinnedToCpus pinned(cpus);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::size_t first = 0; first < cpus; ++first) {
      threads.emplace_back([&, first] { valid += parse_phones(phones, first, cpus); });
    }
    for (auto& thread : threads) thread.join();
    seconds += seconds_since(start);
  }
  benchmark::DoNotOptimize(valid.load());
  staging_phone_threads_seconds[cpus] = seconds / static_cast<double>(state.iterations());
  state.counters["seconds"] = staging_phone_threads_seconds[cpus];
  if (staging_phone_floor_seconds > 0.0) {
    state.counters["speedup"] = staging_phone_floor_seconds / staging_phone_threads_seconds[cpus];
  }
}

// DuckDB reading the file and cleaning it in bare SQL on `cpus` CPUs: trim, accent folding and
// lower case for texts, a syntax pattern for e-mail addresses, the phone-like run for phones.
void BM_StagingSqlFloor(benchmark::State& state) {
  const auto cpus = static_cast<std::size_t>(state.range(0));
  const std::string file = velora::sql::quote_literal(staging_file().string());
  double seconds = 0.0;
  for (auto _ : state) {
    PinnedToCpus pinned(cpus);
    velora::Connection con = velora::io::connect_in_memory();
    con.execute("SET threads = " + std::to_string(cpus));
    const auto start = std::chrono::steady_clock::now();
    con.execute(
        "CREATE TABLE staged AS SELECT customer_id::VARCHAR AS source_id, "
        "NULLIF(lower(strip_accents(trim(first_name))), '') AS first_name, "
        "NULLIF(lower(strip_accents(trim(last_name))), '') AS last_name, "
        "CASE WHEN regexp_full_match(lower(trim(email)), '[a-z0-9._%+-]+@[a-z0-9-]+(\\.[a-z0-9-]+)+') "
        "THEN lower(trim(email)) END AS email, "
        "NULLIF(regexp_extract(phone, '\\+?\\d[\\d\\s\\-\\(\\)./]{7,}\\d'), '') AS phone, "
        "NULLIF(lower(strip_accents(trim(city))), '') AS city, "
        "NULLIF(lower(strip_accents(trim(state))), '') AS state FROM read_csv(" + file + ")");
    seconds += seconds_since(start);
  }
  staging_sql_floor_seconds[cpus] = seconds / static_cast<double>(state.iterations());
  state.counters["seconds"] = staging_sql_floor_seconds[cpus];
}

void BM_Staging(benchmark::State& state) {
  const auto cpus = static_cast<std::size_t>(state.range(0));
  const velora::id_linker::FieldRegistry registry = staging_registry();
  double seconds = 0.0;
  double cpu = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    PinnedToCpus pinned(cpus);
    velora::id_linker::IDLinker linker;
    linker.connection().execute("SET threads = " + std::to_string(cpus));
    const velora::io::InputSource source = velora::io::InputSource::from_csv(staging_file());
    state.ResumeTiming();
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    linker.add(source, "crm", "customer_id", registry);
    seconds += seconds_since(start);
    cpu += cpu_seconds() - cpu_start;
    state.PauseTiming();
    const auto staged = std::get<int64_t>(linker.connection().query_value(
        std::string("SELECT COUNT(*) FROM ") + velora::id_linker::constants::TEMP_TABLE_NAME));
    if (staged != staging_records) state.SkipWithError("not every record was staged");
    state.ResumeTiming();
  }
  const double per_run = seconds / static_cast<double>(state.iterations());
  state.counters["seconds"] = per_run;
  state.counters["cpu_seconds"] = cpu / static_cast<double>(state.iterations());
  const auto sql_floor = staging_sql_floor_seconds.find(cpus);
  if (sql_floor != staging_sql_floor_seconds.end() && staging_phone_floor_seconds > 0.0) {
    const double floor = sql_floor->second + staging_phone_floor_seconds / static_cast<double>(cpus);
    state.counters["floor_seconds"] = floor;
    state.counters["vs_floor"] = per_run / floor;
    const auto threads = staging_phone_threads_seconds.find(cpus);
    if (threads != staging_phone_threads_seconds.end()) {
      state.counters["threaded_floor_seconds"] = sql_floor->second + threads->second;
      state.counters["vs_threaded_floor"] = per_run / (sql_floor->second + threads->second);
    }
  }
}

BENCHMARK(BM_CleanTextFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanEmail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextFloorDuckDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmailFloorDuckDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhoneFloor)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_CleanPhoneNumbers)->Unit(benchmark::kSecond)->Iterations(1);

// On 1 CPU (which shows how the rest scales), 2, and every CPU the process may use.
void staging_cpu_counts(benchmark::internal::Benchmark* benchmark) {
  const auto all = static_cast<int64_t>(allowed_cpus().size());
  for (int64_t cpus : {int64_t{1}, int64_t{2}, all}) {
    if (cpus <= all && (cpus != all || all > 2)) benchmark->Arg(cpus);
  }
}

BENCHMARK(BM_StagingPhoneFloor)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_StagingPhoneFloorThreads)->Apply(staging_cpu_counts)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_StagingSqlFloor)->Apply(staging_cpu_counts)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Staging)->Apply(staging_cpu_counts)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) staging_records = std::atoll(argv[1]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
