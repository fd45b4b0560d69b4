#pragma once
// What the example programs share as command-line tools: their exit codes, output that reaches a
// pipe line by line, and the version line.

#include <string>
#include <string_view>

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

}  // namespace velora::examples
