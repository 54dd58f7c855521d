// The insides of HttpServer, shared by its parts: the admission ledger (admission.h), the
// accept thread (accept_thread.cpp), the connections (connection.h) and their streamed
// replies (streaming.cpp).
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mgmt/admission.h"
#include "mgmt/http_server.h"
#include "mgmt/worker_pool.h"

namespace brx::mgmt {

// Whether a socket has bytes waiting to be read.
bool BytesArrived(int fd);

struct HttpServer::Impl {
  Impl(ServerOptions o, std::shared_ptr<Handler> h)
      : opts(std::move(o)), handler(std::move(h)), ledger(opts.maxConns, opts.maxConnsPerAddress), acceptor(listenIoc),
        quick(std::max(1, opts.quickWorkers)), slow(std::max(1, opts.slowWorkers)) {
    if (opts.signInWorkers > 0) signIn.emplace(opts.signInWorkers);
    if (opts.longReadWorkers > 0) longRead.emplace(opts.longReadWorkers);
    // The trim walks the whole heap: off the I/O and accept threads. Not once the server
    // closes: the connections the I/O context drops as it goes end a burst too, after the
    // pools have gone.
    ledger.OnBurstEnd([this] {
      if (!closing) slow.Post([] { ::malloc_trim(0); });
    });
  }
  ~Impl();

  using Clock = Admission::Clock;
  using Wait = Admission::Wait;

  ServerOptions opts;
  std::shared_ptr<Handler> handler;
  std::stop_source stop;  // cancels the handlers' contexts once the grace has run out
  Admission ledger;
  std::atomic<bool> closing{false};

  boost::asio::io_context ioc;
  // Keeps the I/O threads up while a reply is still on a worker and nothing else is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  // The listener's own context, never run: the accept thread waits on the listener itself,
  // and a listener in the I/O threads' epoll set would wake one of them for every connection.
  boost::asio::io_context listenIoc;
  boost::asio::ip::tcp::acceptor acceptor;
  unsigned short boundPort = 0;
  boost::asio::ip::tcp listenProtocol = boost::asio::ip::tcp::v4();
  WorkerPool quick;
  WorkerPool slow;
  std::optional<WorkerPool> signIn, longRead;  // Handler::LaneOf's lanes
  // The pool a request of lane and method is served on.
  WorkerPool& poolFor(Lane lane, http::verb method) {
    if (lane == Lane::SignIn && signIn) return *signIn;
    if (lane == Lane::LongRead && longRead) return *longRead;
    return method == http::verb::get || method == http::verb::head ? quick : slow;
  }
  // From the stop on, what waits for a worker is refused (WorkerPool::Refuse).
  void refusePools() {
    quick.Refuse();
    slow.Refuse();
    if (signIn) signIn->Refuse();
    if (longRead) longRead->Refuse();
  }
  std::size_t runningInPools() {
    return quick.Running() + slow.Running() + (signIn ? signIn->Running() : 0) + (longRead ? longRead->Running() : 0);
  }
  void joinPools() {
    quick.Join();
    slow.Join();
    if (signIn) signIn->Join();
    if (longRead) longRead->Join();
  }
  std::vector<std::thread> threads;
  std::thread acceptThread;

  // The accept thread drains the accept queue and holds the connections that have not sent
  // a byte yet on its own epoll set, so a burst of silent ones (and closing them to make
  // room) costs it two system calls each and queues no work in front of the I/O threads; a
  // connection that speaks (or hangs up) moves over to them with its deadline.
  struct Silent {
    int fd;
    Peer peer;
    Clock::time_point deadline;
  };
  int epollFd = -1;
  int wakeFd = -1;  // Shutdown's knock
  std::unordered_map<uint64_t, Silent> silent;  // the accept thread's
  // Each in deadline order: one for the normal first-byte deadline, one for the crowded one.
  std::deque<std::pair<Clock::time_point, uint64_t>> deadlines[2];
  std::optional<Clock::time_point> acceptPausedUntil;  // out of descriptors
  // Accepts failing for lack of descriptors: said once as the burst begins and once as it
  // ends, when none has failed for kAcceptBurstQuiet.
  struct AcceptBurst {
    Clock::time_point first, last;
    uint64_t failures = 0;
  };
  std::optional<AcceptBurst> acceptBurst;
  static constexpr auto kAcceptBurstQuiet = std::chrono::seconds(1);
  static constexpr uint64_t kListenerEvent = ~uint64_t{0}, kWakeEvent = kListenerEvent - 1;
  static constexpr int kAcceptBatch = 256;
  // The accept queue asked for. A burst of more connections than it holds makes the kernel
  // drop the SYNs that find it full, and each such client, a fresh one too, retries only a
  // second later. The kernel caps it at net.core.somaxconn, which the box's sysctl file
  // raises to this.
  static constexpr int kListenBacklog = 16384;

  void acceptLoop();
  bool acceptQueued();
  void acceptFailed(int err);
  void endAcceptBurst(Clock::time_point now);
  void drainForStop();
  void onAccept(int fd, const boost::asio::ip::tcp::endpoint& remote);
  void expireSilent(Clock::time_point now);
  void closeSilent(uint64_t id);
  void handOver(uint64_t id);
  // Closing a socket sends its goodbye, which costs more than accepting one: the accept
  // thread gathers the descriptors it closes and the I/O threads close them, a batch each
  // turn (when the I/O loop is gone, the batch still closes them as it ends).
  struct FdBatch {
    std::vector<int> fds;
    ~FdBatch();
  };
  std::shared_ptr<FdBatch> toClose;  // the accept thread's
  void flushCloses() {
    if (toClose) boost::asio::post(ioc, [batch = std::move(toClose)]() mutable { batch.reset(); });
  }

  std::chrono::milliseconds firstByteTimeout(std::chrono::milliseconds normal) const {
    return ledger.FirstByteTimeout(normal, opts.crowdedFirstByteTimeout);
  }
};

}  // namespace brx::mgmt
