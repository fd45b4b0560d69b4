/*
 * Creates a folder with a random name under the system's temporary path and owns it for the life
 * of one object, which cannot be copied, so two destructors cannot remove the same folder.
 */
#pragma once
// A fresh temporary directory, removed with everything in it when the object goes away.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace velora::testing_support {

class TempDir {
 public:
  TempDir() {
    std::random_device device;
    std::mt19937_64 random(device());
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() / ("velora-test-" + std::to_string(random()));
      // False means the name is taken already; that folder is not adopted, since the destructor
      // would delete it, and another random name is tried.
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("could not create a temporary directory");
  }
  ~TempDir() {
    std::error_code ignored;
    // The error code overload reports a failed removal without throwing, as an exception leaving a
    // destructor ends the program.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velora::testing_support
