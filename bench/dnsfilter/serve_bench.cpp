// The forwarder as a process of its own for dnsperf: loads a blocklist file (one name a
// line), answers on an address until SIGINT or SIGTERM, then prints its counters.
//   bench_dnsfilter_serve LIST ADDRESS UPSTREAM [THREADS]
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

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: {} LIST ADDRESS UPSTREAM [THREADS]\n", argv[0]);
    return 2;
  }
  sigset_t wait;
  sigemptyset(&wait);
  sigaddset(&wait, SIGINT);
  sigaddset(&wait, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &wait, nullptr);  // before any thread starts

  auto set = std::make_shared<brx::dnsset::Set>();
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
    set->Build(names);
    fmt::print("built {} names in {:.2f} s\n", set->Len(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }  // the list itself is gone before serving, as in the daemon
  malloc_trim(0);

  brx::dnsfilter::Server::Options opts;
  if (argc > 4) opts.threads = std::stoi(argv[4]);
  brx::dnsfilter::Server server(set, nullptr, brx::ProcessLogFn(), opts);
  server.SetConfig(true, "", argv[3]);
  server.ListenAndServe(brx::Ctx{}, argv[2]);
  fmt::print("ready on {}\n", argv[2]);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&wait, &sig);
  server.Stop();
  const auto s = server.GetStats();
  fmt::print("udp {} tcp {} blocked {} forwarded {} servfail {} formerr {} dropped {} mismatched {} overloaded {} "
             "socket_errors {}\n",
             s.udp_queries, s.tcp_queries, s.blocked, s.forwarded, s.servfail, s.formerr, s.dropped, s.mismatched,
             s.overloaded, s.socket_errors);
  return 0;
}
