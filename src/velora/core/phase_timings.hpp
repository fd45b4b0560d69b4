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

namespace velora {

class PhaseTimings {
 public:
  void set(std::string_view phase, double seconds) {
    for (auto& entry : entries_) {
      if (entry.first == phase) {
        entry.second = seconds;
        return;
      }
    }
    entries_.emplace_back(std::string(phase), seconds);
  }
  std::optional<double> get(std::string_view phase) const {
    for (const auto& entry : entries_) {
      if (entry.first == phase) return entry.second;
    }
    return std::nullopt;
  }
  bool contains(std::string_view phase) const { return get(phase).has_value(); }
  // Every phase of `other`, set in this mapping.
  void merge(const PhaseTimings& other) {
    for (const auto& [phase, seconds] : other.entries_) set(phase, seconds);
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> names;
    for (const auto& entry : entries_) names.push_back(entry.first);
    return names;
  }
  const std::vector<std::pair<std::string, double>>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, double>> entries_;
};

// Monotonic seconds, as a double.
inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Records the time from construction to the end of the scope under `phase`, when the scope is
// left normally; a phase that throws records nothing.
class PhaseTimer {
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
