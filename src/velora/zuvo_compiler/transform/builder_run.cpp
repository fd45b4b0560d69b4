#include "velora/zuvo_compiler/transform/builder_run.hpp"

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::transform {

void load_icu(Connection& con) {
  try {
    con.execute("LOAD icu;");
  } catch (const std::exception&) {
    // Left to the casts that need it.
  }
}

}  // namespace velora::zuvo_compiler::transform
