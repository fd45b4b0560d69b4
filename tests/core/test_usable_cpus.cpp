/*
 * Checks the number of CPUs the process may use: those of its affinity, lowered to its cgroup
 * quota. The tests go from the inside out: the arithmetic, the parsing of single quota files, then
 * the search through membership, mount table and cgroup directories. That search takes its root
 * directory as an argument, so each case lays out its own files in a temporary tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/temp_directory.hpp"
#include "velora/core/usable_cpus.hpp"

namespace velora::cpus {
namespace {

namespace fs = std::filesystem;

// A stand-in for "/": the process's cgroup membership, its mount table and the cgroup files.
class FakeRoot {
 public:
  // relative must not start with a slash: the path operator/ would then drop the temporary
  // directory and name a real system file.
  void write(const std::string& relative, const std::string& text) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before anything reads it.
    std::ofstream(path) << text;
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TemporaryDirectory dir_;
};

// The fourth field is the cgroup the mount shows as its root, the fifth is the mount point, and
// the type follows the dash.
const char* const V2_MOUNT = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// In v1 controllers have separate mounts, and the last field names the controllers of each.
const char* const V1_MOUNTS =
    "25 24 0:22 / /sys/fs/cgroup/memory rw,nosuid shared:9 - cgroup cgroup rw,memory\n"
    "26 24 0:23 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup rw,cpu,cpuacct\n";

TEST(UsableCpus, CountIsTheAffinityLoweredToTheQuotaRoundedUp) {
  struct Case {
    int affinity;
    std::optional<double> quota;
    int expected;
  };
  // The quota is rounded up, then the smaller number wins: 8 CPUs with a quota of 1.5 give min(8,
  // 2) = 2.
  for (const Case& c : std::vector<Case>{{8, std::nullopt, 8},
                                         {2, std::nullopt, 2},
                                         {8, 2.0, 2},
                                         {8, 1.5, 2},   // a partial CPU still runs a thread
                                         {8, 0.25, 1},  // never fewer than one
                                         {2, 4.0, 2},   // a quota never adds CPUs
                                         {1, std::nullopt, 1}}) {
    EXPECT_EQ(detail::usable_cpu_count(c.affinity, c.quota), c.expected)
        << "affinity " << c.affinity << ", quota " << c.quota.value_or(-1);
  }
  // An unknown affinity falls back to the machine's CPUs, still lowered by the quota.
  EXPECT_EQ(detail::usable_cpu_count(0, 1.0), 1);
  EXPECT_GE(detail::usable_cpu_count(0, std::nullopt), 1);
}

TEST(UsableCpus, QuotaFilesAreRead) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // Quota divided by period gives CPUs: 150000 / 100000 = 1.5. Text that does not start with a
  // number, such as max, means no limit rather than an error.
  for (const Case& c : std::vector<Case>{{"max 100000\n", std::nullopt},
                                         {"200000 100000\n", 2.0},
                                         {"150000 100000", 1.5},
                                         {"50000 100000\n", 0.5},
                                         {"300000\n", 3.0},  // the period defaults to 100 ms
                                         {"", std::nullopt},
                                         {"garbage 100000", std::nullopt}}) {
    EXPECT_EQ(detail::parse_cpu_max(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(detail::parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(detail::parse_cfs_quota("400000\n", "100000\n"), 4.0);
  // A zero period cannot be divided by and counts as no quota.
  EXPECT_EQ(detail::parse_cfs_quota("50000", "0"), std::nullopt);
}

// The quota a process reads from its cgroup files: the files of a fake root, and the quota.
struct CgroupCase {
  const char* label;
  std::map<std::string, std::string> files;
  std::optional<double> quota;
};

TEST(UsableCpus, QuotaOfTheProcessCgroupOrAnyCgroupAboveIt) {
  // The levels from the process's cgroup up to the mount's root are looked at and the smallest
  // quota wins: 400000 in a/b is 4.0, 150000 in a is 1.5, so 1.5. A missing file or max puts no
  // limit on that level. In the v1 case the memory file would give 1.0, below the expected 2.5, so
  // reading it by mistake would show.
  const std::vector<CgroupCase> cases = {
      {"v2 container with its own cgroup namespace",
       {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", V2_MOUNT}, {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2.0},
      {"v2 service without a quota of its own, inside a slice that has one",
       {{"proc/self/cgroup", "0::/batch.slice/job.service\n"},
        {"proc/self/mountinfo", V2_MOUNT},
        {"sys/fs/cgroup/batch.slice/job.service/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/batch.slice/cpu.max", "300000 100000\n"}},
       3.0},
      {"v2: the smallest quota on the way up",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"proc/self/mountinfo", V2_MOUNT},
        {"sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "150000 100000\n"}},
       1.5},
      {"v2 bind mount of the process's own cgroup: its path is relative to the mount's root",
       {{"proc/self/cgroup", "0::/docker/abc\n"},
        {"proc/self/mountinfo", "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1.0},
      {"v2 without a quota anywhere",
       {{"proc/self/cgroup", "0::/user.slice\n"},
        {"proc/self/mountinfo", V2_MOUNT},
        {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 cgroup outside the namespace's view: only the mount's own files",
       {{"proc/self/cgroup", "0::/../../other\n"}, {"proc/self/mountinfo", V2_MOUNT}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1.0},
      {"v1 cpu controller; a memory controller's files are no CPU quota",
       {{"proc/self/cgroup", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n"},
        {"proc/self/mountinfo", V1_MOUNTS},
        {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/docker/abc/cpu.max", "100000 100000\n"}},
       2.5},
      {"v1 unlimited (-1)",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/\n"},
        {"proc/self/mountinfo", V1_MOUNTS},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no cgroup files at all", {}, std::nullopt},
      {"a cgroup but no mount table", {{"proc/self/cgroup", "0::/\n"}}, std::nullopt},
  };
  for (const CgroupCase& c : cases) {
    FakeRoot root;
    for (const auto& [path, text] : c.files) root.write(path, text);
    // The mount table names /sys/fs/cgroup, yet the files lie under the fake root, so mount points
    // have to be resolved against the root passed in.
    EXPECT_EQ(detail::cgroup_cpu_quota(root.path()), c.quota) << c.label;
  }
  EXPECT_GE(usable_cpu_count(), 1);
}

}  // namespace
}  // namespace velora::cpus
