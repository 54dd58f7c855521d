// Two scripts/try at the same moment, in a private mount and network namespace: one comes up
// and runs on, the other says why it cannot run, and stopping the first leaves nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "common/exec.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace brx {
namespace {

TEST(Try, TheSecondAtOnceSaysWhyAndTheFirstRunsOn) {
  if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for unshare -m -n";
  exec::RealRunner run;
  if (!run.Run(Ctx(), {"sh", "-c", "command -v curl && command -v openssl && command -v flock"}).Ok())
    BRX_SKIP(kPrerequisite) << "curl, openssl or flock is missing";
  testing::TempDir dir;
  auto res = run.Run(Ctx().WithTimeout(std::chrono::seconds(400)),
                     {"unshare", "-m", "-n", "--propagation", "private", "sh",
                      BRX_SOURCE_DIR "/tests/scripts/try_twice_ns.sh", dir.path(), BRX_BINARY, BRX_SOURCE_DIR});
  ASSERT_TRUE(res.Ok()) << res.out << res.err;
  const std::string a = testing::FileText(dir.File("a.out")), b = testing::FileText(dir.File("b.out"));
  const bool aUp = a.find("\n  console   ") != std::string::npos;
  const bool bUp = b.find("\n  console   ") != std::string::npos;
  ASSERT_NE(aUp, bUp) << "exactly one comes up\n--- a:\n" << a << "--- b:\n" << b;
  const std::string& second = aUp ? b : a;
  const std::string secondRc = testing::FileText(dir.File(aUp ? "b.rc" : "a.rc"));
  EXPECT_EQ(secondRc, "1\n") << second;
  EXPECT_EQ(second, "try: another scripts/try is running on this machine (it holds /run/lock/brx-try.lock); stop it first\n");
  EXPECT_EQ(testing::FileText(dir.File("answered")), "yes\n") << "the first one's console after the second gave up";
  // The first ends through its clean-up on SIGTERM.
  EXPECT_EQ(testing::FileText(dir.File(aUp ? "a.rc" : "b.rc")), "130\n") << (aUp ? a : b);
  EXPECT_EQ(testing::FileText(dir.File("pair-left")), "no\n");
}

}  // namespace
}  // namespace brx
