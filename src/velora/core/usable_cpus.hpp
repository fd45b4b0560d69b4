#pragma once
// How many CPUs this process may actually run on. A process pinned with taskset, or running in a
// container with a CPU limit, still sees every CPU of the machine through
// std::thread::hardware_concurrency(); a thread pool sized by that oversubscribes the CPUs it has
// and slows every parallel statement down.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velora::cpus {

// The CPUs in the process's affinity mask, lowered to a cgroup CPU quota (cgroup v2 "cpu.max",
// cgroup v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us") of the process's cgroup or of any cgroup
// above it, rounded up to whole CPUs. Always at least 1.
int usable_cpu_count();

namespace detail {

// The cgroup CPU quota in CPUs (1.5 for 150 ms of CPU time per 100 ms period), or none when no
// quota applies. `root` is where "proc/self/cgroup", "proc/self/mountinfo" and the cgroup mount
// points are found: "/" on a real system, a prepared directory in tests.
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& root);

// A cgroup v2 "cpu.max" text ("max 100000" or "<quota> <period>"), in CPUs.
std::optional<double> parse_cpu_max(std::string_view text);
// The cgroup v1 quota and period texts, in CPUs; a quota of -1 means none.
std::optional<double> parse_cfs_quota(std::string_view quota, std::string_view period);

// `affinity_cpus` (0 when unknown: the machine's CPU count is taken instead) lowered to the
// quota rounded up, at least 1.
int usable_cpu_count(int affinity_cpus, std::optional<double> quota);

}  // namespace detail

}  // namespace velora::cpus
