// The audit forwarder on a real store: datagrams caught by a UDP socket of the test, by a
// real rsyslogd on loopback, and on the default port inside a network namespace of the
// test's own thread.
#include "workers/syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "support/rsyslog_server.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace brx::workers {
namespace {

using std::chrono::seconds;

// A UDP socket on 127.0.0.1 with room for a large burst.
class UdpSink {
 public:
  // Port 0 lets the kernel choose, and getsockname reads the chosen port back. SO_RCVBUFFORCE asks
  // for a 16 MiB buffer so bursts of up to 500 datagrams can queue before they are read; its
  // result is not checked, so without the needed privilege the default size applies.
  explicit UdpSink(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buf = 16 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error(std::string("udp sink: bind: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  int Port() const { return port_; }

  // The next datagram, waiting up to timeout; nullopt when none came.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The timeout is split into seconds and microseconds, for example 1500 ms gives tv_sec 1 and
    // tv_usec 500000. It is reset on every call.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // 70000 bytes is larger than any UDP datagram over IPv4, so a received datagram is never
    // truncated.
    std::string buf(70000, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // A timeout or any receive error gives nullopt.
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // Exactly n datagrams: waits for n, then checks that no further one is queued.
  std::vector<std::string> RecvExactly(size_t n) {
    // Stops early when a wait times out, so missing datagrams show as a short vector. Any surplus
    // found by the 1 ms read is appended, so the size or equality check catches extras;
    // RecvExactly(0) is empty only when nothing was queued.
    std::vector<std::string> out;
    while (out.size() < n) {
      auto d = Recv();
      if (!d) break;
      out.push_back(std::move(*d));
    }
    if (auto extra = Recv(std::chrono::milliseconds(1))) out.push_back(std::move(*extra));
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override { st_ = store::Store::Open(dir_.File("intent.db")); }

  std::unique_ptr<Syslog> MakeForwarder() {
    // Log lines land in logs_, and Now is fixed so every datagram can be rebuilt exactly by Want.
    auto s = std::make_unique<Syslog>(*st_, [this](std::string_view l) { logs_.emplace_back(l); });
    s->Now = [] { return *ParseRFC3339("2026-03-01T07:05:09Z"); };
    return s;
  }
  // Writes the single integration_config row, id 1.
  void Configure(bool enabled, const std::string& host, int64_t port) {
    st_->DB().Exec("UPDATE integration_config SET syslog_enabled=?, syslog_host=?, syslog_port=? WHERE id=1",
                   {int64_t{enabled ? 1 : 0}, host, port});
  }
  // An empty src is stored as SQL NULL. The returned row id is what LastID is compared with.
  int64_t Audit(const std::string& user, const std::string& action, const std::string& src = "192.0.2.10") {
    st_->DB().Exec("INSERT INTO audit_log (ts_utc,username,action,detail,src_ip) VALUES (?,?,?,'null',?)",
                   {std::string("2026-03-01T07:05:00Z"), user, action,
                    src.empty() ? store::SqlValue(nullptr) : store::SqlValue(src)});
    return st_->DB().LastInsertRowID();
  }
  bool Logged(std::string_view part) const {
    for (const auto& l : logs_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // The datagram the forwarder writes for a row at its fixed clock.
  static std::string Want(const std::string& user, const std::string& action, const std::string& src) {
    // Uses id 0 and still matches the forwarder's output for real ids, so the id does not appear
    // in the datagram text.
    return SyslogDatagram(*ParseRFC3339("2026-03-01T07:05:09Z"), {0, user, action, src});
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::vector<std::string> logs_;
};

class SyslogLocalTime : public ::testing::Test {
 protected:
  // The expected clock text assumes UTC, so TZ is forced to UTC and tzset reloads it. TearDown
  // restores the saved value, or unsets TZ if there was none.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(SyslogLocalTime, SyslogTimestampAndDatagram) {
  // The day of the month is padded to two characters with a space: "Mar  1" but "Dec 15".
  EXPECT_EQ(SyslogTimestamp(*ParseRFC3339("2026-03-01T07:05:09Z")), "Mar  1 07:05:09");
  EXPECT_EQ(SyslogTimestamp(*ParseRFC3339("2026-12-15T18:00:00Z")), "Dec 15 18:00:00");
  EXPECT_EQ(SyslogDatagram(*ParseRFC3339("2026-03-01T07:05:09Z"), {7, "admin", "auth.login", "192.0.2.1"}),
            R"(<13>Mar  1 07:05:09 corvane brx: audit user="admin" action=auth.login src=192.0.2.1)");
  // A missing source leaves "src=" with nothing after it.
  EXPECT_EQ(SyslogDatagram(*ParseRFC3339("2026-03-01T07:05:09Z"), {7, "admin", "alerts.test", ""}),
            R"(<13>Mar  1 07:05:09 corvane brx: audit user="admin" action=alerts.test src=)");
}

// Quoted values are always wrapped in quotes. An unquoted value is quoted as soon as it holds a
// space, so "x action=auth.login" cannot pass as an extra field. Quotes and backslashes are
// escaped, control bytes become \n, \t, \r or \xNN, and valid UTF-8 passes unchanged. Values over
// kSyslogMaxValue are cut and end in "...".
TEST(SyslogValue, EscapedQuotedAndCut) {
  struct Case {
    std::string in;
    bool quoted;
    std::string want;
  } cases[] = {
      {"admin", true, R"("admin")"},
      {"", true, R"("")"},
      {"", false, ""},
      {"port_forward.create", false, "port_forward.create"},
      {"2001:db8::1", false, "2001:db8::1"},
      {"eve\nforged", true, R"("eve\nforged")"},
      {"a b", false, R"("a b")"},
      {"x action=auth.login", false, R"("x action=auth.login")"},
      {"q\"uote\\", true, R"("q\"uote\\")"},
      {"tab\there\r\x01", true, R"("tab\there\r\x01")"},
      {"jos\xc3\xa9", true, "\"jos\xc3\xa9\""},
      {std::string(300, 'a'), false, std::string(kSyslogMaxValue, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(SyslogValue(c.in, c.quoted), c.want) << c.in;
  // A cut never splits a UTF-8 sequence.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  const std::string cut = SyslogValue("x" + accents, true);
  // No "\x" escape in the output means the cut left no partial UTF-8 sequence behind.
  EXPECT_EQ(cut.find("\\x"), std::string::npos) << cut;

  // Escaping would at least double 70 KiB of line feeds in each of three fields. The datagram
  // still stays within kSyslogMaxDatagram and carries no raw line feed.
  const std::string huge(70 << 10, '\n');
  const auto d = SyslogDatagram(std::chrono::system_clock::now(), {1, huge, huge, huge});
  EXPECT_LE(d.size(), kSyslogMaxDatagram);
  EXPECT_EQ(d.find('\n'), std::string::npos);
}

// The forwarder starts after the first row, so that row is never sent. Later rows go out in id
// order, and LastID ends at the third of them.
TEST_F(SyslogTest, NewRowsGoOutInOrderAndOldOnesNever) {
  UdpSink sink;
  Audit("admin", "auth.login");  // before the forwarder started
  auto fwd = MakeForwarder();
  Configure(true, "127.0.0.1", sink.Port());
  Audit("admin", "port_forward.create");
  Audit("viewer", "auth.login", "");
  const int64_t third = Audit("admin", "alerts.test");
  fwd->Tick(Ctx());
  EXPECT_EQ(sink.RecvExactly(3), (std::vector<std::string>{Want("admin", "port_forward.create", "192.0.2.10"),
                                                           Want("viewer", "auth.login", ""),
                                                           Want("admin", "alerts.test", "192.0.2.10")}));
  EXPECT_EQ(fwd->LastID(), third);
  fwd->Tick(Ctx());  // nothing new
  EXPECT_TRUE(sink.RecvExactly(0).empty());
}

// A tick while disabled still moves LastID past the new rows, so enabling later replays none of
// them.
TEST_F(SyslogTest, RowsWrittenWhileDisabledAreNeverSent) {
  UdpSink sink;
  auto fwd = MakeForwarder();
  Configure(false, "127.0.0.1", sink.Port());
  int64_t last = 0;
  for (int i = 0; i < 10; ++i) last = Audit("admin", "dns.pause");
  fwd->Tick(Ctx());
  EXPECT_EQ(fwd->LastID(), last);
  Configure(true, "127.0.0.1", sink.Port());
  fwd->Tick(Ctx());
  EXPECT_TRUE(sink.RecvExactly(0).empty());

  // An enabled forwarder without a host behaves as disabled.
  Configure(true, "", sink.Port());
  last = Audit("admin", "dns.resume");
  fwd->Tick(Ctx());
  EXPECT_EQ(fwd->LastID(), last);
}

// 1200 rows are inserted in one transaction, and each tick sends at most 500: 500, 500, then 200.
TEST_F(SyslogTest, BacklogGoesFiveHundredRowsPerPass) {
  UdpSink sink;
  auto fwd = MakeForwarder();
  Configure(true, "127.0.0.1", sink.Port());
  st_->WithTx(Ctx(), [](store::Tx& tx) {
    for (int i = 0; i < 1200; ++i)
      tx.Exec("INSERT INTO audit_log (ts_utc,username,action) VALUES ('2026-03-01T07:05:00Z','admin','x')");
  });
  for (size_t want : {500u, 500u, 200u}) {
    const int64_t before = fwd->LastID();
    fwd->Tick(Ctx());
    EXPECT_EQ(fwd->LastID() - before, static_cast<int64_t>(want));
    EXPECT_EQ(sink.RecvExactly(want).size(), want);
  }
}

TEST_F(SyslogTest, ARowThatCannotBeSentIsSkippedAfterAFewPasses) {
  UdpSink sink;
  auto fwd = MakeForwarder();
  Configure(true, "127.0.0.1", sink.Port());
  const int64_t first = Audit("admin", "a");
  const int64_t stuck = Audit("admin", "b");
  const int64_t last = Audit("admin", "c");
  // FailSend returns an errno for the chosen row and 0 otherwise. For kSyslogMaxAttempts - 1
  // passes row b keeps failing, so LastID stays at a and c waits behind it. On the next pass b is
  // skipped and c goes out, while a was sent only once.
  fwd->FailSend = [stuck](const AuditRow& r) { return r.id == stuck ? ENOBUFS : 0; };
  for (int pass = 1; pass < kSyslogMaxAttempts; ++pass) {
    fwd->Tick(Ctx());
    EXPECT_EQ(fwd->LastID(), first) << "pass " << pass;
  }
  EXPECT_TRUE(Logged("syslog forward stopped at audit row " + std::to_string(stuck)));
  fwd->Tick(Ctx());
  EXPECT_EQ(fwd->LastID(), last);
  EXPECT_TRUE(Logged("syslog forward: audit row " + std::to_string(stuck) + " skipped: "));
  EXPECT_EQ(sink.RecvExactly(2), (std::vector<std::string>{Want("admin", "a", "192.0.2.10"),
                                                           Want("admin", "c", "192.0.2.10")}));

  // A datagram the socket refuses as too large is skipped at once.
  const int64_t big = Audit("admin", "d");
  const int64_t after = Audit("admin", "e");
  // EMSGSIZE skips the row on its first failure, with no further attempts.
  fwd->FailSend = [big](const AuditRow& r) { return r.id == big ? EMSGSIZE : 0; };
  fwd->Tick(Ctx());
  EXPECT_EQ(fwd->LastID(), after);
  EXPECT_EQ(sink.RecvExactly(1), (std::vector<std::string>{Want("admin", "e", "192.0.2.10")}));
}

// A failed connect leaves LastID where it was, so the row stays pending. It goes out on the next
// tick once "localhost" resolves to the sink.
TEST_F(SyslogTest, CollectorThatCannotBeSetUpLeavesRowsPending) {
  auto fwd = MakeForwarder();
  const int64_t start = fwd->LastID();
  Audit("admin", "a");
  Configure(true, "fe80::1", 514);  // link-local without a scope: connect fails
  fwd->Tick(Ctx());
  EXPECT_EQ(fwd->LastID(), start);
  EXPECT_TRUE(Logged("syslog forward skipped: connect \"fe80::1\": "));

  UdpSink sink;
  Configure(true, "localhost", sink.Port());  // resolved by name
  fwd->Tick(Ctx());
  EXPECT_EQ(sink.RecvExactly(1), (std::vector<std::string>{Want("admin", "a", "192.0.2.10")}));
}

// Port 0 means 514: checked inside a network namespace of one thread, so the test binds
// the real port without touching the host's.
TEST_F(SyslogTest, PortZeroSendsToFiveFourteen) {
  // unshare in a separate thread gives only that thread a new network namespace, where lo starts
  // down, so SIOCSIFFLAGS brings it up. The sink and the forwarder's Tick both run in that thread,
  // so the datagram stays inside the namespace and the host's port 514 is never touched.
  if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for a network namespace";
  auto fwd = MakeForwarder();
  Audit("admin", "a");
  Configure(true, "127.0.0.1", 0);
  std::string failure;
  std::vector<std::string> got;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    if (!up) {
      failure = "lo up failed";
      return;
    }
    // Binding a port below 1024 needs root, which the euid check above guarantees.
    UdpSink sink(kSyslogDefaultPort);
    fwd->Tick(Ctx());
    got = sink.RecvExactly(1);
  }).join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(got, (std::vector<std::string>{Want("admin", "a", "192.0.2.10")}));
}

// Into a real rsyslogd: the lines arrive as written, an injected line feed forges no line,
// and a 70 KiB user name neither breaks its datagram nor holds up the rows after it.
TEST_F(SyslogTest, RealCollectorReceivesEachRowAsOneLine) {
  // The server runs in the test's temp directory; the test is skipped with its reason when it
  // cannot start.
  testing::RsyslogServer rsyslog(dir_.path());
  if (!rsyslog.Running()) BRX_SKIP(kPrerequisite) << rsyslog.Why();
  auto fwd = MakeForwarder();
  Configure(true, "127.0.0.1", rsyslog.Port());
  // The forged user name carries a line feed followed by a complete fake record; once escaped, it
  // stays inside the user field.
  const std::string forged = "eve\n<13>Mar  1 07:05:09 corvane brx: audit user=\"admin\" action=factory.reset src=";
  const std::string huge(70 << 10, 'u');
  Audit("admin", "port_forward.create");
  Audit(forged, "auth.login_failed", "203.0.113.5");
  Audit(huge, "auth.login_failed", "203.0.113.5");
  Audit("admin", "alerts.test", "");
  fwd->Tick(Ctx());
  const std::vector<std::string> want = {
      Want("admin", "port_forward.create", "192.0.2.10"),
      Want(forged, "auth.login_failed", "203.0.113.5"),
      Want(huge, "auth.login_failed", "203.0.113.5"),
      Want("admin", "alerts.test", ""),
  };
  // Waits for at least four lines, then compares exactly, so any extra line split off by the
  // forged line feed would fail the check.
  EXPECT_TRUE(rsyslog.WaitFor([&](const std::vector<std::string>& l) { return l.size() >= want.size(); }));
  EXPECT_EQ(rsyslog.Lines(), want);
  EXPECT_NE(want[1].find(R"(user="eve\n<13>Mar  1 07:05:09 corvane brx: audit user=\"admin\")"), std::string::npos);
  // The 70 KiB name arrives cut to kSyslogMaxValue characters plus "...", and the fields after it
  // are intact.
  EXPECT_NE(want[2].find(std::string(kSyslogMaxValue, 'u') + "...\" action=auth.login_failed"), std::string::npos);
}

}  // namespace
}  // namespace brx::workers
