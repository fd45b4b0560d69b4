// Cleaning throughput on 1,000,000 generated customer rows (names, e-mails, phones), one thread.
// Targets: text and e-mail cleaning at least 2 million values/s; phone cleaning within 1.5x of
// libphonenumber's own parse + validate + format over the same values, which BM_PhoneFloor
// measures in the same run (BM_CleanPhoneNumbers reports the ratio as `vs_floor`). The text and
// e-mail floors are DuckDB's bare SQL on one thread over the same values: trim, accent folding
// and lower case for names; trim, lower case and a syntax pattern for e-mail addresses.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include "velora/core/duckdb.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/io/connect_in_memory.hpp"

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

BENCHMARK(BM_CleanTextFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanEmail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextFloorDuckDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmailFloorDuckDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhoneFloor)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_CleanPhoneNumbers)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
