// The forwarder's bounds: slots of a bounded count (forwards in flight, client connections)
// and a log line at most once a second, so a flood of faults never becomes a flood of logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"

namespace brx::dnsfilter {

// Releases a slot of a bounded count when the owner goes.
class Slot {
 public:
  explicit Slot(std::atomic<size_t>& n) : n_(&n) {}
  Slot(Slot&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  Slot(const Slot&) = delete;
  // A slot past the limit, for a connection let in while another one is being closed.
  static Slot Extra(std::atomic<size_t>& n) {
    n.fetch_add(1);
    return Slot(n);
  }
  ~Slot() {
    if (n_) n_->fetch_sub(1);
  }

 private:
  std::atomic<size_t>* n_;
};

// Takes a slot when fewer than limit are taken.
std::optional<Slot> TakeSlot(std::atomic<size_t>& n, size_t limit);

// At most one line a second; the lines held back are counted in the next one.
class ThrottledLog {
 public:
  explicit ThrottledLog(LogFn log) : log_(std::move(log)) {}
  void Line(std::string line);

 private:
  LogFn log_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t suppressed_ = 0;
};

// What the kernel grants a listening UDP socket after asking for a large receive buffer.
uint64_t RaiseReceiveBuffer(int fd);

}  // namespace brx::dnsfilter
