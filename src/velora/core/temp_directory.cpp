#include "velora/core/temp_directory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace velora {

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
  const std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp picks the name and creates the directory (mode 0700) in one step, so no other user
  // can claim or read it in between.
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot create a temporary directory", std::filesystem::path(pattern),
                                            std::error_code(errno, std::generic_category()));
  }
  path_ = std::filesystem::path(buffer.data());
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace velora
