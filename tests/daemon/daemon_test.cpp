// The daemon over a real store in a temp dir, a recording runner (no command reaches the
// machine), a real forwarder on a free loopback port and a real notification socket.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "api/hooks.h"
#include "api/server.h"
#include "apply/fixture.h"
#include "common/error.h"
#include "common/fsutil.h"
#include "store/upkeep.h"
#include "store/snapshots.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "daemon/daemon.h"
#include "daemon/daemon_impl.h"
#include "daemon/notify_socket.h"
#include "daemon/parts.h"
#include "dnsfilter/server.h"
#include "logstore/files.h"
#include "logstore/store.h"
#include "store/accounts.h"
#include "support/damage.h"
#include "support/eventually.h"
#include "support/tempdir.h"
#include "support/rsyslog_server.h"
#include "support/skip.h"
#include "workers/alerts.h"
#include "workers/dnsfeeds.h"
#include "workers/feedindex.h"
#include "workers/sampler.h"

namespace brx::daemon {
namespace {

using namespace std::chrono_literals;
using apply::testing::Fail;
using apply::testing::Out;

using brx::testing::Eventually;

class DaemonTest : public apply::testing::ApplyFixture {
 protected:
  void SetUp() override {
    ApplyFixture::SetUp();
    ::unsetenv("WATCHDOG_USEC");
    // The catalog feeds would be downloaded from the internet.
    Sql("UPDATE dns_feed SET enabled=0");
    notify = std::make_unique<brx::testing::NotifySocket>(tmp.File("notify.sock"));
    opts.forwarderAddress = "127.0.0.1:0";
    opts.ingestTraffic = false;
    // How full this machine's disk is must not decide a test.
    opts.logFreeFloor = 0;
    opts.filterDir = tmp.File("filters");
    // No AdGuard Home of this machine is ever asked anything.
    opts.aghControl = false;
    opts.filterPort = 0;
    opts.aghAddr = "http://127.0.0.1:1";  // nothing answers there
  }
  void TearDown() override {
    Stop();
    d.reset();
    notify.reset();
    ::unsetenv("WATCHDOG_USEC");
    ApplyFixture::TearDown();
  }

  std::unique_ptr<Daemon> NewDaemon() {
    return std::make_unique<Daemon>(*st, P, runner, [this](std::string_view l) { OnLine(l); }, opts);
  }
  // What the parts share, once Run has made it.
  Daemon::Impl& I() { return d->internals(); }
  virtual void OnLine(std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  }

  // Makes the daemon from opts unless the test made one, and runs it.
  void Start() {
    if (!d) d = NewDaemon();
    stop = std::stop_source();
    runThread = std::thread([this] { d->Run(Ctx(stop.get_token())); });
  }
  void Stop() {
    stop.request_stop();
    if (runThread.joinable()) runThread.join();
  }
  // Runs the daemon until it notified READY=1 and logged "ready" (in that order).
  void StartReady() {
    Start();
    auto got = notify->RecvUntil("READY=1", 20s);
    ASSERT_FALSE(got.empty() || got.back() != "READY=1") << "no READY=1";
    ASSERT_TRUE(Eventually([&] { return Line("ready") >= 0; })) << Joined();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(linesMu);
    return lines;
  }
  // Position of the first line starting with prefix, or -1.
  int Line(const std::string& prefix) {
    auto l = Lines();
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  std::string Joined() {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

  std::unique_ptr<brx::testing::NotifySocket> notify;
  Daemon::Options opts;
  std::unique_ptr<Daemon> d;
  std::stop_source stop;
  std::thread runThread;
  std::mutex linesMu;
  std::vector<std::string> lines;
};

// Records which notifications had arrived when "shutting down" was logged.
class DaemonStopTest : public DaemonTest {
 protected:
  void OnLine(std::string_view l) override {
    if (l == "shutting down") {
      while (auto m = notify->Recv(0ms)) beforeShutdownLine.push_back(*m);
    }
    DaemonTest::OnLine(l);
  }
  std::vector<std::string> beforeShutdownLine;
};

TEST_F(DaemonStopTest, StartsReconcilesNotifiesPingsAndStopsInOrder) {
  ::setenv("WATCHDOG_USEC", "100000", 1);
  runner.On({"sysctl", "-q", "-p"}, Fail("sysctl: permission denied\n"));
  StartReady();
  const int reconcileStart = Line("reconcile-on-start");
  const int reconciled = Line("reconciled version=1 nftgen=7");
  const int ready = Line("ready");
  EXPECT_GE(reconcileStart, 0) << Joined();
  EXPECT_GT(reconciled, reconcileStart) << Joined();
  EXPECT_GT(ready, reconciled) << Joined();
  EXPECT_GE(Line("[apply] sysctl apply FAILED: "), 0) << "applier lines carry their tag\n" << Joined();
  EXPECT_EQ(notify->Recv(2s), "WATCHDOG=1");

  Stop();
  ASSERT_FALSE(beforeShutdownLine.empty()) << Joined();
  EXPECT_EQ(beforeShutdownLine.back(), "STOPPING=1");
  EXPECT_GT(Line("shutting down"), Line("ready")) << Joined();
  EXPECT_EQ(notify->Recv(300ms), std::nullopt) << "a notification after STOPPING=1";
}

TEST_F(DaemonTest, FailedStartReconcileStillReadiesAndIsRetried) {
  runner.On({"nft", "-c"}, Fail("Error: syntax error, unexpected junk\n"));
  opts.reconcileRetry = 50ms;
  StartReady();
  const int failed = Line("reconcile error: ");
  EXPECT_GE(failed, 0) << Joined();
  EXPECT_GT(Line("ready"), failed) << Joined();
  EXPECT_EQ(Line("reconciled version="), -1) << Joined();

  runner.On({"nft", "-c"}, Out(""));
  EXPECT_TRUE(Eventually([&] { return Line("reconciled version=") > Line("ready"); })) << Joined();
  auto passes = [&] {
    int n = 0;
    for (const auto& l : Lines()) n += l.rfind("reconciled version=", 0) == 0;
    return n;
  };
  // Retries would come 100 ms, 200 ms, ... apart: none may follow within a generous window.
  EXPECT_FALSE(Eventually([&] { return passes() > 1; }, 1s)) << "retries end with the first success\n" << Joined();
}

// A service step that failed (the kernel settings file on a full /etc) is tried again on
// its own, without a change of the configuration and without checking or loading the
// ruleset again.
TEST_F(DaemonTest, AFailedServiceStepIsRetriedOnItsOwn) {
  fs::WriteFileAtomic(tmp.File("etc-full"), "", 0644);
  P.SysctlFile = tmp.File("etc-full/99-brx.conf");
  opts.reconcileRetry = 50ms;
  StartReady();
  EXPECT_GE(Line("reconcile: service steps failed, tried again later: sysctl"), 0) << Joined();
  EXPECT_TRUE(Eventually([&] { return Line("step retry: service steps still failing, tried again later: sysctl") >= 0; }))
      << Joined();
  std::filesystem::remove(tmp.File("etc-full"));
  fs::MakeDirs(tmp.File("etc-full"));
  EXPECT_TRUE(Eventually([&] { return fs::Exists(P.SysctlFile); })) << Joined();
  EXPECT_TRUE(Eventually([&] { return Line("step retry: every failed service step is in line now") >= 0; }))
      << Joined();
  int checks = 0, loads = 0;
  for (const auto& c : runner.CallLines()) {
    checks += c.rfind("nft -c", 0) == 0;
    loads += c.rfind("nft -f", 0) == 0;
  }
  EXPECT_EQ(checks, 1) << Joined();
  EXPECT_EQ(loads, 1) << Joined();
  EXPECT_TRUE(I().App.LastFailedSteps().empty());
}

// The unit is ordered before the network, and the units that the service steps reload are
// ordered after it: until READY=1 their jobs wait for this start. A systemctl that only
// returns once the daemon is ready stands in for that; the start must not wait on it, and
// the step's failure still shows once it ran.
TEST_F(DaemonTest, StartUpNeverWaitsOnTheServiceManager) {
  // The daemon runs on past this frame (until the fixture stops it): the stand-in shares its flag.
  auto ready = std::make_shared<std::atomic<bool>>(false);
  runner.OnCtx({"systemctl"}, [ready](const Ctx& c, const exec::Cmd&) {
    while (!*ready && !c.Cancelled() && !c.Expired()) std::this_thread::sleep_for(5ms);
    return Fail("Job for unbound.service failed because the control process exited with error code.\n");
  });
  Start();
  auto got = notify->RecvUntil("READY=1", 20s);
  ASSERT_FALSE(got.empty() || got.back() != "READY=1") << "no READY=1 while a unit waits for the start\n" << Joined();
  for (const auto& c : runner.CallLines()) EXPECT_NE(c.rfind("systemctl", 0), 0u) << "asked before ready: " << c;
  *ready = true;
  EXPECT_TRUE(Eventually([&] { return Line("[apply] unbound restart: exit status 1: Job for unbound.service failed") >= 0; }))
      << Joined();
  EXPECT_GT(Line("[apply] unbound restart: "), Line("ready")) << Joined();
}

// A start whose intent's ruleset does not load puts the last one that loaded back in place
// (after a boot the kernel holds none), or else the built-in fail-closed one.
TEST_F(DaemonTest, FailedStartLoadsTheKeptRulesetOrTheFailClosedOne) {
  runner.On({"nft", "-c"}, Fail("Error: syntax error, unexpected junk\n"));
  opts.reconcileRetry = 1h;
  StartReady();
  EXPECT_EQ(I().App.RulesetInUse(), apply::RulesetSource::kFailClosed);
  EXPECT_GE(Line("[apply] FAIL-CLOSED RULESET LOADED: "), 0) << Joined();
  EXPECT_LT(Line("[apply] FAIL-CLOSED RULESET LOADED: "), Line("ready")) << Joined();
  Stop();
  d.reset();

  fs::MakeDirs(P.Dir);
  apply::keepRuleset(P, "flush ruleset\ntable inet filter {\n}\n");
  {
    std::lock_guard lk(linesMu);
    lines.clear();
  }
  runner.Clear();
  d = NewDaemon();
  StartReady();
  EXPECT_EQ(I().App.RulesetInUse(), apply::RulesetSource::kKept);
  const auto calls = runner.CallLines();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "nft -f " + apply::keptRulesetPath(P)), calls.end());
  const int kept = Line("[apply] the intent's ruleset did not load: the last ruleset that loaded");
  EXPECT_GE(kept, 0) << Joined();
  EXPECT_LT(kept, Line("ready")) << Joined();
}

// Damage that a statement meets while the daemon runs is said at once, with how to
// restore; then again only once the repeat time has passed and more statements met it,
// with how many did.
TEST_F(DaemonTest, DamageMetWhileRunningIsSaidOnceThenAtABoundedRate) {
  opts.damageWatch = 20ms;
  opts.damageRepeat = 1h;
  // A sign-in of a known name reads the account's row, on the damaged page.
  Sql("INSERT INTO admin_user(username,pw_hash,role,created_utc) VALUES('admin','x','admin','2026-01-01T00:00:00Z')");
  StartReady();
  brx::testing::DamageLivePage(st->Path(), "admin_user");
  EXPECT_THROW(store::LoginAccount(*st, "admin"), Error);
  const std::string said = "intent database " + st->Path() +
                           " is damaged (database disk image is malformed), found "
                           "while running at ";
  const std::string status = "STATUS=intent database damaged: see journalctl -u brx";
  const auto got = notify->RecvUntil(status, 20s);
  ASSERT_FALSE(got.empty() || got.back() != status) << Joined();
  ASSERT_GE(Line(said), 0) << Joined();
  EXPECT_GT(Line("to restore the damaged intent database: stop brx, move " + st->Path() + " and its -wal"), Line(said))
      << Joined();
  EXPECT_GE(Line("a nightly export (corvane-config-v*.json) or a downloaded snapshot"), 0) << Joined();
  Stop();

  // The watch's later passes, one by one: more damage within the hour stays unsaid.
  const size_t before = Lines().size();
  for (int i = 0; i < 5; ++i) EXPECT_THROW(store::LoginAccount(*st, "admin"), Error);
  I().watchDamage();
  EXPECT_EQ(Lines().size(), before) << Joined();

  // With the repeat due at once: said again with the count, and not while nothing new met it.
  d.reset();
  opts.damageRepeat = 0ms;
  d = NewDaemon();
  I().watchDamage();
  ASSERT_EQ(Lines().size(), before + 3) << Joined();
  for (int i = 0; i < 3; ++i) EXPECT_THROW(store::LoginAccount(*st, "admin"), Error);
  I().watchDamage();
  I().watchDamage();
  ASSERT_EQ(Lines().size(), before + 4) << Joined();
  EXPECT_EQ(Lines().back(), "intent database " + st->Path() +
                                " is still damaged: 3 more statements met the damage since it was last said");
}

// Overwrites the first page of table in the database file with garbage, as a failing disk
// would; the store is closed for it and opened again on the damaged file.
void DamageTable(std::unique_ptr<store::Store>& st, const std::string& table) {
  const std::string path = st->Path();
  st->DB().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const int64_t root = store::AsInt((*st->DB().QueryRow("SELECT rootpage FROM sqlite_schema WHERE name=?", {table}))[0]);
  const int64_t size = store::AsInt((*st->DB().QueryRow("PRAGMA page_size"))[0]);
  st.reset();
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open());
  f.seekp((root - 1) * size);
  const std::string garbage(static_cast<size_t>(size), '\xA5');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  f.close();
  st = store::Store::Open(path);
}

// A daemon that cannot read its intent says so, with what to do, keeps the last ruleset
// that loaded, and ends without ever reporting ready: retrying cannot mend the file.
TEST_F(DaemonTest, DamagedIntentKeepsTheKeptRulesetAndEndsWithoutReady) {
  fs::MakeDirs(P.Dir);
  apply::keepRuleset(P, "flush ruleset\ntable inet filter {\n}\n");
  Sql("UPDATE integration_config SET export_enabled=1, export_path=? WHERE id=1", {tmp.File("exports")});
  DamageTable(st, "port_forward");
  ASSERT_NE(st, nullptr);
  NewApplier();  // the fixture's applier held the closed store
  d = NewDaemon();
  std::string runError;
  runThread = std::thread([&] {
    try {
      d->Run(Ctx(stop.get_token()));
    } catch (const std::exception& e) {
      runError = e.what();
    }
  });
  runThread.join();
  EXPECT_NE(runError.find("intent database " + st->Path() + " is damaged ("), std::string::npos) << runError;
  EXPECT_NE(runError.find("tables that cannot be read: port_forward"), std::string::npos) << runError;
  std::vector<std::string> got;
  while (auto m = notify->Recv(0ms)) got.push_back(*m);
  EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 0) << Joined();
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& m) { return m.rfind("STATUS=", 0) == 0; }))
      << "systemctl status must say why";
  const auto calls = runner.CallLines();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "nft -f " + apply::keptRulesetPath(P)), calls.end());
  EXPECT_EQ(Line("ready"), -1) << Joined();
  EXPECT_GE(Line("[apply] the intent's ruleset did not load: the last ruleset that loaded"), 0) << Joined();
  EXPECT_GE(Line("brx cannot run on it and stops without reporting ready. To restore: stop brx, move " + st->Path()), 0)
      << Joined();
  EXPECT_GE(Line("a nightly export (corvane-config-v*.json in " + tmp.File("exports") + ") or a downloaded snapshot"), 0)
      << Joined();
}

// A value the daemon cannot read (a flipped bit left an account's TOTP flag empty) ends the
// start as a damaged page does: named, the kept ruleset in place, no READY, and the exit
// status that keeps the unit from restarting for ever.
TEST_F(DaemonTest, AnUnreadableValueEndsTheStartLikeADamagedPage) {
  fs::MakeDirs(P.Dir);
  apply::keepRuleset(P, "flush ruleset\ntable inet filter {\n}\n");
  Sql("INSERT INTO admin_user(id,username,pw_hash,role,created_utc) VALUES(1,'root','h','admin','t')");
  Sql("UPDATE admin_user SET totp_enabled=''");
  d = NewDaemon();
  std::string runError;
  int exitStatus = 0;
  runThread = std::thread([&] {
    try {
      d->Run(Ctx(stop.get_token()));
    } catch (const StartAborted& e) {
      runError = e.what();
      exitStatus = e.ExitStatus();
    } catch (const std::exception& e) {
      runError = e.what();
    }
  });
  runThread.join();
  EXPECT_EQ(runError, "intent database " + st->Path() +
                          R"( is damaged (read intent: admin_user.totp_enabled in row id 1: "" is not a whole number))")
      << Joined();
  EXPECT_EQ(exitStatus, kExitDamagedStore);
  std::vector<std::string> got;
  while (auto m = notify->Recv(0ms)) got.push_back(*m);
  EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 0) << Joined();
  const auto calls = runner.CallLines();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "nft -f " + apply::keptRulesetPath(P)), calls.end());
  EXPECT_EQ(Line("ready"), -1) << Joined();
}

// Each retry of a refused start says that it failed again, how many tries in all, what is
// in place meanwhile and when the next one comes.
TEST_F(DaemonTest, RetryOfARefusedStartSaysEachTimeThatItStillFails) {
  fs::MakeDirs(P.Dir);
  apply::keepRuleset(P, "flush ruleset\ntable inet filter {\n}\n");
  runner.On({"nft", "-c"}, Fail("Error: syntax error, unexpected junk\n"));
  opts.reconcileRetry = 20ms;
  opts.reconcileRetryMax = 40ms;
  StartReady();
  EXPECT_TRUE(Eventually([&] { return Line("reconcile retry failed, 3 tries in all") >= 0; })) << Joined();
  const int second = Line("reconcile retry failed, 2 tries in all (the last good ruleset in place, next try in ");
  EXPECT_GE(second, 0) << Joined();
  EXPECT_NE(Lines()[second].find("): nft validate failed (nothing applied): exit status 1: Error: syntax error"),
            std::string::npos)
      << Lines()[second];
  EXPECT_EQ(I().App.Ruleset().error.rfind("nft validate failed (nothing applied)", 0), 0u) << I().App.Ruleset().error;
}

TEST_F(DaemonTest, RetryEndsAtStopWithoutAnotherPass) {
  runner.On({"nft", "-c"}, Fail("Error: boom\n"));
  opts.reconcileRetry = 1h;
  StartReady();
  const auto before = runner.Calls().size();
  const auto t0 = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(runner.Calls().size(), before);
}

TEST_F(DaemonTest, PairingWindowsLeftOpenAreClosedOnce) {
  for (int id : {1, 2, 3})
    Sql("INSERT INTO vpn_pairing(id,code_hash,opened_utc,expires_utc,state) VALUES(?,'h','t','t',?)",
        {int64_t{id}, std::string(id == 3 ? "consumed" : "open")});
  StartReady();
  EXPECT_GE(Line("[pairing] closed 2 pairing window(s) left open by a previous run"), 0) << Joined();
  EXPECT_LT(Line("[pairing] closed"), Line("reconcile-on-start"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM vpn_pairing WHERE state='expired'"), 2);
  EXPECT_EQ(Text("SELECT state FROM vpn_pairing WHERE id=3"), "consumed");
  Stop();
  d.reset();

  {
    std::lock_guard lk(linesMu);
    lines.clear();
  }
  d = NewDaemon();
  StartReady();
  EXPECT_EQ(Line("[pairing]"), -1) << Joined();
}

TEST_F(DaemonTest, ForwarderServesWithTheStoredBlockAnswerAndUpstream) {
  P.CABundle = tmp.File("no-such-ca.pem");
  StartReady();
  ASSERT_NE(I().dfilter, nullptr);
  EXPECT_NE(I().dfilter->Port(), 0) << Joined();

  struct Case {
    const char* response;
    const char* customIP;  // nullptr: NULL
    const char* upstream;  // nullptr: no stored upstream
    bool nxdomain;
    const char* wantUpstream;
  };
  const Case cases[] = {
      {"nxdomain", nullptr, nullptr, true, "127.0.0.1:5353"},
      {"custom_ip", "", "10.0.0.53", true, "10.0.0.53:53"},
      {"custom_ip", "192.0.2.7", "10.0.0.53:5300", false, "10.0.0.53:5300"},
      {"zero_ip", "192.0.2.7", "https://dns.example/dns-query", true, "127.0.0.1:5353"},
      {"refused", nullptr, "", true, "127.0.0.1:5353"},
      {"nxdomain", nullptr, "TLS://192.0.2.53#DNS.example", true, "tls://192.0.2.53:853#dns.example"},
  };
  for (const auto& c : cases) {
    store::SqlValue ip = c.customIP ? store::SqlValue(std::string(c.customIP)) : store::SqlValue(nullptr);
    Sql("UPDATE dns_config SET block_response=?, custom_block_ip=? WHERE id=1", {std::string(c.response), ip});
    Sql("DELETE FROM schema_meta WHERE key='dns_upstream_url'");
    if (c.upstream) st->SetMeta("dns_upstream_url", c.upstream);
    d->applyFilterConfig(Ctx());
    const auto conf = I().dfilter->Conf();
    SCOPED_TRACE(std::string(c.response) + " / " + (c.upstream ? c.upstream : "(none)"));
    EXPECT_EQ(!conf.BlockAddress().has_value(), c.nxdomain);
    if (!c.nxdomain) {
      EXPECT_EQ(*conf.BlockAddress(), (std::array<uint8_t, 4>{192, 0, 2, 7}));
    }
    EXPECT_EQ(conf.upstream, c.wantUpstream);
  }
  // The DNS-over-TLS upstream is checked against the bundle the paths name: none here, and
  // that is what the forwarder says.
  const auto up = I().dfilter->UpstreamState();
  EXPECT_TRUE(up.encrypted);
  EXPECT_EQ(up.state, "failing");
  EXPECT_NE(up.error.find(tmp.File("no-such-ca.pem")), std::string::npos) << up.error;
}

TEST_F(DaemonTest, UnreadableIntentGivesNxdomainAndUnbound) {
  Sql("UPDATE dns_config SET block_response='custom_ip', custom_block_ip='192.0.2.7' WHERE id=1");
  st->SetMeta("dns_upstream_url", "10.0.0.53");
  StartReady();
  ASSERT_TRUE(I().dfilter->Conf().BlockAddress().has_value());
  Sql("DROP TABLE wan_ip");
  d->applyFilterConfig(Ctx());
  EXPECT_FALSE(I().dfilter->Conf().BlockAddress().has_value());
  EXPECT_EQ(I().dfilter->Conf().upstream, "127.0.0.1:5353");
}

TEST_F(DaemonTest, LogStoreOpensUnderDataDirWithCapsKeptInLine) {
  opts.logCapsRefresh = 50ms;
  StartReady();
  ASSERT_NE(I().logs, nullptr) << Joined();
  EXPECT_EQ(I().logs->BaseDir(), P.Dir + "/logs");
  EXPECT_EQ(I().logs->SizeCapMB(), 512);
  EXPECT_EQ(I().logs->Caps(), (std::map<std::string, int64_t>{{"audit", 128}, {"dns", 512}, {"traffic", 512}}));

  Sql("UPDATE log_retention SET size_cap_mb=64 WHERE stream='traffic'");
  EXPECT_TRUE(Eventually([&] { return I().logs->SizeCapMB() == 64 && I().logs->Caps().at("traffic") == 64; }));
}

TEST_F(DaemonTest, LogStoreFollowsARelocation) {
  st->SetMeta("logs_dir", tmp.File("moved-logs"));
  StartReady();
  ASSERT_NE(I().logs, nullptr) << Joined();
  EXPECT_EQ(I().logs->BaseDir(), tmp.File("moved-logs"));
}

// The sampler and the wan_down rule watch the port the applier finds by its MAC address.
// "lo" stands in for that port: the sampler reads this machine's /proc/net/dev, where lo
// always has a line, while its sysfs entry is the test's.
TEST_F(DaemonTest, SamplerAndWanDownFollowTheWanPortFoundByMAC) {
  const std::string lo = P.SysClassNet + "/lo";
  fs::MakeDirs(lo);
  fs::WriteFileAtomic(lo + "/address", "02:00:00:00:0a:01\n");
  fs::WriteFileAtomic(lo + "/operstate", "down\n");
  st->SetMeta("wan_mac", "02:00:00:00:0A:01");
  Sql("UPDATE alert_rule SET enabled=1 WHERE event='wan_down'");
  StartReady();

  // One datagram over loopback, so lo has counted bytes whatever ran before.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string payload(100, 'p');
  EXPECT_EQ(::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()));
  ::close(sock);
  const auto [rx, tx] = I().sampler->IfaceBytes();
  EXPECT_GT(rx, 0);
  EXPECT_GT(tx, 0);

  I().alerts->Detect(Ctx());
  EXPECT_EQ(Text("SELECT detail FROM alert_event WHERE event='wan_down'"), R"({"iface":"lo"})");
}

// Audit rows written after the start but before the forwarder's first pass (a login right
// after a restart) reach a real collector; rows older than the start do not.
TEST_F(DaemonTest, AuditRowsRightAfterTheStartReachTheCollector) {
  fs::MakeDirs(tmp.File("rsyslog"));
  brx::testing::RsyslogServer rsyslog(tmp.File("rsyslog"));
  if (!rsyslog.Running()) BRX_SKIP(kPrerequisite) << rsyslog.Why();
  Sql("UPDATE integration_config SET syslog_enabled=1, syslog_host='127.0.0.1', syslog_port=? WHERE id=1",
      {int64_t{rsyslog.Port()}});
  Sql("INSERT INTO audit_log(ts_utc,username,action) VALUES('2026-03-01T07:00:00Z','admin','before.start')");
  StartReady();
  Sql("INSERT INTO audit_log(ts_utc,username,action) VALUES('2026-03-01T07:00:01Z','admin','auth.login')");
  ASSERT_TRUE(d->Kick("syslog"));
  auto has = [](const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(rsyslog.WaitFor([&](const std::vector<std::string>& l) { return has(l, "action=auth.login"); }))
      << "the row written after the start never reached the collector";
  EXPECT_FALSE(has(rsyslog.Lines(), "action=before.start"));
}

TEST_F(DaemonTest, LogRoutesGetTheStoreAndItsStorageHooks) {
  StartReady();
  ASSERT_NE(I().logs, nullptr) << Joined();
  api::LogsHooks s;
  I().wireLogsAPI(s);
  ASSERT_TRUE(s.Info && s.Relocate);
  I().logs->WriteDNS(logstore::DNSRow{std::chrono::system_clock::now(), "192.168.1.5", "a.example", "A", "allowed", ""});
  EXPECT_EQ(std::get<0>(s.Info()), P.Dir + "/logs");
  EXPECT_GT(std::get<1>(s.Info()), 0);
  // Never into the data directory nor the database's.
  for (const std::string& dir : {P.Dir, tmp.path()}) {
    EXPECT_THROW(s.Relocate(dir), Error) << dir;
    EXPECT_EQ(I().logs->BaseDir(), P.Dir + "/logs");
  }
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key='logs_dir'"), "<none>");
  EXPECT_GE(s.Relocate(tmp.File("disk2")), 1);
  EXPECT_EQ(I().logs->BaseDir(), tmp.File("disk2"));
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key='logs_dir'"), tmp.File("disk2"));
}

// The API's areas reach AdGuard Home at the address the daemon was given, as the query-log
// poller and the feed worker do, and every capability of the parts reaches them once.
TEST_F(DaemonTest, TheAPIGetsTheAdGuardHomeAddressAndTheCapabilities) {
  opts.aghAddr = "http://127.0.0.1:9";
  StartReady();
  const api::Hooks h = I().apiHooks();
  EXPECT_EQ(h.Caps.AGHBase, "http://127.0.0.1:9");
  EXPECT_TRUE(h.Caps.RefetchFeeds && h.Caps.RefetchNow && h.Caps.KickDNSFeeds && h.Caps.KickScheduler &&
              h.Caps.ApplyFilterConfig && h.Caps.RefreshDNSFeeds && h.Caps.RefreshDNSFeed && h.Caps.TriggerDiag);
}

// A relocation whose new place cannot be recorded (the database refuses writes) fails
// whole, so no row is written where the next start would not look.
TEST_F(DaemonTest, RelocationThatCannotRecordItsPlaceFailsAndMovesNothing) {
  StartReady();
  ASSERT_NE(I().logs, nullptr) << Joined();
  api::LogsHooks s;
  I().wireLogsAPI(s);
  I().logs->WriteDNS(logstore::DNSRow{std::chrono::system_clock::now(), "192.168.1.5", "a.example", "A", "allowed", ""});
  Sql("PRAGMA query_only=1");
  EXPECT_THROW(s.Relocate(tmp.File("disk2")), Error);
  Sql("PRAGMA query_only=0");
  EXPECT_EQ(I().logs->BaseDir(), P.Dir + "/logs");
  EXPECT_TRUE(logstore::ListLogFiles(tmp.File("disk2")).empty());
  EXPECT_FALSE(logstore::ListLogFiles(P.Dir + "/logs").empty());
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key='logs_dir'"), "<none>");
}

TEST_F(DaemonTest, StartFailuresAreLoggedAndStartGoesOn) {
  // The forwarder's port taken, and a file where the log directory should be.
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  opts.forwarderAddress = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  fs::MakeDirs(P.Dir);
  fs::WriteFileAtomic(P.Dir + "/logs", "not a directory", 0600);

  StartReady();
  EXPECT_GE(Line("dnsfilter listen error: "), 0) << Joined();
  EXPECT_GE(Line("logstore open error: "), 0) << Joined();
  EXPECT_EQ(I().logs, nullptr);
  EXPECT_GE(Line("reconciled version=1"), 0) << Joined();
  EXPECT_GE(Line("ready"), 0) << Joined();
  Stop();
  ::close(taken);
}

TEST_F(DaemonTest, RunsAndStopsWithoutANotifySocket) {
  notify.reset();
  Start();
  ASSERT_TRUE(Eventually([&] { return Line("ready") >= 0; })) << Joined();
  Stop();
  EXPECT_GT(Line("shutting down"), Line("ready")) << Joined();
}

TEST_F(DaemonTest, HitCountersLoadAtStartAndAreSavedOnceMoreAtStop) {
  st->SetMeta(kFeedHitsKey, R"({"7":12,"x":3})");
  opts.feedHitsSave = 1h;
  StartReady();
  ASSERT_NE(I().feedHits, nullptr);
  EXPECT_EQ(I().feedHits->Snapshot(), (std::map<int64_t, uint64_t>{{7, 12}}));
  Sql("DELETE FROM schema_meta WHERE key=?", {std::string(kFeedHitsKey)});
  Stop();
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key=?", {std::string(kFeedHitsKey)}), R"({"7":12})");
}

TEST_F(DaemonTest, NoHitsWriteNothingAndKeepAnUnreadableValue) {
  StartReady();
  Stop();
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key=?", {std::string(kFeedHitsKey)}), "<none>");

  st->SetMeta(kFeedHitsKey, "not json");
  d = NewDaemon();
  StartReady();
  EXPECT_TRUE(I().feedHits->Snapshot().empty());
  Stop();
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key=?", {std::string(kFeedHitsKey)}), "not json");
}

TEST_F(DaemonTest, FilterServerStartsWithOrWithoutAdGuardHomesDirectory) {
  // Without the directory the feed worker's own loop starts it.
  StartReady();
  ASSERT_NE(I().dnsfeeds, nullptr);
  EXPECT_TRUE(Eventually([&] { return I().dnsfeeds->FilterServerPort() != 0; })) << Joined();
  EXPECT_EQ(Line("[dnsfeeds] initial feed build"), -1);
  Stop();

  fs::MakeDirs(P.AGHDataDir);
  d.reset();
  d = NewDaemon();
  StartReady();
  EXPECT_NE(I().dnsfeeds->FilterServerPort(), 0) << "started before ready\n" << Joined();
  EXPECT_GE(Line("[dnsfeeds] filter server on 127.0.0.1:"), 0) << Joined();
}

TEST_F(DaemonTest, FeedWorkerIsKickedByName) {
  EXPECT_FALSE(d ? d->Kick("dnsfeeds") : false);
  StartReady();
  EXPECT_TRUE(d->Kick("dnsfeeds"));
  EXPECT_FALSE(d->Kick("no such part"));
  EXPECT_FALSE(d->Kick("pairing")) << "a part without a kick";
  Stop();
  EXPECT_FALSE(d->Kick("dnsfeeds")) << "kicked after the stop";
}

TEST_F(DaemonTest, AppliesTalkToAdGuardHomeUnlessTurnedOff) {
  // The control client is part of every build, whatever order the modules configure in.
  d = NewDaemon();
  EXPECT_EQ(I().App.AGH, nullptr);
  opts.aghControl = true;
  d = NewDaemon();
  EXPECT_NE(I().App.AGH, nullptr);
}

// A database as the previous release left it: the schema before snapshot pieces, its
// snapshot versions stamped, and many large snapshots stored whole, some past the
// retention's age. Its first start readies and answers at once while the snapshots are
// repacked beside it, the WAL stays about one snapshot long, and retention says what went.
class DaemonUpgradeTest : public DaemonTest {
 protected:
  static constexpr int kSnapshots = 24, kOld = 8;
  size_t textBytes = 0;
  std::vector<std::string> texts;  // snapshot i + 1's

  DaemonUpgradeTest() {
    SQLite::Database db(tmp.File("intent.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(brx::testing::FileText(BRX_SOURCE_DIR "/tests/fixtures/store/schema-v2.sql"));
    db.exec("ALTER TABLE config_snapshot ADD COLUMN schema_version INTEGER");
    // About 2 MB of rules each, every one an edit of the one before.
    std::string text = "{\"dns_feeds\":[],\"dns_rules\":[";
    for (int i = 0; i < 40000; ++i) text += fmt::format("{{\"id\":{},\"pattern\":\"rule{}.example.net\"}},", i, i);
    text += "{}]}";
    textBytes = text.size();
    const std::string young = FormatRFC3339(std::chrono::system_clock::now() - 1h);
    SQLite::Statement q(db,
                        "INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed,schema_version) "
                        "VALUES(?,'apply',?,'apply',1,2)");
    db.exec("BEGIN");
    for (int i = 0; i < kSnapshots; ++i) {
      const size_t at = text.find("{\"id\":", text.size() * size_t(i + 1) / size_t(kSnapshots + 2));
      text.insert(at, fmt::format("{{\"edit\":{}}},", i));
      texts.push_back(text);
      q.bind(1, i < kOld ? std::string("2026-01-01T00:00:00Z") : young);
      q.bind(2, text);
      q.exec();
      q.reset();
    }
    db.exec("COMMIT");
  }
  int64_t WalBytes() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(tmp.File("intent.db-wal"), ec);
    return ec ? 0 : int64_t(n);
  }
};

TEST_F(DaemonUpgradeTest, TheFirstStartAnswersWhileSnapshotsAreRepackedBesideIt) {
  StartReady();
  const auto ready = std::chrono::steady_clock::now();
  // What the console asks first, through the same store the repacking uses.
  const auto firstList = store::NewestSnapshots(*st);
  EXPECT_LT(std::chrono::steady_clock::now() - ready, 5s);
  EXPECT_FALSE(firstList.empty());
  int64_t walMax = 0;
  bool sawUnderWay = false;
  ASSERT_TRUE(Eventually(
      [&] {
        walMax = std::max(walMax, WalBytes());
        sawUnderWay = sawUnderWay || !store::UpkeepNote().empty();
        return Line("[worker] upkeep: done: ") >= 0;
      },
      300s))
      << Joined();
  EXPECT_TRUE(sawUnderWay) << "health never said the work was under way";
  // One transaction for all of them wrote every text into the WAL at once.
  EXPECT_LT(walMax, int64_t(4 * textBytes)) << walMax;
  EXPECT_GE(Line("[worker] upkeep: finishing the upgrade: "), 0) << Joined();
  // The old ones went once packed, said with their ids and the reason.
  EXPECT_NE(Joined().find(fmt::format("snapshot retention: removed {} of {} snapshots: {} older than 2 days beyond "
                                      "the newest 10 (ids 1-{})",
                                      kOld, kSnapshots + 1, kOld, kOld)),
            std::string::npos)
      << Joined();
  // Every snapshot kept reads back whole, the newest (the start's) included.
  const int64_t packed = store::AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM snapshot_packed"))[0]);
  EXPECT_EQ(packed, kSnapshots - kOld);
  const auto kept = store::NewestSnapshots(*st);
  EXPECT_EQ(kept.size(), size_t(kSnapshots - kOld + 1));
  for (const auto& s : kept) {
    const auto text = store::SnapshotIntentJSON(*st, s.ID);
    ASSERT_TRUE(text) << s.ID;
    if (s.ID <= kSnapshots) {
      EXPECT_TRUE(*text == texts[size_t(s.ID - 1)]) << s.ID;
    }
  }
  EXPECT_EQ(store::PendingUpkeep(*st), 0);
}

TEST(ServePaths, DataDirMovesOnlyDirRulesetAndShaping) {
  const apply::Paths def = apply::DefaultPaths();
  const apply::Paths p = servePaths("/srv/brx");
  EXPECT_EQ(p.Dir, "/srv/brx");
  EXPECT_EQ(p.NftFile, "/srv/brx/ruleset.nft");
  EXPECT_EQ(p.TCScript, "/srv/brx/tc.sh");
  EXPECT_EQ(p.UnboundCfg, def.UnboundCfg);
  EXPECT_EQ(p.RPZDir, def.RPZDir);
  EXPECT_EQ(p.AGHConfig, def.AGHConfig);
  EXPECT_EQ(p.SysctlFile, def.SysctlFile);
  EXPECT_EQ(p.WgConf, def.WgConf);
  EXPECT_EQ(p.DnsmasqConfig, def.DnsmasqConfig);
  EXPECT_EQ(servePaths("").Dir, def.Dir);
  EXPECT_EQ(servePaths("").NftFile, def.NftFile);
}

}  // namespace
}  // namespace brx::daemon
