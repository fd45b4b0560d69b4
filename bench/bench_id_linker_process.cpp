// A whole identity run on generated customers: three raw datasets of together 1,000,000 records
// (the first argument sets another count) from 400,000 made-up people, added with their fields
// cleaned, then linked deterministically on e-mail and phone, with per-phase times. DuckDB gets
// two worker threads (the second argument sets another number), as on a two-core machine.
// Target: add + process under 60 s, and no phase growing faster than the records (run it at two
// sizes and compare the per-record times of each phase).

#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>

#include "velora/core/duckdb.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace {

using velora::DataFrame;
using velora::id_linker::FieldMetadata;
using velora::id_linker::FieldRegistry;
using velora::id_linker::FieldType;

// Records `first` .. `first + count - 1` of the generated population: record r belongs to person
// (r * 7919) mod people, so each person recurs about records/people times across the datasets,
// with upper-case and tagged e-mail addresses, phones written in two ways, typos in first names
// and some values missing. E-mail and phone are unique per person.
DataFrame generate(int64_t first, int64_t count, int64_t people) {
  velora::Connection con = velora::io::connect_in_memory();
  return con.query_df(R"sql(
    WITH r AS (SELECT i AS rec, (i * 7919) % $3 AS p FROM range($1, $1 + $2) t(i))
    SELECT
      'R' || rec AS record_id,
      CASE WHEN rec % 11 = 0 THEN (['Ana', 'Bobb', 'Cloe', 'Dvid'])[1 + p % 4]
           ELSE (['Anna', 'Bob', 'Chloé', 'David', 'Eve', 'Frank', 'Grace', 'Héctor'])[1 + p % 8] END AS first_name,
      (['Smith', 'Johnson', 'Williams', 'Brown', 'Jones', 'García', 'Miller', 'Davis'])[1 + (p // 8) % 8] AS last_name,
      CASE WHEN rec % 17 = 0 THEN NULL
           WHEN rec % 3 = 0 THEN 'Customer.' || p || '+shop@Example.com'
           ELSE 'customer.' || p || '@example.com' END AS email,
      CASE WHEN rec % 13 = 0 THEN NULL ELSE
        (CASE WHEN rec % 2 = 0 THEN '(' ELSE '+1 ' END) || (['212', '415', '312', '617', '206', '503', '404', '303'])[1 + p % 8] ||
        (CASE WHEN rec % 2 = 0 THEN ') ' ELSE ' ' END) ||
        (200 + 2 * ((p // 10000) % 400)) ||  -- an even exchange is never a service code (N11)
        '-' || lpad((p % 10000)::VARCHAR, 4, '0') END AS phone,
      lpad((10000 + p % 89999)::VARCHAR, 5, '0') AS zip
    FROM r)sql",
                      {velora::Value{first}, velora::Value{count}, velora::Value{people}});
}

const FieldRegistry& registry() {
  static const FieldRegistry fields{{"first_name", FieldMetadata(FieldType::Text, "first_name")},
                                    {"last_name", FieldMetadata(FieldType::Text, "last_name")},
                                    {"email", FieldMetadata(FieldType::Email, "email")},
                                    {"phone", FieldMetadata(FieldType::Phonenumber, "phone")},
                                    {"zip", FieldMetadata(FieldType::Text, "zip_code")}};
  return fields;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t records = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  const int64_t threads = argc > 2 ? std::atoll(argv[2]) : 2;
  const int64_t people = records * 2 / 5;
  // Three datasets: half, three tenths and a fifth of the records.
  const int64_t sizes[3] = {records / 2, records * 3 / 10, records - records / 2 - records * 3 / 10};
  const char* names[3] = {"crm", "webshop", "newsletter"};
  DataFrame frames[3];
  for (int64_t d = 0, first = 0; d < 3; first += sizes[d], ++d) frames[d] = generate(first, sizes[d], people);

  velora::id_linker::IDLinker linker;
  linker.connection().execute("SET threads = " + std::to_string(threads));

  const auto start = std::chrono::steady_clock::now();
  for (int d = 0; d < 3; ++d) {
    linker.add(velora::io::InputSource::from_df(std::move(frames[d])), names[d], "record_id", registry());
  }
  const double add_seconds = seconds_since(start);

  const nlohmann::ordered_json settings = {
      {"linkage_model", "det"}, {"blocking_rules", {{{"columns", {"email"}}}, {{"columns", {"phone"}}}}}};
  velora::PhaseTimings timings;
  const auto process_start = std::chrono::steady_clock::now();
  const velora::id_linker::LinkageResult result = linker.process(settings, {.phase_timings_sec = &timings});
  const double process_seconds = seconds_since(process_start);

  const DataFrame totals = result.to_duckdb_relation().query(
      "g", "SELECT COUNT(*), COUNT(DISTINCT profile_id) FROM g");
  std::cout << std::fixed << std::setprecision(2) << "records: " << records << ", people: " << people
            << ", profiles: " << std::get<int64_t>(totals.column(1).at(0)) << ", DuckDB threads: " << threads << "\n"
            << "add (3 datasets)                     " << std::setw(8) << add_seconds << " s\n";
  for (const auto& [phase, seconds] : timings.entries()) {
    std::cout << "  " << std::left << std::setw(35) << phase << std::right << std::setw(8) << seconds << " s  ("
              << std::setprecision(3) << seconds / static_cast<double>(records) * 1e6 << " us/record)\n"
              << std::setprecision(2);
  }
  std::cout << "process                              " << std::setw(8) << process_seconds << " s\n"
            << "add + process                        " << std::setw(8) << add_seconds + process_seconds
            << " s (target < 60 s)\n";
  return std::get<int64_t>(totals.column(0).at(0)) == records ? 0 : 1;
}
