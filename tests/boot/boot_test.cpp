// The installed program on a real systemd: a Debian 12 root filesystem with ifupdown and
// openssh-server, brx installed into it by `cmake --install --prefix /usr`, enabled, its
// admin password set, booted with systemd-nspawn in namespaces of the test's own
// (tests/boot/boot.sh), three times over the same state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using brx::Ctx;

const std::string kScript = BRX_SOURCE_DIR "/tests/boot/boot.sh";

// What one boot showed (see boot.sh for the files).
struct Boot {
  std::string name;
  std::map<std::string, std::string> unit;  // `systemctl show` of brx and of the manager
  std::string journal, ruleset, login, cert, wgKey, system, failed, log;
  // brx's journal lines at warning priority or worse, at error or worse, at critical or worse
  std::string warnings, errors, criticals;
  // watch.py: the first sample of each event, in CLOCK_MONOTONIC nanoseconds.
  int64_t rulesetAt = -1;
  std::map<std::string, int64_t> addressAt;  // "wan0 198.51.100.2/24" -> when
  int64_t forwardAt = -1;
  std::vector<std::string> open;  // what was there while no ruleset was

  std::string Read(const std::string& dir, const char* file) {
    return brx::fs::ReadFile(dir + "/" + file).value_or("");
  }

  // Seconds from the container's init starting to brx becoming active, or -1.
  double ReadySeconds() const {
    auto get = [&](const char* k) -> int64_t {
      auto it = unit.find(k);
      return it == unit.end() || it->second.empty() ? 0 : std::stoll(it->second);
    };
    const int64_t ready = get("ActiveEnterTimestampMonotonic"), start = get("UserspaceTimestampMonotonic");
    if (ready == 0 || start == 0) return -1;
    return static_cast<double>(ready - start) / 1e6;
  }

  // The journal's lines that hold text.
  std::vector<std::string> JournalLines(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(journal);
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  std::string Describe() const {
    std::string s = "--- boot " + name + ": boot.sh\n" + log + "--- brx\n";
    for (const auto& [k, v] : unit) s += k + "=" + v + "\n";
    s += "--- is-system-running\n" + system + "--- watch\n";
    s += "ruleset " + std::to_string(rulesetAt) + ", forward " + std::to_string(forwardAt) + "\n";
    for (const auto& [a, t] : addressAt) s += "address " + a + " " + std::to_string(t) + "\n";
    for (const auto& o : open) s += "open " + o + "\n";
    for (const auto& l : JournalLines("brx")) s += l + "\n";
    return s;
  }
};

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for systemd-nspawn and namespaces";
    if (!run.Run(Ctx(), {"unshare", "-m", "-n", "true"}).Ok()) BRX_SKIP(kPrerequisite) << "unshare -m -n is not permitted here";
    auto have = run.Run(Ctx(), {"sh", "-c",
                                "for p in systemd-nspawn debootstrap nsenter chroot python3 curl openssl sqlite3 nft ip "
                                "cmake flock; do command -v $p >/dev/null || echo $p; done"});
    if (!have.out.empty()) BRX_SKIP(kPrerequisite) << "missing: " << have.out;
    if (access("/sys/fs/cgroup/systemd", W_OK) != 0 && access("/sys/fs/cgroup/cgroup.procs", W_OK) != 0)
      BRX_SKIP(kPrerequisite) << "no writable cgroup hierarchy for the container";
  }

  // The root filesystem, ready to boot. The first run on a machine makes the cached copy
  // with debootstrap, which takes minutes.
  void Prepare() {
    auto r = run.Run(Ctx().WithTimeout(15min), {"sh", kScript, "prepare", BRX_BUILD_DIR, tmp.path()});
    ASSERT_TRUE(r.Ok()) << r.Describe() << "\n" << r.out << r.err;
  }

  Boot BootOnce(const std::string& name, const std::string& refuse = "") {
    std::vector<std::string> args = {"unshare", "-m", "-n", "--propagation", "private", "sh", kScript, "boot", tmp.path(), name};
    if (!refuse.empty()) args.push_back(refuse);
    auto r = run.Run(Ctx().WithTimeout(4min), args);
    Boot b;
    b.name = name;
    b.log = r.Describe() + "\n" + r.out + r.err;
    const std::string dir = tmp.File(name);
    std::istringstream unit(b.Read(dir, "brx.txt"));
    for (std::string line; std::getline(unit, line);)
      if (auto eq = line.find('='); eq != std::string::npos) b.unit[line.substr(0, eq)] = line.substr(eq + 1);
    b.journal = b.Read(dir, "journal.txt");
    b.ruleset = b.Read(dir, "ruleset.txt");
    b.login = b.Read(dir, "login.txt");
    b.cert = b.Read(dir, "cert.txt");
    b.wgKey = b.Read(dir, "wg.txt");
    b.system = b.Read(dir, "system.txt");
    b.failed = b.Read(dir, "failed.txt");
    b.warnings = b.Read(dir, "warnings.txt");
    b.errors = b.Read(dir, "errors.txt");
    b.criticals = b.Read(dir, "criticals.txt");
    std::istringstream watch(b.Read(dir, "watch.log"));
    for (std::string line; std::getline(watch, line);) {
      std::istringstream f(line);
      std::string what, rest;
      int64_t at = 0;
      f >> what >> at;
      std::getline(f >> std::ws, rest);
      if (what == "ruleset") b.rulesetAt = at;
      if (what == "forward") b.forwardAt = at;
      if (what == "address") b.addressAt[rest] = at;
      if (what == "open") b.open.push_back(rest);
    }
    EXPECT_TRUE(r.Ok()) << b.Describe();
    return b;
  }

  // What every boot must show: brx ready within 10 s, no service call of its start-up
  // killed, and the ruleset in before any address on wan0 or lan0 and before forwarding.
  static void ExpectSound(const Boot& b) {
    SCOPED_TRACE("boot " + b.name);
    EXPECT_EQ(b.unit.count("ActiveState") ? b.unit.at("ActiveState") : "", "active") << b.Describe();
    const double ready = b.ReadySeconds();
    EXPECT_GE(ready, 0) << b.Describe();
    EXPECT_LE(ready, 10.0) << "brx was ready " << ready << " s after the container's start\n" << b.Describe();
    std::cout << "boot " << b.name << ": brx ready " << ready << " s after the container's init started\n";
    EXPECT_TRUE(b.JournalLines("signal: killed").empty()) << b.Describe();

    ASSERT_GE(b.rulesetAt, 0) << "no ruleset was ever loaded\n" << b.Describe();
    EXPECT_NE(b.ruleset.find("brx-DROP"), std::string::npos) << "the ruleset is not brx's\n" << b.ruleset;
    EXPECT_TRUE(b.open.empty()) << "there before the ruleset\n" << b.Describe();
    // ifupdown's addresses are the boot's own: the box must have come all the way up.
    for (const char* a : {"wan0 198.51.100.2/24", "lan0 192.168.77.1/24"}) EXPECT_EQ(b.addressAt.count(a), 1u) << a << "\n" << b.Describe();
    EXPECT_GE(b.forwardAt, b.rulesetAt) << "forwarding never came on\n" << b.Describe();
    EXPECT_EQ(b.login, "200\n") << "sign-in over the LAN\n" << b.Describe();
  }

  brx::exec::RealRunner run;
  brx::testing::TempDir tmp;
};

TEST_F(BootTest, InstalledUnitComesUpBehindItsRulesetAndKeepsItsState) {
  ASSERT_NO_FATAL_FAILURE(Prepare());

  const Boot first = BootOnce("first");
  ExpectSound(first);
  EXPECT_NE(first.cert.find("Fingerprint="), std::string::npos) << first.cert;
  EXPECT_EQ(first.wgKey.size(), 45u) << first.wgKey;  // 44 characters of base64 and the newline

  // The same state again: the certificate, the WireGuard keys and the password stay.
  const Boot second = BootOnce("second");
  ExpectSound(second);
  EXPECT_EQ(second.cert, first.cert);
  EXPECT_EQ(second.wgKey, first.wgKey);

  // The LAN address in the intent, and a boot that keeps the ruleset made with it.
  auto sql = [&](const std::string& q) {
    auto r = run.Run(Ctx(), {"sqlite3", tmp.File("root/var/lib/brx/intent.db"), q});
    ASSERT_TRUE(r.Ok()) << q << ": " << r.err;
  };
  ASSERT_NO_FATAL_FAILURE(sql("INSERT INTO lan_iface(id,address,prefix) VALUES(1,'192.168.77.1',24) "
                              "ON CONFLICT(id) DO UPDATE SET address=excluded.address,prefix=excluded.prefix"));
  const Boot third = BootOnce("third");
  ExpectSound(third);

  // An intent whose ruleset the kernel refuses: the box keeps the ruleset of the last boot
  // instead of coming up without one, and brings up the LAN address that ruleset was made
  // for (ifupdown leaves lan0 to brx here), then forwarding, so the console answers.
  const std::string interfaces = brx::fs::ReadFile(tmp.File("root/etc/network/interfaces")).value_or("");
  ASSERT_NE(interfaces.find("auto lan0"), std::string::npos);
  brx::fs::WriteFileAtomic(tmp.File("root/etc/network/interfaces"), interfaces.substr(0, interfaces.find("auto lan0")),
                           0644);
  const std::string blocked = "203.0.113.77";
  auto add = run.Run(Ctx(), {"sqlite3", tmp.File("root/var/lib/brx/intent.db"),
                             "INSERT INTO blocked_ip(address,source,created_utc) VALUES('" + blocked +
                                 "','manual','2026-01-01T00:00:00Z')"});
  ASSERT_TRUE(add.Ok()) << add.err;
  const Boot refused = BootOnce("refused", blocked);
  EXPECT_EQ(refused.unit.count("ActiveState") ? refused.unit.at("ActiveState") : "", "active") << refused.Describe();
  EXPECT_LE(refused.ReadySeconds(), 10.0) << refused.Describe();
  ASSERT_GE(refused.rulesetAt, 0) << "the box came up without a ruleset\n" << refused.Describe();
  EXPECT_TRUE(refused.open.empty()) << refused.Describe();
  EXPECT_EQ(refused.ruleset, third.ruleset) << "not the last ruleset that loaded\n" << refused.Describe();
  EXPECT_EQ(refused.ruleset.find(blocked), std::string::npos);
  ASSERT_EQ(refused.addressAt.count("lan0 192.168.77.1/24"), 1u) << "the LAN stayed dark\n" << refused.Describe();
  EXPECT_GE(refused.addressAt.at("lan0 192.168.77.1/24"), refused.rulesetAt) << refused.Describe();
  EXPECT_GE(refused.forwardAt, refused.rulesetAt) << "forwarding never came on\n" << refused.Describe();
  EXPECT_EQ(refused.login, "200\n") << "sign-in over the LAN\n" << refused.Describe();
  EXPECT_FALSE(refused.JournalLines("the kept ruleset's addresses are up").empty()) << refused.Describe();
  // `journalctl -p warning` shows the fallback.
  EXPECT_NE(refused.warnings.find("the last ruleset that loaded"), std::string::npos) << refused.warnings;

  // A value no field can take: named as damage, the kept ruleset stays, and the unit fails
  // with the status that stops its restarts, where `systemctl --failed` shows it.
  brx::fs::WriteFileAtomic(tmp.File("root/etc/network/interfaces"), interfaces, 0644);
  ASSERT_NO_FATAL_FAILURE(sql("UPDATE admin_user SET totp_enabled=''"));
  const Boot damaged = BootOnce("damaged");
  EXPECT_EQ(damaged.unit.count("ActiveState") ? damaged.unit.at("ActiveState") : "", "failed") << damaged.Describe();
  EXPECT_EQ(damaged.unit.count("ExecMainStatus") ? damaged.unit.at("ExecMainStatus") : "", "65") << damaged.Describe();
  EXPECT_EQ(damaged.unit.count("NRestarts") ? damaged.unit.at("NRestarts") : "", "0") << damaged.Describe();
  EXPECT_NE(damaged.failed.find("brx.service"), std::string::npos) << damaged.failed;
  EXPECT_EQ(damaged.ruleset, third.ruleset) << "the kept ruleset did not stay\n" << damaged.Describe();
  EXPECT_FALSE(damaged.JournalLines("admin_user.totp_enabled in row id 1").empty()) << damaged.Describe();
  EXPECT_NE(damaged.errors.find("is damaged"), std::string::npos) << damaged.errors;
}

// The first start ever, with its ruleset refused and nothing kept: the built-in fail-closed
// ruleset is in place before any address comes up, forwarding stays off, it is said at
// critical priority, and the unit comes up so the LAN can sign in and mend it.
TEST_F(BootTest, AFirstStartWithNothingKeptRunsFailClosedAndSaysSoAtCriticalPriority) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const Boot bare = BootOnce("bare", "brx-DROP");
  EXPECT_EQ(bare.unit.count("ActiveState") ? bare.unit.at("ActiveState") : "", "active") << bare.Describe();
  ASSERT_GE(bare.rulesetAt, 0) << "the box came up without a ruleset\n" << bare.Describe();
  EXPECT_TRUE(bare.open.empty()) << bare.Describe();
  ASSERT_EQ(bare.addressAt.count("lan0 192.168.77.1/24"), 1u) << "the LAN stayed dark\n" << bare.Describe();
  EXPECT_GE(bare.addressAt.at("lan0 192.168.77.1/24"), bare.rulesetAt) << bare.Describe();
  EXPECT_EQ(bare.forwardAt, -1) << "forwarding came on\n" << bare.Describe();
  EXPECT_EQ(bare.ruleset.find("brx-DROP"), std::string::npos) << "the refused ruleset is in place\n" << bare.ruleset;
  EXPECT_NE(bare.ruleset.find("policy drop"), std::string::npos) << bare.ruleset;
  EXPECT_EQ(bare.login, "200\n") << "sign-in over the LAN\n" << bare.Describe();
  EXPECT_NE(bare.criticals.find("FAIL-CLOSED RULESET LOADED"), std::string::npos) << bare.criticals << bare.Describe();
}

}  // namespace
