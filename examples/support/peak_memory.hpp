#pragma once

#include <ostream>

#include <sys/resource.h>

namespace velora::examples {

// Prints the process's peak resident memory; ru_maxrss is the high-water mark in KiB on Linux.
inline void print_peak_memory(std::ostream& out) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  out << "peak resident memory: " << usage.ru_maxrss / 1024 << " MiB\n";
}

}  // namespace velora::examples
