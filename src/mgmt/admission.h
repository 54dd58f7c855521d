// The admission ledger of one management server: every open connection with its client
// address and what it waits for, the cap per address and on all connections, and which
// connection makes room at the cap. At the cap the address that holds the most connections
// gives one up (its first to go), so that a client with one connection is not closed for a
// crowd of others; within an address, the one that has waited longest without a request in
// progress goes first (silent ones first, then those mid-handshake, without a complete
// header or still sending a body before sign-in).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brx::mgmt {

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the connection if it waits for a next request of which no byte has arrived; any
  // other is served to the end of its request and closes after its reply.
  virtual void CloseIfIdle() = 0;
  // Closes the connection at once, without a TLS goodbye, unless it has begun a request
  // since it was picked to make room.
  virtual void Evict() = 0;
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  // What a connection waits for. A silent one (not a byte since it was accepted or since its
  // last reply) makes room before one that is part way through a handshake or a header.
  enum class Wait { None, Silent, Heard };

  Admission(std::size_t maxConns, std::size_t maxConnsPerAddress) : maxConns_(maxConns), maxPerAddress_(maxConnsPerAddress) {}

  // Registers a connection from addr, waiting from now: its id, or 0 when a cap refuses it
  // (or the server is closing). At the cap on all connections the ones to go first are
  // picked to make room and handed back in victims (or heldVictims, the accept thread's
  // own), to be evicted once the lock is released.
  uint64_t Admit(const std::string& addr, std::vector<std::shared_ptr<ConnBase>>& victims, std::vector<uint64_t>& heldVictims);
  // False once the server is closing: the shutdown has already closed what it found, so the
  // caller drops the connection instead of starting it.
  bool Attach(uint64_t id, std::weak_ptr<ConnBase> c);
  // A connection waits for a first byte, has heard one, or has a whole header.
  // since: when the wait began, if earlier than now (a reply's last bytes may reach the
  // client before its write completes here).
  void SetWaiting(uint64_t id, Wait w, std::optional<Clock::time_point> since = std::nullopt);
  // A connection picked to make room had begun a request by then and stays.
  void Spare(uint64_t id);
  void Release(const std::string& addr, uint64_t id);
  // The deadline for a first byte: normal, or crowded once three quarters of the cap are taken.
  std::chrono::milliseconds FirstByteTimeout(std::chrono::milliseconds normal, std::chrono::milliseconds crowded) const;

  // Refuses every later connection and hands back the live ones; false when it was closed already.
  bool Close(std::vector<std::shared_ptr<ConnBase>>& live);
  // Waits up to grace for every connection to be gone.
  void WaitEmpty(std::chrono::milliseconds grace);
  std::size_t Total() const;
  std::size_t Waiting() const;

  // Called, outside the lock, once the connections of a burst of at least kBurstConns have
  // fallen to kCalmConns or fewer: the time to hand freed memory back to the system.
  static constexpr std::size_t kBurstConns = 128, kCalmConns = 8;
  void OnBurstEnd(std::function<void()> f) { onBurstEnd_ = std::move(f); }

 private:
  using WaitKey = std::tuple<bool, Clock::time_point, uint64_t>;  // heard, since, id
  // One client address: its connections, and those of them the cap may close.
  struct Addr {
    std::size_t count = 0;
    std::set<WaitKey> waiting;  // the first to go first
  };
  struct Slot {
    std::weak_ptr<ConnBase> conn;
    Addr* addr = nullptr;
    Wait wait = Wait::Silent;
    Clock::time_point since;  // when it began waiting
    bool evicting = false;    // picked to make room, not closed yet
    bool held = true;         // by the accept thread, without a conn yet
    WaitKey key(uint64_t id) const { return {wait == Wait::Heard, since, id}; }
  };
  // Between addresses that hold as many, the connection that would go first anyway.
  using RankKey = std::pair<std::size_t, WaitKey>;  // (largest count first, its first to go)
  static RankKey rankOf(const Addr& a) { return {std::numeric_limits<std::size_t>::max() - a.count, *a.waiting.begin()}; }
  // Changes a's count or waiting set and keeps its place in ranked_.
  template <class F>
  void rerank(Addr& a, F change) {
    if (!a.waiting.empty()) ranked_.erase(rankOf(a));
    change();
    if (!a.waiting.empty()) ranked_.insert(rankOf(a));
  }
  void stopWaiting(uint64_t id, Slot& slot);

  const std::size_t maxConns_, maxPerAddress_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Addr> addrs_;  // its nodes stay put: slots point at them
  std::set<RankKey> ranked_;  // the addresses with a connection the cap may close
  std::size_t waitingCount_ = 0;
  std::size_t total_ = 0;
  std::size_t evicting_ = 0;  // counted in total_ until they are gone
  uint64_t nextID_ = 0;
  std::unordered_map<uint64_t, Slot> conns_;
  bool closing_ = false;
  bool inBurst_ = false;
  std::function<void()> onBurstEnd_;  // set before the first connection
};

}  // namespace brx::mgmt
