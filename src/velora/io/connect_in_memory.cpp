#include "velora/io/connect_in_memory.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <utility>

#include "velora/core/errors.hpp"
#include "velora/core/usable_cpus.hpp"
#include "velora/core/uuid.hpp"

namespace velora::io {

namespace {

// Bytes of a size as DuckDB prints its settings ("953.6 MiB", "1.0 GiB", "512 bytes"); nothing
// when the text is not of that form.
std::optional<double> printed_size_bytes(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  double number = 0;
  const std::string_view digits = text.substr(0, space);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  static constexpr std::string_view units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double factor = 1.0;
  for (const std::string_view unit : units) {
    if (text.substr(space + 1) == unit) return number * factor;
    factor *= 1024.0;
  }
  return std::nullopt;
}

constexpr double MEMORY_LIMIT_PER_WORKER_BYTES = 256.0 * 1024 * 1024;
// One worker would halve the speed of a small limit's run for little memory.
constexpr int MIN_WORKERS_UNDER_MEMORY_LIMIT = 2;

int worker_threads_within_memory_limit(double memory_limit_bytes, int usable_cpus) {
  const auto per_limit = static_cast<int>(std::floor(memory_limit_bytes / MEMORY_LIMIT_PER_WORKER_BYTES));
  return std::min(usable_cpus, std::max(MIN_WORKERS_UNDER_MEMORY_LIMIT, per_limit));
}

// Bytes per unit of a memory size, as DuckDB reads the units.
std::optional<double> bytes_per_unit(std::string unit) {
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit.ends_with("bytes")) unit.pop_back();
  static constexpr std::pair<std::string_view, double> units[] = {
      {"b", 1.0},           {"byte", 1.0},
      {"kb", 1e3},          {"kilobyte", 1e3},
      {"mb", 1e6},          {"megabyte", 1e6},
      {"gb", 1e9},          {"gigabyte", 1e9},
      {"tb", 1e12},         {"terabyte", 1e12},
      {"kib", 1024.0},      {"kibibyte", 1024.0},
      {"mib", 1048576.0},   {"mebibyte", 1048576.0},
      {"gib", 1073741824.0}, {"gibibyte", 1073741824.0},
      {"tib", 1099511627776.0}, {"tebibyte", 1099511627776.0}};
  for (const auto& [name, bytes] : units) {
    if (unit == name) return bytes;
  }
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A fresh folder for DuckDB to create inside the caller's spill folder (made here when missing,
// as DuckDB makes only the last level), and to remove again when the database closes. It holds
// DuckDB's spill files alone: a confined database may still read and write its spill folder, and
// must reach no other file there.
std::string private_spill_folder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw ValueError("duckdb_temp_dir '" + folder + "' cannot be created: " + error.message());
  }
  return (std::filesystem::path(folder) / ("velora-spill-" + uuid4())).string();
}

}  // namespace

std::optional<std::string> memory_limit_problem(std::string_view option, std::string_view limit) {
  size_t at = 0;
  while (at < limit.size() && is_blank(limit[at])) ++at;
  const size_t number_start = at;
  while (at < limit.size() && ((limit[at] >= '0' && limit[at] <= '9') || limit[at] == '.')) ++at;
  double number = 0;
  const auto [end, error] = std::from_chars(limit.data() + number_start, limit.data() + at, number);
  const bool is_number = at > number_start && error == std::errc() && end == limit.data() + at;
  while (at < limit.size() && is_blank(limit[at])) ++at;
  size_t unit_end = limit.size();
  while (unit_end > at && is_blank(limit[unit_end - 1])) --unit_end;
  const std::optional<double> unit = bytes_per_unit(std::string(limit.substr(at, unit_end - at)));
  if (is_number && unit && number * *unit >= 1.0) return std::nullopt;
  return std::string(option) + " '" + std::string(limit) +
         "' is not a positive size such as 512MB or 4GB (units: B, KB, MB, GB, TB in steps of 1000, KiB, MiB, "
         "GiB, TiB in steps of 1024)";
}

Connection connect_in_memory(const std::optional<std::string>& duckdb_memory_limit,
                             const std::optional<std::string>& duckdb_temp_dir, std::optional<int> threads) {
  if (threads && *threads < 1) throw ValueError("threads must be at least 1, got " + std::to_string(*threads));
  if (duckdb_memory_limit) {
    if (auto problem = memory_limit_problem("duckdb_memory_limit", *duckdb_memory_limit)) throw ValueError(*problem);
  }
  DatabaseOptions options;
  options.memory_limit = duckdb_memory_limit;
  if (duckdb_temp_dir) options.temp_directory = private_spill_folder(*duckdb_temp_dir);
  const int usable_cpus = cpus::usable_cpu_count();
  options.threads = std::to_string(threads ? *threads : usable_cpus);
  Connection connection = Connection::open_in_memory(options);
  connection.execute("SET TimeZone='UTC'");
  if (duckdb_memory_limit) {
    // Under a memory limit the allocator's worker threads hand memory that DuckDB has freed back to
    // the system as it goes; otherwise each worker keeps what it freed until its next allocation, and
    // the process holds hundreds of MiB beyond the limit.
    connection.execute("SET allocator_background_threads=true");
    // DuckDB's limit covers its buffer pool, not what each worker holds beside it (allocator caches,
    // the batches an ordered file write formats ahead): some 40 MiB a worker at a million profiles,
    // so with every CPU of a large machine the process would outgrow a small limit by far. Read
    // back as DuckDB understood the limit's text.
    const Value limit = connection.query_value("SELECT current_setting('memory_limit')");
    const auto* text = std::get_if<std::string>(&limit);
    const std::optional<double> bytes = text ? printed_size_bytes(*text) : std::nullopt;
    if (!threads && bytes) {
      connection.execute("SET threads=" + std::to_string(worker_threads_within_memory_limit(*bytes, usable_cpus)));
    }
  }
  return connection;
}

}  // namespace velora::io
