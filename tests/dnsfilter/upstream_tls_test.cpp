// The forwarder's DNS-over-TLS upstream against a local TLS resolver with a CA of the
// test's own, in a network namespace of one thread: the resolver sits on 127.0.0.53:853 and
// a plain DNS server on 127.0.0.53:53 answers anything that reaches it, while nft counts
// every packet for port 53 there.
#include <gtest/gtest.h>


#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/exec.h"
#include "common/log.h"
#include "dnsfilter/server.h"
#include "dnsfilter/upstream_tls.h"
#include "support/eventually.h"
#include "support/skip.h"
#include "support/tempdir.h"
#include "tls_peer.h"

namespace brx::dnsfilter {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;

constexpr uint32_t kResolverIP = 0x7f000035;  // 127.0.0.53
constexpr const char* kName = "dns.test.example";

bool HaveProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// nft's count of packets to the resolver's port 53, UDP and TCP.
class Port53Counter {
 public:
  Port53Counter() {
    Run({"nft", "add", "table", "ip", "h62b_watch"});
    Run({"nft", "add", "chain", "ip", "h62b_watch", "out", "{ type filter hook output priority 0 ; }"});
    Run({"nft", "add", "rule", "ip", "h62b_watch", "out", "ip", "daddr", "127.0.0.53", "udp", "dport", "53", "counter"});
    Run({"nft", "add", "rule", "ip", "h62b_watch", "out", "ip", "daddr", "127.0.0.53", "tcp", "dport", "53", "counter"});
  }
  int Packets() {
    const auto r = runner_.Run(Ctx{}, {"nft", "list", "chain", "ip", "h62b_watch", "out"});
    if (!r.Ok()) return -1;
    int total = 0;
    const std::string mark = "counter packets ";
    for (size_t at = r.out.find(mark); at != std::string::npos; at = r.out.find(mark, at + 1))
      total += std::stoi(r.out.substr(at + mark.size()));
    return total;
  }

 private:
  void Run(std::vector<std::string> argv) {
    const auto r = runner_.Run(Ctx{}, std::move(argv));
    if (!r.Ok()) throw std::runtime_error("nft: " + r.err);
  }
  exec::RealRunner runner_;
};

// A plain DNS server on 127.0.0.53:53 (UDP and TCP) that answers: a forwarder falling back
// to plain DNS would get answers from it, so the test would see the fall-back succeed.
class PlainSink {
 public:
  PlainSink() : udp_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), tcp_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(kResolverIP);
    if (::bind(udp_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::bind(tcp_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_.get(), 8) != 0)
      throw std::runtime_error("plain sink: bind");
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p[2] = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        if (p[0].revents & POLLIN) {
          Bytes buf(4096);
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(udp_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n > 12) {
            ++queries_;
            buf.resize(static_cast<size_t>(n));
            const Bytes ans = MarkedAnswer(buf);
            ::sendto(udp_.get(), ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
          }
        }
        if (p[1].revents & POLLIN) {
          const int c = ::accept(tcp_.get(), nullptr, nullptr);
          if (c >= 0) {
            ++queries_;
            ::close(c);
          }
        }
      }
    });
  }
  ~PlainSink() {
    stop_ = true;
    thread_.join();
  }
  int Queries() const { return queries_; }

 private:
  Fd udp_, tcp_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The CA the forwarder trusts, written as its bundle, and another it does not.
struct Trust {
  brx::testing::TempDir dir;
  TestCA ca, other{"brx other CA"};
  std::string bundle = dir.File("ca.pem");
  Trust() { std::ofstream(bundle) << ca.PemText(); }
};

struct Started {
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};
Started StartForwarder(const std::string& bundle, const std::string& upstream, int threads = 1) {
  Server::Options o;
  o.threads = threads;
  o.tls_ca_file = bundle;
  Started s{std::make_unique<Server>(nullptr, nullptr, DiscardLog(), o)};
  s.server->SetConfig(true, "", upstream);
  s.server->ListenAndServe(Ctx{}, "127.0.0.1:0");
  s.port = s.server->Port();
  return s;
}

bool Marked(const std::optional<Bytes>& r, uint16_t id) {
  return r && r->size() >= 16 && Be16(*r, 0) == id && Rcode(*r) == 0 && AnCount(*r) == 1 &&
         (*r)[r->size() - 4] == 198 && (*r)[r->size() - 1] == 42;
}

#define NEEDS_NAMESPACE()                                                                      \
  if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for a network namespace";      \
  if (!HaveProgram("nft")) BRX_SKIP(kPrerequisite) << "nft is needed to count port-53 packets"

TEST(UpstreamTls, QueriesGoEncryptedOverReusedConnectionsAndNeverInPlain) {
  NEEDS_NAMESPACE();
  Trust t;
  const std::string failure = InNamespace([&] {
    Port53Counter counter;
    PlainSink sink;
    TlsResolver resolver(Issue(t.ca, kName, std::string("DNS:") + kName), kResolverIP, kDnsOverTlsPort);
    auto f = StartForwarder(t.bundle, std::string("tls://127.0.0.53#") + kName);
    EXPECT_TRUE(f.server->UpstreamState().encrypted);

    for (uint16_t id = 1; id <= 20; ++id) {
      const auto q = Query(id, "www.example.org");
      EXPECT_TRUE(Marked(id % 2 ? AskUdp(f.port, q) : AskTcp(f.port, q), id)) << "query " << id;
    }
    // Out of order: the held answer comes only after the next query's, on one connection.
    {
      auto held = std::async(std::launch::async, [&] { return AskUdp(f.port, Query(100, "held.example.org")); });
      ASSERT_TRUE(brx::testing::Eventually([&] { return resolver.Queries() == 21; }));
      EXPECT_TRUE(Marked(AskUdp(f.port, Query(101, "next.example.org")), 101));
      EXPECT_TRUE(Marked(held.get(), 100));
    }
    // A push of the same settings (any DNS settings change does one) keeps the connection.
    f.server->SetConfig(true, "", std::string("tls://127.0.0.53:853#") + kName);
    EXPECT_TRUE(Marked(AskUdp(f.port, Query(102, "www.example.org")), 102));
    EXPECT_EQ(resolver.Queries(), 23);
    EXPECT_EQ(resolver.Handshakes(), 1) << "the connection is reused, not opened per query";
    EXPECT_EQ(f.server->UpstreamState().state, "ok");
    EXPECT_EQ(sink.Queries(), 0);
    EXPECT_EQ(counter.Packets(), 0) << "plaintext DNS left for the resolver";
    // The watchers do see plain DNS: one query of the test's own.
    Fd plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = htonl(kResolverIP);
    const auto q = Query(200, "www.example.org");
    ::sendto(plain.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(brx::testing::Eventually([&] { return sink.Queries() == 1; }));
    EXPECT_EQ(counter.Packets(), 1);
  });
  ASSERT_EQ(failure, "");
}

TEST(UpstreamTls, ConnectionTheResolverDropsIsReplacedAndTheQueryAnswered) {
  NEEDS_NAMESPACE();
  Trust t;
  const std::string failure = InNamespace([&] {
    TlsResolver resolver(Issue(t.ca, kName, std::string("DNS:") + kName), kResolverIP, kDnsOverTlsPort,
                         {.close_at_query = 2});
    auto f = StartForwarder(t.bundle, std::string("tls://127.0.0.53:853#") + kName);
    for (uint16_t id = 1; id <= 6; ++id) EXPECT_TRUE(Marked(AskUdp(f.port, Query(id, "a.example.org")), id)) << id;
    // Each second query on a connection is dropped and goes again on a fresh one.
    EXPECT_GE(resolver.Handshakes(), 3);
    EXPECT_EQ(f.server->UpstreamState().state, "ok");
  });
  ASSERT_EQ(failure, "");
}

// The upstream changes under a stream of queries, back and forth between DNS over TLS and
// plain DNS (the plain server answers too here): forwards under way finish on the pool
// they started on, and every query is answered.
TEST(UpstreamTls, SwitchingUpstreamsUnderQueriesAnswersEveryOne) {
  NEEDS_NAMESPACE();
  Trust t;
  const std::string failure = InNamespace([&] {
    PlainSink sink;
    TlsResolver resolver(Issue(t.ca, kName, std::string("DNS:") + kName), kResolverIP, kDnsOverTlsPort,
                         {.hold = false});
    const std::string tls = std::string("tls://127.0.0.53#") + kName;
    auto f = StartForwarder(t.bundle, tls, 2);
    std::atomic<int> answered{0}, asked{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        for (uint16_t id = static_cast<uint16_t>(c * 1000); !stop; ++id) {
          ++asked;
          if (Marked(AskUdp(f.port, Query(id, "www.example.org")), id)) ++answered;
        }
      });
    }
    for (int i = 0; i < 10; ++i) {
      const int tlsBefore = resolver.Queries(), plainBefore = sink.Queries();
      f.server->SetConfig(true, "", i % 2 ? tls : "127.0.0.53:53");
      // Each upstream in turn answers some of the stream before the next change.
      EXPECT_TRUE(brx::testing::Eventually(
          [&] { return i % 2 ? resolver.Queries() > tlsBefore + 20 : sink.Queries() > plainBefore + 20; }));
    }
    stop = true;
    for (auto& c : clients) c.join();
    EXPECT_GT(asked.load(), 200);
    EXPECT_EQ(answered.load(), asked.load());
  });
  ASSERT_EQ(failure, "");
}

// Every certificate the forwarder must refuse: the query gets SERVFAIL, nothing reaches the
// resolver in DNS (neither over the failed TLS nor in plain), and health says why.
TEST(UpstreamTls, WrongCertificatesAreRefusedAndSaid) {
  NEEDS_NAMESPACE();
  Trust t;
  struct Case {
    const char* what;
    std::function<Identity()> identity;
    std::string upstream;
    std::string why;  // in the failure's words
  };
  const std::vector<Case> cases = {
      {"another name", [&] { return Issue(t.ca, "other.test.example", "DNS:other.test.example"); },
       std::string("tls://127.0.0.53#") + kName, "hostname mismatch"},
      {"another CA", [&] { return Issue(t.other, kName, std::string("DNS:") + kName); },
       std::string("tls://127.0.0.53#") + kName, "unable to get local issuer certificate"},
      {"an address the certificate does not carry", [&] { return Issue(t.ca, kName, std::string("DNS:") + kName); },
       "tls://127.0.0.53", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string failure = InNamespace([&] {
      Port53Counter counter;
      PlainSink sink;
      TlsResolver resolver(c.identity(), kResolverIP, kDnsOverTlsPort);
      auto f = StartForwarder(t.bundle, c.upstream);
      const auto r = AskUdp(f.port, Query(7, "www.example.org"));
      ASSERT_TRUE(r);
      EXPECT_EQ(Rcode(*r), 2);
      const auto tcp = AskTcp(f.port, Query(8, "www.example.org"));
      ASSERT_TRUE(tcp);
      EXPECT_EQ(Rcode(*tcp), 2);
      const auto st = f.server->UpstreamState();
      EXPECT_EQ(st.state, "failing");
      EXPECT_NE(st.error.find("certificate not accepted"), std::string::npos) << st.error;
      EXPECT_NE(st.error.find(c.why), std::string::npos) << st.error;
      EXPECT_EQ(resolver.Queries(), 0);
      EXPECT_EQ(sink.Queries(), 0);
      EXPECT_EQ(counter.Packets(), 0);
    });
    ASSERT_EQ(failure, "");
  }
}

TEST(UpstreamTls, UnreadableBundleFailsEveryQueryAndSaysSo) {
  NEEDS_NAMESPACE();
  Trust t;
  const std::string failure = InNamespace([&] {
    PlainSink sink;
    TlsResolver resolver(Issue(t.ca, kName, std::string("DNS:") + kName), kResolverIP, kDnsOverTlsPort);
    auto f = StartForwarder(t.dir.File("missing.pem"), std::string("tls://127.0.0.53#") + kName);
    const auto r = AskUdp(f.port, Query(9, "www.example.org"));
    ASSERT_TRUE(r);
    EXPECT_EQ(Rcode(*r), 2);
    const auto st = f.server->UpstreamState();
    EXPECT_EQ(st.state, "failing");
    EXPECT_NE(st.error.find("missing.pem"), std::string::npos) << st.error;
    EXPECT_EQ(resolver.Connections(), 0);
    EXPECT_EQ(sink.Queries(), 0);
  });
  ASSERT_EQ(failure, "");
}

TEST(UpstreamTlsText, FormsTakenAndRefused) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // the canonical text; nothing: refused
  };
  const std::vector<Case> cases = {
      {"tls://9.9.9.9#dns.quad9.net", "tls://9.9.9.9:853#dns.quad9.net"},
      {"TLS://1.1.1.1:853#Cloudflare-DNS.com", "tls://1.1.1.1:853#cloudflare-dns.com"},
      {"tls://[2620:fe::fe]:853#dns.quad9.net", "tls://[2620:fe::fe]:853#dns.quad9.net"},
      {"tls://2620:fe::fe", "tls://[2620:fe::fe]:853"},
      {"tls://127.0.0.53:8853", "tls://127.0.0.53:8853"},
      {"tls://dns.quad9.net", std::nullopt},  // a name would need a lookup through this very path
      {"tls://9.9.9.9:0", std::nullopt},
      {"tls://9.9.9.9:99999", std::nullopt},
      {"tls://9.9.9.9#bad name", std::nullopt},
      {"tls://9.9.9.9#", std::nullopt},
      {"tls://", std::nullopt},
      {"https://9.9.9.9", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = ParseTlsUpstream(c.in);
    EXPECT_EQ(t ? std::optional<std::string>(t->Text()) : std::nullopt, c.want) << c.in;
  }
}

}  // namespace
}  // namespace brx::dnsfilter
