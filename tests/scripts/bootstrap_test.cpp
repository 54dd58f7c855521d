// scripts/bootstrap on a pretend machine (stand-in apt-get and service manager, a private
// /usr/sbin): what was there keeps running and enabled, what it installs does not start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/exec.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace brx {
namespace {

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Bootstrap, LeavesTheServicesThatWereThereAndStartsNoneItInstalls) {
  if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for unshare -m";
  struct Case {
    std::string name;
    std::string ownPolicy;  // the machine's own policy-rc.d, if any
    bool aptFails;
  };
  const std::string ownPolicy = "#!/bin/sh\n# the machine's own\nexit 0\n";
  const Case cases[] = {
      {"a plain machine", "", false},
      {"a failing install", "", true},
      {"a machine with its own policy-rc.d", ownPolicy, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // ssh runs and is enabled (the way in); cron too; rsyslog is installed but disabled.
    Write(dir.File("units"), "cron.service enabled\nrsyslog.service disabled\nssh.service enabled\n");
    if (!c.ownPolicy.empty()) Write(dir.File("own-policy"), c.ownPolicy);
    if (c.aptFails) Write(dir.File("apt-fails"), "");
    exec::RealRunner run;
    auto res = run.Run(Ctx().WithTimeout(std::chrono::seconds(120)),
                       {"unshare", "-m", "-n", "--propagation", "private", "sh",
                        BRX_SOURCE_DIR "/tests/scripts/bootstrap_ns.sh", dir.path(), BRX_SOURCE_DIR});
    ASSERT_TRUE(res.Ok()) << c.name << ": " << res.out << res.err;
    const std::string out = testing::FileText(dir.File("bootstrap.out"));
    EXPECT_EQ(testing::FileText(dir.File("rc")), c.aptFails ? "100\n" : "0\n") << c.name << ": " << out;

    const std::string calls = testing::FileText(dir.File("systemctl.log"));
    for (const char* touched : {"ssh", "cron", "rsyslog", "--now", "stop", "mask"})
      EXPECT_EQ(calls.find(touched), std::string::npos) << c.name << ": " << touched << " in\n" << calls;
    const std::string units = testing::FileText(dir.File("units"));
    EXPECT_NE(units.find("ssh.service enabled\n"), std::string::npos) << c.name << ": " << units;
    EXPECT_NE(units.find("cron.service enabled\n"), std::string::npos) << c.name << ": " << units;
    EXPECT_NE(units.find("rsyslog.service disabled\n"), std::string::npos) << c.name << ": " << units;
    if (c.ownPolicy.empty()) {
      EXPECT_EQ(testing::FileText(dir.File("started")), "") << c.name << ": a service started during the install";
      EXPECT_EQ(testing::FileText(dir.File("policy-after")), "") << c.name << ": policy-rc.d left behind";
    } else {
      EXPECT_EQ(testing::FileText(dir.File("policy-after")), c.ownPolicy) << c.name << ": the machine's policy-rc.d changed";
    }
    // What the install brought in and enabled goes back to disabled, a failed install too.
    EXPECT_NE(units.find("unbound.service disabled\n"), std::string::npos) << c.name << ": " << units;
  }
}

}  // namespace
}  // namespace brx
