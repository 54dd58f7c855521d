// The real `brx apply` in its own mount and network namespace: veth ports wan0/lan0, /etc
// behind an overlay, stand-ins for systemctl, modprobe and wg.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/exec.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace {

TEST(ApplyNamespace, RulesetAndAddressesReallyApplied) {
  if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for unshare -m -n";
  brx::exec::RealRunner run;
  if (!run.Run(brx::Ctx(), {"unshare", "-m", "-n", "true"}).Ok()) BRX_SKIP(kPrerequisite) << "unshare -m -n is not permitted here";
  if (!run.Run(brx::Ctx(), {"sh", "-c", "command -v nft && command -v sqlite3"}).Ok())
    BRX_SKIP(kPrerequisite) << "nft or sqlite3 is missing";
  brx::testing::TempDir tmp;
  auto r = run.Run(brx::Ctx().WithTimeout(std::chrono::minutes(2)),
                   {"unshare", "-m", "-n", "--propagation", "private", "sh", BRX_SOURCE_DIR "/tests/e2e/apply_ns.sh",
                    BRX_BINARY, tmp.path()});
  EXPECT_TRUE(r.Ok()) << r.Describe() << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out << r.err;
}

}  // namespace
