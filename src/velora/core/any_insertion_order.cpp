/*
 * Switches DuckDB's preserve_insertion_order off for the object's lifetime. The destructor
 * switches it back on only if the constructor found it on, so an object nested inside another
 * leaves the restoring to the outer one.
 */
#include "velora/core/any_insertion_order.hpp"

#include <variant>

namespace velora {

AnyInsertionOrder::AnyInsertionOrder(Connection& connection) : connection_(connection) {
  const Value current = connection_.query_value("SELECT current_setting('preserve_insertion_order')");
  restore_ = std::holds_alternative<bool>(current) && std::get<bool>(current);
  if (restore_) connection_.execute("SET preserve_insertion_order = false");
}

AnyInsertionOrder::~AnyInsertionOrder() {
  if (!restore_) return;
  try {
    connection_.execute("SET preserve_insertion_order = true");
  } catch (...) {
    // A closed connection has no setting left to restore.
  }
}

}  // namespace velora
