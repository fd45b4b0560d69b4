#pragma once
// What every table builder does around its own work: the one failure policy they share, and the
// extension the time-zone-aware casts need.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "velora/core/errors.hpp"

namespace velora {
class Connection;
}

namespace velora::zuvo_compiler::transform {

// Runs the work of the builder named `builder`: its own RuntimeErrors (a failed final statement
// among them) pass unchanged; any other error becomes RuntimeError "Unexpected error in <builder>
// transformation: <cause>" with the cause chained.
template <class Work>
void run_builder(std::string_view builder, Work&& work) {
  try {
    std::forward<Work>(work)();
  } catch (const RuntimeError&) {
    throw;
  } catch (const std::exception& error) {
    throw_chained(RuntimeError("Unexpected error in " + std::string(builder) + " transformation: " + error.what()));
  }
}

// Loads DuckDB's ICU extension, which only the time-zone-aware casts need. A failure is ignored:
// those casts then fail on their own, inside the builder's failure policy.
void load_icu(Connection& con);

}  // namespace velora::zuvo_compiler::transform
