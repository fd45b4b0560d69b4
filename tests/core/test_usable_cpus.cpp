#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "velora/core/usable_cpus.hpp"

namespace velora::cpus {
namespace {

namespace fs = std::filesystem;

// A stand-in for "/": the process's cgroup membership, its mount table and the cgroup files.
class FakeRoot {
 public:
  void write(const std::string& relative, const std::string& text) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
};

const char* const V2_MOUNT = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
const char* const V1_MOUNTS =
    "25 24 0:22 / /sys/fs/cgroup/memory rw,nosuid shared:9 - cgroup cgroup rw,memory\n"
    "26 24 0:23 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup rw,cpu,cpuacct\n";

TEST(UsableCpus, CountIsTheAffinityLoweredToTheQuotaRoundedUp) {
  struct Case {
    int affinity;
    std::optional<double> quota;
    int expected;
  };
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
  EXPECT_EQ(detail::parse_cfs_quota("50000", "0"), std::nullopt);
}

TEST(UsableCpus, CgroupV2QuotaOfTheProcessCgroupOrAnyAbove) {
  {
    // A container with its own cgroup namespace: the process sits at the root of the mount.
    FakeRoot root;
    root.write("proc/self/cgroup", "0::/\n");
    root.write("proc/self/mountinfo", V2_MOUNT);
    root.write("sys/fs/cgroup/cpu.max", "200000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(root.path()), 2.0);
  }
  {
    // A service cgroup without a quota of its own inside a slice that has one: the slice's holds.
    FakeRoot root;
    root.write("proc/self/cgroup", "0::/batch.slice/job.service\n");
    root.write("proc/self/mountinfo", V2_MOUNT);
    root.write("sys/fs/cgroup/batch.slice/job.service/cpu.max", "max 100000\n");
    root.write("sys/fs/cgroup/batch.slice/cpu.max", "300000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(root.path()), 3.0);
  }
  {
    // The smallest quota on the way up wins.
    FakeRoot root;
    root.write("proc/self/cgroup", "0::/a/b\n");
    root.write("proc/self/mountinfo", V2_MOUNT);
    root.write("sys/fs/cgroup/a/b/cpu.max", "400000 100000\n");
    root.write("sys/fs/cgroup/a/cpu.max", "150000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(root.path()), 1.5);
  }
  {
    // A bind mount of the process's own cgroup: its path is seen relative to the mount's root.
    FakeRoot root;
    root.write("proc/self/cgroup", "0::/docker/abc\n");
    root.write("proc/self/mountinfo", "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n");
    root.write("sys/fs/cgroup/cpu.max", "100000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(root.path()), 1.0);
  }
  {
    // No quota anywhere.
    FakeRoot root;
    root.write("proc/self/cgroup", "0::/user.slice\n");
    root.write("proc/self/mountinfo", V2_MOUNT);
    root.write("sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(root.path()), std::nullopt);
  }
}

TEST(UsableCpus, CgroupV1QuotaOfTheCpuController) {
  {
    FakeRoot root;
    root.write("proc/self/cgroup", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n");
    root.write("proc/self/mountinfo", V1_MOUNTS);
    root.write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n");
    root.write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
    // A memory controller's files are no CPU quota.
    root.write("sys/fs/cgroup/memory/docker/abc/cpu.max", "100000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(root.path()), 2.5);
  }
  {
    // Unlimited (-1) at the process's cgroup.
    FakeRoot root;
    root.write("proc/self/cgroup", "4:cpu,cpuacct:/\n");
    root.write("proc/self/mountinfo", V1_MOUNTS);
    root.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    root.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(root.path()), std::nullopt);
  }
}

TEST(UsableCpus, MissingOrUnreadableFilesMeanNoQuota) {
  FakeRoot empty;
  EXPECT_EQ(detail::cgroup_cpu_quota(empty.path()), std::nullopt);

  FakeRoot no_mounts;
  no_mounts.write("proc/self/cgroup", "0::/\n");
  EXPECT_EQ(detail::cgroup_cpu_quota(no_mounts.path()), std::nullopt);

  // A namespace that does not show the process's cgroup: only the mount's own files are read.
  FakeRoot outside;
  outside.write("proc/self/cgroup", "0::/../../other\n");
  outside.write("proc/self/mountinfo", V2_MOUNT);
  outside.write("sys/fs/cgroup/cpu.max", "100000 100000\n");
  EXPECT_EQ(detail::cgroup_cpu_quota(outside.path()), 1.0);

  EXPECT_GE(usable_cpu_count(), 1);
}

}  // namespace
}  // namespace velora::cpus
