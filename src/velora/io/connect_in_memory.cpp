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
  return connection;
}

}  // namespace velora::io
