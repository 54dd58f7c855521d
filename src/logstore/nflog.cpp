#include "logstore/nflog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/error.h"
#include "common/memlimit.h"

namespace brx::logstore {

std::string DefaultNflogSource(int group) { return fmt::format("/var/log/brx/nflog-{}.log", group); }

namespace {

constexpr int kRecvBufferBytes = 4 * 1024 * 1024;
constexpr size_t kReadBufferBytes = 256 * 1024;
constexpr size_t kAckBufferBytes = 64 * 1024;
constexpr int kAckTimeoutMs = 2000;

std::string sysErr(int err) { return std::strerror(err); }

// An eventfd that a stop callback fires, so a blocked poll returns at cancellation.
class Waker {
 public:
  explicit Waker(const Ctx& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw Error("nflog: eventfd: " + sysErr(errno));
    cb_.emplace(ctx.Stop(), [this] {
      uint64_t one = 1;
      ssize_t n = ::write(fd_, &one, sizeof one);
      (void)n;
    });
  }
  ~Waker() {
    cb_.reset();
    ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

enum class Ready { Data, Stopped, TimedOut };

// Waits until fd is readable, ctx ends or timeoutMs passes (-1: no limit but ctx's deadline).
Ready waitReadable(const Ctx& ctx, const Waker& waker, int fd, int timeoutMs, const char* what) {
  for (;;) {
    if (ctx.Done()) return Ready::Stopped;
    int t = timeoutMs;
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      if (t < 0 || ms < t) t = static_cast<int>(ms);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, t);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string(what) + sysErr(errno));
    }
    if (ctx.Done() || fds[1].revents) return Ready::Stopped;
    if (n == 0) {
      if (timeoutMs >= 0) return Ready::TimedOut;
      continue;  // the deadline's share of the wait ran out; ctx.Done() decides above
    }
    return Ready::Data;
  }
}

struct MnlSocket {
  mnl_socket* nl = nullptr;
  ~MnlSocket() {
    if (nl) mnl_socket_close(nl);
  }
  int fd() const { return mnl_socket_get_fd(nl); }
};

// One configuration message: type 0x0401, request and acknowledge, the group as the
// netfilter resource id, then the attributes addAttrs puts.
std::vector<uint8_t> configMessage(uint32_t seq, int group, const std::function<void(nlmsghdr*)>& addAttrs) {
  std::vector<uint8_t> buf(256, 0);  // far more than the largest message here
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = kNflogMsgConfig;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = seq;
  nlh->nlmsg_pid = 0;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = 0;
  nfg->version = 0;
  nfg->res_id = htons(static_cast<uint16_t>(group));
  addAttrs(nlh);
  buf.resize(nlh->nlmsg_len);
  return buf;
}

class NflogConn {
 public:
  NflogConn(const Ctx& ctx, int group, const TrafficSink& sink) : ctx_(ctx), waker_(ctx), group_(group), sink_(sink) {}

  // False when ctx ended during setup.
  bool setup() {
    sock_.nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!sock_.nl) throw Error("nflog: socket: " + sysErr(errno));
    // Root may go past rmem_max, which a burst of logged packets needs; otherwise take what
    // the plain option grants. Neither failure matters.
    int size = kRecvBufferBytes;
    if (::setsockopt(sock_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(sock_.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int one = 1;
    mnl_socket_setsockopt(sock_.nl, NETLINK_NO_ENOBUFS, &one, sizeof one);
    if (mnl_socket_bind(sock_.nl, 0, MNL_SOCKET_AUTOPID) < 0) throw Error("nflog: bind: " + sysErr(errno));

    auto bind = configMessage(2, group_, [](nlmsghdr* nlh) {
      uint8_t cmd = 1;  // bind the group
      mnl_attr_put(nlh, 1, sizeof cmd, &cmd);
    });
    if (!configure("group bind", 2, bind)) return false;

    auto mode = configMessage(3, group_, [](nlmsghdr* nlh) {
      uint8_t m[6] = {0, 0, 0, 128, 2, 0};  // copy range 128 (big-endian), copy the packet, pad
      mnl_attr_put(nlh, 2, sizeof m, m);
      mnl_attr_put_u32(nlh, 5, htonl(1));   // queue threshold
      mnl_attr_put_u32(nlh, 4, htonl(10));  // flush timeout, 1/100 s
    });
    return configure("set mode", 3, mode);
  }

  // Receives until ctx ends (returns) or a receive fails (throws).
  void run() {
    std::vector<uint8_t> buf(kReadBufferBytes);
    for (;;) {
      if (waitReadable(ctx_, waker_, sock_.fd(), -1, "nflog: recv: ") == Ready::Stopped) return;
      ssize_t n = ::recv(sock_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
        if (ctx_.Done()) return;
        throw Error("nflog: recv: " + sysErr(errno));
      }
      for (const auto& row : parseNflogBatch(Bytes(buf.data(), static_cast<size_t>(n)), &recent_)) sink_(row);
    }
  }

 private:
  bool configure(const char* what, uint32_t seq, const std::vector<uint8_t>& msg) {
    if (mnl_socket_sendto(sock_.nl, msg.data(), msg.size()) < 0)
      throw Error(fmt::format("nflog: {}: send: {}", what, sysErr(errno)));
    try {
      return awaitAck(seq);
    } catch (const std::exception& e) {
      Rethrow(fmt::format("nflog: {}", what), e);
    }
  }

  // True on a zero acknowledgement, false when ctx ended; throws "no ack: ..." or the
  // error the kernel answered with.
  bool awaitAck(uint32_t seq) {
    std::vector<uint8_t> buf(kAckBufferBytes);
    for (;;) {
      Ready r = waitReadable(ctx_, waker_, sock_.fd(), kAckTimeoutMs, "no ack: ");
      if (r == Ready::Stopped) return false;
      if (r == Ready::TimedOut) throw Error("no ack: " + sysErr(EAGAIN));
      ssize_t n = ::recv(sock_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw Error("no ack: " + sysErr(errno));
      }
      std::optional<std::string> failure;
      bool answered = false;
      bool wellFormed = walkNetlink(Bytes(buf.data(), static_cast<size_t>(n)), [&](const NetlinkMsg& m) {
        if (answered) return;
        if (m.type == kNlmsgError && m.seq == seq) {
          answered = true;
          if (m.msg.size() < kNlmsgHeaderLen + 4) {
            failure = "no ack: short error message";
            return;
          }
          int32_t code;
          std::memcpy(&code, m.msg.data() + kNlmsgHeaderLen, 4);
          if (code != 0) failure = sysErr(code == INT32_MIN ? EINVAL : -code);
          return;
        }
        if (m.type == kNflogMsgPacket && m.msg.size() > kNlmsgHeaderLen + kNfgenHeaderLen) {
          const Bytes attrs = m.msg.subspan(kNlmsgHeaderLen + kNfgenHeaderLen);
          if (auto row = decodeNflogPacket(attrs); row && !recent_.Repeat(attrs)) sink_(*row);
        }
      });
      if (failure) throw Error(*failure);
      if (answered) return true;
      if (!wellFormed) throw Error("no ack: malformed netlink message");
    }
  }

  const Ctx& ctx_;
  Waker waker_;
  int group_;
  const TrafficSink& sink_;
  // A packet the kernel hands over twice is stored once.
  RecentPackets recent_;
  MnlSocket sock_;
};

// Opens path, retrying every 500 ms; -1 when ctx ends first.
int openWhenPresent(const Ctx& ctx, const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (!SleepFor(ctx, std::chrono::milliseconds(500))) return -1;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(-1); }
  void reset(int n) {
    if (fd >= 0) ::close(fd);
    fd = n;
  }
};

// A longer "line" is no kernel log line; holding it would only grow memory.
constexpr size_t kMaxLineBytes = 64 * 1024;

}  // namespace

namespace {

void readNflog(const Ctx& ctx, int group, const TrafficSink& sink, const std::function<void()>& onBound) {
  NflogConn conn(ctx, group, sink);
  if (!conn.setup()) return;
  if (onBound) onBound();
  conn.run();
}

}  // namespace

void ReadNFLOG(const Ctx& ctx, int group, const TrafficSink& sink) { readNflog(ctx, group, sink, nullptr); }

struct LineFollower::state {
  Fd f;
  off_t offset = 0;
  std::string pending;
  bool overlong = false;

  // Reads from the start of the open file again.
  void restart() {
    offset = 0;
    pending.clear();
    overlong = false;
  }
};

LineFollower::LineFollower(std::string path) : path_(std::move(path)), st_(std::make_unique<state>()) {}

LineFollower::~LineFollower() = default;

void LineFollower::Follow(const Ctx& ctx, const std::function<void(std::string_view)>& onLine) {
  state& s = *st_;
  if (s.f.fd < 0) {
    s.f.reset(openWhenPresent(ctx, path_));
    if (s.f.fd < 0) return;
    s.offset = ::lseek(s.f.fd, 0, SEEK_END);
    if (s.offset < 0) s.offset = 0;
  }
  char buf[4096];
  for (;;) {
    if (ctx.Done()) return;
    ssize_t n = ::read(s.f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("read " + path_ + ": " + sysErr(errno));
    }
    if (n > 0) {
      s.offset += n;
      std::string_view chunk(buf, static_cast<size_t>(n));
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          if (s.pending.size() + chunk.size() > kMaxLineBytes) {
            s.pending.clear();
            s.overlong = true;
          } else if (!s.overlong) {
            s.pending.append(chunk);
          }
          break;
        }
        if (!s.overlong) {
          s.pending.append(chunk.substr(0, nl));
          std::string_view line(s.pending);
          while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
          onLine(line);
        }
        s.pending.clear();
        s.overlong = false;
        chunk.remove_prefix(nl + 1);
      }
      continue;
    }
    // At the end of the data: start over on truncation or on a new file under the name.
    struct stat cur {};
    struct stat named {};
    if (::fstat(s.f.fd, &cur) == 0 && cur.st_size < s.offset) {
      ::lseek(s.f.fd, 0, SEEK_SET);
      s.restart();
      continue;
    }
    if (::stat(path_.c_str(), &named) == 0 && (named.st_ino != cur.st_ino || named.st_dev != cur.st_dev)) {
      int nfd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (nfd >= 0) {
        s.f.reset(nfd);
        s.restart();
        continue;
      }
    }
    if (!SleepFor(ctx, std::chrono::milliseconds(250))) return;
  }
}

void tailLines(const Ctx& ctx, const std::string& path, const std::function<void(std::string_view)>& onLine) {
  LineFollower(path).Follow(ctx, onLine);
}

void IngestNFLOGWithFallback(const Ctx& ctx, int group, const TrafficSink& sink, const DegradeFn& degrade,
                             const NflogOptions& opts) {
  std::optional<LineFollower> file;
  const auto onLine = [&](std::string_view line) {
    if (auto row = ParseNflogLine(line)) sink(*row);
  };
  bool degraded = false;
  auto wait = opts.RetryMin;
  for (;;) {
    bool bound = false;
    try {
      readNflog(ctx, group, sink, [&] { bound = true; });
      return;  // only when ctx ended
    } catch (const std::exception& e) {
      if (ctx.Done()) return;
      if (bound) {
        // It worked for a while: this is a new outage, told anew and retried soon.
        degraded = false;
        wait = opts.RetryMin;
        file.reset();
      }
      if (!degraded && degrade) degrade(e);
      degraded = true;
    }
    // Until netlink is back the kernel log file stands in, where a system logger writes
    // one; the follower keeps its place from one wait to the next.
    const Ctx window = ctx.WithTimeout(wait);
    if (opts.Source) {
      if (!file) file.emplace(opts.Source(group));
      try {
        file->Follow(window, onLine);
      } catch (const std::exception&) {
        file.reset();  // reopened after the next netlink attempt
        SleepFor(window, wait);
      }
    } else {
      SleepFor(window, wait);
    }
    if (ctx.Done()) return;
    wait = std::min(wait * 2, opts.RetryMax);
  }
}

// Rows between the reader and the writer: bounded, drops when full.
struct TrafficIngest::queue {
  explicit queue(size_t l) : limit(l) {}
  const size_t limit;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TrafficRow> rows;
  bool closed = false;
  uint64_t dropped = 0;

  void push(const TrafficRow& r) {
    {
      std::lock_guard lk(mu);
      if (rows.size() >= limit) {
        ++dropped;
        return;
      }
      rows.push_back(r);
    }
    cv.notify_one();
  }
  // Everything queued, once there is something or the queue is closed; false when closed
  // and empty.
  bool take(std::vector<TrafficRow>& out, uint64_t& droppedOut) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !rows.empty() || closed; });
    out.clear();
    out.swap(rows);
    droppedOut = dropped;
    dropped = 0;
    return !out.empty() || !closed;
  }
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

size_t TrafficIngest::QueueRowsFor(int64_t budgetBytes) {
  const int64_t rows = budgetBytes / kQueueBudgetShare / kQueueRowBytes;
  return static_cast<size_t>(std::clamp<int64_t>(rows, kMinQueueRows, kQueueRows));
}

TrafficIngest::TrafficIngest(const Ctx& ctx, Store& store, LogFn log, int group, NflogOptions nflog)
    : queue_(std::make_unique<queue>(QueueRowsFor(SoftMemoryLimit()))) {
  writer_ = std::jthread([q = queue_.get(), &store, log] {
    std::vector<TrafficRow> batch;
    uint64_t dropped = 0, unreported = 0;
    std::optional<std::chrono::steady_clock::time_point> lastReport;
    while (q->take(batch, dropped)) {
      // One transaction per chunk: the cap is looked at between chunks.
      constexpr size_t kChunk = 4096;
      for (size_t at = 0; at < batch.size(); at += kChunk)
        store.WriteTrafficBatch(std::span<const TrafficRow>(batch).subspan(at, std::min(kChunk, batch.size() - at)));
      if (batch.size() > kChunk) {
        // A burst is over: do not keep its buffer, and give the heap back when the process
        // is above its memory budget.
        batch = std::vector<TrafficRow>();
        TrimIfOverBudget();
      }
      unreported += dropped;
      const auto now = std::chrono::steady_clock::now();
      if (unreported > 0 && (!lastReport || now - *lastReport >= std::chrono::minutes(1))) {
        log(fmt::format("[logs] traffic queue full, dropped {} rows", unreported));
        unreported = 0;
        lastReport = now;
      }
    }
  });
  reader_ = std::jthread([ctx, q = queue_.get(), log, group, nflog = std::move(nflog)](std::stop_token own) {
    // Ends on the owner's stop or on ctx's, whichever comes first.
    std::stop_source src;
    std::stop_callback onOwn(own, [&] { src.request_stop(); });
    std::stop_callback onCtx(ctx.Stop(), [&] { src.request_stop(); });
    Ctx run(src.get_token());
    if (auto dl = ctx.Deadline()) run = run.WithDeadline(*dl);
    auto sink = [q](const TrafficRow& row) { q->push(row); };
    auto degrade = [&log](const std::exception& e) {
      log(std::string("[logs] NFLOG netlink unavailable, using line source: ") + e.what());
    };
    try {
      IngestNFLOGWithFallback(run, group, sink, degrade, nflog);
    } catch (const std::exception& e) {
      log(std::string("[logs] NFLOG line source ended: ") + e.what());
    }
    q->close();  // the writer stores what is left, then ends
  });
}

TrafficIngest::~TrafficIngest() { Stop(); }

void TrafficIngest::Stop() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  if (writer_.joinable()) writer_.join();
}

}  // namespace brx::logstore
