#pragma once
// The database backend of a linker: every linkage query runs on this connection, so its working
// tables and results live in the caller's database.

#include <string>
#include <string_view>

#include "velora/core/duckdb.hpp"

namespace velora::linkage {

class DuckDBAPI {
 public:
  explicit DuckDBAPI(Connection connection);

  Connection& connection() { return connection_; }
  const Connection& connection() const { return connection_; }

  // A temporary-table name for one working table, unique within the process, so that several
  // linkers on one database never meet each other's tables.
  static std::string working_table_name(std::string_view purpose);

 private:
  Connection connection_;
};

}  // namespace velora::linkage
