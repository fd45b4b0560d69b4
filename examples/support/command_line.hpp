#pragma once
// What the example programs share as command-line tools: their exit codes, output that reaches a
// pipe line by line, and the version line.

#include <optional>
#include <string>
#include <string_view>

#include "velora/core/errors.hpp"

namespace velora::examples {

// 0: done. 1: the run failed. 2: the command line or the job or configuration file is wrong, and
// nothing was run. 3 (compile_profiles): the outputs were written, but some output check failed.
enum ExitCode : int { EXIT_DONE = 0, EXIT_RUN_FAILED = 1, EXIT_USAGE = 2, EXIT_CHECKS_FAILED = 3 };

// Makes standard output line-buffered even when it is a pipe or a file (the C library buffers it
// fully there), so that a log follows the run line by line rather than receiving everything at
// exit. Call it first in main, before anything is written.
void use_line_buffered_output();

// "<program> (velora <VELORA_VERSION>)".
std::string version_line(std::string_view program);

// How a program sets DuckDB's memory cap and spill folder, for its out-of-memory message.
struct MemorySettings {
  std::string limit_option;  // "--memory-limit", "duckdb_memory_limit"
  std::optional<std::string> limit;
  std::string temp_dir_option;
  std::optional<std::string> temp_dir;
};

// "out of memory in <step>: the run needs more than ..." in the program's own words: the cap
// and the option that sets it (or DuckDB's default cap), the spill folder, and what to change.
// DuckDB's own message follows on the next line.
std::string out_of_memory_message(const OutOfMemoryError& error, const MemorySettings& settings);

}  // namespace velora::examples
