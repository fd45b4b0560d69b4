#pragma once
// Shared by the profile-compiler benchmarks: wall and CPU time of one measured piece of work, and
// pinning the process to a few CPUs.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdio>

#include "velora/core/phase_timings.hpp"

namespace velora::bench {

// The process's CPU time (user and system, every thread) in seconds.
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Elapsed {
  double wall = 0.0;
  double cpu = 0.0;
};

// Wall and CPU seconds since construction. CPU time is the figure to trust on a shared machine:
// other processes on the same CPUs stretch the wall time but not it.
class Stopwatch {
 public:
  Stopwatch() : wall_(monotonic_seconds()), cpu_(process_cpu_seconds()) {}
  Elapsed elapsed() const { return {monotonic_seconds() - wall_, process_cpu_seconds() - cpu_}; }

 private:
  double wall_;
  double cpu_;
};

// Runs `build` once per benchmark iteration, then `floor` (the same work in bare SQL) once, and
// reports the build's mean wall and CPU seconds beside the floor's.
template <class Build, class Floor>
void measure_against_floor(benchmark::State& state, Build build, Floor floor) {
  Elapsed total;
  for (auto _ : state) {
    const Stopwatch watch;
    build();
    const Elapsed one = watch.elapsed();
    total.wall += one.wall;
    total.cpu += one.cpu;
  }
  const Stopwatch floor_watch;
  floor();
  const Elapsed floor_time = floor_watch.elapsed();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["seconds"] = total.wall / iterations;
  state.counters["cpu_seconds"] = total.cpu / iterations;
  state.counters["floor_seconds"] = floor_time.wall;
  state.counters["floor_cpu_seconds"] = floor_time.cpu;
}

// Every thread started from now on, DuckDB's workers included, runs on the first `cores` CPUs
// the process may use; connections opened afterwards run that many DuckDB workers.
inline void pin_to_cores(int cores) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof(pinned), &pinned) != 0) std::perror("sched_setaffinity");
}

}  // namespace velora::bench
