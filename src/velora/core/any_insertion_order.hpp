#pragma once
// Lets DuckDB write tables in whatever order its threads produce the rows, for as long as the
// object lives, then restores the connection's setting. For tables whose row order means nothing
// (lookup tables read by key, working tables): with the order kept, DuckDB writes the rows of a
// statement whose source cannot number its rows (an aggregate's result, a join's output) on one
// thread, however many it has.

#include "velora/core/duckdb.hpp"

namespace velora {

class AnyInsertionOrder {
 public:
  explicit AnyInsertionOrder(Connection& connection);
  ~AnyInsertionOrder();  // never throws
  AnyInsertionOrder(const AnyInsertionOrder&) = delete;
  AnyInsertionOrder& operator=(const AnyInsertionOrder&) = delete;

 private:
  Connection& connection_;
  bool restore_ = false;
};

}  // namespace velora
