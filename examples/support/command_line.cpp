/*
 * Sets line buffering on standard output and builds the texts the command-line programs share, the
 * longest being an out-of-memory message put together from the error's step, the memory settings
 * and the cause chained to the error.
 */
#include "command_line.hpp"

#include <cstdio>
#include <exception>

#include "velora/version.hpp"

namespace velora::examples {

// This reaches std::cout too, which writes through stdout unless sync_with_stdio is turned off.
void use_line_buffered_output() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

std::string version_line(std::string_view program) {
  return std::string(program) + " (velora " + VELORA_VERSION + ")";
}

std::string out_of_memory_message(const OutOfMemoryError& error, const MemorySettings& settings) {
  std::string message = "out of memory in " + error.step() + ": the run needs more than ";
  if (settings.limit) {
    message += "the cap of " + *settings.limit + " that " + settings.limit_option + " sets";
    if (settings.temp_dir) message += ", even spilling to " + *settings.temp_dir + " (" + settings.temp_dir_option + ")";
    message += ". Raise " + settings.limit_option;
    message += settings.temp_dir ? " or give the spill folder more room"
                                 : " or name a folder to spill to with " + settings.temp_dir_option;
  } else {
    message += "DuckDB's default cap (80% of this machine's memory). Set " + settings.limit_option + " and " +
               settings.temp_dir_option + " to spill to disk beyond a cap";
  }
  message += ".";
  // A cause that is not a std::exception is dropped, and the message then ends without a second
  // line.
  if (const std::exception_ptr cause = cause_of(error)) {
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& duckdb_error) {
      // Its first line: the advice after it is about DuckDB's own settings, not this program's.
      const std::string cause = describe_error(duckdb_error);
      // For a one-line text find gives npos, and substr then takes all of it.
      message += "\n  " + cause.substr(0, cause.find('\n'));
    } catch (...) {
    }
  }
  return message;
}

}  // namespace velora::examples
