#include "velora/io/output_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/uuid.hpp"
#include "velora/io/table_file_io.hpp"

namespace velora::io {

namespace {

// A writer that releases the lock removes the lock file; a run that opened the file just before
// then locks a file no longer in the folder and must try again. Each retry means another writer
// finished in between, so a few are plenty.
constexpr int LOCK_ATTEMPTS = 100;

std::filesystem::path normalised(const std::filesystem::path& path) {
  return std::filesystem::weakly_canonical(std::filesystem::absolute(expand_user(path)));
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

bool same_file(int descriptor, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  if (fstat(descriptor, &held) != 0 || lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void remove_abandoned_temporaries(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(TEMPORARY_FILE_PREFIX)) continue;
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(it->symlink_status(ignored))) continue;
    // Best effort: a file that cannot be removed stays hidden and is tried again next time.
    std::filesystem::remove(it->path(), ignored);
  }
}

// A lock file this process creates may be opened by any user who may write the folder, whatever
// the umask: it holds nothing.
void make_readable_by_all(int descriptor) {
  struct stat held {};
  if (fstat(descriptor, &held) != 0 || held.st_uid != geteuid()) return;
  if ((held.st_mode & 0444) != 0444) fchmod(descriptor, (held.st_mode & 07777) | 0444);
}

// The folders whose locks this process holds, for a program that ends at once on a signal, where
// no destructor runs to remove their temporary files and lock files. The one process-wide state of
// this module; a mutex guards it, as a program ends from a thread of its own.
class HeldFolders {
 public:
  void add(const std::filesystem::path& folder) {
    const std::lock_guard guard(mutex_);
    folders_.push_back(folder);
  }
  void remove(const std::filesystem::path& folder) {
    const std::lock_guard guard(mutex_);
    const auto found = std::find(folders_.begin(), folders_.end(), folder);
    if (found != folders_.end()) folders_.erase(found);
  }
  void discard() noexcept {
    const std::lock_guard guard(mutex_);
    for (const auto& folder : folders_) {
      remove_abandoned_temporaries(folder);
      unlink((folder / OUTPUT_FOLDER_LOCK_FILE).c_str());
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
};

HeldFolders& held_folders() {
  static HeldFolders folders;
  return folders;
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& final_path) {
  std::filesystem::path temporary = final_path;
  temporary.replace_filename(std::string(TEMPORARY_FILE_PREFIX) + uuid4() + "-" + final_path.filename().string() +
                             ".partial");
  return temporary;
}

OutputFolderLock::OutputFolderLock(const std::filesystem::path& folder) : folder_(normalised(folder)) {
  std::error_code error;
  const auto status = std::filesystem::status(folder_, error);
  if (!std::filesystem::exists(status)) throw ValueError("Output folder " + quoted(folder) + " does not exist");
  if (!std::filesystem::is_directory(status)) throw ValueError("Output folder " + quoted(folder) + " is not a folder");
  // Before anything is written: a read-only folder or mount fails here, not after the work.
  if (access(folder_.c_str(), W_OK | X_OK) != 0) {
    throw ValueError("Output folder " + quoted(folder) + " is not writable: " + std::strerror(errno));
  }
  const std::filesystem::path lock_path = folder_ / OUTPUT_FOLDER_LOCK_FILE;
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    // flock needs no write access: read-only, the lock file that another user's run left (which
    // that run removes when it ends, unless it was killed) locks for this user as well.
    const int descriptor = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) {
      const int cause = errno;
      struct stat found {};
      if (cause == EACCES && lstat(lock_path.c_str(), &found) == 0 && found.st_uid != geteuid()) {
        throw RuntimeError("Output folder " + quoted(folder) + " holds the lock file " +
                           std::string(OUTPUT_FOLDER_LOCK_FILE) + " of another user (uid " +
                           std::to_string(found.st_uid) +
                           "), which this user may not open. If no run of that user is writing to the folder, the "
                           "file is left from a run that was killed and may be removed");
      }
      throw ValueError("Output folder " + quoted(folder) + " is not writable: cannot create its lock file " +
                       std::string(OUTPUT_FOLDER_LOCK_FILE) + ": " + std::strerror(cause));
    }
    make_readable_by_all(descriptor);
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
      const int cause = errno;
      close(descriptor);
      if (cause == EWOULDBLOCK) {
        throw RuntimeError("Output folder " + quoted(folder) +
                           " is in use by another run, which holds its lock file " +
                           std::string(OUTPUT_FOLDER_LOCK_FILE) +
                           "; wait for that run to end or write to another folder");
      }
      throw RuntimeError("Cannot lock output folder " + quoted(folder) + ": " + std::strerror(cause));
    }
    if (same_file(descriptor, lock_path)) {
      descriptor_ = descriptor;
      remove_abandoned_temporaries(folder_);
      held_folders().add(folder_);
      return;
    }
    close(descriptor);
  }
  throw RuntimeError("Cannot lock output folder " + quoted(folder) + ": other runs keep taking and releasing it");
}

OutputFolderLock::~OutputFolderLock() {
  held_folders().remove(folder_);
  // Removed while still locked, so that no other run can lock the file that is going away.
  unlink((folder_ / OUTPUT_FOLDER_LOCK_FILE).c_str());
  close(descriptor_);
}

void discard_held_output_folders() noexcept { held_folders().discard(); }

bool OutputFolderLock::covers(const std::filesystem::path& path) const { return normalised(path) == folder_; }

}  // namespace velora::io
