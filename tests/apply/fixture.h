// A store in a temporary directory, a recording runner and every path of the pass inside
// that directory, so no test reaches the machine's own files or network.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apply/applier.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace brx::apply::testing {

inline exec::Result Fail(std::string err = "", int status = 1) {
  exec::Result r;
  r.status = status;
  r.err = std::move(err);
  return r;
}
inline exec::Result Out(std::string out, std::string err = "") {
  exec::Result r;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

class ApplyFixture : public ::testing::Test {
 protected:
  // Every path is pointed inside the temporary directory before NewApplier, so the applier is
  // built with them; a test that changes P must call NewApplier again.
  void SetUp() override {
    st = store::Store::Open(tmp.File("intent.db"));
    P = pathsFor(tmp.File("data"));
    P.AGHConfig = tmp.File("agh/AdGuardHome.yaml");
    P.AGHDataDir = tmp.File("agh");
    P.DnsmasqConfig = tmp.File("etc/brx/dnsmasq-dhcp.conf");
    P.DnsmasqBin = tmp.File("bin/dnsmasq");
    P.TimesyncdConf = tmp.File("etc/systemd/timesyncd.conf");
    P.AptConfDir = tmp.File("etc/apt/apt.conf.d");
    P.SSHDropIn = tmp.File("etc/ssh/sshd_config.d/00-corvane-ssh.conf");
    P.SysClassNet = tmp.File("sys/class/net");
    // Interfaces exist unless a test says otherwise; they carry no addresses.
    runner.On({"nft", "-a", "list"}, Out("table inet filter { # handle 7\n\tchain input {\n"));
    NewApplier();
  }
  void TearDown() override {
    // The applier is dropped before the store and runner it was built on.
    ap.reset();
  }

  // Drops any earlier applier first, so the new one has no memory of what an earlier one applied.
  void NewApplier() {
    ap.reset();
    ap = std::make_unique<Applier>(*st, P, runner);
    // Log lines go into logs under logMu, the same lock Logs() takes to read them.
    ap->Log = [this](std::string_view l) {
      std::lock_guard lk(logMu);
      logs.emplace_back(l);
    };
    ap->AGHProbePause = std::chrono::milliseconds(1);
  }

  void Sql(const std::string& q, const store::SqlArgs& args = {}) { st->DB().Exec(q, args); }
  // Yields -1 when the query returns no row.
  int64_t Int(const std::string& q, const store::SqlArgs& args = {}) {
    auto r = st->DB().QueryRow(q, args);
    return r ? store::AsInt((*r)[0]) : -1;
  }
  std::string Text(const std::string& q, const store::SqlArgs& args = {}) {
    auto r = st->DB().QueryRow(q, args);
    return r ? store::AsText((*r)[0]) : "<none>";
  }
  void SetMinutes(int m) { Sql("UPDATE system_settings SET commit_confirm_minutes=? WHERE id=1", {int64_t{m}}); }
  void SetLan(const std::string& addr) {
    Sql("INSERT OR REPLACE INTO lan_iface(id,address,prefix) VALUES(1,?,24)", {addr});
  }
  int64_t Snapshots() { return Int("SELECT COUNT(*) FROM config_snapshot"); }

  // Returns a copy taken under the lock, so callers can scan it without holding logMu.
  std::vector<std::string> Logs() {
    std::lock_guard lk(logMu);
    return logs;
  }
  bool Logged(const std::string& line) {
    auto l = Logs();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // rfind(prefix, 0) == 0 is a starts-with test, e.g. "sshd reload" matches "sshd reload:
  // ssh(...)".
  bool LoggedPrefix(const std::string& prefix) {
    for (const auto& l : Logs())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<std::string> Calls() { return runner.CallLines(); }
  bool Called(const std::string& line) {
    auto c = Calls();
    return std::find(c.begin(), c.end(), line) != c.end();
  }
  // Counts exact matches only, so "systemctl reload ssh" does not count "systemctl reload sshd".
  int Count(const std::string& line) {
    auto c = Calls();
    return static_cast<int>(std::count(c.begin(), c.end(), line));
  }
  // Index of the first call starting with prefix, or -1.
  int IndexOf(const std::string& prefix) {
    auto c = Calls();
    for (size_t i = 0; i < c.size(); ++i)
      if (c[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }

  // Declared first, so it is destroyed last, after the store whose database file lives in it.
  brx::testing::TempDir tmp;
  std::unique_ptr<store::Store> st;
  Paths P;
  exec::FakeRunner runner;
  std::unique_ptr<Applier> ap;
  std::mutex logMu;
  std::vector<std::string> logs;
};

}  // namespace brx::apply::testing
