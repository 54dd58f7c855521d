// The build's identity as cmake/BuildIdentity.cmake writes it at every build, on trees made
// here: a source tarball (no .git), a clean checkout, and one whose tracked files changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/exec.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace brx {
namespace {

class BuildIdentity : public ::testing::Test {
 protected:
  exec::Result Run(std::vector<std::string> argv) { return runner.Run(Ctx(), exec::Cmd{std::move(argv), std::nullopt}); }
  // What the script writes for tree: the initialiser of the identity, as in {"<commit>", false}.
  std::string IdentityOf(const std::string& tree) {
    auto r = Run({BRX_CMAKE, "-DSOURCE_DIR=" + tree, "-DOUT=" + out, "-P", std::string(BRX_SOURCE_DIR) + "/cmake/BuildIdentity.cmake"});
    EXPECT_TRUE(r.Ok()) << r.err;
    const std::string src = testing::FileText(out);
    const auto at = src.find("BuildIdentity{");
    if (at == std::string::npos) return "no identity in: " + src;
    return src.substr(at + 13, src.find('}', at) - at - 12);
  }
  exec::Result Git(std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", tree, "-c", "user.name=t", "-c", "user.email=t@example.org", "-c", "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = Run(argv);
    EXPECT_TRUE(r.Ok()) << args[0] << ": " << r.err;
    return r;
  }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  exec::RealRunner runner;
  testing::TempDir dir;
  const std::string tree = dir.File("src");
  const std::string out = dir.File("build_identity.cpp");
};

TEST_F(BuildIdentity, UnknownOutsideACheckoutElseTheCommitAndWhetherTrackedFilesChanged) {
  std::filesystem::create_directories(tree);
  Write(tree + "/main.cpp", "int main() {}\n");
  EXPECT_EQ(IdentityOf(tree), "{\"unknown\", false}") << "a tarball";

  if (!Run({"git", "--version"}).Ok()) BRX_SKIP(kPrerequisite) << "needs git for the checkout half";
  Git({"init", "-q"});
  Git({"add", "main.cpp"});
  Git({"commit", "-q", "-m", "first"});
  const std::string head = Git({"rev-parse", "--short=12", "HEAD"}).out.substr(0, 12);
  ASSERT_EQ(head.size(), 12u);
  EXPECT_EQ(IdentityOf(tree), "{\"" + head + "\", false}") << "a clean checkout";

  // The same identity again leaves the source as it was, so nothing is compiled again.
  const auto written = std::filesystem::last_write_time(out);
  EXPECT_EQ(IdentityOf(tree), "{\"" + head + "\", false}");
  EXPECT_EQ(std::filesystem::last_write_time(out), written);

  Write(tree + "/notes.txt", "untracked\n");
  EXPECT_EQ(IdentityOf(tree), "{\"" + head + "\", false}") << "an untracked file changes nothing";
  Write(tree + "/main.cpp", "int main() { return 1; }\n");
  EXPECT_EQ(IdentityOf(tree), "{\"" + head + "\", true}") << "a tracked file changed";
}

}  // namespace
}  // namespace brx
