// One box for the coordinator tests: its own intent database in a temporary directory, a
// recording applier that renders wg0.conf, captured log lines and the coordinator.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"
#include "render/wireguard.h"
#include "store/store.h"
#include "support/tempdir.h"
#include "vpn/coordinator.h"
#include "vpn/identity.h"

namespace brx::vpn::boxtest {

using namespace std::chrono_literals;

// Polls a condition (a database row, a closed port) until it holds or the limit passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct BoxConfig {
  std::string wan = "198.51.100.1";
  std::string lan = "192.168.10.1";
  int64_t lan_prefix = 24;
  int64_t listen_port = 51820;
  CoordinatorOptions opt{};
};

class Box {
 public:
  explicit Box(const BoxConfig& c) {
    st = store::Store::Open(dir.File("intent.db"));
    EnsureIdentity(Ctx(), *st, Log());
    st->WithTx(Ctx(), [&](store::Tx& tx) {
      tx.Exec("INSERT INTO wan_ip(address,prefix,is_primary) VALUES(?,24,1)", {c.wan});
      tx.Exec("INSERT INTO lan_iface(id,address,prefix) VALUES(1,?,?)", {c.lan, c.lan_prefix});
      tx.Exec("UPDATE vpn_identity SET listen_port=? WHERE id=1", {c.listen_port});
    });
    co = std::make_unique<Coordinator>(
        *st, runner, [this](const Ctx& ctx, const std::string& reason) { Apply(ctx, reason); }, Log(), c.opt);
  }
  ~Box() {
    Hold(false);
    co.reset();
  }

  LogFn Log() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
      cv.notify_all();
    };
  }

  // While held, applies wait: shows that nothing the operator waits for waits on them.
  void Hold(bool on) {
    std::lock_guard lk(mu);
    hold = on;
    cv.notify_all();
  }

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(); });
  }
  bool WaitLog(const std::string& part) {
    return WaitFor([&] {
      for (const auto& l : logs)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  std::string Logs() {
    std::lock_guard lk(mu);
    std::string s;
    for (const auto& l : logs) s += l + "\n";
    return s;
  }
  std::vector<std::string> Applies() {
    std::lock_guard lk(mu);
    return applies;
  }

  int64_t Int(const std::string& sql) {
    auto r = st->DB().QueryRow(sql);
    return r ? store::AsInt((*r)[0]) : -1;
  }
  std::string Text(const std::string& sql) {
    auto r = st->DB().QueryRow(sql);
    return r ? store::AsText((*r)[0]) : "";
  }
  std::string PublicKey() { return Text("SELECT public_key FROM vpn_identity WHERE id=1"); }
  std::string WgConf() { return dir.File("wg0.conf"); }

  ::brx::testing::TempDir dir;
  std::unique_ptr<store::Store> st;
  exec::FakeRunner runner;
  std::unique_ptr<Coordinator> co;

 private:
  void Apply(const Ctx&, const std::string& reason) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !hold; });
    }
    // What the real pass does with the tunnel: render wg0.conf from the stored intent.
    fs::WriteFileAtomic(WgConf(), render::WireGuard(st->LoadIntent(Ctx())), 0600);
    std::lock_guard lk(mu);
    applies.push_back(reason);
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<std::string> logs;
  std::vector<std::string> applies;
};

}  // namespace brx::vpn::boxtest
