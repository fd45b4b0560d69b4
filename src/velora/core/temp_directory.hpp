#pragma once
// A scratch directory that lives exactly as long as the object: created new and empty in the
// system's location for temporary files, removed with everything in it when the object goes
// away, whichever way the scope ends.

#include <filesystem>
#include <string>

namespace velora {

class TemporaryDirectory {
 public:
  // Creates the directory, readable by its owner only, under a name nobody else can predict.
  // std::filesystem::filesystem_error when it cannot be created.
  explicit TemporaryDirectory(const std::string& prefix = "velora-");
  // Removes the directory and its contents; a failure to remove is ignored (never throws).
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velora
