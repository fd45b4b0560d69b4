#pragma once
// Elapsed seconds per named phase, in the order the phases first ran. A phase timed again keeps
// its place and takes the new value.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/ordered_map.hpp"
#include "velora/export.hpp"

namespace velora {

class VELORA_EXPORT PhaseTimings : public OrderedMap<double> {
 public:
  using OrderedMap<double>::OrderedMap;
  std::vector<std::string> phases() const { return keys(); }
};

// Monotonic seconds, as a double.
inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Records the time from construction to the end of the scope under `phase`, when the scope is
// left normally; a phase that throws records nothing.
class VELORA_EXPORT PhaseTimer {
 public:
  PhaseTimer(PhaseTimings& timings, std::string phase)
      : timings_(timings), phase_(std::move(phase)), start_(monotonic_seconds()), exceptions_(std::uncaught_exceptions()) {}
  ~PhaseTimer() {
    if (std::uncaught_exceptions() == exceptions_) timings_.set(phase_, monotonic_seconds() - start_);
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  PhaseTimings& timings_;
  std::string phase_;
  double start_;
  int exceptions_;
};

}  // namespace velora
