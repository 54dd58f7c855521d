// How many CPUs this process may keep busy: those its affinity mask allows, fewer when its
// control group (v2) grants less CPU time than that. A box's core count says nothing when
// the daemon is pinned or capped, and password checks sized to it would only queue on the
// CPUs it does have.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brx::auth {

// At least 1.
int UsableCPUs();

// The parts, for tests. The tightest cpu.max quota over its period along the group that
// procSelfCgroup (the text of /proc/self/cgroup) names for the v2 hierarchy, the group and
// its parents, read under each of roots (the first that has the group); nullopt when none
// is set.
std::optional<double> CgroupCPULimit(std::string_view procSelfCgroup, const std::vector<std::string>& roots);
// affinity CPUs, cut to the limit rounded up; at least 1.
int UsableCPUs(int affinity, std::optional<double> limit);

}  // namespace brx::auth
