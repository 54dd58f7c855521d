// The pairing coordinator: both halves of a site-to-site pairing. The box that shows a
// code opens a time-boxed window and answers on its WireGuard port plus one; the box where
// the code is typed connects. Each side checks what the other advertises, stores the other
// as a vpn_peer only once both accepted, switches its identity on and re-applies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/ctx.h"
#include "common/exec.h"
#include "common/json.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "store/store.h"
#include "vpn/handshake.h"

namespace brx::vpn {

class TcpListener;
class TcpConn;

// How long after its pairing a peer that never completed a WireGuard handshake is shown as
// not confirmed by the other box.
inline constexpr std::chrono::minutes kUnconfirmedAfter{5};
inline constexpr const char* kUnconfirmedState = "not confirmed by the other box";

// How the daemon reaches its applier: an internal apply (never arms commit-confirm).
using ApplyFn = std::function<void(const Ctx& ctx, const std::string& reason)>;

struct CoordinatorOptions {
  int max_failed = 5;  // wrong codes that lock a window out
  std::chrono::seconds window_length{300};
  std::chrono::seconds dial_timeout{8};
  std::chrono::seconds handshake_deadline{kHandshakeDeadline};
  std::function<SysTime()> now = [] { return std::chrono::system_clock::now(); };
};

// Small pieces of the coordinator, exposed for their tests.
struct HostPort {
  std::string host;
  int64_t port = 51820;
};
// "host:port" or "[v6]:port"; a text that does not split is all host, port 51820.
HostPort SplitHostPort(std::string_view endpoint);
// "site-" and the endpoint's host with dots as dashes.
std::string PeerNameFromEndpoint(std::string_view endpoint);
// The IPv4 network of address/bits in dotted form; any other text unchanged.
std::string NetworkPrefix(std::string_view address, int64_t bits);

// Live counters of one tunnel peer, from `wg show wg0 dump`.
struct WgPeerLive {
  int64_t latest_handshake = 0;  // Unix seconds; 0 = never
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
};
std::map<std::string, WgPeerLive> ParseWgDump(std::string_view dump);

class Coordinator {
 public:
  struct Window {
    std::string code;  // shown once to the operator; never logged or stored
    std::string fingerprintHint;
    std::string expires;
  };
  struct Joined {
    std::string peer;
    std::string fingerprint;
  };

  Coordinator(store::Store& st, exec::Runner& runner, ApplyFn apply, LogFn log, CoordinatorOptions opt = {});
  // Closes an open window's listener and waits for the coordinator's own threads.
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Opens a new window (replacing an open one). The open window stays as it is until the
  // new one listens: on the same port the new window takes its listener over, and a port
  // that cannot be bound throws with the old window still open. The apply that opens the
  // port in the ruleset runs in the background; its outcome shows in Status.
  Window OpenWindow(const Ctx& ctx);
  // Pairs with the box at host (address or name, no port) through its open window. Returns
  // once both boxes stored each other; the apply that follows runs in the background.
  Joined Connect(const Ctx& ctx, const std::string& host, const std::string& code);
  // The window, the peers with live tunnel counters, and the last apply's outcome. A peer
  // without any handshake kUnconfirmedAfter after its pairing is marked "unconfirmed": the
  // other box may never have stored this one (its last frame was lost). A handshake `wg show`
  // reports is kept in the peer's row, so a restart of the tunnel does not unconfirm a peer.
  Json Status(const Ctx& ctx);

  // Blocks until no apply is queued or running (tests and an orderly stop).
  void WaitApplies();

 private:
  struct OpenWin {
    int64_t row = 0;
    std::string code;
    SysTime expires;
    int failed = 0;
    bool claimed = false;  // an authenticated initiator is being served
    std::shared_ptr<TcpListener> listener;
    // Ends this window's accept loop alone, so a new window on the same port can take the
    // listener over without the port ever being free.
    std::shared_ptr<std::stop_source> serving;
  };
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static PeerInfo localPeerInfo(const store::Intent& in);
  static uint16_t pairingPort(const store::Intent& in);
  void acceptLoop(std::stop_token stop, std::shared_ptr<TcpListener> listener,
                  std::shared_ptr<std::stop_source> serving, int64_t row, PeerInfo local,
                  Ctx::Clock::time_point deadline);
  void respond(std::stop_token stop, std::shared_ptr<TcpConn> conn, int64_t row, const PeerInfo& local);
  void closeIfCurrent(int64_t row, const std::string& state);
  void closeLocked(const std::string& state);
  void markPairing(int64_t row, const std::string& state);
  void bumpAttempts(int64_t row);

  // "" when remote may be paired with, else the reason it may not.
  static std::string checkRemote(const store::Intent& in, const std::vector<store::VPNPeer>& peers,
                                 const PeerInfo& remote);
  // Stores remote (checking again inside the transaction), marks row consumed when given,
  // and switches the identity on. Returns the peer's name.
  std::string storePeer(int64_t row, const PeerInfo& remote);
  void paired(const std::string& name, const char* side, const PeerInfo& remote);

  void spawn(std::function<void(std::stop_token)> fn);
  void queueApply(const std::string& reason);
  void applyLoop(std::stop_token stop);
  void logf(const std::string& line) const;

  store::Store& st_;
  exec::Runner& runner_;
  ApplyFn apply_;
  LogFn log_;
  CoordinatorOptions opt_;

  std::mutex mu_;  // the window and its listener
  std::optional<OpenWin> win_;

  std::mutex tasks_mu_;
  std::list<Task> tasks_;
  bool stopping_ = false;

  std::mutex apply_mu_;
  std::condition_variable_any apply_cv_;
  std::deque<std::string> apply_queue_;
  bool apply_running_ = false;
  Json last_apply_;  // null until the first apply ended
  std::jthread apply_thread_;
};

}  // namespace brx::vpn
