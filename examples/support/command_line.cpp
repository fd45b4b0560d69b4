#include "command_line.hpp"

#include <cstdio>

#include "velora/version.hpp"

namespace velora::examples {

void use_line_buffered_output() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

std::string version_line(std::string_view program) {
  return std::string(program) + " (velora " + VELORA_VERSION + ")";
}

}  // namespace velora::examples
