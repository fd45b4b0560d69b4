/*
 * Combines two limits on the process, its scheduler affinity mask and its cgroup CPU quota, into
 * one whole number of CPUs. For the quota, the process's cgroup paths are matched with the cgroup
 * mounts listed in mountinfo, and the quota files of that cgroup and the directories above it are
 * read, the smallest value winning. A file that does not open or a text that does not parse counts
 * as no limit, not as an error. Nothing is cached, so each call reads the files again.
 */
#include "velora/core/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velora::cpus {

namespace {

namespace fs = std::filesystem;

// Reads to the end of the stream instead of asking for the size, since files under /proc report a
// size of 0. Nothing means the file did not open; an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empty parts are kept: "a,,b" gives three parts, and a text ending in the separator gives a last
// empty one, which callers must tolerate.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct".
bool has_token(std::string_view list, std::string_view token) {
  for (const auto& item : split(list, ',')) {
    if (item == token) return true;
  }
  return false;
}

std::optional<int64_t> parse_integer(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "max", "12x" and values beyond int64_t all give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// mountinfo writes a space in a path as "\040" (octal escapes).
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

struct CgroupMount {
  std::string root;         // the directory of the cgroup tree seen at the mount point
  std::string mount_point;  // absolute
  bool v2 = false;
  bool has_cpu_controller = false;  // v1 only
};

std::vector<CgroupMount> cgroup_mounts(const fs::path& root) {
  std::vector<CgroupMount> mounts;
  const auto text = read_text(root / "proc/self/mountinfo");
  if (!text) return mounts;
  for (const auto& line : split(*text, '\n')) {
    // "<id> <parent> <major:minor> <root> <mount point> <options> [optional...] - <type> <source> <super options>"
    const std::vector<std::string> fields = words(line);
    // The number of optional fields varies, so the type, source and super options are located from
    // the "-" and not by a fixed index. A blank line has no dash and is skipped below.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash == fields.end() || dash - fields.begin() < 5 || fields.end() - dash < 2) continue;
    const std::string& type = *(dash + 1);
    if (type != "cgroup" && type != "cgroup2") continue;
    CgroupMount mount;
    mount.root = unescape_mount_path(fields[3]);
    mount.mount_point = unescape_mount_path(fields[4]);
    mount.v2 = type == "cgroup2";
    // A v1 mount names its controllers among the super options, the third field after the dash, as
    // in "rw,cpu,cpuacct".
    if (!mount.v2 && fields.end() - dash >= 4) mount.has_cpu_controller = has_token(*(dash + 3), "cpu");
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// The directory of the process's cgroup under `mount`, then every directory above it up to the
// mount point: a quota set on any of them limits the process.
std::vector<fs::path> cgroup_directories(const fs::path& root, const CgroupMount& mount, const std::string& cgroup) {
  // Appending an absolute path to an fs::path replaces the whole path, so the leading slash is
  // dropped to stay under root.
  const fs::path base = root / fs::path(mount.mount_point).relative_path();
  std::string relative = cgroup;
  if (mount.root != "/") {
    // A bind mount of part of the tree: the process's path is seen relative to it.
    const bool inside = relative.compare(0, mount.root.size(), mount.root) == 0 &&
                        (relative.size() == mount.root.size() || relative[mount.root.size()] == '/');
    // With mount.root "/a/b", the cgroup "/a/b/c" becomes "/c", while "/a/bc" fails the slash test
    // above and falls back to the mount point itself.
    relative = inside ? relative.substr(mount.root.size()) : "/";
  }
  // A cgroup outside this namespace's view shows as "/../..": nothing of it is visible here.
  if (relative.find("..") != std::string::npos) relative = "/";
  std::vector<fs::path> directories;
  // The path must be relative here: parent_path of "/" is "/" again and the loop would not end.
  // "a/b" gives "a/b", "a" and then the empty path, which stands for the mount point.
  for (fs::path dir = fs::path(relative).relative_path();; dir = dir.parent_path()) {
    directories.push_back(base / dir);
    if (dir.empty()) break;
  }
  return directories;
}

// An absent limit means unlimited, so the first candidate present is taken as it is, and an absent
// candidate changes nothing.
void take_smaller(std::optional<double>& limit, std::optional<double> candidate) {
  if (candidate && (!limit || *candidate < *limit)) limit = candidate;
}

// Returns 0 when the mask cannot be read, which usable_cpu_count takes as unknown.
int affinity_cpu_count() {
  // A fixed cpu_set_t holds 1024 CPUs; larger machines need a bigger set.
  for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return 0;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    const bool ok = sched_getaffinity(0, bytes, set) == 0;
    const int count = ok ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (ok) return count;
    // EINVAL is how the kernel reports a set too small for its CPU mask, so only that error is
    // worth another try with double the size.
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

namespace detail {

// "150000 100000" gives 1.5. A missing period counts as 100000, and "max", a malformed number or a
// value of 0 or less gives no quota.
std::optional<double> parse_cpu_max(std::string_view text) {
  const std::vector<std::string> fields = words(text);
  if (fields.empty() || fields[0] == "max") return std::nullopt;
  const auto quota = parse_integer(fields[0]);
  const auto period = fields.size() > 1 ? parse_integer(fields[1]) : std::optional<int64_t>(100000);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> parse_cfs_quota(std::string_view quota, std::string_view period) {
  const std::vector<std::string> quota_words = words(quota);
  const std::vector<std::string> period_words = words(period);
  if (quota_words.size() != 1 || period_words.size() != 1) return std::nullopt;
  const auto q = parse_integer(quota_words[0]);
  const auto p = parse_integer(period_words[0]);
  // The v1 value -1 for "no quota" is caught by the test for 0 or less.
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> cgroup_cpu_quota(const fs::path& root) {
  const auto membership = read_text(root / "proc/self/cgroup");
  if (!membership) return std::nullopt;
  // "<hierarchy id>:<controllers>:<path>"; v2's single line is "0::<path>".
  std::optional<std::string> v2_path;
  std::optional<std::string> v1_cpu_path;
  for (const auto& line : split(*membership, '\n')) {
    const size_t first = line.find(':');
    // Only the first two colons separate fields, so a path may itself contain colons.
    const size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) v2_path = path;
    else if (has_token(controllers, "cpu")) v1_cpu_path = path;
  }

  std::optional<double> limit;
  // Both hierarchies can be mounted at once, so each mount is paired with the path of its own
  // version and all the quotas found compete for the same limit.
  for (const CgroupMount& mount : cgroup_mounts(root)) {
    if (mount.v2 && v2_path) {
      for (const auto& dir : cgroup_directories(root, mount, *v2_path)) {
        if (const auto text = read_text(dir / "cpu.max")) take_smaller(limit, parse_cpu_max(*text));
      }
    } else if (!mount.v2 && mount.has_cpu_controller && v1_cpu_path) {
      for (const auto& dir : cgroup_directories(root, mount, *v1_cpu_path)) {
        const auto quota = read_text(dir / "cpu.cfs_quota_us");
        const auto period = read_text(dir / "cpu.cfs_period_us");
        if (quota && period) take_smaller(limit, parse_cfs_quota(*quota, *period));
      }
    }
  }
  return limit;
}

int usable_cpu_count(int affinity_cpus, std::optional<double> quota) {
  // hardware_concurrency may return 0 when it cannot tell; the final max turns that into 1.
  int cpus = affinity_cpus > 0 ? affinity_cpus : static_cast<int>(std::thread::hardware_concurrency());
  // Rounding up lets a quota of 1.5 use 2 CPUs and one of 0.5 use 1; rounding down would leave
  // part of the quota unused.
  if (quota) cpus = std::min(cpus, static_cast<int>(std::ceil(*quota)));
  return std::max(cpus, 1);
}

}  // namespace detail

int usable_cpu_count() { return detail::usable_cpu_count(affinity_cpu_count(), detail::cgroup_cpu_quota("/")); }

}  // namespace velora::cpus
