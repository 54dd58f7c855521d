// Drives the built brx program as a process: usage, exit codes, option tokens, seed-demo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "common/exec.h"
#include "store/store.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace brx {
namespace {

const char kUsage[] =
    "brx \xe2\x80\x94 firewall control daemon\n"
    "usage:\n"
    "  brx serve [--db PATH] [--data DIR]\n"
    "      run the daemon (API, console and workers) until SIGTERM\n"
    "  brx render [--db PATH] [--what nft|unbound|sysctl|wg|tc|agh]\n"
    "      print one rendered artefact of the intent (default nft)\n"
    "  brx apply [--db PATH] [--data DIR] [--dry] [--reason R]\n"
    "      validate, snapshot and apply the intent (default reason manual-apply, which arms commit-confirm)\n"
    "  brx reconcile [--db PATH] [--data DIR]\n"
    "      bring the live box in line with the intent\n"
    "  brx seed-demo [--db PATH]\n"
    "      write a small demo intent\n"
    "  brx nightly [--db PATH] [--data DIR]\n"
    "      run one nightly maintenance pass\n"
    "  brx set-password [--db PATH] [--user NAME] [--role admin|readonly]\n"
    "      set an account's password, read from standard input (default user admin, role admin)\n"
    "  brx version\n"
    "      print the version\n"
    "PATH defaults to /var/lib/brx/intent.db and DIR to /var/lib/brx; without --data, apply and\n"
    "reconcile write to the box's own locations under /etc and /var/lib/brx.\n"
    "brx --help (or -h) prints this text, brx COMMAND --help one command's.\n";

exec::Result Brx(std::vector<std::string> args) {
  args.insert(args.begin(), BRX_BINARY);
  exec::RealRunner r;
  return r.Run(Ctx().WithTimeout(std::chrono::seconds(60)), args);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(Cli, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // before the usage text; empty for none
  };
  const Case cases[] = {
      {{}, ""},
      {{"Serve"}, "brx: unknown command \"Serve\"\n"},
      {{"bogus"}, "brx: unknown command \"bogus\"\n"},
      {{"--db", "x"}, "brx: unknown command \"--db\"\n"},
  };
  for (const auto& c : cases) {
    auto res = Brx(c.args);
    EXPECT_EQ(res.status, 2) << c.firstLine;
    EXPECT_EQ(res.err, c.firstLine + kUsage);
    EXPECT_EQ(res.out, "");
  }
}

// Asked for, help and the version are answers on standard output, not usage errors.
TEST(Cli, HelpAndVersionAnswerOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string applyHelp =
      "usage: brx apply [--db PATH] [--data DIR] [--dry] [--reason R]\n"
      "      validate, snapshot and apply the intent (default reason manual-apply, which arms commit-confirm)\n";
  const Case cases[] = {
      {{"--help"}, kUsage},
      {{"-h"}, kUsage},
      {{"--version"}, Brx({"version"}).out},
      {{"apply", "--help"}, applyHelp},
      // Help wins over the rest of the line: nothing is applied.
      {{"apply", "--dry", "-h", "--bogus"}, applyHelp},
      {{"seed-demo", "--db", "/nonexistent/x.db", "--help"}, "usage: brx seed-demo [--db PATH]\n      write a small demo intent\n"},
  };
  for (const auto& c : cases) {
    auto res = Brx(c.args);
    EXPECT_EQ(res.status, 0) << c.args[0] << ": " << res.err;
    EXPECT_EQ(res.out, c.out) << c.args[0];
    EXPECT_EQ(res.err, "") << c.args[0];
  }
}

// The version's first line stays "brx <version>" for the scripts that read it; the second
// names the build: its commit, and whether the tree it was built from was modified.
TEST(Cli, VersionTakesNoOptionsAndNeverTouchesTheDatabase) {
  testing::TempDir dir;
  auto res = Brx({"version"});
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(std::regex_match(res.out, std::regex("brx 1\\.3\\.0\nbuild ([0-9a-f]{12}( \\(modified\\))?|unknown)\n"))) << res.out;
  res = Brx({"version", "--db", dir.File("none/intent.db")});
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.out, "");
  EXPECT_FALSE(Exists(dir.File("none")));
}

TEST(Cli, RenderFailsOnMissingDatabaseAndCreatesNothing) {
  testing::TempDir dir;
  auto res = Brx({"render", "--db", dir.File("missing.db"), "--what", "nft"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err.rfind("open store (ro): ", 0), 0u) << res.err;
  EXPECT_FALSE(Exists(dir.File("missing.db"))) << "a read-only open must create nothing";
}

TEST(Cli, RenderTakesEveryTargetOfTheUsageAndNamesAnUnknownOne) {
  testing::TempDir dir;
  std::string db = dir.File("intent.db");
  ASSERT_EQ(Brx({"seed-demo", "--db", db}).status, 0);
  for (const char* what : {"nft", "unbound", "sysctl", "wg", "tc", "agh"}) {
    auto res = Brx({"render", "--db", db, "--what", what});
    EXPECT_EQ(res.status, 0) << what << ": " << res.err;
  }
  auto res = Brx({"render", "--db", db, "--what", "xml"});
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err,
            "brx render: unknown --what \"xml\" (one of nft|unbound|sysctl|wg|tc|agh)\n"
            "usage: brx render [--db PATH] [--what nft|unbound|sysctl|wg|tc|agh]\n");
}

// Every command, even those that change the box, runs inside the end-to-end sandbox here:
// a command line the program fails to refuse must still change nothing on this machine.
class CliSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for unshare -m -n";
    exec::RealRunner run;
    if (!run.Run(Ctx(), {"unshare", "-m", "-n", "true"}).Ok()) BRX_SKIP(kPrerequisite) << "unshare -m -n is not permitted here";
  }

  // Runs brx with args inside the sandbox, each "@db" and "@data" standing for a path in dir.
  static exec::Result Sandboxed(const testing::TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "unshare",  "-m",      "-n", "--propagation", "private", "sh", BRX_SOURCE_DIR "/tests/cmd/cli_ns.sh",
        dir.path(), BRX_BINARY};
    for (std::string a : args) {
      for (const auto& [mark, name] : {std::pair{"@db", "intent.db"}, {"@data", "data"}})
        if (auto at = a.find(mark); at != std::string::npos) a.replace(at, std::string(mark).size(), dir.File(name));
      argv.push_back(a);
    }
    exec::RealRunner r;
    return r.Run(Ctx().WithTimeout(std::chrono::seconds(60)), argv);
  }
};

TEST_F(CliSandbox, AnUnknownOptionOrValueIsRefusedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line; the command's usage line follows
  };
  const Case cases[] = {
      {{"apply", "--db", "@db", "--data", "@data", "--bogus"}, "unknown option \"--bogus\""},
      {{"apply", "--db", "@db", "--data", "@data", "--reason"}, "--reason needs a value (R)"},
      {{"apply", "--db", "@db", "--data", "@data", "--dry", "--dry"}, "--dry given twice"},
      {{"reconcile", "--db", "@db", "--data", "@data", "now"}, "unexpected argument \"now\""},
      {{"serve", "--db", "@db", "--data=x"}, "unknown option \"--data=x\""},
      {{"render", "--db", "@db", "--what", "bogus"}, "unknown --what \"bogus\" (one of nft|unbound|sysctl|wg|tc|agh)"},
      {{"seed-demo", "--db", "@db", "--data", "@data"}, "unknown option \"--data\""},
      {{"seed-demo", "--db", "@db", "--db", "@db"}, "--db given twice"},
      {{"nightly", "--db", "@db", "--data", "@data", "--dry"}, "unknown option \"--dry\""},
      {{"set-password", "--db", "@db", "--role", "root"}, "unknown --role \"root\" (one of admin|readonly)"},
      // An empty path is no path: the live box's default must not stand in for it.
      {{"seed-demo", "--db", ""}, "--db needs a value (PATH), got an empty one"},
      {{"set-password", "--db", ""}, "--db needs a value (PATH), got an empty one"},
      {{"apply", "--dry", "--db", "@db", "--data", ""}, "--data needs a value (DIR), got an empty one"},
      {{"nightly", "--db", "@db", "--data", ""}, "--data needs a value (DIR), got an empty one"},
      {{"set-password", "--db", "@db", "--user", ""}, "--user needs a value (NAME), got an empty one"},
      // A value that is one of the command's own options means the value was left out.
      {{"apply", "--db", "@db", "--data", "@data", "--reason", "--dry"}, "--reason needs a value (R), got the option \"--dry\""},
      {{"render", "--db", "--what", "nft"}, "--db needs a value (PATH), got the option \"--what\""},
      {{"serve", "--db", "@db", "--data", "--db"}, "--data needs a value (DIR), got the option \"--db\""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto res = Sandboxed(dir, c.args);
    const std::string what = c.args[0] + " " + c.error;
    const std::string& cmd = c.args[0];
    EXPECT_EQ(res.status, 2) << what << ": " << res.err;
    EXPECT_EQ(res.err.substr(0, res.err.find('\n') + 1), "brx " + cmd + ": " + c.error + "\n");
    EXPECT_NE(res.err.find("\nusage: brx " + cmd + " "), std::string::npos) << res.err;
    EXPECT_EQ(res.out, "") << what;
    EXPECT_FALSE(Exists(dir.File("intent.db"))) << what << ": the database was created";
    EXPECT_FALSE(Exists(dir.File("data"))) << what << ": the data folder was created";
    EXPECT_FALSE(Exists(dir.File("standins.log"))) << what << ": a program ran";
  }
}

TEST_F(CliSandbox, ServeThatCannotOpenItsDatabaseEndsWithDaemon) {
  testing::TempDir dir;
  // The store makes its own missing folder, not the folders above it.
  auto res = Sandboxed(dir, {"serve", "--db", dir.File("missing/deeper/intent.db"), "--data", "@data"});
  EXPECT_EQ(res.status, 1);
  // Nothing kept: the fail-closed ruleset goes in before the one line that ends the start.
  const size_t nl = res.err.find('\n');
  ASSERT_NE(nl, std::string::npos) << res.err;
  EXPECT_NE(res.err.substr(0, nl).find(" brx FAIL-CLOSED RULESET LOADED: "), std::string::npos) << res.err;
  EXPECT_EQ(res.err.rfind("daemon: open store: ", nl + 1), nl + 1) << res.err;
  EXPECT_EQ(res.err.find('\n', nl + 1), res.err.size() - 1) << "one line after it: " << res.err;
  EXPECT_EQ(res.out, "");
}

TEST(Cli, EqualsFormIsNotAnOption) {
  testing::TempDir dir;
  std::string named = dir.File("x.db");
  auto res = Brx({"render", "--db=" + named});
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.err.rfind("brx render: unknown option \"--db=" + named + "\"\n", 0), 0u) << res.err;
  EXPECT_FALSE(Exists(named));
}

TEST(Cli, SeedDemoTwiceKeepsTheSameRowsAndOperatorForwards) {
  testing::TempDir dir;
  std::string db = dir.File("intent.db");
  auto first = Brx({"seed-demo", "--db", db});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "seeded demo intent\n");
  {
    auto st = store::Store::Open(db);
    // An operator's own forward on the demo's WAN address 1.
    st->DB().Exec(
        "INSERT INTO port_forward(id,wan_ip_id,proto,wan_port,lan_host,lan_port) "
        "VALUES(77,1,'udp','5000','10.10.0.9','5000')");
  }
  auto second = Brx({"seed-demo", "--db", db});
  ASSERT_EQ(second.status, 0) << second.err;
  auto st = store::Store::Open(db);
  auto in = st->LoadIntent(Ctx());
  ASSERT_EQ(in.WanIPs.size(), 2u);
  EXPECT_EQ(in.WanIPs[0].IsPrimary, 1);
  ASSERT_EQ(in.PortForwards.size(), 3u) << "seed-demo must not cascade away the operator's forward";
  EXPECT_EQ(in.PortForwards[2].ID, 77);
  EXPECT_EQ(in.Lan.Address, "10.10.0.1");
  ASSERT_EQ(in.AdminUsers.size(), 1u);
  EXPECT_EQ(in.AdminUsers[0].Username, "admin");
  EXPECT_EQ(in.NeverBlocks.size(), 1u);
  EXPECT_EQ(in.Geoip.Enabled, 1);
}

TEST(Cli, DatabaseFilesArePrivate) {
  testing::TempDir dir;
  std::string db = dir.File("intent.db");
  ASSERT_EQ(Brx({"seed-demo", "--db", db}).status, 0);
  for (const std::string& f : {db, db + "-wal", db + "-shm"}) {
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) continue;  // side files may be gone after a clean close
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

}  // namespace
}  // namespace brx
