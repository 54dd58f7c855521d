/*
 * Works out how many CPUs the process can keep busy: the CPUs in its affinity mask, cut down to
 * the tightest cgroup v2 quota found on its group or any parent group. The no-argument UsableCPUs
 * reads /proc/self/cgroup and looks for the group under two usual mount points. It then passes the
 * affinity count and that limit to the two-argument form, which does the arithmetic.
 */
#include "auth/cpus.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "common/fsutil.h"
#include "common/strings.h"

namespace brx::auth {

namespace {

// "max 100000" (no limit) or "<quota> <period>" in microseconds.
std::optional<double> QuotaOf(std::string_view cpuMax) {
  // "max 100000" fails to parse and gives nullopt, while "50000 100000" gives 0.5; each number
  // must fill its whole token.
  cpuMax = TrimSpace(cpuMax);
  const auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = cpuMax.substr(0, space), period = TrimSpace(cpuMax.substr(space + 1));
  long long q = 0, p = 0;
  if (std::from_chars(quota.data(), quota.data() + quota.size(), q).ptr != quota.data() + quota.size()) return std::nullopt;
  if (std::from_chars(period.data(), period.data() + period.size(), p).ptr != period.data() + period.size())
    return std::nullopt;
  if (q <= 0 || p <= 0) return std::nullopt;
  return static_cast<double>(q) / static_cast<double>(p);
}

bool IsDir(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

int AffinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  }
  // Falls back to the reported hardware thread count, and to 1 when that count is 0.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

std::optional<double> CgroupCPULimit(std::string_view procSelfCgroup, const std::vector<std::string>& roots) {
  std::optional<std::string> group;
  while (!procSelfCgroup.empty()) {
    const auto nl = procSelfCgroup.find('\n');
    const auto line = procSelfCgroup.substr(0, nl);
    // The last line starting 0:: wins; "0::/system.slice/x" gives /system.slice/x.
    if (line.substr(0, 3) == "0::") group = std::string(TrimSpace(line.substr(3)));
    if (nl == std::string_view::npos) break;
    procSelfCgroup.remove_prefix(nl + 1);
  }
  if (!group || group->empty() || group->front() != '/') return std::nullopt;
  for (const auto& root : roots) {
    if (!IsDir(root + *group)) continue;
    std::optional<double> tightest;
    // Walks upward, as /a/b, /a, /, keeping the smallest quota. The first root holding the group
    // ends the search, even when no level had a quota.
    for (std::string dir = *group;;) {
      if (auto text = fs::ReadFile(root + dir + "/cpu.max")) {
        if (auto q = QuotaOf(*text); q && (!tightest || *q < *tightest)) tightest = q;
      }
      if (dir == "/" || dir.empty()) break;
      const auto slash = dir.rfind('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
    return tightest;
  }
  return std::nullopt;
}

int UsableCPUs(int affinity, std::optional<double> limit) {
  int n = std::max(1, affinity);
  // Example: affinity 8 with limit 1.5 rounds up to 2 usable CPUs.
  if (limit) n = std::min(n, static_cast<int>(std::ceil(*limit)));
  return std::max(1, n);
}

int UsableCPUs() {
  const auto self = fs::ReadFile("/proc/self/cgroup");
  const auto limit = self ? CgroupCPULimit(*self, {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) : std::nullopt;
  return UsableCPUs(AffinityCPUs(), limit);
}

}  // namespace brx::auth
