// The real `brx serve` in its own mount and network namespace, under a stand-in service
// manager: a datagram socket that reads its notifications while the test signals it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/strings.h"
#include "daemon/daemon.h"
#include "daemon/notify_socket.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/skip.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ServeNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for unshare -m -n";
    brx::exec::RealRunner run;
    if (!run.Run(brx::Ctx(), {"unshare", "-m", "-n", "true"}).Ok()) BRX_SKIP(kPrerequisite) << "unshare -m -n is not permitted here";
    if (!run.Run(brx::Ctx(), {"sh", "-c", "command -v nft && command -v ip && command -v dig && command -v nsenter"}).Ok())
      BRX_SKIP(kPrerequisite) << "nft, ip, dig or nsenter is missing";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (holder_ > 0) ::kill(holder_, SIGKILL);
    for (const char* f : {"wanpeer.pid", "lanpeer.pid", "sshd.pid"})
      if (const auto pid = brx::fs::ReadFile(tmp.File(f)); pid && std::atoi(pid->c_str()) > 0)
        ::kill(std::atoi(pid->c_str()), SIGKILL);
    ::unsetenv("WATCHDOG_USEC");
  }

  // Starts the script, which becomes `brx serve` in the same process; modes as the script
  // takes them ("break-check", "hold-netns").
  void Start(const std::vector<std::string>& modes = {}) {
    const std::string script = BRX_SOURCE_DIR "/tests/e2e/serve_ns.sh";
    std::vector<std::string> args = {"unshare", "-m", "-n", "--propagation", "private", "sh", script, BRX_BINARY,
                                     tmp.path()};
    args.insert(args.end(), modes.begin(), modes.end());
    pid_ = brx::testing::SpawnLogged(std::move(args), tmp.File("script.out"));
    ASSERT_GT(pid_, 0);
  }
  void Start(const std::string& mode) { Start(std::vector<std::string>{mode}); }

  // A first start that reconciles, reports ready and stops cleanly: the box has loaded a
  // ruleset of its intent once.
  void RunOnceToReady() {
    {
      brx::testing::NotifySocket notify(tmp.File("first.sock"));
      Start();
      auto got = notify.RecvUntil("READY=1", 90s);
      ASSERT_FALSE(got.empty() || got.back() != "READY=1") << Output();
    }
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    auto status = WaitExit(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Output();
  }

  // The ruleset of the namespace the hold-netns process keeps, once the script wrote its pid.
  std::string HeldRuleset() {
    if (holder_ <= 0) {
      const auto pid = brx::fs::ReadFile(tmp.File("netns-holder.pid"));
      if (!pid) return "(no holder)";
      holder_ = std::stoi(*pid);
    }
    brx::exec::RealRunner run;
    auto r = run.Run(brx::Ctx().WithTimeout(20s),
                     {"nsenter", "--net=/proc/" + std::to_string(holder_) + "/ns/net", "nft", "list", "ruleset"});
    return r.out + r.err;
  }

  // The exit status once the process ended, or nothing after limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::string Output() {
    std::string s;
    for (const char* f : {"script.out", "serve.err"}) {
      s += std::string("--- ") + f + "\n" + brx::fs::ReadFile(tmp.File(f)).value_or("(missing)\n");
    }
    return s;
  }

  brx::testing::TempDir tmp;
  pid_t pid_ = -1;
  pid_t holder_ = -1;
};

TEST_F(ServeNamespace, ReadyPingsAndStopsCleanlyOnSigterm) {
  brx::testing::NotifySocket notify(tmp.File("notify.sock"));
  ::setenv("WATCHDOG_USEC", "400000", 1);  // a ping every 200 ms
  Start();

  auto first = notify.RecvUntil("READY=1", 90s);
  ASSERT_FALSE(first.empty()) << "no notification\n" << Output();
  ASSERT_EQ(first, std::vector<std::string>{"READY=1"}) << "READY=1 must come first\n" << Output();

  // Pings for two seconds: ten at 200 ms, with room for a slow machine.
  int pings = 0;
  const auto end = Clock::now() + 2s;
  while (Clock::now() < end) {
    auto m = notify.Recv(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!m) break;
    EXPECT_EQ(*m, "WATCHDOG=1");
    ++pings;
  }
  EXPECT_GE(pings, 7) << Output();
  EXPECT_LE(pings, 11) << Output();

  // The filtering forwarder answers inside the daemon's namespace, over UDP and TCP. No
  // resolver runs behind it there, so a SERVFAIL is the expected answer.
  brx::exec::RealRunner run;
  const std::string netns = "--net=/proc/" + std::to_string(pid_) + "/ns/net";
  for (const char* transport : {"+notcp", "+tcp"}) {
    auto dig = run.Run(brx::Ctx().WithTimeout(20s), {"nsenter", netns, "dig", transport, "+tries=1", "+time=8",
                                                     "@127.0.0.1", "-p", "5356", "example.test", "A"});
    EXPECT_NE(dig.out.find("status: SERVFAIL"), std::string::npos) << transport << "\n" << dig.out << dig.err;
  }

  // SIGTERM and SIGINT back to back: one stop, the other absorbed.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  std::vector<std::string> tail = notify.RecvUntil("STOPPING=1", 10s);
  ASSERT_FALSE(tail.empty()) << Output();
  EXPECT_EQ(tail.back(), "STOPPING=1") << Output();
  ::kill(pid_, SIGTERM);  // during or after the stop: must not change the outcome

  auto status = WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM\n" << Output();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << Output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << Output();
  EXPECT_EQ(notify.Recv(200ms), std::nullopt) << "a notification after STOPPING=1";

  const std::string log = brx::fs::ReadFile(tmp.File("serve.err")).value_or("");
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} brx )");
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(at, nl - at);
    at = nl + 1;
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    lines.push_back(line.size() > 24 ? line.substr(24) : line);
  }
  auto pos = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  EXPECT_GE(pos("reconcile-on-start"), 0) << log;
  EXPECT_GT(pos("reconciled version=1 nftgen="), pos("reconcile-on-start")) << log;
  EXPECT_GT(pos("ready"), pos("reconciled version=1")) << log;
  EXPECT_GE(pos("[apply] "), 0) << log;
  ASSERT_FALSE(lines.empty());
  EXPECT_GT(pos("shutting down"), pos("ready")) << log;
}

TEST_F(ServeNamespace, FailedReconcileStillReportsReady) {
  brx::testing::NotifySocket notify(tmp.File("notify.sock"));
  Start("break-check");
  auto got = notify.RecvUntil("READY=1", 90s);
  ASSERT_FALSE(got.empty()) << Output();
  EXPECT_EQ(got.back(), "READY=1") << Output();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  auto status = WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Output();
  const std::string log = brx::fs::ReadFile(tmp.File("serve.err")).value_or("");
  EXPECT_NE(log.find("brx reconcile error: nft validate failed"), std::string::npos) << log;
  EXPECT_LT(log.find("brx reconcile error:"), log.find("brx ready")) << log;
}

// A start in a fresh network namespace, as after a boot, whose intent's ruleset fails its
// check: the last ruleset that loaded is put back, and the log says so.
TEST_F(ServeNamespace, StartWithABrokenRulesetKeepsTheLastGoodOne) {
  RunOnceToReady();
  ASSERT_TRUE(brx::fs::Exists(tmp.File("data/ruleset.last-good.nft"))) << Output();
  brx::testing::NotifySocket notify(tmp.File("notify.sock"));
  Start(std::vector<std::string>{"break-check", "hold-netns"});
  auto got = notify.RecvUntil("READY=1", 90s);
  ASSERT_FALSE(got.empty() || got.back() != "READY=1") << Output();
  EXPECT_NE(HeldRuleset().find("table inet filter"), std::string::npos) << "the box runs open\n" << Output();
  const std::string log = brx::fs::ReadFile(tmp.File("serve.err")).value_or("");
  EXPECT_NE(log.find("brx reconcile error: nft validate failed"), std::string::npos) << log;
  EXPECT_NE(log.find("the last ruleset that loaded (" + tmp.File("data/ruleset.last-good.nft") + ") is in place"),
            std::string::npos)
      << log;
}

// Runs argv in the network namespace of the process whose pid the script wrote to file.
brx::exec::Result InPeer(const std::string& pidFile, std::vector<std::string> argv) {
  const auto pid = brx::fs::ReadFile(pidFile);
  std::vector<std::string> cmd = {"nsenter",
                                  "--net=/proc/" + std::string(brx::TrimSpace(pid.value_or("0"))) + "/ns/net"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  brx::exec::RealRunner run;
  return run.Run(brx::Ctx().WithTimeout(30s), cmd);
}

// A TCP connection to host:port within 3 s, from the namespace of pidFile's process.
bool Connects(const std::string& pidFile, const std::string& host, int port) {
  return InPeer(pidFile, {"python3", "-c",
                          "import socket, sys\nsocket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)",
                          host, std::to_string(port)})
      .Ok();
}

// The first start of a box, nothing kept yet, whose intent's ruleset nft refuses (WAN
// management on, too): the built-in fail-closed ruleset goes in. A host on the WAN reaches
// neither the console ports nor SSH; one on the LAN reaches the console, which says so, and
// SSH; the box's own traffic out to the WAN gets its replies.
TEST_F(ServeNamespace, FirstStartWithARefusedRulesetRunsFailClosed) {
  brx::exec::RealRunner run;
  if (!run.Run(brx::Ctx(), {"sh", "-c", "command -v python3 && command -v curl"}).Ok())
    BRX_SKIP(kPrerequisite) << "python3 or curl is missing";
  const std::string db = tmp.File("intent.db");
  ASSERT_TRUE(run.Run(brx::Ctx().WithTimeout(60s), {BRX_BINARY, "seed-demo", "--db", db}).Ok());
  brx::store::Store::Open(db)->DB().Exec("UPDATE mgmt_listener SET enabled=1 WHERE iface='wan'");

  brx::testing::NotifySocket notify(tmp.File("notify.sock"));
  Start(std::vector<std::string>{"break-check", "peers"});
  auto got = notify.RecvUntil("READY=1", 90s);
  ASSERT_FALSE(got.empty() || got.back() != "READY=1") << Output();
  EXPECT_FALSE(brx::fs::Exists(tmp.File("data/ruleset.last-good.nft"))) << "a refused ruleset was kept";

  const std::string wan = tmp.File("wanpeer.pid"), lan = tmp.File("lanpeer.pid");
  // The console (TLS once the box made its pair) and SSH answer on the LAN address.
  auto health = [&] {
    auto r = InPeer(lan, {"curl", "-sk", "--max-time", "5", "https://10.10.0.1/api/health"});
    return r.Ok() ? r.out : std::string();
  };
  std::string answer;
  EXPECT_TRUE(brx::testing::Eventually([&] { return !(answer = health()).empty(); }, 60s)) << Output();
  const brx::Json h = brx::Json::parse(answer, nullptr, false);
  ASSERT_TRUE(h.is_object()) << answer;
  EXPECT_EQ(h.value("ruleset", ""), "fail_closed") << answer;
  EXPECT_EQ(h.value("status", ""), "degraded") << answer;
  EXPECT_TRUE(brx::testing::Eventually([&] { return Connects(lan, "10.10.0.1", 22); }, 30s)) << "SSH from the LAN";
  // The WAN listener runs (the box itself reaches it), but not for the WAN: nothing there
  // answers, nor the LAN console port, nor SSH.
  EXPECT_TRUE(brx::testing::Eventually(
      [&] {
        return InPeer(tmp.File("sshd.pid"), {"curl", "-sk", "--max-time", "5", "https://127.0.0.1:8443/api/health"})
            .Ok();
      },
      30s))
      << Output();
  for (int port : {443, 8443, 22})
    EXPECT_FALSE(Connects(wan, "203.0.113.10", port)) << "port " << port << " answers from the WAN";
  EXPECT_FALSE(Connects(lan, "10.10.0.1", 8443)) << "only the LAN console port is open on the LAN";
  // Replies to the box's own traffic come back: what it asks on the WAN is answered.
  ASSERT_EQ(InPeer(wan, {"sh", "-c",
                         "python3 -m http.server --bind 203.0.113.2 8080 > /dev/null 2>&1 & echo $! > " +
                             tmp.File("webpeer.pid")})
                .status,
            0);
  EXPECT_TRUE(brx::testing::Eventually(
      [&] {
        return InPeer(tmp.File("sshd.pid"),
                      {"curl", "-s", "--max-time", "3", "-o", "/dev/null", "http://203.0.113.2:8080/"})
            .Ok();
      },
      30s));
  if (const auto pid = brx::fs::ReadFile(tmp.File("webpeer.pid"))) ::kill(std::atoi(pid->c_str()), SIGKILL);

  const std::string log = brx::fs::ReadFile(tmp.File("serve.err")).value_or("");
  EXPECT_NE(log.find("[apply] FAIL-CLOSED RULESET LOADED: the intent's ruleset did not load and no earlier ruleset was "
                     "kept"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("only the console (port 443) and SSH (port 22) answer on lan0, nothing is forwarded"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("FAIL-CLOSED RULESET LOADED"), log.find("brx ready")) << log;
}

// Overwrites the first page of table in the database file with garbage, as a failing disk
// would.
void DamageTable(const std::string& db, const std::string& table) {
  int64_t root = 0, size = 0;
  {
    auto st = brx::store::Store::Open(db);
    st->DB().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    root = brx::store::AsInt((*st->DB().QueryRow("SELECT rootpage FROM sqlite_schema WHERE name=?", {table}))[0]);
    size = brx::store::AsInt((*st->DB().QueryRow("PRAGMA page_size"))[0]);
  }
  ASSERT_GT(root, 1);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open());
  f.seekp((root - 1) * size);
  const std::string garbage(static_cast<size_t>(size), '\xA5');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// One damaged page of the intent: the daemon names the file and the damage, tells how to
// restore, never reports ready, and leaves the last ruleset that loaded in the kernel.
TEST_F(ServeNamespace, DamagedIntentSaysSoKeepsTheLastGoodRulesetAndNeverReportsReady) {
  RunOnceToReady();
  const std::string db = tmp.File("intent.db"), good = tmp.File("intent.good");
  {
    auto st = brx::store::Store::Open(db);
    st->DB().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::filesystem::copy_file(db, good);
  for (const char* table : {"port_forward", "admin_user", "wan_ip", "never_block"}) {
    SCOPED_TRACE(table);
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(db + side);
    std::filesystem::copy_file(good, db, std::filesystem::copy_options::overwrite_existing);
    DamageTable(db, table);
    if (holder_ > 0) ::kill(holder_, SIGKILL);
    holder_ = -1;
    std::filesystem::remove(tmp.File("netns-holder.pid"));

    brx::testing::NotifySocket notify(tmp.File(std::string(table) + ".sock"));
    Start(std::vector<std::string>{"hold-netns"});
    auto status = WaitExit(90s);
    ASSERT_TRUE(status.has_value()) << "still running on a damaged intent\n" << Output();
    // The status the unit does not restart on: no restart mends a damaged file.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == brx::daemon::kExitDamagedStore) << Output();
    std::vector<std::string> got;
    while (auto m = notify.Recv(0ms)) got.push_back(*m);
    EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 0) << Output();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& m) { return m.rfind("STATUS=", 0) == 0; }));
    const std::string log = brx::fs::ReadFile(tmp.File("serve.err")).value_or("");
    EXPECT_NE(log.find("intent database " + db + " is damaged ("), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("tables that cannot be read: ") + table), std::string::npos) << log;
    EXPECT_NE(log.find("To restore: stop brx, move " + db), std::string::npos) << log;
    EXPECT_NE(log.find("daemon: intent database " + db + " is damaged"), std::string::npos) << log;
    EXPECT_NE(HeldRuleset().find("table inet filter"), std::string::npos) << "the box runs open\n" << Output();
  }
}

}  // namespace
