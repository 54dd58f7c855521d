// The forwarder as a process of its own for dnsperf: loads a blocklist file (one name a
// line) into the domain set and, laid out as the daemon's compile leaves them, into the feed
// index behind the hit counters that every blocked query goes through; answers on an address until SIGINT or
// SIGTERM, then prints its counters.
//   bench_dnsfilter_serve LIST ADDRESS UPSTREAM [THREADS] [BLOCK_IP]
// With BLOCK_IP blocked A queries get that address (a stub upstream for other servers).
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/log.h"
#include "dnsfilter/server.h"
#include "dnsset/set.h"
#include "workers/feedindex.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: {} LIST ADDRESS UPSTREAM [THREADS] [BLOCK_IP]\n", argv[0]);
    return 2;
  }
  sigset_t wait;
  sigemptyset(&wait);
  sigaddset(&wait, SIGINT);
  sigaddset(&wait, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &wait, nullptr);  // before any thread starts

  auto set = std::make_shared<brx::dnsset::Set>();
  auto index = std::make_shared<brx::workers::FeedIndex>();
  {
    // The list as one text with views into it, the way a compiler holding its output
    // file would hand it over.
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string_view> names;
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      names.emplace_back(text.data() + at, nl - at);
      at = nl + 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // As the compiler leaves them: every name held in the set with its feed as the tag, the
    // index reading the set for those and holding no entries of its own.
    set->BuildTagged(names.size(), [&](const brx::dnsset::Set::TaggedSink& add) {
      for (size_t i = 0; i < names.size(); ++i) add(names[i], static_cast<uint32_t>(1 + i % 8));
    });
    index->Build(0, [](const brx::workers::FeedIndex::EntrySink&) {}, set, names.size());
    fmt::print("built {} names in {:.2f} s\n", set->Len(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }  // the list itself is gone before serving, as in the daemon
  malloc_trim(0);

  auto hits = std::make_shared<brx::workers::FeedHits>(index);
  brx::dnsfilter::Server::Options opts;
  if (argc > 4) opts.threads = std::stoi(argv[4]);
  brx::dnsfilter::Server server(set, nullptr, brx::ProcessLogFn(), opts);
  server.SetOnBlockBatch([hits](std::span<const brx::dnsset::BlockedName> names) { hits->RecordBlocked(names); });
  server.SetConfig(argc <= 5, argc > 5 ? argv[5] : "", argv[3]);
  server.ListenAndServe(brx::Ctx{}, argv[2]);
  fmt::print("ready on {}\n", argv[2]);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&wait, &sig);
  server.Stop();
  const auto s = server.GetStats();
  uint64_t counted = 0;
  for (const auto& [feed, n] : hits->Snapshot()) counted += n;
  fmt::print("udp {} tcp {} blocked {} forwarded {} servfail {} formerr {} dropped {} mismatched {} overloaded {} "
             "socket_errors {} hits_counted {}\n",
             s.udp_queries, s.tcp_queries, s.blocked, s.forwarded, s.servfail, s.formerr, s.dropped, s.mismatched,
             s.overloaded, s.socket_errors, counted);
  return 0;
}
