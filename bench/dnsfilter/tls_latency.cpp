// What DNS over TLS to the upstream adds to a forwarded query: the same forwarder relaying
// to a plain loopback resolver and to a loopback DNS-over-TLS resolver (certificate from a
// throw-away CA, checked as in production), measured from a UDP client.
//   bench_dnsfilter_tls [QUERIES] [CLIENTS]
// Prints per upstream: the first query after start (handshake included unless the pool
// warmed first), then p50/p90/p99 of QUERIES sequential queries, then the answered rate
// of CLIENTS clients asking back to back for 3 s.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ctx.h"
#include "common/log.h"
#include "dnsfilter/server.h"
#include "support/tempdir.h"
#include "tls_peer.h"

using namespace brx::dnsfilter;
using namespace brx::dnsfilter::testpeer;
using Clock = std::chrono::steady_clock;

namespace {

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Measure(const std::string& label, const std::string& upstream, const std::string& bundle, int queries, int clients) {
  Server::Options o;
  o.threads = 2;
  o.tls_ca_file = bundle;
  Server s(nullptr, nullptr, brx::DiscardLog(), o);
  s.SetConfig(true, "", upstream);
  s.ListenAndServe(brx::Ctx{}, "127.0.0.1:0");
  const uint16_t port = s.Port();

  auto t0 = Clock::now();
  const bool first_ok = AskUdp(port, Query(1, "first.example.org")).has_value();
  const double first = Micros(Clock::now() - t0);

  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(queries));
  int failed = 0;
  for (int i = 0; i < queries; ++i) {
    t0 = Clock::now();
    const auto r = AskUdp(port, Query(static_cast<uint16_t>(i), "www.example.org"));
    lat.push_back(Micros(Clock::now() - t0));
    if (!r || Rcode(*r) != 0) ++failed;
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<size_t>(p * static_cast<double>(lat.size())))]; };

  std::atomic<long> answered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (uint16_t id = static_cast<uint16_t>(c << 10); !stop; ++id)
        if (auto r = AskUdp(port, Query(id, "www.example.org"), std::chrono::seconds(2)); r && Rcode(*r) == 0) ++answered;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& t : threads) t.join();

  fmt::print("{:<6} first {:>8.0f} us{}  p50 {:>6.0f} us  p90 {:>6.0f} us  p99 {:>6.0f} us  failed {}  {} clients: {:>7.0f} answers/s\n",
             label, first, first_ok ? "" : " (failed)", pct(0.50), pct(0.90), pct(0.99), failed, clients,
             static_cast<double>(answered.load()) / 3.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int queries = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 16;
  brx::testing::TempDir dir;
  TestCA ca;
  const std::string bundle = dir.File("ca.pem");
  std::ofstream(bundle) << ca.PemText();

  FakeUpstream plain;
  TlsResolver tls(Issue(ca, "dns.bench.example", "DNS:dns.bench.example"), 0x7f000001, 0);

  Measure("plain", plain.address(), bundle, queries, clients);
  Measure("tls", fmt::format("tls://127.0.0.1:{}#dns.bench.example", tls.Port()), bundle, queries, clients);
  fmt::print("tls resolver: {} connections for {} queries\n", tls.Connections(), tls.Queries());
  return 0;
}
