#include "dnsfilter/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <linux/sock_diag.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "common/error.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "dnsfilter/message.h"
#include "dns_peer.h"
#include "support/skip.h"
#include "support/spawn.h"
#include "support/ports.h"
#include "support/tempdir.h"

namespace brx::dnsfilter {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;
using Clock = std::chrono::steady_clock;

// Polls cond until it holds or a generous deadline passes.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool HaveProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (std::filesystem::exists(std::string(dir) + name)) return true;
  return false;
}

// A forwarder on a free loopback port over a domain set, with every log line and blocked
// name kept for assertions.
class Forwarder : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> blocked, Server::Options opts = {}) {
    set_ = std::make_shared<dnsset::Set>();
    set_->Build(blocked);
    server_ = std::make_unique<Server>(
        set_,
        [this](std::string_view d) {
          {
            std::lock_guard l(mu_);
            hits_.emplace_back(d);
          }
          if (on_hit_) on_hit_(d);
        },
        [this](std::string_view line) {
          std::lock_guard l(mu_);
          logs_.emplace_back(line);
        },
        opts);
    server_->ListenAndServe(Ctx(stop_.get_token()), "127.0.0.1:0");
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  std::vector<std::string> Hits() {
    std::lock_guard l(mu_);
    return hits_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard l(mu_);
    return logs_;
  }

  exec::Result Dig(std::vector<std::string> args) {
    std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(port_), "+tries=1", "+time=10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runner_.Run(Ctx{}, argv);
  }
  exec::Result Kdig(std::vector<std::string> args) {
    std::vector<std::string> argv{"kdig", "@127.0.0.1", "-p", std::to_string(port_), "+tcp", "+retry=0", "+time=10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runner_.Run(Ctx{}, argv);
  }

  // Makes the loop that answers the blocked name `name` wait in its hit hook until LetGo (or
  // the test's end), so that a test can queue queries behind it. Before Start.
  void HoldLoopOn(std::string name) {
    hold_ = std::make_shared<Hold>();
    on_hit_ = [h = hold_, name = std::move(name)](std::string_view d) {
      if (d != name) return;
      std::call_once(h->once, [&] { h->entered.set_value(); });
      h->released.wait_for(20s);
    };
  }
  // True once a loop waits in the hook.
  bool LoopHeld() { return hold_->entered.get_future().wait_for(10s) == std::future_status::ready; }
  void LetGo() {
    if (!hold_ || hold_->let_go) return;
    hold_->let_go = true;
    hold_->release.set_value();
  }
  // The held loop goes first, then the server's loops are joined: a loop may still be in the
  // hook when the test body ends, and the hook must outlive it.
  ~Forwarder() override {
    LetGo();
    server_.reset();
  }

  std::stop_source stop_;
  std::shared_ptr<dnsset::Set> set_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  exec::RealRunner runner_;
  std::mutex mu_;
  std::vector<std::string> hits_, logs_;
  // Runs on the serving thread after each hit is kept; set before Start.
  std::function<void(std::string_view)> on_hit_;

 private:
  struct Hold {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag once;
    bool let_go = false;
  };
  std::shared_ptr<Hold> hold_;
};

TEST_F(Forwarder, BlockModesWithRealClients) {
  if (!HaveProgram("dig") || !HaveProgram("kdig")) BRX_SKIP(kPrerequisite) << "dig and kdig are needed (bind9-dnsutils, knot-dnsutils)";
  FakeUpstream up;
  Start({"example.com"});
  struct Mode {
    bool nxdomain;
    const char* addr;
    // What dig shows for A and for AAAA.
    const char* statusA;
    const char* answerA;
    const char* statusAAAA;
  } modes[] = {
      {true, "192.0.2.1", "status: NXDOMAIN", nullptr, "status: NXDOMAIN"},
      {false, "", "status: NXDOMAIN", nullptr, "status: NXDOMAIN"},
      {false, "not-an-ip", "status: NXDOMAIN", nullptr, "status: NXDOMAIN"},
      {false, "2001:db8::1", "status: NXDOMAIN", nullptr, "status: NXDOMAIN"},
      {false, "192.0.2.1", "status: NOERROR", "ads.example.com.\t30\tIN\tA\t192.0.2.1", "status: NOERROR"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(std::string(m.addr) + (m.nxdomain ? " nxdomain" : ""));
    server_->SetConfig(m.nxdomain, m.addr, up.address());
    for (bool tcp : {false, true}) {
      auto a = tcp ? Kdig({"ADS.Example.COM", "A"}) : Dig({"ADS.Example.COM", "A"});
      ASSERT_TRUE(a.Ok()) << a.err;
      EXPECT_NE(a.out.find(m.statusA), std::string::npos) << a.out;
      if (m.answerA) {
        // dig prints the owner name as it was asked; kdig lower-cases nothing either.
        EXPECT_NE(a.out.find("30\tIN\tA\t192.0.2.1"), std::string::npos) << a.out;
      } else {
        EXPECT_EQ(a.out.find("\tIN\tA\t"), std::string::npos) << a.out;
      }
      auto aaaa = tcp ? Kdig({"example.com", "AAAA"}) : Dig({"example.com", "AAAA"});
      ASSERT_TRUE(aaaa.Ok()) << aaaa.err;
      EXPECT_NE(aaaa.out.find(m.statusAAAA), std::string::npos) << aaaa.out;
      EXPECT_EQ(aaaa.out.find("\tIN\tAAAA\t"), std::string::npos) << aaaa.out;
    }
  }
  EXPECT_EQ(up.queries(), 0);  // nothing blocked ever went upstream
}

TEST_F(Forwarder, BlockedAnswerBytes) {
  Start({"example.com"});
  server_->SetConfig(false, "192.0.2.1", "127.0.0.1:9");
  const Bytes q = Query(0xabcd, "Ads.EXAMPLE.com", 1, /*edns=*/true);
  auto r = AskUdp(port_, q);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, AnswerA(q, {192, 0, 2, 1}));
  server_->SetConfig(true, "192.0.2.1", "127.0.0.1:9");
  auto nx = AskTcp(port_, Query(0x0101, "example.com", 15, true));
  ASSERT_TRUE(nx);
  EXPECT_EQ(Be16(*nx, 0), 0x0101);
  EXPECT_EQ(Rcode(*nx), 3);
  EXPECT_EQ(AnCount(*nx), 0);
  EXPECT_EQ(ArCount(*nx), 0);
  // Every blocked query reports its name once, lower case, no trailing dot; after its
  // answer went out, so perhaps after the client has it, and by the thread that answered:
  // the UDP one's batch may come after the TCP one's.
  EXPECT_TRUE(WaitFor([&] { return Hits().size() >= 2; }));
  EXPECT_THAT(Hits(), ::testing::UnorderedElementsAre("ads.example.com", "example.com"));
}

TEST_F(Forwarder, PauseForwardsBlockedNamesUntilResumeOrItsEnd) {
  FakeUpstream up;
  Start({"blocked.test"});
  server_->SetConfig(true, "", up.address());
  server_->PauseUntil(std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(server_->Blocking());
  // A configuration push (the daemon's after a settings change) leaves the pause alone.
  server_->SetConfig(true, "", up.address());
  const Bytes q = Query(0x4242, "ads.blocked.test", 1);
  auto paused = AskUdp(port_, q);
  ASSERT_TRUE(paused);
  EXPECT_EQ(up.queries(), 1);
  EXPECT_EQ(*paused, up.sent().back());
  EXPECT_TRUE(Hits().empty());

  server_->Resume();
  EXPECT_TRUE(server_->Blocking());
  auto resumed = AskUdp(port_, Query(0x4243, "ads.blocked.test", 1));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(Rcode(*resumed), 3);
  EXPECT_EQ(up.queries(), 1);

  // A pause whose end has passed blocks again by itself.
  server_->PauseUntil(std::chrono::system_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(server_->Blocking());
  auto over = AskUdp(port_, Query(0x4244, "blocked.test", 1));
  ASSERT_TRUE(over);
  EXPECT_EQ(Rcode(*over), 3);
  EXPECT_EQ(up.queries(), 1);
}

TEST_F(Forwarder, RelaysUpstreamBytesUnchanged) {
  FakeUpstream up;
  Start({"blocked.test"});
  server_->SetConfig(true, "", up.address());
  const Bytes q = Query(0x7777, "www.allowed.test", 1, true);
  auto udp = AskUdp(port_, q);
  ASSERT_TRUE(udp);
  EXPECT_EQ(up.last_query(), q);  // the query went up as sent, EDNS record included
  EXPECT_EQ(*udp, up.sent().back());
  auto tcp = AskTcp(port_, Query(0x7778, "www.allowed.test", 28));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(*tcp, up.sent().back());
  EXPECT_EQ(up.queries(), 2);
  EXPECT_TRUE(Hits().empty());
}

TEST_F(Forwarder, UdpRepliesFitWhatTheClientTakes) {
  // 250 addresses and an EDNS record: about 4 KB, as a large signed or round-robin answer.
  FakeUpstream up([](const Bytes& q) { return std::vector<Bytes>{LargeAnswer(q, 250, 8)}; });
  Start({});
  server_->SetConfig(true, "", up.address());
  struct Case {
    Bytes query;
    size_t limit;
    bool cut;
  } cases[] = {
      {Query(0x0a01, "many.test", 1), 512, true},
      {QueryEdns(0x0a02, "many.test", 1232), 1232, true},
      {QueryEdns(0x0a03, "many.test", 4096), 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = AskUdp(port_, c.query);
    ASSERT_TRUE(r);
    const Bytes whole = up.sent().back();
    if (!c.cut) {
      EXPECT_EQ(*r, whole);
      continue;
    }
    EXPECT_LE(r->size(), c.limit);
    EXPECT_EQ(Be16(*r, 0), Be16(c.query, 0));
    EXPECT_TRUE((*r)[2] & 0x02) << "TC not set";
    EXPECT_EQ(AnCount(*r), 0);
    // The client's retry over TCP gets the upstream's whole answer.
    auto t = AskTcp(port_, c.query);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, up.sent().back());
    EXPECT_EQ(AnCount(*t), 250);
  }
}

// A dnsmasq answering every name with 192.0.2.7 on a loopback port. The port comes from a
// UDP probe, and a TCP connection of another test may hold the same number, so a dnsmasq
// that exits before it has bound is started again on another port.
class LocalDnsmasq {
 public:
  explicit LocalDnsmasq(const testing::TempDir& dir) : pidFile_(dir.File("pid")), log_(dir.File("dnsmasq.out")) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) start();
  }
  ~LocalDnsmasq() { brx::testing::StopSpawned(pid_); }
  LocalDnsmasq(const LocalDnsmasq&) = delete;
  LocalDnsmasq& operator=(const LocalDnsmasq&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  const std::string& failures() const { return failures_; }

 private:
  void start() {
    std::filesystem::remove(pidFile_);
    port_ = brx::testing::UnusedPort();
    const std::string at = "port " + std::to_string(port_) + ": ";
    pid_ = brx::testing::SpawnLogged({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                      "--bind-interfaces", "--listen-address=127.0.0.1",
                                      "--port=" + std::to_string(port_), "--address=/#/192.0.2.7",
                                      "--pid-file=" + pidFile_, "--user=root"},
                                     log_);
    if (pid_ <= 0) {
      failures_ += at + "spawn failed\n";
      return;
    }
    // dnsmasq writes its pid file once its sockets are bound; an exit before that is a
    // failed bind.
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        failures_ += at + fs::ReadFile(log_).value_or("exited") + "\n";
        return;
      }
      std::error_code ec;
      if (std::filesystem::file_size(pidFile_, ec) > 0 && !ec) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    failures_ += at + "no pid file within 60 s\n";
    brx::testing::StopSpawned(pid_);
  }

  std::string pidFile_, log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string failures_;
};

TEST_F(Forwarder, ForwardsToDnsmasq) {
  if (!HaveProgram("dnsmasq") || !HaveProgram("dig")) BRX_SKIP(kPrerequisite) << "dnsmasq and dig are needed";
  testing::TempDir dir;
  LocalDnsmasq dnsmasq(dir);
  ASSERT_TRUE(dnsmasq.ready()) << "dnsmasq did not start:\n" << dnsmasq.failures();
  Start({"blocked.test"});
  server_->SetConfig(false, "192.0.2.1", "127.0.0.1:" + std::to_string(dnsmasq.port()));
  auto a = Dig({"www.allowed.test", "A"});
  EXPECT_NE(a.out.find("\tIN\tA\t192.0.2.7"), std::string::npos) << a.out;
  auto b = Dig({"x.blocked.test", "A"});
  EXPECT_NE(b.out.find("\tIN\tA\t192.0.2.1"), std::string::npos) << b.out;
  auto t = Kdig({"tcp.allowed.test", "A"});
  EXPECT_NE(t.out.find("\tIN\tA\t192.0.2.7"), std::string::npos) << t.out;
}

TEST_F(Forwarder, SilentUpstreamGivesServfailAfterItsTimeLimit) {
  FakeUpstream silent([](const Bytes&) { return std::vector<Bytes>{}; });
  Start({});
  server_->SetConfig(true, "", silent.address());
  struct Case {
    bool tcp;
    std::chrono::seconds limit;
  } cases[] = {{false, 4s}, {true, 6s}};
  for (const auto& c : cases) {
    const Bytes q = Query(0x5151, "slow.test", 1, true);
    const auto t0 = Clock::now();
    auto r = c.tcp ? AskTcp(port_, q, 15s) : AskUdp(port_, q, 15s);
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(r) << (c.tcp ? "tcp" : "udp");
    EXPECT_EQ(Rcode(*r), 2);
    EXPECT_EQ(Be16(*r, 0), 0x5151);
    EXPECT_EQ(*r, RespHeader(q, kRcodeServFail, 0));
    EXPECT_GE(took, c.limit - 200ms);
    EXPECT_LT(took, c.limit + 3s);
  }
  // Timed out, neither failed nor shed.
  const auto stats = server_->GetStats();
  EXPECT_EQ(stats.forwards_timed_out, 2u);
  EXPECT_EQ(stats.forwards_failed, 0u);
  EXPECT_EQ(stats.forwards_shed, 0u);
}

TEST_F(Forwarder, RefusedUpstreamFailsFastAndServingGoesOn) {
  Start({});
  server_->SetConfig(true, "", "127.0.0.1:" + std::to_string(brx::testing::UnusedPort()));
  for (int i = 0; i < 3; ++i) {
    auto r = AskUdp(port_, Query(static_cast<uint16_t>(i), "x.test"), 3s);  // ECONNREFUSED, well before 4 s
    ASSERT_TRUE(r);
    EXPECT_EQ(Rcode(*r), 2);
    auto t = AskTcp(port_, Query(static_cast<uint16_t>(i), "x.test"), 3s);
    ASSERT_TRUE(t);
    EXPECT_EQ(Rcode(*t), 2);
  }
  const auto stats = server_->GetStats();
  EXPECT_GE(stats.servfail, 6u);
  EXPECT_EQ(stats.forwards_failed, stats.servfail);
  EXPECT_EQ(stats.forwards_timed_out, 0u);
  EXPECT_EQ(stats.forwards_shed, 0u);
}

TEST_F(Forwarder, SpoofedAnswersAreNotRelayed) {
  // The upstream first sends answers with the wrong ID and the wrong question, then the
  // real one; only the real one may reach the client.
  FakeUpstream up([](const Bytes& q) {
    Bytes wrongId = MarkedAnswer(q);
    wrongId[0] ^= 0xff;
    Bytes wrongName = MarkedAnswer(Query(Be16(q, 0), "evil.test"));
    return std::vector<Bytes>{wrongId, wrongName, MarkedAnswer(q)};
  });
  Start({});
  server_->SetConfig(true, "", up.address());
  const Bytes q = Query(0x2222, "bank.test");
  auto r = AskUdp(port_, q);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, MarkedAnswer(q));
  EXPECT_EQ(server_->GetStats().mismatched, 2u);
  // Over TCP the first answer on the connection is the only one: a wrong one is SERVFAIL.
  auto t = AskTcp(port_, q);
  ASSERT_TRUE(t);
  EXPECT_EQ(Rcode(*t), 2);
}

TEST_F(Forwarder, MalformedQueriesAreAnsweredOrDroppedAndNeverForwarded) {
  FakeUpstream up;
  Start({"example.com"});
  server_->SetConfig(true, "", up.address());
  Bytes pointer = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01};
  Bytes noQuestion = Query(1, "example.com");
  noQuestion[5] = 0;
  Bytes twoQuestions = Query(1, "example.com");
  twoQuestions[5] = 2;
  for (const Bytes& m : {pointer, noQuestion, twoQuestions}) {
    auto r = AskUdp(port_, m, 3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(Rcode(*r), 1);
    EXPECT_EQ(Be16(*r, 0), Be16(m, 0));
  }
  Bytes response = MarkedAnswer(Query(3, "x.test"));
  for (const Bytes& m : {Bytes{}, Bytes(5, 0xff), response}) EXPECT_FALSE(AskUdp(port_, m, 300ms));
  // A datagram of the largest size, garbage throughout, then a real query still works.
  Bytes big(65000, 0x3f);
  EXPECT_TRUE(AskUdp(port_, big, 3s));
  auto ok = AskUdp(port_, Query(4, "fine.test"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, MarkedAnswer(Query(4, "fine.test")));
  EXPECT_EQ(up.queries(), 1);
}

// Every query on a connection is answered, several in one segment too, each as soon as its
// answer is ready, until the client is done.
TEST_F(Forwarder, TcpAnswersEveryQueryOnAConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The upstream holds its answer for slow.test until the test lets it go.
  FakeUpstream up([released](const Bytes& q) {
    if (ParseQuestion(q)->name == "slow.test") released.wait_for(20s);
    return std::vector<Bytes>{LargeAnswer(q, 40)};  // 674 bytes: over 512, as glibc retries over TCP
  });
  struct Release {
    std::promise<void>& p;
    bool done = false;
    ~Release() {
      if (!done) p.set_value();
    }
  } releaseAtEnd{release};
  Server::Options opts;
  opts.tcp_idle_timeout = 300ms;
  Start({"example.com"}, opts);
  server_->SetConfig(true, "", up.address());
  auto framed = [](std::initializer_list<Bytes> msgs) {
    Bytes out;
    for (const Bytes& m : msgs) {
      Put16(out, static_cast<uint16_t>(m.size()));
      out.insert(out.end(), m.begin(), m.end());
    }
    return out;
  };
  {
    TcpConn c(port_);
    c.SendRaw({0, 0});
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // glibc's resolver over TCP: A and AAAA of one name in one segment.
    TcpConn c(port_);
    c.SendRaw(framed({Query(0x1a1a, "big.test", 1), Query(0x2b2b, "big.test", 28)}));
    std::set<uint16_t> ids;
    for (int i = 0; i < 2; ++i) {
      auto r = c.Receive();
      ASSERT_TRUE(r) << "answer " << i;
      EXPECT_EQ(AnCount(*r), 40);
      ids.insert(Be16(*r, 0));
    }
    EXPECT_EQ(ids, (std::set<uint16_t>{0x1a1a, 0x2b2b}));
    // A later query on the same connection is answered too.
    c.Send(Query(3, "example.com"));
    auto blocked = c.Receive();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(Be16(*blocked, 0), 3);
    EXPECT_EQ(Rcode(*blocked), 3);
    // Left idle, it is closed.
    EXPECT_TRUE(c.ClosedByPeer(10s));
  }
  {
    // A forward that waits does not hold back the blocked name sent after it.
    TcpConn c(port_);
    c.SendRaw(framed({Query(0x0051, "slow.test"), Query(0x0052, "ads.example.com")}));
    auto first = c.Receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(Be16(*first, 0), 0x0052);
    release.set_value();
    releaseAtEnd.done = true;
    auto second = c.Receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(Be16(*second, 0), 0x0051);
    EXPECT_EQ(AnCount(*second), 40);
  }
}

// Sends one query from a socket of its own bound to a loopback address, and waits until the
// forwarder has decided about it.
class Client {
 public:
  explicit Client(const char* addr) : s_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = Loopback(0);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    if (::bind(s_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind client");
  }
  void Send(uint16_t port, const Bytes& q) {
    auto to = Loopback(port);
    const ssize_t n = ::sendto(s_.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_EQ(n, static_cast<ssize_t>(q.size())) << "sendto: " << std::strerror(errno);
  }
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout) {
    if (!Readable(s_.get(), timeout)) return std::nullopt;
    Bytes buf(65536);
    const ssize_t n = ::recv(s_.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  bool Answered() { return Readable(s_.get(), 0ms); }

 private:
  Fd s_;
};

TEST_F(Forwarder, AtTheInFlightLimitTheOldestForwardIsShed) {
  FakeUpstream silent([](const Bytes&) { return std::vector<Bytes>{}; });
  Server::Options opts;
  opts.max_in_flight = 2;
  Start({}, opts);
  server_->SetConfig(true, "", silent.address());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>("127.0.0.1"));
    clients.back()->Send(port_, Query(static_cast<uint16_t>(100 + i), "wait.test"));
    // Each one taken on before the next goes, so the order of age is known.
    ASSERT_TRUE(WaitFor([&] { return server_->GetStats().forwarded > static_cast<uint64_t>(i); }))
        << "query " << i << " was not forwarded";
  }
  // The three oldest made room in turn, answered SERVFAIL long before the upstream's time limit.
  for (size_t i = 0; i < 3; ++i) {
    auto r = clients[i]->Receive(3s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(Be16(*r, 0), 100 + i);
    EXPECT_EQ(Rcode(*r), 2);
  }
  EXPECT_FALSE(clients[3]->Answered());  // still waiting on the upstream
  EXPECT_FALSE(clients[4]->Answered());
  EXPECT_EQ(server_->GetStats().overloaded, 3u);
}

// Forwards that are never answered pile up for their whole time limit; they must not take
// the room of names that are answered, whether they come from another client or, through
// one front such as AdGuard Home, from the same one.
TEST_F(Forwarder, NeverAnsweredNamesDoNotStarveAnsweredOnes) {
  FakeUpstream up([](const Bytes& q) {
    const std::string name = ParseQuestion(q)->name;
    if (name.ends_with(".silent.test")) return std::vector<Bytes>{};
    return std::vector<Bytes>{MarkedAnswer(q)};
  });
  Server::Options opts;
  opts.max_in_flight = 8;
  Start({}, opts);
  server_->SetConfig(true, "", up.address());
  struct Case {
    const char* what;
    const char* flooder;
    const char* asker;
  } cases[] = {
      {"another client", "127.0.0.2", "127.0.0.3"},
      {"the same client", "127.0.0.4", "127.0.0.4"},
  };
  uint16_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client flood(c.flooder);
    for (int i = 0; i < 24; ++i) {
      const uint64_t before = server_->GetStats().forwarded;
      flood.Send(port_, Query(++id, "r" + std::to_string(i) + ".silent.test"));
      ASSERT_TRUE(WaitFor([&] { return server_->GetStats().forwarded > before; }));
    }
    Client asker(c.asker);
    for (int i = 0; i < 4; ++i) {
      const Bytes q = Query(++id, "www" + std::to_string(i) + ".answered.test");
      asker.Send(port_, q);
      auto r = asker.Receive(5s);
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(*r, MarkedAnswer(q)) << "a name that is answered got rcode " << Rcode(*r);
    }
  }
}

// This process's UDP sockets, each asked directly: its ports, the bytes its receive queue
// holds (what the kernel charges for them, which grows with each datagram) and whether a
// datagram waits. Descriptors come and go meanwhile; one that is gone is left out.
struct UdpSocketRow {
  uint16_t local = 0, remote = 0;
  int64_t queued = 0;
  bool readable = false;
};
std::vector<UdpSocketRow> OwnUdpSockets() {
  std::vector<UdpSocketRow> rows;
  std::error_code ec;
  for (std::filesystem::directory_iterator fd("/proc/self/fd", ec), end; !ec && fd != end; fd.increment(ec)) {
    int n = -1;
    try {
      n = std::stoi(fd->path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(n, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage local{}, remote{};
    socklen_t llen = sizeof local, rlen = sizeof remote;
    if (::getsockname(n, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
    const auto port = [](const sockaddr_storage& a) {
      return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                          : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    };
    UdpSocketRow row;
    row.local = port(local);
    if (::getpeername(n, reinterpret_cast<sockaddr*>(&remote), &rlen) == 0) row.remote = port(remote);
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t mlen = sizeof mem;
    if (::getsockopt(n, SOL_SOCKET, SO_MEMINFO, mem, &mlen) == 0) row.queued = mem[SK_MEMINFO_RMEM_ALLOC];
    pollfd p{n, POLLIN, 0};
    row.readable = ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    rows.push_back(row);
  }
  return rows;
}

// UDP sockets bound to a local port.
int UdpSocketsOnPort(uint16_t port) {
  int n = 0;
  for (const auto& r : OwnUdpSockets()) n += r.local == port;
  return n;
}

// Bytes waiting in the receive queues of the UDP sockets on a local port.
int64_t UdpQueuedOnPort(uint16_t port) {
  int64_t queued = 0;
  for (const auto& r : OwnUdpSockets())
    if (r.local == port) queued += r.queued;
  return queued;
}

// UDP sockets connected to a remote port: the forwarder's exchanges with the upstream there.
// Only those with something to read when `readable`.
int UdpSocketsConnectedTo(uint16_t port, bool readable) {
  int n = 0;
  for (const auto& r : OwnUdpSockets()) n += r.remote == port && (!readable || r.readable);
  return n;
}

// n names to forward (ids 100 on, "f<i>.fine.test") and then the blocked name x.blocked.test (id 999).
std::vector<Bytes> ForwardsThenBlocked(uint16_t n) {
  std::vector<Bytes> out;
  for (uint16_t i = 0; i < n; ++i)
    out.push_back(Query(static_cast<uint16_t>(100 + i), "f" + std::to_string(i) + ".fine.test"));
  out.push_back(Query(999, "x.blocked.test"));
  return out;
}

// The machine's UDP drop counters, for telling why a datagram was lost.
std::string UdpDropCounters() {
  std::ifstream in("/proc/net/snmp");
  std::string line, header, out;
  while (std::getline(in, line))
    if (line.starts_with("Udp:")) {
      if (header.empty()) header = line;
      else out = header + " / " + line;
    }
  return out;
}

// Sends each query from c and waits until the forwarder's UDP queue holds it: with the one
// loop held, the next batch it reads is exactly what was queued. Loopback UDP drops
// datagrams on a loaded machine; one the kernel dropped is sent again, up to three times.
void QueueBehindHold(Client& c, uint16_t port, const std::vector<Bytes>& queries) {
  for (const Bytes& q : queries) {
    const int64_t before = UdpQueuedOnPort(port);
    bool queued = false;
    for (int attempt = 0; attempt < 4 && !queued; ++attempt) {
      if (attempt > 0) std::fprintf(stderr, "a query was dropped on its way, sent again: %s\n", UdpDropCounters().c_str());
      ASSERT_NO_FATAL_FAILURE(c.Send(port, q));
      queued = WaitFor([&] { return UdpQueuedOnPort(port) > before; }, 3s);
    }
    ASSERT_TRUE(queued) << "a query never reached the socket";
  }
}

// A thread that falls behind answers the names it would forward SERVFAIL until it has caught
// up, so the blocked names queued among them are not held up by forwards.
TEST_F(Forwarder, BehindItShedsForwardsNotBlockedNames) {
  HoldLoopOn("hold.test");
  FakeUpstream up;
  Server::Options opts;
  opts.threads = 1;
  opts.overloaded_after = 0us;  // overloaded from the first full batch
  opts.shed_after = 0us;  // any query that waited behind others counts as late
  opts.shed_any_after = 0us;  // and as well behind
  Start({"hold.test", "blocked.test"}, opts);
  server_->SetConfig(true, "", up.address());
  Client c("127.0.0.1");
  c.Send(port_, Query(1, "hold.test"));
  ASSERT_TRUE(LoopHeld());
  // While the one thread is held, 40 names to forward and then a blocked one queue up.
  ASSERT_NO_FATAL_FAILURE(QueueBehindHold(c, port_, ForwardsThenBlocked(40)));
  LetGo();

  int servfail = 0, relayed = 0, nxdomain = 0;
  for (int i = 0; i < 42; ++i) {
    auto r = c.Receive(10s);
    ASSERT_TRUE(r) << "reply " << i;
    if (Be16(*r, 0) == 999) {
      EXPECT_EQ(Rcode(*r), 3);
    }
    if (Rcode(*r) == 3) ++nxdomain;
    if (Rcode(*r) == 2) ++servfail;
    if (Rcode(*r) == 0) ++relayed;
  }
  EXPECT_EQ(nxdomain, 2);  // hold.test and the blocked name
  // The full batch read after the hold was late; the rest went upstream.
  EXPECT_EQ(servfail, 32);
  EXPECT_EQ(servfail + relayed, 40);
  EXPECT_EQ(up.queries(), relayed);
  EXPECT_EQ(server_->GetStats().overloaded, static_cast<uint64_t>(servfail));
  EXPECT_EQ(server_->GetStats().forwards_shed, static_cast<uint64_t>(servfail));
  // Said once, after the burst.
  const std::string line = "overloaded: shed 32 forwards in ";
  auto said = [&] {
    int n = 0;
    for (const auto& l : Logs()) n += l.starts_with(line);
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return said() > 0; }, 20s)) << "no overload line";
  EXPECT_EQ(said(), 1);
  for (const auto& l : Logs())
    if (l.starts_with(line)) {
      EXPECT_NE(l.find(", 32 behind a busy thread, 0 at the in-flight limit of "), std::string::npos) << l;
    }
}

// A thread that is behind, but not yet well behind, sheds only the names of a zone under
// which the client already has many forwards (a flood of random names under it); the
// client's other names still go upstream. A zone is a registrable domain: with the public
// suffix list every name under co.uk is not one zone, without it the last two labels are.
struct CrowdedCase {
  const char* what;
  const char* list;    // the suffix list's text; null: no list
  const char* flood;   // the crowded zone's names, with the query's number
  const char* other;   // names each of a zone of its own, all of the same length
};

void PrintTo(const CrowdedCase& c, std::ostream* os) { *os << c.what; }

class CrowdedDomain : public Forwarder, public ::testing::WithParamInterface<CrowdedCase> {};

TEST_P(CrowdedDomain, BehindItShedsACrowdedDomainFirst) {
  constexpr int kCrowd = 8;  // the client's forwards under one zone that make it crowded
  const CrowdedCase& k = GetParam();
  const testing::TempDir dir;
  Server::Options opts;
  opts.public_suffix_list = dir.File("public_suffix_list.dat");
  if (k.list) fs::WriteFileAtomic(opts.public_suffix_list, k.list);
  HoldLoopOn("hold.test");
  FakeUpstream up;
  opts.threads = 1;
  opts.overloaded_after = 0us;  // overloaded from the first full batch
  opts.shed_after = 0us;     // every query queued behind the hold is late,
  opts.shed_any_after = 1h;  // none is well behind
  Start({"hold.test"}, opts);
  server_->SetConfig(true, "", up.address());
  const std::string without = "public suffix list " + opts.public_suffix_list +
                              ": No such file or directory; zones are the last two labels";
  const auto logs = Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), without), k.list ? 0 : 1);
  Client c("127.0.0.1");
  c.Send(port_, Query(1, "hold.test"));
  ASSERT_TRUE(LoopHeld());
  // One full batch: 24 names under the flooded zone, and after every third of them a name
  // under a zone of its own. All of one size, all from one client.
  std::vector<Bytes> queued;
  std::vector<bool> flood;
  for (int i = 0; i < 32; ++i) {
    char name[32];
    flood.push_back(i % 4 != 3);
    std::snprintf(name, sizeof name, flood.back() ? k.flood : k.other, i);
    queued.push_back(Query(static_cast<uint16_t>(100 + i), name));
  }
  ASSERT_NO_FATAL_FAILURE(QueueBehindHold(c, port_, queued));
  LetGo();

  std::map<uint16_t, int> rcode;
  for (int i = 0; i < 33; ++i) {
    auto r = c.Receive(10s);
    ASSERT_TRUE(r) << "reply " << i;
    rcode[Be16(*r, 0)] = Rcode(*r);
  }
  EXPECT_EQ(rcode[1], 3);
  int floodSeen = 0;
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    const int got = rcode.at(static_cast<uint16_t>(100 + i));
    if (!flood[static_cast<size_t>(i)]) {
      EXPECT_EQ(got, 0) << "a name of an uncrowded zone was shed";
    } else if (floodSeen++ < kCrowd) {
      EXPECT_EQ(got, 0) << "the zone was not crowded yet";
    } else {
      EXPECT_EQ(got, 2) << "a name of the crowded zone went upstream";
    }
  }
  const int floods = static_cast<int>(std::count(flood.begin(), flood.end(), true));
  EXPECT_EQ(up.queries(), 32 - floods + kCrowd);  // every other name, and the crowd's first
  EXPECT_EQ(server_->GetStats().overloaded, static_cast<uint64_t>(floods - kCrowd));
}

INSTANTIATE_TEST_SUITE_P(Zones, CrowdedDomain,
                         ::testing::Values(CrowdedCase{"without a list", nullptr, "x%02d.flood.test", "wwwww.o%02d.test"},
                                           CrowdedCase{"under co.uk", "uk\nco.uk\n", "x%02d.flood.co.uk",
                                                       "wwwww.o%02d.co.uk"}),
                         [](const auto& info) {
                           return std::string(info.param.list ? "UnderCoUk" : "WithoutAList");
                         });

// A thread that merely lost the CPU for a while finds its socket full, as one that cannot
// keep up does; it has spent no CPU time on the backlog, so it sheds nothing and forwards
// every name, however crowded its zone.
TEST_F(Forwarder, AStalledThreadStillForwardsEveryName) {
  HoldLoopOn("hold.test");
  FakeUpstream up;
  Server::Options opts;
  opts.threads = 1;  // every other limit as it is by default
  Start({"hold.test", "blocked.test"}, opts);
  server_->SetConfig(true, "", up.address());
  Client c("127.0.0.1");
  c.Send(port_, Query(1, "hold.test"));
  ASSERT_TRUE(LoopHeld());
  std::vector<Bytes> queued;
  for (uint16_t i = 0; i < 40; ++i) queued.push_back(Query(static_cast<uint16_t>(100 + i), "n" + std::to_string(i) + ".stall.test"));
  queued.push_back(Query(999, "x.blocked.test"));
  ASSERT_NO_FATAL_FAILURE(QueueBehindHold(c, port_, queued));
  // The stall itself: longer than a thread that is behind waits before it sheds any name.
  std::this_thread::sleep_for(20ms);
  LetGo();
  std::map<uint16_t, Bytes> replies;
  for (int i = 0; i < 42; ++i) {
    auto r = c.Receive(10s);
    ASSERT_TRUE(r) << "reply " << i;
    replies[Be16(*r, 0)] = *r;
  }
  EXPECT_EQ(Rcode(replies[1]), 3);
  EXPECT_EQ(Rcode(replies[999]), 3);
  for (uint16_t i = 0; i < 40; ++i) EXPECT_EQ(replies[static_cast<uint16_t>(100 + i)], MarkedAnswer(queued[i])) << i;
  EXPECT_EQ(up.queries(), 40);
  EXPECT_EQ(server_->GetStats().forwards_shed, 0u);
}

// The kernel stamps a datagram as it arrives only once stamps are on for the whole machine,
// which it switches on a moment after the first socket asks (and off after the last one
// goes); until then a datagram's stamp is the time it is read. True once a datagram read
// some time after it was sent carries the earlier time.
bool ArrivalTimesStamped() {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in self = Loopback(0);
  socklen_t len = sizeof self;
  const int on = 1;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      ::setsockopt(s.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
    return false;
  for (int attempt = 0; attempt < 500; ++attempt) {
    const char probe = 'x';
    if (::sendto(s.get(), &probe, 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self) != 1) return false;
    std::this_thread::sleep_for(10ms);  // the wait the stamp is to show
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(s.get(), &m, 0) != 1) return false;
    timespec now{}, at{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) std::memcpy(&at, CMSG_DATA(c), sizeof at);
    const int64_t waited_ns = (int64_t{now.tv_sec} - at.tv_sec) * 1'000'000'000 + (now.tv_nsec - at.tv_nsec);
    if (waited_ns >= 5'000'000) return true;
  }
  return false;
}

// A forward that waited in the socket for most of its client's patience is answered SERVFAIL
// at once, overloaded or not: the upstream's time limit would come on top of the wait.
TEST_F(Forwarder, AForwardThatWaitedThreeSecondsIsAnsweredAtOnce) {
  HoldLoopOn("hold.test");
  FakeUpstream up;
  Server::Options opts;
  opts.threads = 1;
  Start({"hold.test", "blocked.test"}, opts);
  server_->SetConfig(true, "", up.address());
  // The forwarder's own sockets keep stamps on from here; the wait must show in them.
  ASSERT_TRUE(ArrivalTimesStamped()) << "the kernel never stamped arrival times";
  Client c("127.0.0.1");
  c.Send(port_, Query(1, "hold.test"));
  ASSERT_TRUE(LoopHeld());
  ASSERT_NO_FATAL_FAILURE(QueueBehindHold(c, port_, ForwardsThenBlocked(3)));
  // What is waited for here is the wait itself: three seconds in the socket.
  std::this_thread::sleep_for(opts.give_up_after + 200ms);
  LetGo();
  for (int i = 0; i < 5; ++i) {
    auto r = c.Receive(10s);
    ASSERT_TRUE(r) << "reply " << i;
    const uint16_t id = Be16(*r, 0);
    EXPECT_EQ(Rcode(*r), id == 1 || id == 999 ? 3 : 2) << id;
  }
  EXPECT_EQ(up.queries(), 0);
  const auto stats = server_->GetStats();
  EXPECT_EQ(stats.forwards_shed, 3u);
  EXPECT_EQ(stats.forwards_failed, 0u);
  EXPECT_EQ(stats.forwards_timed_out, 0u);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& l : Logs())
      if (l.starts_with("overloaded: shed 3 forwards in ") && l.ends_with(", 3 that waited 3 s in the socket")) return true;
    return false;
  }, 20s));
}

// Forwards shed at the in-flight bound are counted apart from those that failed, and said
// once for the burst.
TEST_F(Forwarder, ShedForwardsAreCountedAndSaidOncePerBurst) {
  FakeUpstream silent([](const Bytes&) { return std::vector<Bytes>{}; });
  Server::Options opts;
  opts.max_in_flight = 1;
  Start({}, opts);
  server_->SetConfig(true, "", silent.address());
  Client c("127.0.0.1");
  for (uint16_t i = 0; i < 3; ++i) {
    const uint64_t before = server_->GetStats().forwarded;
    c.Send(port_, Query(static_cast<uint16_t>(10 + i), "wait" + std::to_string(i) + ".test"));
    ASSERT_TRUE(WaitFor([&] { return server_->GetStats().forwarded > before; }));
  }
  ASSERT_TRUE(WaitFor([&] { return server_->GetStats().forwards_shed == 2; }));
  const std::string line = "overloaded: shed 2 forwards in ";
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& l : Logs())
      if (l.starts_with(line)) return true;
    return false;
  }, 20s)) << "no overload line";
  int said = 0;
  for (const auto& l : Logs())
    if (l.starts_with(line)) {
      ++said;
      EXPECT_NE(l.find(", 0 behind a busy thread, 2 at the in-flight limit of 1, 0 that waited"), std::string::npos) << l;
    }
  EXPECT_EQ(said, 1);
  // The one left in flight times out in its own time; none failed.
  EXPECT_EQ(server_->GetStats().forwards_failed, 0u);
}

// A client that sends its queries and then shuts down its side still gets every answer:
// its end of input is not a request to drop them. Then the connection closes.
TEST_F(Forwarder, TcpClientThatShutsDownItsSideGetsEveryAnswer) {
  struct Case {
    const char* what;
    size_t per_connection;
    std::vector<std::string> names;
  } cases[] = {
      {"one query", 16, {"a.dtest"}},
      {"three, one blocked", 16, {"a.dtest", "blocked.dtest", "mail.dtest"}},
      {"three over a limit of two", 2, {"a.dtest", "www.dtest", "mail.dtest"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The upstream holds its answers until the client has shut down its side.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FakeUpstream up([released](const Bytes& q) {
      released.wait_for(20s);
      return std::vector<Bytes>{MarkedAnswer(q)};
    });
    struct Release {
      std::promise<void>& p;
      bool done = false;
      void Now() {
        if (!done) p.set_value();
        done = true;
      }
      ~Release() { Now(); }
    } answers{release};
    Server::Options opts;
    opts.tcp_queries_per_connection = k.per_connection;
    Start({"blocked.dtest"}, opts);
    server_->SetConfig(true, "", up.address());
    TcpConn c(port_);
    Bytes framed;
    std::map<uint16_t, Bytes> sent;
    for (size_t i = 0; i < k.names.size(); ++i) {
      const Bytes q = Query(static_cast<uint16_t>(0x100 + i), k.names[i]);
      sent[Be16(q, 0)] = q;
      Put16(framed, static_cast<uint16_t>(q.size()));
      framed.insert(framed.end(), q.begin(), q.end());
    }
    c.SendRaw(framed);
    c.ShutdownWrite();
    std::map<uint16_t, Bytes> got;
    if (std::find(k.names.begin(), k.names.end(), "blocked.dtest") != k.names.end()) {
      // The blocked name needs no upstream: it comes first.
      auto r = c.Receive();
      ASSERT_TRUE(r) << "the blocked answer";
      EXPECT_EQ(Rcode(*r), 3);
      got[Be16(*r, 0)] = *r;
    }
    answers.Now();
    while (got.size() < sent.size()) {
      auto r = c.Receive(15s);
      ASSERT_TRUE(r) << "answer " << got.size() + 1 << " of " << sent.size();
      got[Be16(*r, 0)] = *r;
    }
    ASSERT_EQ(got.size(), sent.size());
    for (const auto& [id, q] : sent)
      if (ParseQuestion(q)->name != "blocked.dtest") {
        EXPECT_EQ(got[id], MarkedAnswer(q)) << id;
      }
    EXPECT_TRUE(c.ClosedByPeer(15s)) << "the connection stayed open after the last answer";
  }
}

// The blocked names of a batch are answered before any forward read with them is sent: under
// a flood they would otherwise wait for a batch of upstream sockets to be opened.
TEST_F(Forwarder, BlockedNamesOfABatchGoBeforeItsForwards) {
  // Shared with the hook, which the loop may still run after this body ends.
  auto up = std::make_shared<FakeUpstream>();
  auto upstreamHad = std::make_shared<std::atomic<int64_t>>(-1);  // when the blocked name is decided
  HoldLoopOn("hold.test");
  on_hit_ = [up, upstreamHad, hold = on_hit_](std::string_view d) {
    if (d == "x.blocked.test") *upstreamHad = up->queries() + UdpQueuedOnPort(up->port());
    hold(d);
  };
  Server::Options opts;
  opts.threads = 1;
  opts.shed_after = 1h;  // behind or not, nothing is shed here
  Start({"hold.test", "blocked.test"}, opts);
  server_->SetConfig(true, "", up->address());
  Client c("127.0.0.1");
  c.Send(port_, Query(1, "hold.test"));
  ASSERT_TRUE(LoopHeld());
  ASSERT_NO_FATAL_FAILURE(QueueBehindHold(c, port_, ForwardsThenBlocked(31)));
  LetGo();
  std::set<uint16_t> ids;
  for (int i = 0; i < 33; ++i) {
    auto r = c.Receive(10s);
    ASSERT_TRUE(r) << "reply " << i;
    EXPECT_EQ(Rcode(*r), Be16(*r, 0) == 999 || Be16(*r, 0) == 1 ? 3 : 0);
    ids.insert(Be16(*r, 0));
  }
  EXPECT_EQ(ids.size(), 33u);
  EXPECT_EQ(upstreamHad->load(), 0) << "forwards of the batch went out before its blocked name was answered";
  EXPECT_EQ(up->queries(), 31);
}

// A burst of upstream answers ready at once is relayed a batch at a time with a look at the
// listening socket between: a blocked name that came in meanwhile does not wait for all of them.
TEST_F(Forwarder, ABurstOfUpstreamAnswersDoesNotHoldUpBlockedNames) {
  constexpr int kAnswers = 96;
  std::promise<void> answer;
  std::shared_future<void> answering = answer.get_future().share();
  struct Answer {
    std::promise<void>& p;
    bool done = false;
    void Now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Answer() { Now(); }
  } answerAtEnd{answer};
  FakeUpstream up([answering](const Bytes& q) {
    answering.wait_for(20s);
    return std::vector<Bytes>{MarkedAnswer(q)};
  });
  HoldLoopOn("hold.test");
  Server::Options opts;
  opts.threads = 1;
  opts.shed_after = 1h;  // nothing is shed here
  Start({"hold.test", "blocked.test"}, opts);
  server_->SetConfig(true, "", up.address());
  Client c("127.0.0.1");
  for (int i = 0; i < kAnswers; ++i)
    c.Send(port_, Query(static_cast<uint16_t>(100 + i), "f" + std::to_string(i) + ".fine.test"));
  // Every forward has gone out once its socket is connected: the loop sends right after.
  ASSERT_TRUE(WaitFor([&] { return UdpSocketsConnectedTo(up.port(), false) == kAnswers; }));
  c.Send(port_, Query(1, "hold.test"));
  ASSERT_TRUE(LoopHeld());
  // While the loop is held every answer arrives, then a blocked name.
  answerAtEnd.Now();
  ASSERT_TRUE(WaitFor([&] { return UdpSocketsConnectedTo(up.port(), true) == kAnswers; }));
  ASSERT_NO_FATAL_FAILURE(QueueBehindHold(c, port_, {Query(999, "x.blocked.test")}));
  LetGo();

  int blockedAt = -1, relayed = 0;  // the answers relayed before the blocked name's
  for (int i = 0; i < kAnswers + 2; ++i) {
    auto r = c.Receive(10s);
    ASSERT_TRUE(r) << "reply " << i;
    if (Be16(*r, 0) == 999) blockedAt = relayed;
    if (Rcode(*r) == 0) ++relayed;
  }
  EXPECT_EQ(relayed, kAnswers);
  EXPECT_GE(blockedAt, 0);
  EXPECT_LT(blockedAt, kAnswers / 2) << "the blocked name waited for the burst of answers";
}

TEST(DefaultThreads, FollowsTheCoresThisProcessMayRunOn) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const size_t confined = DefaultThreads();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(confined, 1u);
  EXPECT_EQ(DefaultThreads(), std::min<size_t>(static_cast<size_t>(CPU_COUNT(&saved)), 4));
}

TEST(InFlightBound, LeavesRoomForTheRestOfTheProcess) {
  struct Case {
    uint64_t limit;
    size_t tcp, sockets, want;
  } cases[] = {
      {1024, 256, 2, 510},      // the service manager's default soft limit
      {4096, 256, 2, 2048},     // 4096 - 1024 - 258 = 2814: capped
      {2048, 256, 5, 1275},     // 2048 - 512 - 261
      {300, 256, 2, 16},        // nothing left: a few forwards still run
      {65536, 256, 5, 2048},
  };
  for (const auto& c : cases) EXPECT_EQ(InFlightBound(c.limit, c.tcp, c.sockets), c.want) << c.limit;
}

TEST_F(Forwarder, InFlightBoundFollowsTheFileLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 1024;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1024) BRX_SKIP(kMachineLacks) << "hard limit below 1024";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Start({});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(server_->InFlightLimit(), InFlightBound(1024, Server::Options{}.max_tcp_connections, DefaultThreads() + 1));
  EXPECT_LT(server_->InFlightLimit(), 1024u);
}

TEST_F(Forwarder, OneUdpSocketPerThread) {
  Server::Options opts;
  opts.threads = 3;
  FakeUpstream up;
  Start({"example.com"}, opts);
  server_->SetConfig(true, "", up.address());
  EXPECT_EQ(UdpSocketsOnPort(port_), 3);
  // Clients on many source ports land on different sockets; every one is answered.
  for (uint16_t i = 0; i < 24; ++i) {
    auto b = AskUdp(port_, Query(i, "x.example.com"));
    ASSERT_TRUE(b);
    EXPECT_EQ(Rcode(*b), 3);
    auto f = AskUdp(port_, Query(i, "fine.test"));
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, MarkedAnswer(Query(i, "fine.test")));
  }
  EXPECT_EQ(server_->GetStats().blocked, 24u);
  EXPECT_EQ(server_->GetStats().forwarded, 24u);
}

TEST_F(Forwarder, LargeReceiveBuffer) {
  Start({});
  // The kernel reports twice what was asked for; without privileges rmem_max caps it.
  const uint64_t got = server_->GetStats().udp_receive_buffer;
  if (::geteuid() == 0) {
    EXPECT_GE(got, 8u << 20);
  } else {
    EXPECT_GT(got, 212992u * 2);
  }
}

TEST_F(Forwarder, IdleTcpClientsAreClosed) {
  Server::Options opts;
  opts.tcp_idle_timeout = 200ms;
  Start({"example.com"}, opts);
  server_->SetConfig(true, "", "127.0.0.1:9");
  TcpConn silent(port_);
  TcpConn half(port_);
  half.SendRaw({0, 29, 0x12});  // part of a query, then nothing
  // Closed long before the 10 s limit of the whole exchange.
  EXPECT_TRUE(silent.ClosedByPeer(5s));
  EXPECT_TRUE(half.ClosedByPeer(5s));
  // A client that sends its query at once is answered as before.
  auto r = AskTcp(port_, Query(1, "example.com"));
  ASSERT_TRUE(r);
  EXPECT_EQ(Rcode(*r), 3);
}

TEST_F(Forwarder, AtTheTcpCapTheIdlestConnectionMakesRoom) {
  Server::Options opts;
  opts.max_tcp_connections = 4;
  opts.tcp_idle_timeout = 60s;  // only the cap may close them here
  Start({"example.com"}, opts);
  server_->SetConfig(true, "", "127.0.0.1:9");
  // One more idle connection, once the forwarder holds it: the order of arrival is known.
  std::vector<std::unique_ptr<TcpConn>> idle;
  auto addIdle = [&] {
    const uint64_t before = server_->GetStats().tcp_accepted;
    idle.push_back(std::make_unique<TcpConn>(port_));
    ASSERT_TRUE(WaitFor([&] { return server_->GetStats().tcp_accepted > before; }));
  };
  for (int i = 0; i < 4; ++i) addIdle();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto r = AskTcp(port_, Query(static_cast<uint16_t>(round), "example.com"));
    ASSERT_TRUE(r) << "a new client was locked out";
    EXPECT_EQ(Rcode(*r), 3);
    addIdle();  // the cap is full again
  }
  // The oldest idle connections went first; the newest is still open.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(idle[static_cast<size_t>(i)]->ClosedByPeer(5s)) << i;
  EXPECT_FALSE(idle.back()->ClosedByPeer(200ms));
  EXPECT_GE(server_->GetStats().tcp_evicted, 3u);
}

// Two arrivals at the cap while the loop of the idlest connection is busy: each must make
// room with a different victim, or the forwarder ends up holding more than its cap.
TEST_F(Forwarder, EachArrivalAtTheTcpCapEvictsADifferentConnection) {
  HoldLoopOn("hold.test");
  Server::Options opts;
  opts.threads = 2;  // connections go to the loops in turn: 0, 1, 0, 1, ...
  opts.max_tcp_connections = 4;
  opts.tcp_idle_timeout = 60s;
  Start({"hold.test"}, opts);
  server_->SetConfig(true, "", "127.0.0.1:9");
  std::vector<std::unique_ptr<TcpConn>> conns;
  auto connect = [&] {
    const uint64_t before = server_->GetStats().tcp_accepted;
    conns.push_back(std::make_unique<TcpConn>(port_));
    ASSERT_TRUE(WaitFor([&] { return server_->GetStats().tcp_accepted > before; }));
  };
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(connect());
  // Connection 3 (loop 1) asks a name whose hit hook blocks loop 1 until the end.
  conns[3]->Send(Query(1, "hold.test"));
  ASSERT_TRUE(LoopHeld());

  ASSERT_NO_FATAL_FAILURE(connect());  // 4: evicts 0, on the free loop 0
  ASSERT_TRUE(conns[0]->ClosedByPeer(5s));
  ASSERT_NO_FATAL_FAILURE(connect());  // 5: claims 1, whose loop cannot close it yet
  ASSERT_NO_FATAL_FAILURE(connect());  // 6: must not count on 1 again; 2 goes
  EXPECT_TRUE(conns[2]->ClosedByPeer(3s)) << "the second arrival took the first one's victim";
  EXPECT_FALSE(conns[4]->ClosedByPeer(200ms));
}

TEST_F(Forwarder, OverlongNamesGetFormerrOverTcp) {
  Start({"ads.test"});
  server_->SetConfig(false, "192.0.2.1", "127.0.0.1:9");
  // A 64 KB query whose name, far past 255 bytes, ends in a blocked name: echoing it would
  // give a reply larger than two bytes can frame.
  std::string name;
  while (name.size() < 64000) name += std::string(63, 'x') + ".";
  name += "ads.test";
  const Bytes huge = Query(0x4242, name);
  ASSERT_LE(huge.size(), 65535u);
  TcpConn c(port_);
  c.Send(huge);
  auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 12u);
  EXPECT_EQ(Be16(*r, 0), 0x4242);
  EXPECT_EQ(Rcode(*r), 1);
  // Nothing else followed on the stream: the next query's answer is the next thing on it.
  c.Send(Query(0x4343, "x.ads.test"));
  auto next = c.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(Be16(*next, 0), 0x4343);
  EXPECT_EQ(AnCount(*next), 1);
  auto u = AskUdp(port_, Query(7, std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                      std::string(63, 'd') + ".ads.test"));
  ASSERT_TRUE(u);
  EXPECT_EQ(Rcode(*u), 1);
  EXPECT_TRUE(WaitFor([&] { return !Hits().empty(); }));  // reported once its answer is out
  EXPECT_EQ(Hits(), std::vector<std::string>{"x.ads.test"});
}

// On port 0 the system may hand a reuse-port socket the port of another group of the same
// user: a second forwarder (of another test run, say) would then split the first one's
// queries with it. Checked in a network namespace of one thread whose system has one port
// to give, held by such a group.
TEST(ForwarderPort, PortZeroNeverJoinsAnotherGroup) {
  if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for a network namespace";
  std::string failure, outcome;
  const std::string made = InNamespace([&] {
    constexpr uint16_t kOnly = 40000;
    {
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");  // this namespace's
      range << kOnly << " " << kOnly << "\n";
      if (!range.flush()) {
        failure = "port range not set";
        return;
      }
    }
    Fd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    auto at = Loopback(kOnly);
    if (::bind(other.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      failure = std::string("bind the other group: ") + std::strerror(errno);
      return;
    }
    Server s(nullptr, nullptr, DiscardLog());
    try {
      s.ListenAndServe(Ctx{}, "127.0.0.1:0");
      outcome = "serving on " + std::to_string(s.Port());
    } catch (const Error& e) {
      outcome = "refused";
    }
  });
  ASSERT_EQ(made, "");
  ASSERT_EQ(failure, "");
  EXPECT_EQ(outcome, "refused");
}

TEST_F(Forwarder, UpstreamThatIsItselfIsRefused) {
  Start({});
  server_->SetConfig(true, "", "127.0.0.1:5356");
  EXPECT_EQ(server_->Conf().upstream, "127.0.0.1:5353");
  server_->SetConfig(true, "", "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(server_->Conf().upstream, "127.0.0.1:5353");
  server_->SetConfig(true, "", "[::ffff:127.0.0.1]:" + std::to_string(port_));
  EXPECT_EQ(server_->Conf().upstream, "127.0.0.1:5353");
  const auto logs = Logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], "upstream 127.0.0.1:5356 is this forwarder itself; using 127.0.0.1:5353");
  // A name that resolves to this forwarder is caught when the query goes out.
  server_->SetConfig(true, "", "localhost:" + std::to_string(port_));
  auto r = AskUdp(port_, Query(1, "loop.test"));
  ASSERT_TRUE(r);
  EXPECT_EQ(Rcode(*r), 2);
}

TEST_F(Forwarder, ConfigurationValues) {
  Start({});
  server_->SetConfig(false, "::ffff:192.0.2.5", "fd00::53");
  Config c = server_->Conf();
  EXPECT_FALSE(c.block_nxd);
  EXPECT_EQ(c.block_ipv4, (std::array<uint8_t, 4>{192, 0, 2, 5}));
  EXPECT_EQ(c.upstream, "[fd00::53]:53");
  server_->SetConfig(false, "", "");
  c = server_->Conf();
  EXPECT_FALSE(c.block_ipv4);
  EXPECT_EQ(c.upstream, "127.0.0.1:5353");
}

TEST_F(Forwarder, WithoutSetNothingIsBlocked) {
  FakeUpstream up;
  Server s(nullptr, nullptr, DiscardLog());
  s.SetConfig(false, "192.0.2.1", up.address());
  s.ListenAndServe(Ctx{}, "127.0.0.1:0");
  auto r = AskUdp(s.Port(), Query(5, "example.com"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, MarkedAnswer(Query(5, "example.com")));
}

TEST_F(Forwarder, TheBatchHookGetsEveryBlockedNameWithTheSetsFinding) {
  auto set = std::make_shared<dnsset::Set>();
  set->BuildTagged(2, [](const dnsset::Set::TaggedSink& add) {
    add("example.com", 3);
    add("ads.example.com", 7);
  });
  struct Seen {
    std::string name;
    const dnsset::Set* set;
    std::optional<dnsset::Match> match;
  };
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<Seen>>();
  Server s(set, nullptr, DiscardLog());
  s.SetOnBlockBatch([mu, seen](std::span<const dnsset::BlockedName> names) {
    std::lock_guard l(*mu);
    for (const auto& n : names) seen->push_back({std::string(n.name), n.set, n.match});
  });
  s.SetConfig(true, "", "127.0.0.1:9");
  s.ListenAndServe(Ctx{}, "127.0.0.1:0");
  EXPECT_THROW(s.SetOnBlockBatch(nullptr), Error);
  ASSERT_TRUE(AskUdp(s.Port(), Query(1, "Ads.EXAMPLE.com")));
  ASSERT_TRUE(AskUdp(s.Port(), Query(2, "www.example.com")));
  ASSERT_TRUE(AskTcp(s.Port(), Query(3, "example.com")));
  ASSERT_TRUE(AskUdp(s.Port(), Query(4, "a b.example.com")));  // a blank: not the set's spelling
  ASSERT_TRUE(AskUdp(s.Port(), Query(5, "miss.example")));     // forwarded (and failed): no hit
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard l(*mu);
    return seen->size() >= 4;
  }));
  s.Stop();
  std::lock_guard l(*mu);
  ASSERT_EQ(seen->size(), 4u);
  const struct {
    const char* name;
    bool known, exact;
    std::optional<uint32_t> tag;
  } want[] = {{"ads.example.com", true, true, 7},
              {"www.example.com", true, false, std::nullopt},
              {"example.com", true, true, 3},
              {"a b.example.com", false, false, std::nullopt}};
  // A hit is handed over after its answer, by whichever thread answered it (UDP in batches,
  // TCP at once): the order across queries is not the order they were asked in.
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    const auto got = std::find_if(seen->begin(), seen->end(), [&](const Seen& x) { return x.name == w.name; });
    ASSERT_NE(got, seen->end());
    EXPECT_EQ(got->set, set.get());
    ASSERT_EQ(got->match.has_value(), w.known);
    if (!w.known) continue;
    EXPECT_TRUE(got->match->blocked);
    EXPECT_EQ(got->match->exact, w.exact);
    EXPECT_EQ(got->match->tag, w.tag);
  }
}

TEST_F(Forwarder, SetRebuiltWhileServing) {
  Start({"old.test"});
  server_->SetConfig(true, "", "127.0.0.1:9");
  EXPECT_EQ(Rcode(*AskUdp(port_, Query(1, "old.test"))), 3);
  set_->Build(std::vector<std::string>{"new.test"});
  EXPECT_EQ(Rcode(*AskUdp(port_, Query(2, "new.test"))), 3);
  auto old = AskUdp(port_, Query(3, "old.test"), 6s);  // goes upstream now: port 9 refuses
  ASSERT_TRUE(old);
  EXPECT_EQ(Rcode(*old), 2);
}

TEST_F(Forwarder, ListenFailuresAndShutdown) {
  Start({});
  // Same port again: the UDP bind fails and nothing stays open.
  Server second(nullptr, nullptr, DiscardLog());
  EXPECT_THROW(second.ListenAndServe(Ctx{}, "127.0.0.1:" + std::to_string(port_)), Error);
  Server bad(nullptr, nullptr, DiscardLog());
  EXPECT_THROW(bad.ListenAndServe(Ctx{}, "localhost:53"), Error);
  EXPECT_THROW(server_->ListenAndServe(Ctx{}, "127.0.0.1:0"), Error);

  // Cancelling the context closes both sockets: the port can be bound again.
  stop_.request_stop();
  bool rebound = false;
  for (int i = 0; i < 50 && !rebound; ++i) {
    Server again(nullptr, nullptr, DiscardLog());
    try {
      again.ListenAndServe(Ctx{}, "127.0.0.1:" + std::to_string(port_));
      rebound = true;
    } catch (const Error&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(rebound);
  server_->Stop();  // after the context already stopped it: harmless
}

TEST_F(Forwarder, SurvivesDescriptorExhaustion) {
  FakeUpstream up;
  Start({"example.com"});
  server_->SetConfig(true, "", up.address());
  // Use up every descriptor of the process: accept fails with EMFILE and a forward cannot
  // open its socket. Both must be lived through, not end the loops.
  Fd udpClient(::socket(AF_INET, SOCK_DGRAM, 0));
  std::vector<int> hog;
  auto exhaust = [&] {
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      hog.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
  };
  auto release = [&] {
    for (int fd : hog) ::close(fd);
    hog.clear();
  };

  exhaust();
  const Bytes q = Query(9, "forward.test");
  auto to = Loopback(port_);
  ::sendto(udpClient.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const bool answered = Readable(udpClient.get(), 3s);
  Bytes reply(512);
  const ssize_t n = answered ? ::recv(udpClient.get(), reply.data(), reply.size(), 0) : -1;

  // One descriptor back for a client connection that the forwarder cannot accept yet.
  ::close(hog.back());
  hog.pop_back();
  const auto errorsBefore = server_->GetStats().socket_errors;
  std::unique_ptr<TcpConn> client;
  try {
    client = std::make_unique<TcpConn>(port_);
  } catch (...) {
  }
  const bool acceptFailed = WaitFor([&] { return server_->GetStats().socket_errors > errorsBefore; });
  release();

  ASSERT_TRUE(answered) << "no answer while descriptors ran out";
  ASSERT_GT(n, 3);
  EXPECT_EQ(reply[3] & 0x0f, 2);  // no socket for the upstream: SERVFAIL, not silence
  ASSERT_TRUE(client);
  EXPECT_TRUE(acceptFailed);  // accept failed at least once while descriptors were out
  client->Send(Query(10, "example.com"));
  auto blocked = client->Receive();  // accepted once descriptors came back
  ASSERT_TRUE(blocked);
  EXPECT_EQ(Rcode(*blocked), 3);
  auto forwarded = AskUdp(port_, Query(11, "forward.test"));
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(*forwarded, MarkedAnswer(Query(11, "forward.test")));
}

}  // namespace
}  // namespace brx::dnsfilter
