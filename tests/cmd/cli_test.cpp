// Drives the built brx program as a process: usage, exit codes, option tokens, seed-demo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/exec.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace brx {
namespace {

const char kUsage[] =
    "brx \xe2\x80\x94 firewall control daemon\n"
    "usage:\n"
    "  brx serve      [--db PATH] [--data DIR]     run the daemon (API + workers)\n"
    "  brx render     [--db PATH] [--what nft|unbound|sysctl|wg|tc]\n"
    "  brx apply      [--db PATH] [--data DIR] [--dry] [--reason R]\n"
    "  brx reconcile  [--db PATH] [--data DIR]\n"
    "  brx seed-demo  [--db PATH]\n"
    "  brx version\n";

exec::Result Brx(std::vector<std::string> args) {
  args.insert(args.begin(), BRX_BINARY);
  exec::RealRunner r;
  return r.Run(Ctx().WithTimeout(std::chrono::seconds(60)), args);
}

TEST(Cli, UsageErrorsExitTwo) {
  for (auto args : {std::vector<std::string>{}, {"Serve"}, {"bogus"}, {"--db", "x"}}) {
    auto res = Brx(args);
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.err, kUsage);
    EXPECT_EQ(res.out, "");
  }
}

TEST(Cli, VersionNeverTouchesTheDatabase) {
  testing::TempDir dir;
  auto res = Brx({"version", "--db", dir.File("none/intent.db")});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, "brx 1.3.0\n");
  struct stat st;
  EXPECT_NE(::stat(dir.File("none").c_str(), &st), 0);
}

TEST(Cli, NightlyIsNotBuiltYetAndSaysSo) {
  testing::TempDir dir;
  auto res = Brx({"nightly", "--db", dir.File("intent.db"), "--data", dir.path()});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err, "nightly: maintenance is not built yet\n");
  EXPECT_EQ(res.out, "");
}

TEST(Cli, RenderFailsOnMissingDatabaseBeforeCheckingWhat) {
  testing::TempDir dir;
  auto res = Brx({"render", "--db", dir.File("missing.db"), "--what", "xml"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err.rfind("open store (ro): ", 0), 0u) << res.err;
  struct stat st;
  EXPECT_NE(::stat(dir.File("missing.db").c_str(), &st), 0) << "a read-only open must create nothing";
}

TEST(Cli, RenderUnknownWhatAfterLoad) {
  testing::TempDir dir;
  std::string db = dir.File("intent.db");
  ASSERT_EQ(Brx({"seed-demo", "--db", db}).status, 0);
  auto res = Brx({"render", "--db", db, "--what", "xml"});
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.err, "unknown --what\n");
}

TEST(Cli, EqualsFormIsNotAnOption) {
  testing::TempDir dir;
  // "--db=x" is ignored, so the default database is used; it does not exist on a
  // development machine's scratch path, but the file named in the token must not appear.
  std::string named = dir.File("x.db");
  auto res = Brx({"render", "--db=" + named});
  struct stat st;
  EXPECT_NE(::stat(named.c_str(), &st), 0);
  EXPECT_NE(res.status, 2);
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
        "INSERT INTO port_forward(id,wan_ip_id,proto,wan_port,lan_host,lan_port) VALUES(77,1,'udp','5000','10.10.0.9','5000')");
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
