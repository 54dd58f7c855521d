#include "dnsfilter/limits.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "dnsfilter/server.h"

namespace brx::dnsfilter {

namespace {

using namespace std::chrono_literals;

// A burst from AdGuard Home outruns the default 208 KiB in well under a second.
constexpr int kUdpReceiveBuffer = 8 * 1024 * 1024;
constexpr size_t kMinInFlight = 16, kMaxInFlight = 2048, kMinReserve = 256;
constexpr size_t kMaxDefaultThreads = 4;

}  // namespace

std::optional<Slot> TakeSlot(std::atomic<size_t>& n, size_t limit) {
  if (n.fetch_add(1) >= limit) {
    n.fetch_sub(1);
    return std::nullopt;
  }
  return Slot(n);
}

void ThrottledLog::Line(std::string line) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < 1s) {
    ++suppressed_;
    return;
  }
  if (suppressed_) line += fmt::format(" ({} similar lines suppressed)", suppressed_);
  suppressed_ = 0;
  last_ = now;
  if (log_) log_(line);
}

// Root may go past rmem_max; otherwise take what the plain option grants.
uint64_t RaiseReceiveBuffer(int fd) {
  int size = kUdpReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return 0;
  return static_cast<uint64_t>(got);
}

size_t DefaultThreads() {
  // The cores this process may run on (a CPU set or affinity mask), not every core online.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  const int cores = ::sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask)
                                                                   : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp<size_t>(static_cast<size_t>(std::max(cores, 1)), 1, kMaxDefaultThreads);
}

size_t InFlightBound(uint64_t file_limit, size_t tcp_clients, size_t listen_sockets) {
  const uint64_t reserve = std::max<uint64_t>(kMinReserve, file_limit / 4);
  const uint64_t taken = reserve + tcp_clients + listen_sockets;
  const uint64_t left = file_limit > taken ? file_limit - taken : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(left, kMinInFlight, kMaxInFlight));
}

}  // namespace brx::dnsfilter
