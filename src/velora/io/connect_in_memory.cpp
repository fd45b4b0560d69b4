#include "velora/io/connect_in_memory.hpp"

#include "velora/core/errors.hpp"
#include "velora/core/usable_cpus.hpp"

namespace velora::io {

Connection connect_in_memory(const std::optional<std::string>& duckdb_memory_limit,
                             const std::optional<std::string>& duckdb_temp_dir, std::optional<int> threads) {
  if (threads && *threads < 1) throw ValueError("threads must be at least 1, got " + std::to_string(*threads));
  DatabaseOptions options;
  options.memory_limit = duckdb_memory_limit;
  options.temp_directory = duckdb_temp_dir;
  options.threads = std::to_string(threads ? *threads : cpus::usable_cpu_count());
  Connection connection = Connection::open_in_memory(options);
  connection.execute("SET TimeZone='UTC'");
  // Under a memory limit the allocator's worker threads hand memory that DuckDB has freed back to
  // the system as it goes; otherwise each worker keeps what it freed until its next allocation, and
  // the process holds hundreds of MiB beyond the limit.
  if (duckdb_memory_limit) connection.execute("SET allocator_background_threads=true");
  return connection;
}

}  // namespace velora::io
