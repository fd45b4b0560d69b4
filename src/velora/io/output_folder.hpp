#pragma once
// Exclusive use of a folder that output files are written into.
//
// Every writer of the library writes a file under a temporary name in the file's own folder and
// moves it into place once it is complete. While it writes, it holds the folder's lock: a lock
// file beside the outputs, locked with flock(2), which the kernel releases when the process ends,
// however it ends. So a second writer of the same folder fails at once instead of mixing its
// files with the first one's, and a writer that holds the lock knows that every temporary file
// of the library's naming scheme in the folder is debris of a run that died, and removes it.

#include <filesystem>
#include <string>
#include <string_view>

#include "velora/export.hpp"

namespace velora::io {

// File name of the lock file in a locked folder; it is removed when the lock is released.
inline constexpr std::string_view OUTPUT_FOLDER_LOCK_FILE = ".velora.lock";

// Every temporary file name starts with this. Earlier versions ended the name with the output's
// own extension; the prefix alone identifies both kinds.
inline constexpr std::string_view TEMPORARY_FILE_PREFIX = ".velora-tmp-";

// A fresh temporary name, in the folder of `final_path`, to write `final_path` under. It is hidden,
// unique, names the final file and ends in ".partial", never in the output's extension, so a
// reader that picks files by their extension never reads an unfinished or abandoned one.
VELORA_EXPORT std::filesystem::path temporary_path_for(const std::filesystem::path& final_path);

// For a program that ends at once on a signal (SIGINT, SIGTERM), before it exits without running
// destructors: removes, in every folder whose lock this process holds, the temporary files of the
// naming scheme above (any there are this process's, as it holds the lock) and the lock file. The
// locks themselves end with the process, and so must this one, at once. Safe from any thread but
// not from a signal handler.
VELORA_EXPORT void discard_held_output_folders() noexcept;

class VELORA_EXPORT OutputFolderLock {
 public:
  // Locks `folder` (after home expansion), which must exist, then removes the temporary files of
  // the naming scheme above that dead runs left in it. ValueError naming the folder when it is
  // missing, not a folder, or not writable (the lock file cannot be created there); RuntimeError
  // naming the folder when another writer, in this process or another, holds its lock, or when a
  // lock file of another user is in the way that this user may not open. A lock file another
  // user left that this user may read locks as any other.
  explicit OutputFolderLock(const std::filesystem::path& folder);
  OutputFolderLock(const OutputFolderLock&) = delete;
  OutputFolderLock& operator=(const OutputFolderLock&) = delete;
  // Releases the lock and removes the lock file.
  ~OutputFolderLock();

  // The locked folder, absolute and normalised.
  const std::filesystem::path& folder() const { return folder_; }
  // Whether `path` (after home expansion) names the locked folder.
  bool covers(const std::filesystem::path& path) const;

 private:
  std::filesystem::path folder_;
  int descriptor_ = -1;
};

}  // namespace velora::io
