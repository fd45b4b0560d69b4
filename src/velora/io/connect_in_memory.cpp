#include "velora/io/connect_in_memory.hpp"

namespace velora::io {

Connection connect_in_memory(const std::optional<std::string>& duckdb_memory_limit,
                             const std::optional<std::string>& duckdb_temp_dir) {
  DatabaseOptions options;
  options.memory_limit = duckdb_memory_limit;
  options.temp_directory = duckdb_temp_dir;
  Connection connection = Connection::open_in_memory(options);
  connection.execute("SET TimeZone='UTC'");
  return connection;
}

}  // namespace velora::io
