// The listening UDP sockets: one per I/O thread, drained a batch per system call.
#include <sys/socket.h>

#include <time.h>

#include <cerrno>
#include <cstring>

#include "dnsfilter/serverimpl.h"

namespace brx::dnsfilter {

Worker::Worker() : io(1), retry(io), freshen(io) {
  bufs.reset(new uint8_t[kBatch * kMaxUdpMessage]);  // not zeroed: only what arrives is touched
  for (size_t i = 0; i < kBatch; ++i) {
    riov[i] = {bufs.get() + i * kMaxUdpMessage, kMaxUdpMessage};
    rmsg[i].msg_hdr.msg_iov = &riov[i];
    rmsg[i].msg_hdr.msg_iovlen = 1;
  }
}

namespace {

// True when the kernel's receive time of the datagram is more than limit before now.
bool WaitedLonger(const msghdr& h, const timespec& now, std::chrono::microseconds limit) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec at;
    std::memcpy(&at, CMSG_DATA(c), sizeof at);
    const int64_t waited_ns = (int64_t{now.tv_sec} - at.tv_sec) * 1'000'000'000 + (now.tv_nsec - at.tv_nsec);
    return waited_ns > std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  }
  return false;
}

// The reply in w.out[slot] goes to the sender of datagram i with the batch.
void AddReply(Worker& w, size_t slot, size_t i) {
  w.siov[slot] = {w.out[slot].data(), w.out[slot].size()};
  w.smsg[slot].msg_hdr = {};
  w.smsg[slot].msg_hdr.msg_name = &w.from[i];
  w.smsg[slot].msg_hdr.msg_namelen = w.rmsg[i].msg_hdr.msg_namelen;
  w.smsg[slot].msg_hdr.msg_iov = &w.siov[slot];
  w.smsg[slot].msg_hdr.msg_iovlen = 1;
}

}  // namespace

bool Server::Impl::Late(const msghdr& h, const timespec& now, std::string_view client, std::string_view name) {
  // The zone behind the backlog (a flood under it, answered or not, holds many forwards)
  // goes first; another name waits until the thread is well behind.
  if (!WaitedLonger(h, now, opts.shed_after)) return false;
  return forwards.Holds(client, Zone(name), kCrowdedZone) || WaitedLonger(h, now, opts.shed_any_after);
}

namespace {

constexpr auto kBusyWindow = std::chrono::milliseconds(100);
constexpr auto kOverloadHold = std::chrono::seconds(1);

int64_t ThreadCpuNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int64_t Nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

}  // namespace

bool Server::Impl::Overloaded(Worker& w) {
  // Wall time says nothing here: a thread that lost the CPU to others finds the same full
  // socket as one that cannot keep up. Only the CPU time it has spent on the backlog tells.
  const auto now = Clock::now();
  const int64_t cpu = ThreadCpuNanos();
  if (!w.behind) {
    w.behind = true;
    w.behind_cpu = cpu;
  }
  if (now < w.overloaded_until) {
    if (now - w.window_start >= kBusyWindow) {
      if (cpu - w.window_cpu >= Nanos(now - w.window_start) / 5) w.overloaded_until = now + kOverloadHold;
      w.window_start = now;
      w.window_cpu = cpu;
    }
    return true;
  }
  if (cpu - w.behind_cpu < std::chrono::duration_cast<std::chrono::nanoseconds>(opts.overloaded_after).count())
    return false;
  w.overloaded_until = now + kOverloadHold;
  w.window_start = now;
  w.window_cpu = cpu;
  return true;
}

void Server::Impl::NoteShed(Worker& w, std::atomic<uint64_t>& kind) {
  Count(kind);
  const int64_t now = Nanos(Clock::now().time_since_epoch());
  w.stats.last_shed.store(now, std::memory_order_relaxed);
  int64_t none = 0;
  w.stats.first_shed.compare_exchange_strong(none, now, std::memory_order_relaxed);
}

void Server::Impl::ArmUdp(Worker& w) {
  w.sock->async_wait(udp::socket::wait_read, [this, &w](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      Fault(w.stats, "udp read", ec);
      RetryLater(w.retry, [this, &w] { ArmUdp(w); });
      return;
    }
    DrainUdp(w);
    ArmUdp(w);
  });
}

void Server::Impl::DrainUdp(Worker& w) {
  // What waits in the socket first, then the forwards it held a batch at a time, each batch
  // after another look at the socket while this wake has reads left: a blocked name waits
  // behind one batch of forward starts, not behind every forward queued before it.
  if (w.draining) return;  // a forward that failed as it started answered from within
  w.draining = true;
  struct Done {
    bool& draining;
    ~Done() { draining = false; }  // a handler that throws leaves the next drain possible
  } done{w.draining};
  w.answers_since_drain = 0;
  int rounds = 0;
  for (bool more = true; more && rounds < kBatchesPerWake; ++rounds) more = ReadBatch(w);
  while (!w.queued.empty()) {
    StartQueued(w, kBatch);
    if (rounds < kBatchesPerWake) {
      ReadBatch(w);
      ++rounds;
    }
  }
}

void Server::Impl::ForwardAnswered(Worker& w) {
  if (++w.answers_since_drain >= kBatch) DrainUdp(w);
}

bool Server::Impl::ReadBatch(Worker& w) {
  const int fd = w.sock->native_handle();
  for (size_t i = 0; i < kBatch; ++i) {
    w.rmsg[i].msg_hdr.msg_name = &w.from[i];
    w.rmsg[i].msg_hdr.msg_namelen = sizeof w.from[i];
    w.rmsg[i].msg_hdr.msg_control = w.ctl[i].data();
    w.rmsg[i].msg_hdr.msg_controllen = w.ctl[i].size();
  }
  const int n = ::recvmmsg(fd, w.rmsg.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) {
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      Fault(w.stats, "udp read", std::error_code(errno, std::system_category()));
    w.behind = false;
    return false;
  }
  // Only a full batch means others are queued behind; a lone late query is no overload.
  const bool backlog = static_cast<size_t>(n) == kBatch;
  if (!backlog) w.behind = false;  // drained
  const bool overloaded = backlog && Overloaded(w);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (w.reader) w.reader->Refresh();
  size_t replies = 0;
  w.stats.udp_queries.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    const ByteView msg(w.bufs.get() + i * kMaxUdpMessage, w.rmsg[i].msg_len);
    Bytes& out = w.out[replies];
    switch (Decide(w, msg, out)) {
      case Outcome::kNothing: break;
      case Outcome::kReply: AddReply(w, replies++, i); break;
      case Outcome::kForward: {
        udp::endpoint to;
        std::memcpy(to.data(), &w.from[i], std::min<size_t>(w.rmsg[i].msg_hdr.msg_namelen, sizeof(sockaddr_in6)));
        to.resize(w.rmsg[i].msg_hdr.msg_namelen);
        std::string client = ClientKey(to.address());
        const bool gave_up = WaitedLonger(w.rmsg[i].msg_hdr, now, opts.give_up_after);
        if (gave_up || (overloaded && Late(w.rmsg[i].msg_hdr, now, client, w.q.name))) {
          // Behind: starting this forward would make every query after it wait longer. Or
          // waited so long that the client has given up on it already.
          Count(w.stats.overloaded);
          Count(w.stats.servfail);
          NoteShed(w, gave_up ? w.stats.shed_waited : w.stats.shed_behind);
          RespHeaderInto(out, msg, kRcodeServFail, 0);
          AddReply(w, replies++, i);
          break;
        }
        QueueForward(w, msg, client, [this, &w, to, limit = UdpReplyLimit(msg)](Bytes reply) {
          FitUdpReply(reply, limit);
          SendUdp(w, to, reply);
        });
        break;
      }
    }
  }
  SendBatch(w, replies);
  ReportBlocked(w);  // the replies are out: counting waits for nobody
  return backlog;
}

void Server::Impl::SendBatch(Worker& w, size_t count) {
  size_t sent = 0;
  while (sent < count) {
    const int k = ::sendmmsg(w.sock->native_handle(), w.smsg.data() + sent, static_cast<unsigned>(count - sent),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k <= 0) {
      Fault(w.stats, "udp send", std::error_code(errno, std::system_category()));
      ++sent;  // skip the one that failed; the others still go
      continue;
    }
    sent += static_cast<size_t>(k);
  }
}

void Server::Impl::SendUdp(Worker& w, const udp::endpoint& to, const Bytes& reply) {
  if (reply.empty()) return;
  // A plain sendto on the descriptor: never blocks, and the socket is closed only after
  // every serving thread has ended.
  const ssize_t n = ::sendto(w.sock->native_handle(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             to.data(), static_cast<socklen_t>(to.size()));
  if (n < 0) Fault(w.stats, "udp send", std::error_code(errno, std::system_category()));
}

}  // namespace brx::dnsfilter
