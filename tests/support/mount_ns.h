// One test of the running executable run again inside a private mount namespace, where it
// may mount what it needs (a tmpfs, a loop-mounted image) without the host ever seeing it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/ctx.h"
#include "common/exec.h"
#include "support/skip.h"

namespace brx::testing {

inline bool InMountNamespace() { return std::getenv("BRX_IN_MOUNT_NS") != nullptr; }

// Runs the test named by filter again under unshare -m; passes when it passed there.
inline void RunInMountNamespace(const std::string& filter) {
  if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for a mount namespace";
  exec::RealRunner r;
  auto res = r.Run(Ctx(), {"unshare", "-m", "--propagation", "private", "env", "BRX_IN_MOUNT_NS=1",
                           "/proc/" + std::to_string(::getpid()) + "/exe", "--gtest_filter=" + filter});
  if (!res.Ok() && res.err.find("unshare failed") != std::string::npos) BRX_SKIP(kPrerequisite) << res.err;
  EXPECT_TRUE(res.Ok()) << "exit " << res.status << ", signal " << res.signal << "\n" << res.out << res.err;
  EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out;
}

}  // namespace brx::testing
