// The diagnostics bundle: classification and scrubbing tables, and whole uploads with a
// stand-in journalctl on PATH and a loopback HTTPS collector with a test certificate.
#include "diag/diag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/fsutil.h"
#include "store/store.h"
#include "support/loopback_server.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace brx::diag {
namespace {

// classify returns the kind of the first rule a line matches, or "" when none matches. For
// example, "[dnsfeeds] feed 3 download failed" is feed_sync_fail rather than error, even though it
// contains "failed", and a line starting "FATAL:" counts as a crash.
TEST(Classify, FirstMatchingRuleWins) {
  struct Case {
    const char* line;
    const char* kind;
  } cases[] = {
      {"Out of memory: Killed process 812 (AdGuardHome)", "oom"},
      {"[apply] nft validate failed: /tmp/x:3:1-4: Error: syntax error", "nft_apply_fail"},
      {"geoip fetch failed for DE \xe2\x80\x94 keeping last-good CIDRs", "feed_sync_fail"},
      {"[dnsfeeds] feed 3 download failed: http 500", "feed_sync_fail"},
      {"panic: runtime error", "crash"},
      {"FATAL: cannot open store", "crash"},
      {"reconcile error: busy", "error"},
      {"[api] login failed for admin", "error"},
      {"ready", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.line), c.kind) << c.line;
}

// IPv4 addresses become [ip] together with any prefix length, and host names become [domain]. MACs
// with colons or dashes, in either case, become [mac]. Full, compressed and prefixed IPv6 forms
// become [ipv6], and a clock time such as 10:42:07 is masked the same way. In a URL the scheme and
// port stay, credentials become [user], and the path and query become [path]. An e-mail's local
// part becomes [user]. "dead:beefy" and plain text pass through unchanged.
TEST(Scrub, MasksWhatIdentifiesTheSiteAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"lease 203.0.113.5/24 for files.lan hw 00:11:22:33:44:55 ok",
       "lease [ip] for [domain] hw [mac] ok"},
      {"dashed 00-1A-2b-33-44-55 mac", "dashed [mac] mac"},
      {"upstream 2001:db8::1 and ::1 and fe80::1/64 down", "upstream [ipv6] and [ipv6] and [ipv6] down"},
      {"full 2001:0db8:0000:0000:0000:ff00:0042:8329.", "full [ipv6]."},
      {"at 10:42:07 the job", "at [ipv6] the job"},
      {"GET https://user:pw@feeds.example.com/lists/a.txt?token=abc: http 404",
       "GET https://[user]@[domain]/[path] http 404"},
      {"GET http://198.51.100.4:8080/x failed", "GET http://[ip]:8080/[path] failed"},
      {"mail to alice.smith+fw@example.org refused", "mail to [user]@[domain] refused"},
      {"no addresses in this line: error 42", "no addresses in this line: error 42"},
      {"dead:beefy is a word", "dead:beefy is a word"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in), c.want) << c.in;
}

// The result is the used share of MemTotal as a whole percent, rounded down. 95 of 1000 kB
// available leaves 90.5% used, reported as 90; 110 of 1000 gives 89. Without MemTotal, or with
// empty input, it is 0.
TEST(MemPressure, FromMeminfo) {
  EXPECT_EQ(memPressurePct("MemTotal:       1000 kB\nMemFree: 1 kB\nMemAvailable:     95 kB\n"), 90);
  EXPECT_EQ(memPressurePct("MemTotal: 1000 kB\nMemAvailable: 110 kB\n"), 89);
  EXPECT_EQ(memPressurePct("MemAvailable: 10 kB\n"), 0);
  EXPECT_EQ(memPressurePct(""), 0);
}

// A syslog priority prefix is added only when the second argument is true. <2> marks running
// without a ruleset or with the fail-closed ruleset, and <3> marks errors and a damaged database.
// <4> marks feed problems, a port forward left out, the last good ruleset kept, and a failed
// retry, even though that text contains "failed". Plain lines get none.
TEST(JournalPrefix, PriorityOnlyUnderTheJournal) {
  struct Case {
    const char* line;
    const char* prefix;
  } cases[] = {
      {"reconcile error: busy", "<3>"},
      {"[apply] nft validate failed: x", "<3>"},
      {"[worker] geoip fetch failed for DE \xe2\x80\x94 keeping last-good CIDRs", "<4>"},
      {"[worker] geoip FR: signed Kelvora feed unavailable/rejected (x) \xe2\x80\x94 keeping last-good", "<4>"},
      {"ready", ""},
      {"[worker] auto-block added: 192.0.2.9 (syn-flood)", ""},
      {"[apply] NO RULESET LOADED: the intent's ruleset did not load and no earlier ruleset was kept "
       "(/var/lib/brx/ruleset.last-good.nft is missing); the box runs without a firewall",
       "<2>"},
      {"[apply] FAIL-CLOSED RULESET LOADED: the intent's ruleset did not load and no earlier ruleset was kept "
       "(/var/lib/brx/ruleset.last-good.nft is missing): WAN input is dropped, only the console (port 443) and SSH "
       "(port 22) answer on lan0, nothing is forwarded",
       "<2>"},
      {"[apply] nftables: port forward 3 left out: lan_port \"-80\" is not a port or range", "<4>"},
      {"[apply] the intent's ruleset did not load: the last ruleset that loaded (/var/lib/brx/ruleset.last-good.nft) "
       "is in place",
       "<4>"},
      {"intent database /var/lib/brx/intent.db is damaged (admin_user.totp_enabled in row id 1: \"\" is not a whole "
       "number)",
       "<3>"},
      {"brx cannot run on it and stops without reporting ready. To restore: stop brx", "<3>"},
      {"reconcile retry failed, 3 tries in all (the last good ruleset in place, next try in 120s): nft validate failed",
       "<4>"},
      {"[api] intent database size 12 MiB", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JournalPriorityPrefix(c.line, true), c.prefix) << c.line;
    EXPECT_EQ(JournalPriorityPrefix(c.line, false), "") << c.line;
  }
}

// The id must be 32 characters long, differ from the first 32 characters of /etc/machine-id and
// not occur within them, and come back the same on each call. The test is skipped where no machine
// id exists.
TEST(Identity, AppSpecificIdIsNotTheMachineId) {
  const std::string id = AppSpecificMachineID();
  const auto machine = fs::ReadFile("/etc/machine-id");
  if (!machine || id.empty()) BRX_SKIP(kMachineLacks) << "no machine id here";
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(std::string(machine->substr(0, 32)).find(id), std::string::npos);
  EXPECT_NE(id, machine->substr(0, 32));
  EXPECT_EQ(AppSpecificMachineID(), id) << "stable";
}

// ---- uploads ---------------------------------------------------------------------------

class UploadTest : public ::testing::Test {
 protected:
  // Order matters here: the certificate must exist before the server loads it, and the server must
  // be started before its port can be written into the store's endpoint.
  void SetUp() override {
    // A self-signed certificate for 127.0.0.1, trusted through the uploader's CA file.
    exec::RealRunner r;
    auto gen = r.Run(Ctx(), {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", dir_.File("key.pem"), "-out", dir_.File("cert.pem"), "-days", "2",
                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_TRUE(gen.Ok()) << gen.err;
    srv_ = std::make_unique<brx::testing::LoopbackServer>("127.0.0.1",
                                                          mgmt::LoadTLS(dir_.File("cert.pem"), dir_.File("key.pem")));
    // Each post records its body and Content-Type under mu_ and is answered with status_, which a
    // test may change beforehand.
    srv_->Http().Post("/diag", [this](const brx::testing::Request& req, brx::testing::Response& res) {
      std::lock_guard lk(mu_);
      bodies_.push_back(req.body);
      types_.push_back(req.get_header_value("Content-Type"));
      res.status = status_;
    });
    srv_->Start();
    port_ = srv_->Port();

    // journalctl stand-in: records its arguments, prints the fixture of the scan asked for.
    fs::MakeDirs(dir_.File("bin"));
    // The script appends its arguments to journalctl.args, one line per call. It prints kernel.txt
    // when -k is a whole argument and brx.txt otherwise. Padding "$*" with spaces lets the pattern
    // match -k at either end of the argument list.
    fs::WriteFileAtomic(dir_.File("bin/journalctl"),
                        "#!/bin/sh\n"
                        "echo \"$*\" >> '" + dir_.File("journalctl.args") + "'\n"
                        "case \" $* \" in *\" -k \"*) cat '" + dir_.File("kernel.txt") + "' ;;"
                        " *) cat '" + dir_.File("brx.txt") + "' ;; esac\n",
                        0755);
    // PATH is restored in TearDown; putting the bin directory first makes a lookup of journalctl
    // find the script.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.File("bin") + ":" + oldPath_).c_str(), 1);
    // 95 of 1000 kB available is 90% used, which produces the resource_pressure signal in the
    // upload test.
    fs::WriteFileAtomic(dir_.File("meminfo"), "MemTotal: 1000 kB\nMemAvailable: 95 kB\n");

    st_ = store::Store::Open(dir_.File("intent.db"));
    st_->SetMeta(kEndpointKey, "https://127.0.0.1:" + std::to_string(port_) + "/");
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (srv_) srv_->Stop();
  }

  // The Uploader gets the store, runner, serial and fingerprint, and a log sink collecting into
  // lines_. caFile trusts the test certificate, now is fixed so collected_at is predictable, and
  // meminfo points at the file written in SetUp.
  Uploader Make() {
    Uploader u(*st_, runner_, {"SN-0042", "f1ngerpr1nt"}, [this](std::string_view l) { lines_.emplace_back(l); });
    u.version = "1.3.0";
    u.caFile = dir_.File("cert.pem");
    u.now = [] { return *ParseRFC3339("2026-03-01T10:00:00Z"); };
    u.meminfo = dir_.File("meminfo");
    return u;
  }
  void Fixtures(const std::string& brx, const std::string& kernel) {
    fs::WriteFileAtomic(dir_.File("brx.txt"), brx);
    fs::WriteFileAtomic(dir_.File("kernel.txt"), kernel);
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

  brx::testing::TempDir dir_;
  exec::RealRunner runner_;
  std::unique_ptr<brx::testing::LoopbackServer> srv_;
  int port_ = 0;
  std::string oldPath_;
  std::unique_ptr<store::Store> st_;
  std::mutex mu_;
  std::vector<std::string> bodies_, types_;
  std::atomic<int> status_{204};
  std::vector<std::string> lines_;
};

// The three lines classified as error merge into one signal with count 3, whose detail is the
// first such line, scrubbed. The blank line and "ready" add nothing. Both kernel lines count under
// oom. The 90% memory figure adds resource_pressure, for 5 kinds in all. journalctl is run twice:
// warnings of the unit over 24 hours, then kernel lines filtered by the OOM pattern.
TEST_F(UploadTest, SendsCountsScrubbedDetailsInMemberOrder) {
  Fixtures(
      "reconcile error: 198.51.100.7 unreachable\n"
      "  \n"
      "[apply] nft validate failed: ruleset.nft:3: syntax error\n"
      "[api] write failed for host.example.com\n"
      "geoip fetch failed for DE \xe2\x80\x94 keeping last-good CIDRs\n"
      "ready\n"
      "error: third of its kind on 2001:db8::7\n",
      "Out of memory: Killed process 812 (AdGuardHome) total-vm:1024kB\n"
      "oom-killer invoked on 00-11-22-33-44-55\n");
  const SendResult res = Make().Send(Ctx());
  EXPECT_EQ(res.outcome, Outcome::Sent) << res.error;
  EXPECT_EQ(res.status, 204);
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            R"({"serial":"SN-0042","fingerprint":"f1ngerpr1nt","version":"1.3.0","collected_at":"2026-03-01T10:00:00Z",)"
            R"("signals":[{"kind":"error","detail":"reconcile error: [ip] unreachable","count":3},)"
            R"({"kind":"nft_apply_fail","detail":"[apply] nft validate failed: [domain]:3: syntax error","count":1},)"
            R"({"kind":"feed_sync_fail","detail":"geoip fetch failed for DE )" "\xe2\x80\x94" R"( keeping last-good CIDRs","count":1},)"
            R"({"kind":"oom","detail":"Out of memory: Killed process 812 (AdGuardHome) total-vm:1024kB","count":2},)"
            R"({"kind":"resource_pressure","detail":"memory used ~90%","count":1}]})");
  EXPECT_EQ(types_.at(0), "application/json");
  EXPECT_EQ(lines_, std::vector<std::string>{"[diag] health bundle sent: 5 signal kinds"});
  EXPECT_EQ(fs::ReadFile(dir_.File("journalctl.args")).value_or(""),
            "-u brx --since -24h -p warning --no-pager -o cat\n"
            "-k --since -24h --no-pager -o cat -g Out of memory|oom-killer|Killed process\n");
}

// Each refusal happens before any scan. Telemetry "0" gives Off, an empty serial or endpoint gives
// NotProvisioned, and an http endpoint gives EndpointRefused; journalctl.args is never written.
// With only "ready" and 50% memory used there is nothing to report, so the result is NoSignal and
// nothing is posted or logged.
TEST_F(UploadTest, NothingLeavesWithoutConsentProvisioningHttpsOrASignal) {
  Fixtures("reconcile error: x\n", "");
  st_->SetMeta(kTelemetryKey, "0");
  EXPECT_EQ(Make().Send(Ctx()).outcome, Outcome::Off);
  EXPECT_FALSE(fs::Exists(dir_.File("journalctl.args"))) << "no scan while diagnostics are off";

  st_->SetMeta(kTelemetryKey, "1");
  Uploader noSerial = Make();
  noSerial.id.serial.clear();
  EXPECT_EQ(noSerial.Send(Ctx()).outcome, Outcome::NotProvisioned);

  const std::string https = st_->GetMetaOr(kEndpointKey, "");
  st_->SetMeta(kEndpointKey, "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(Make().Send(Ctx()).outcome, Outcome::EndpointRefused);
  st_->SetMeta(kEndpointKey, "");
  EXPECT_EQ(Make().Send(Ctx()).outcome, Outcome::NotProvisioned);
  EXPECT_FALSE(fs::Exists(dir_.File("journalctl.args")));

  st_->SetMeta(kEndpointKey, https);
  Fixtures("ready\n", "");
  fs::WriteFileAtomic(dir_.File("meminfo"), "MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
  EXPECT_EQ(Make().Send(Ctx()).outcome, Outcome::NoSignal);
  EXPECT_TRUE(Bodies().empty());
  EXPECT_TRUE(lines_.empty());
}

// Without caFile the test certificate is untrusted, and that reports Unreachable with nothing
// received by the server. A 500 answer is Rejected: the status is kept and exactly one log line
// names it.
TEST_F(UploadTest, CertificateIsCheckedAndAnErrorAnswerIsNoSuccess) {
  Fixtures("reconcile error: x\n", "");
  Uploader u = Make();
  u.caFile.clear();  // the system's CAs do not know the test certificate
  const SendResult untrusted = u.Send(Ctx());
  EXPECT_EQ(untrusted.outcome, Outcome::Unreachable);
  EXPECT_TRUE(Bodies().empty());

  status_ = 500;
  const SendResult refused = Make().Send(Ctx());
  EXPECT_EQ(refused.outcome, Outcome::Rejected);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(lines_, std::vector<std::string>{"[diag] health bundle not accepted: http 500"});
}

}  // namespace
}  // namespace brx::diag
