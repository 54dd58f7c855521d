// `cmake --install` of this build tree into a temporary prefix: the units it puts down start
// the program it put down, wherever the prefix (and DESTDIR) put it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/exec.h"
#include "support/tempdir.h"

namespace brx {
namespace {

// The unit's lines, the ExecStart line apart.
std::pair<std::string, std::string> SplitExecStart(const std::string& unit) {
  std::string exec, rest;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ExecStart=", 0) == 0) exec = line;
    else rest += line + "\n";
  }
  return {exec, rest};
}

TEST(Install, TheUnitStartsTheInstalledProgram) {
  struct Case {
    std::string prefix;  // "@" stands for the temporary directory
    std::string destdir;
  };
  const Case cases[] = {
      {"@/usr/local", ""},
      {"/opt/brx", "@/stage"},
  };
  const std::string source = testing::FileText(BRX_SOURCE_DIR "/packaging/systemd/brx.service");
  ASSERT_NE(source.find("ExecStart=/usr/sbin/brx serve "), std::string::npos);
  const std::string sourceArgs = SplitExecStart(source).first.substr(std::string("ExecStart=/usr/sbin/brx").size());
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto at = [&](std::string s) {
      if (s.rfind('@', 0) == 0) s.replace(0, 1, dir.path());
      return s;
    };
    const std::string prefix = at(c.prefix), destdir = at(c.destdir);
    exec::RealRunner run;
    std::vector<std::string> argv = {"env", "DESTDIR=" + destdir, BRX_CMAKE, "--install", BRX_BUILD_DIR, "--prefix", prefix};
    auto res = run.Run(Ctx().WithTimeout(std::chrono::seconds(300)), argv);
    ASSERT_TRUE(res.Ok()) << res.out << res.err;

    const std::string root = destdir + prefix;
    struct stat st;
    ASSERT_EQ(::stat((root + "/sbin/brx").c_str(), &st), 0) << root;
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    const std::string unit = testing::FileText(root + "/lib/systemd/system/brx.service");
    const auto [exec, rest] = SplitExecStart(unit);
    EXPECT_EQ(exec, "ExecStart=" + prefix + "/sbin/brx" + sourceArgs) << c.prefix;
    EXPECT_EQ(rest, SplitExecStart(source).second) << "the rest of the unit is the packaged one";
    // The DHCP unit runs Debian's dnsmasq, not anything under the prefix.
    EXPECT_EQ(SplitExecStart(testing::FileText(root + "/lib/systemd/system/brx-dhcp.service")).first.rfind("ExecStart=/usr/sbin/dnsmasq ", 0), 0u);
  }
}

}  // namespace
}  // namespace brx
