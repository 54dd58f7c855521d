// Two boxes, each in its own network namespace, joined by a veth pair: the pairing crosses
// a real link between two addresses, and both rendered tunnels pass the real `wg setconf`.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>

#include "render/svc_support.h"
#include "support/skip.h"
#include "support/wg_setconf.h"
#include "vpn/box.h"
#include "vpn/pairing.h"

namespace brx::vpn {
namespace {

using boxtest::Box;
using boxtest::BoxConfig;

// A thread in a network namespace of its own. A namespace belongs to the thread that
// entered it, and threads and programs it starts inherit it, so whatever runs here (the
// coordinator's listener, dials and commands) stays inside.
class NetnsThread {
 public:
  NetnsThread() {
    std::promise<pid_t> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, &ready] {
      int rc = ::unshare(CLONE_NEWNET);
      ready.set_value(rc == 0 ? static_cast<pid_t>(::syscall(SYS_gettid)) : -1);
      std::unique_lock lk(mu_);
      for (;;) {
        cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        lk.lock();
      }
    });
    tid_ = f.get();
  }
  ~NetnsThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Ok() const { return tid_ > 0; }
  pid_t Tid() const { return tid_; }

  template <class F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto f = task.get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    return f.get();
  }
  void Sh(const std::string& script) {
    auto r = Run([&] { return exec::RealRunner().Run(Ctx(), {"sh", "-ec", script}); });
    ASSERT_TRUE(r.Ok()) << script << "\n" << ::brx::testing::Describe(r);
  }

 private:
  std::thread thread_;
  pid_t tid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
};

TEST(PairingNamespaces, TwoBoxesOverAVethLink) {
  BRX_NEED_ROOT();
  BRX_NEED_PROGRAMS("ip", "wg", "wireguard-go", "unshare");
  NetnsThread ns_a, ns_b;
  if (!ns_a.Ok() || !ns_b.Ok()) BRX_SKIP(kPrerequisite) << "unshare(CLONE_NEWNET) is not permitted here";
  ns_a.Sh("ip link set lo up; ip link add va type veth peer name vb; ip link set vb netns " + std::to_string(ns_b.Tid()) +
          "; ip addr add 198.51.100.1/24 dev va; ip link set va up");
  ns_b.Sh("ip link set lo up; ip addr add 198.51.100.2/24 dev vb; ip link set vb up");

  BoxConfig a_cfg, b_cfg;
  b_cfg.wan = "198.51.100.2";
  b_cfg.lan = "10.20.0.1";
  b_cfg.lan_prefix = 16;
  auto a = ns_a.Run([&] { return std::make_unique<Box>(a_cfg); });
  auto b = ns_b.Run([&] { return std::make_unique<Box>(b_cfg); });

  auto w = ns_a.Run([&] { return a->co->OpenWindow(Ctx()); });
  // The wrong code first: B gets the refusal and neither side stores anything.
  std::string wrong = w.code[0] == 'A' ? "B" + w.code.substr(1) : "A" + w.code.substr(1);
  std::string err = ns_b.Run([&] {
    try {
      b->co->Connect(Ctx(), "198.51.100.1", wrong);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  });
  EXPECT_EQ(err.rfind("pairing failed (wrong code or closed window): ", 0), 0u) << err;
  EXPECT_EQ(a->Int("SELECT COUNT(*) FROM vpn_peer") + b->Int("SELECT COUNT(*) FROM vpn_peer"), 0);
  EXPECT_EQ(a->Int("SELECT attempts FROM vpn_pairing"), 1);

  auto joined = ns_b.Run([&] { return b->co->Connect(Ctx(), "198.51.100.1", w.code); });
  EXPECT_EQ(joined.peer, "site-198-51-100-1");
  EXPECT_EQ(a->Text("SELECT name || ' ' || endpoint_host || ' ' || remote_subnets FROM vpn_peer"),
            "site-198-51-100-2 198.51.100.2 10.20.0.0/16");
  EXPECT_EQ(b->Text("SELECT name || ' ' || endpoint_host || ' ' || remote_subnets FROM vpn_peer"),
            "site-198-51-100-1 198.51.100.1 192.168.10.0/24");
  a->co->WaitApplies();
  b->co->WaitApplies();

  for (Box* box : {a.get(), b.get()}) {
    auto r = ::brx::testing::WgSetConf(box->WgConf());
    ASSERT_TRUE(r.Ok()) << ::brx::testing::Describe(r);
    Box* other = box == a.get() ? b.get() : a.get();
    EXPECT_NE(r.out.find("PublicKey = " + other->PublicKey()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(box == a.get() ? "AllowedIPs = 10.20.0.0/16" : "AllowedIPs = 192.168.10.0/24"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Endpoint = " + std::string(box == a.get() ? "198.51.100.2" : "198.51.100.1") + ":51820"),
              std::string::npos)
        << r.out;
  }
  // The coordinators' threads live in the namespaces: end them there.
  ns_a.Run([&] { a.reset(); });
  ns_b.Run([&] { b.reset(); });
}

}  // namespace
}  // namespace brx::vpn
