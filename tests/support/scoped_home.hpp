#pragma once
// Points HOME at a folder of the test's own while it lives, and puts the old value back: DuckDB
// keeps what it installs under the home folder, so a test can see that nothing was put there.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velora::testing_support {

class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home) {
    if (const char* previous = std::getenv("HOME")) previous_ = previous;
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (previous_) {
      ::setenv("HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace velora::testing_support
