/*
 * Refuses a closed connection at construction and numbers the names of working tables.
 */
#include "velora/linkage/duckdb_api.hpp"

#include <atomic>

#include "velora/core/errors.hpp"

namespace velora::linkage {

DuckDBAPI::DuckDBAPI(Connection connection) : connection_(std::move(connection)) {
  if (!connection_.is_open()) throw ValueError("DuckDB connection is not initialized.");
}

std::string DuckDBAPI::working_table_name(std::string_view purpose) {
  // The counter is shared by all instances and atomic, so concurrent calls get different numbers.
  static std::atomic<uint64_t> next{0};
  return "__velora_linkage_" + std::to_string(next.fetch_add(1)) + "_" + std::string(purpose);
}

}  // namespace velora::linkage
