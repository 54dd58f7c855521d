// The operations and backup endpoints of the real `brx serve` over HTTPS in its own mount
// and network namespace: commit-confirm from the API (confirmed, and reverted when its
// window runs out), command-line applies beside the daemon that confirm its window or open
// one of their own, rollback, backup to a factory-fresh box and back, and a tampered backup
// refused, each checked against the live ruleset.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/exec.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace {

TEST(OpsNamespace, CommitConfirmRollbackAndBackupAgainstTheLiveRuleset) {
  if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for unshare -m -n";
  brx::exec::RealRunner run;
  if (!run.Run(brx::Ctx(), {"unshare", "-m", "-n", "true"}).Ok()) BRX_SKIP(kPrerequisite) << "unshare -m -n is not permitted here";
  if (!run.Run(brx::Ctx(), {"sh", "-c", "command -v nft && command -v sqlite3 && command -v curl && command -v jq && command -v argon2"}).Ok())
    BRX_SKIP(kPrerequisite) << "nft, sqlite3, curl, jq or argon2 is missing";
  brx::testing::TempDir tmp;
  // Each revert waits out a one-minute window: the shortest the setting allows.
  auto r = run.Run(brx::Ctx().WithTimeout(std::chrono::minutes(8)),
                   {"unshare", "-m", "-n", "--propagation", "private", "sh", BRX_SOURCE_DIR "/tests/e2e/ops_ns.sh",
                    BRX_BINARY, tmp.path()});
  EXPECT_TRUE(r.Ok()) << r.Describe() << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out << r.err;
}

}  // namespace
