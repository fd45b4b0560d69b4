#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include <fstream>

#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/output_folder.hpp"
#include "velora/io/table_file_io.hpp"

namespace velora::io {
namespace {

using testing_support::error_of;
using testing_support::folder_contents;
using testing_support::write_text_file;


// A reader that picks output files by their extension must never see a temporary file.
TEST(OutputFolder, TemporaryNamesNeverEndInTheOutputsExtension) {
  TemporaryDirectory dir;
  for (const char* name : {"dim_zuvo_metric.csv", "graph.parquet", "noextension"}) {
    const std::filesystem::path temporary = temporary_path_for(dir.path() / name);
    EXPECT_EQ(temporary.parent_path(), dir.path());
    EXPECT_TRUE(temporary.filename().string().starts_with(TEMPORARY_FILE_PREFIX)) << temporary;
    EXPECT_EQ(temporary.extension(), ".partial") << temporary;
    EXPECT_NE(temporary, temporary_path_for(dir.path() / name));
  }
  StagedFiles files;
  EXPECT_EQ(files.stage(dir.path() / "a.csv").extension(), ".partial");
}

// What a run killed part way (kill -9, a file-size limit) leaves behind: hidden temporary files of
// both naming schemes, one of them holding stale rows under the output's own extension. The next
// writer of the folder removes them, and only them.
TEST(OutputFolder, TheNextWriterRemovesTemporaryFilesThatAKilledRunLeft) {
  TemporaryDirectory dir;
  write_text_file(dir.path() / ".velora-tmp-1b4e28ba-2fa1-41d2-883f-0016d3cca427-dim_zuvo_metric.csv", "stale rows\n");
  write_text_file(dir.path() / ".velora-tmp-6fa459ea-ee8a-4ca4-894e-db77e160355e-out.csv.partial", "half a file");
  write_text_file(dir.path() / ".keep", "");
  write_text_file(dir.path() / "notes.csv", "mine\n");
  std::filesystem::create_directory(dir.path() / ".velora-tmp-a-folder");  // not a file of ours

  Connection con = connect_in_memory();
  con.execute("CREATE TABLE t AS SELECT 1 AS i");
  write_table_to_file(con, "t", dir.path() / "out.csv", "csv");

  std::vector<std::string> names;
  for (const auto& [name, bytes] : folder_contents(dir.path())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{".keep", ".velora-tmp-a-folder", "notes.csv", "out.csv"}));
}

TEST(OutputFolder, ALockedFolderRefusesASecondWriterAtOnceAndIsFreeAgainAfterwards) {
  TemporaryDirectory dir;
  Connection con = connect_in_memory();
  con.execute("CREATE TABLE t AS SELECT 1 AS i");
  {
    OutputFolderLock lock(dir.path());
    EXPECT_TRUE(lock.covers(dir.path() / "."));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / OUTPUT_FOLDER_LOCK_FILE));
    const std::string message = error_of([&] { write_table_to_file(con, "t", dir.path() / "out.csv", "csv"); });
    EXPECT_EQ(message, "Output folder '" + dir.path().string() + "' is in use by another run, which holds its lock "
                       "file .velora.lock; wait for that run to end or write to another folder");
    EXPECT_THROW(OutputFolderLock{dir.path()}, RuntimeError);
    // A set made under the held lock writes without taking it again.
    StagedFiles files(lock);
    write_text_file(files.stage(dir.path() / "a.csv"), "a");
    files.commit();
  }
  // Released with its lock file: the folder holds only the outputs.
  write_table_to_file(con, "t", dir.path() / "out.csv", "csv");
  std::vector<std::string> names;
  for (const auto& [name, bytes] : folder_contents(dir.path())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.csv", "out.csv"}));
}

// The lock belongs to the process: held by another one it refuses this one, and when that process
// is killed the kernel releases it, even though the lock file stays behind.
TEST(OutputFolder, TheLockOfAKilledProcessIsReleased) {
  TemporaryDirectory dir;
  const std::string lock_path = (dir.path() / OUTPUT_FOLDER_LOCK_FILE).string();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls between fork and exit.
    const int descriptor = open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
    if (descriptor < 0 || flock(descriptor, LOCK_EX) != 0) _exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) _exit(1);
    while (true) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  EXPECT_THROW(OutputFolderLock{dir.path()}, RuntimeError);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(lock_path));
  EXPECT_NO_THROW(OutputFolderLock{dir.path()});
}

// What another user meets in a shared folder (mode 0777) where a run of root was killed and left
// its lock file behind: with mode 0644 the file locks for them as for anyone, and nobody holds it;
// with mode 0600 they may not even open it, and are told so. Without the superuser, the user's own
// lock file made read-only shows the first case.
TEST(OutputFolder, ALockFileLeftByAnotherUserLocksForEveryUserOrIsNamed) {
  TemporaryDirectory dir;
  const std::filesystem::path shared = dir.path() / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const std::filesystem::path lock_file = shared / OUTPUT_FOLDER_LOCK_FILE;
  const auto leave_lock_file = [&](std::filesystem::perms mode) {
    write_text_file(lock_file, "");
    std::filesystem::permissions(lock_file, mode);
  };
  using std::filesystem::perms;
  const perms mode_0644 = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  if (geteuid() != 0) {
    leave_lock_file(perms::owner_read | perms::group_read | perms::others_read);
    EXPECT_NO_THROW(OutputFolderLock{shared});
    return;
  }
  // The other user's attempt, in a process of its own: its error message, or "" when it locked.
  const auto other_user_locks = [&]() -> std::string {
    int result[2];
    if (pipe(result) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
      close(result[0]);
      std::string outcome;
      if (setgid(65534) != 0 || setuid(65534) != 0) {
        outcome = "cannot become another user";
      } else {
        try {
          OutputFolderLock lock(shared);
        } catch (const std::exception& error) {
          outcome = error.what();
        }
      }
      const bool written = ::write(result[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
      _exit(written ? 0 : 1);
    }
    close(result[1]);
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = read(result[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<size_t>(n));
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return outcome;
  };
  leave_lock_file(mode_0644);
  EXPECT_EQ(other_user_locks(), "");
  leave_lock_file(perms::owner_read | perms::owner_write);
  EXPECT_EQ(other_user_locks(),
            "Output folder '" + shared.string() +
                "' holds the lock file .velora.lock of another user (uid 0), which this user may not open. If no run "
                "of that user is writing to the folder, the file is left from a run that was killed and may be "
                "removed");
  // A lock file this user creates, under any umask, locks for the others too.
  std::filesystem::remove(lock_file);
  const mode_t umask_before = umask(077);
  {
    OutputFolderLock lock(shared);
    umask(umask_before);
    EXPECT_EQ(std::filesystem::status(lock_file).permissions() & perms::others_read, perms::others_read);
  }
}

// A program ended by a signal runs no destructors: before it exits, the temporary files and the
// lock file of every folder it holds go, and nothing of a folder it does not hold.
TEST(OutputFolder, DiscardingTheHeldFoldersRemovesTheirTemporaryFilesAndLockFiles) {
  TemporaryDirectory held;
  TemporaryDirectory other;
  const std::filesystem::path debris = other.path() / ".velora-tmp-6fa459ea-out.csv.partial";
  write_text_file(debris, "another run's");
  StagedFiles files;
  write_text_file(files.stage(held.path() / "out.csv"), "half a file");
  write_text_file(held.path() / "kept.csv", "an output");
  discard_held_output_folders();
  std::vector<std::string> names;
  for (const auto& [name, bytes] : folder_contents(held.path())) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::string>{"kept.csv"});
  EXPECT_TRUE(std::filesystem::exists(debris));
}

TEST(OutputFolder, AFolderThatIsMissingNotAFolderOrNotWritableIsRefusedNamingIt) {
  TemporaryDirectory dir;
  write_text_file(dir.path() / "a_file", "x");
  const auto missing = dir.path() / "missing";
  EXPECT_EQ(error_of([&] { OutputFolderLock{missing}; }), "Output folder '" + missing.string() + "' does not exist");
  EXPECT_EQ(error_of([&] { OutputFolderLock{dir.path() / "a_file"}; }),
            "Output folder '" + (dir.path() / "a_file").string() + "' is not a folder");
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const auto read_only = dir.path() / "read_only";
  std::filesystem::create_directory(read_only);
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_EQ(error_of([&] { OutputFolderLock{read_only}; }),
            "Output folder '" + read_only.string() + "' is not writable: Permission denied");
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace velora::io
