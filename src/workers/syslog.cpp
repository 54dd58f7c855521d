/*
 * Forwards new audit_log rows as syslog lines over UDP. Tick reads the target from the store and
 * fetches up to kSyslogBatch rows after lastID_. It then opens a Collector (name lookup bounded by
 * a timeout, then a connected socket) and sends one SyslogDatagram per row. lastID_ only moves
 * past rows that were sent or given up, and failingID_ with failures_ carry a failing row across
 * passes until kSyslogMaxAttempts. The position starts at the table's highest id and is moved back
 * there whenever forwarding is off.
 */
#include "workers/syslog.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/displaytext.h"
#include "common/utf8.h"
#include "store/audit.h"
#include "store/integration.h"

namespace brx::workers {

namespace {

// Indexed by tm_mon (0 = January); English names whatever the locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Characters a value may hold and still stand unquoted; a space, '=', a quote or any non-ASCII
// byte forces quoting.
bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '_' || c == '-' || c == '/';
}

// The first max bytes of v, never splitting a UTF-8 sequence.
std::string_view CutUTF8(std::string_view v, size_t max) {
  size_t i = 0;
  while (i < v.size()) {
    // n is the length of the sequence at i, and the loop stops before a sequence that would end
    // past max; e.g. "aé" (3 bytes) with max 2 keeps only "a", since 'é' would need 1+2 > 2.
    const auto [r, n] = DecodeRune(v.substr(i));
    (void)r;
    if (i + n > max) break;
    i += n;
  }
  return v.substr(0, i);
}

struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

// A literal IPv4 or IPv6 address needs no lookup; the zeroed storage is filled in as the matching
// family.
std::optional<Address> NumericAddress(const std::string& host, uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Resolves host within timeout. getaddrinfo cannot be interrupted, so it runs on a thread
// of its own that is left to finish by itself when the wait gives up.
Address Resolve(const Ctx& ctx, const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  if (auto a = NumericAddress(host, port)) return *a;
  // The promise is shared so the detached thread can still set it after Resolve has returned; host
  // and port are copied into the thread for the same reason.
  auto result = std::make_shared<std::promise<Address>>();
  auto done = result->get_future();
  std::thread([result, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0 || !res) {
      result->set_exception(std::make_exception_ptr(
          Error(fmt::format("resolve {}: {}", Quote(host), rc != 0 ? gai_strerror(rc) : "no address"),
                ErrorKind::Unavailable)));
      return;
    }
    Address a;
    // Only the first result is used, and its family decides the socket's family.
    std::memcpy(&a.sa, res->ai_addr, res->ai_addrlen);
    a.len = res->ai_addrlen;
    freeaddrinfo(res);
    result->set_value(a);
  }).detach();
  const auto deadline = Ctx::Clock::now() + timeout;
  // Polling every 50 ms lets both cancellation and the deadline be noticed within about that time;
  // whichever comes first throws an Unavailable error.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (ctx.Done()) throw Error(fmt::format("resolve {}: cancelled", Quote(host)), ErrorKind::Unavailable);
    if (Ctx::Clock::now() >= deadline)
      throw Error(fmt::format("resolve {}: timed out", Quote(host)), ErrorKind::Unavailable);
  }
  // get rethrows the exception set by the resolver thread, so lookup failures surface here as
  // well.
  return done.get();
}

// A connected UDP socket to the collector.
class Collector {
 public:
  Collector(const Ctx& ctx, std::string host, uint16_t port) {
    // An IPv6 literal may come in brackets, as it would in "host:port" form.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const Address a = Resolve(ctx, host, port, kSyslogSetupTimeout);
    fd_ = ::socket(a.sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw Error(fmt::format("socket: {}", std::strerror(errno)), ErrorKind::Unavailable);
    // A one-second send timeout keeps a blocked send from holding up the pass.
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // Connecting a UDP socket only fixes the peer and exchanges no packet; later sends can then
    // report errors from that peer.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a.sa), a.len) != 0) {
      const int e = errno;
      ::close(fd_);
      throw Error(fmt::format("connect {}: {}", Quote(host), std::strerror(e)), ErrorKind::Unavailable);
    }
  }
  ~Collector() { ::close(fd_); }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // 0 when sent, else the errno of the failed send.
  int Send(std::string_view d) {
    // A short send counts as a failure.
    if (::send(fd_, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size())) return 0;
    // If nothing set errno, EIO is reported, so a failure is never 0.
    return errno != 0 ? errno : EIO;
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string SyslogTimestamp(SysTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The day is right-aligned in two columns, giving "Mar  1"; % 12 keeps the index in range.
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::string SyslogValue(std::string_view v, bool quoted) {
  std::string cut;
  if (v.size() > kSyslogMaxValue) {
    // The cut keeps at most kSyslogMaxValue bytes and then adds "...", so a cut value is at most
    // 259 bytes before quoting.
    cut = std::string(CutUTF8(v, kSyslogMaxValue)) + "...";
    v = cut;
  }
  bool bare = !quoted;
  // A single non-bare byte, including each byte of a multi-byte character, forces quoting.
  for (char c : v)
    if (!IsBareChar(c)) bare = false;
  // An empty value with quoted false comes out as nothing, as in "src=".
  return bare ? std::string(v) : Quote(v);
}

std::string SyslogDatagram(SysTime t, const AuditRow& row) {
  // Priority 13 is facility user (1) times 8 plus severity notice (5).
  return fmt::format("<13>{} corvane brx: audit user={} action={} src={}", SyslogTimestamp(t),
                     SyslogValue(row.username, true), SyslogValue(row.action, false), SyslogValue(row.srcIP, false));
}

// A null log is replaced by DiscardLog so log_ can always be called; if priming fails here, Tick
// retries it before sending anything.
Syslog::Syslog(store::Store& st, LogFn log) : st_(st), log_(log ? std::move(log) : DiscardLog()) {
  primed_ = skipToEnd();
}

SysTime Syslog::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

bool Syslog::skipToEnd() {
  try {
    // On failure lastID_ keeps its previous value.
    lastID_ = store::LastAuditID(st_);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Syslog::Tick(const Ctx& ctx) {
  // Rows that existed before the forwarder could first read the table are never sent.
  if (!primed_) {
    // A pass that primes does only that; rows written after it are the first ones sent on the next
    // pass.
    primed_ = skipToEnd();
    return;
  }
  std::optional<store::IntegrationConfig> cfg;
  try {
    // A store error reads like forwarding being off, so the position also moves to the end.
    cfg = store::SyslogTarget(st_);
  } catch (const std::exception&) {
    cfg.reset();
  }
  if (!cfg || cfg->SyslogEnabled != 1 || cfg->SyslogHost.empty()) {
    // Switching forwarding on later must not send the backlog written while it was off.
    skipToEnd();
    failures_ = 0;
    return;
  }
  const std::string host = cfg->SyslogHost;
  int64_t port = cfg->SyslogPort;
  // Port 0 in the configuration means kSyslogDefaultPort.
  if (port == 0) port = kSyslogDefaultPort;
  // An out-of-range port leaves lastID_ where it is, so rows wait until the port is corrected.
  if (port < 0 || port > 65535) {
    log_(fmt::format("syslog forward skipped: port {} out of range", port));
    return;
  }

  std::vector<AuditRow> rows;
  try {
    // At most kSyslogBatch rows per pass, all with ids after lastID_.
    for (auto& e : store::AuditEntriesAfter(st_, lastID_, kSyslogBatch))
      rows.push_back({e.ID, std::move(e.Username), std::move(e.Action), std::move(e.SrcIP)});
  } catch (const std::exception&) {
    return;
  }
  // With no new rows, no lookup or socket is made in this pass.
  if (rows.empty()) return;

  std::unique_ptr<Collector> out;
  try {
    // A fresh lookup and socket on every pass with rows, so a changed host or address takes effect
    // at once.
    out = std::make_unique<Collector>(ctx, host, static_cast<uint16_t>(port));
  } catch (const std::exception& e) {
    log_(std::string("syslog forward skipped: ") + e.what());
    return;
  }
  for (const auto& row : rows) {
    // Cancelling leaves lastID_ at the last row handled, and the remaining rows go out next pass.
    if (ctx.Done()) return;
    // A nonzero errno from FailSend replaces the send; 0 falls through to a real send.
    int err = FailSend ? FailSend(row) : 0;
    if (err == 0) err = out->Send(SyslogDatagram(now(), row));
    if (err == 0) {
      lastID_ = row.id;
      failures_ = 0;
      continue;
    }
    // The count grows only while the same row keeps failing; another failing row restarts it at 1.
    // E.g. row 7 failing in three passes reaches 3 and is skipped on the third.
    failures_ = row.id == failingID_ ? failures_ + 1 : 1;
    failingID_ = row.id;
    // A datagram the socket refuses as such can never go; anything else is retried at the
    // next passes, and only a row that keeps failing is given up.
    if (err == EMSGSIZE || failures_ >= kSyslogMaxAttempts) {
      log_(fmt::format("syslog forward: audit row {} skipped: {}", row.id, std::strerror(err)));
      lastID_ = row.id;
      failures_ = 0;
      continue;
    }
    // Any other error ends the pass without moving lastID_, so this row and every later one are
    // retried next pass, in order.
    log_(fmt::format("syslog forward stopped at audit row {}: {}", row.id, std::strerror(err)));
    return;
  }
}

LoopSpec SyslogPart(store::Store& st, LogFn log) {
  // Shared into the pass lambda, so one forwarder and its position persist across passes.
  auto syslog = std::make_shared<Syslog>(st, std::move(log));
  return LoopSpec{.name = "syslog",
                  .firstDelay = kSyslogPeriod,
                  .period = kSyslogPeriod,
                  .timing = Loop::Timing::Fixed,
                  .kickable = true,
                  .pass = [syslog](const Ctx& c, const LogFn&) { syslog->Tick(c); }};
}

}  // namespace brx::workers
