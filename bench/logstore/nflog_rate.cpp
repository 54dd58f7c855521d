// NFLOG packets per second received in a namespace: the ingestion helper reads group 100
// into a log store while the other side sends UDP at a fixed rate; every sent packet should
// become a row. Usage: bench_logstore_nflog [packets per second] [seconds]
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "netns.h"

using namespace std::chrono_literals;
using brx::testing::Background;
using brx::testing::NetnsPair;

namespace {

// This sums the traffic rows of every traffic-*.db file in dir. A missing dir gives 0, and a file
// that cannot be opened or counted adds nothing.
int64_t CountRows(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // rfind runs first and proves the name has at least 8 characters, so the suffix compare never
    // starts before the name.
    if (name.rfind("traffic-", 0) != 0 || name.compare(name.size() - 3, 3, ".db") != 0) continue;
    try {
      // The 5000 ms busy timeout lets a read wait while the helper is writing.
      SQLite::Database db(e.path().string(), SQLite::OPEN_READONLY, 5000);
      n += db.execAndGet("SELECT count(*) FROM traffic").getInt64();
    } catch (const std::exception&) {
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const long pps = argc > 1 ? std::atol(argv[1]) : 20000;
  const long secs = argc > 2 ? std::atol(argv[2]) : 5;
  // Without namespaces the run counts as skipped and exits 0.
  if (auto why = NetnsPair::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  // The pid in the name keeps concurrent runs apart.
  const auto tmp = std::filesystem::temp_directory_path() / ("brx-bench-nflog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const std::string dir = (tmp / "logs").string();
  {
    NetnsPair ns;
    // In namespace A, each UDP packet to port 5001 yields one group-100 log message and is then
    // dropped.
    auto r = ns.Run(NetnsPair::In(ns.A(), {"nft", "-f", "-"},
                                  "table inet brxbench { chain input { type filter hook input priority 0; policy accept;\n"
                                  "udp dport 5001 log group 100 prefix \"brx-DROP geoip: \" drop\n}\n}\n"));
    if (!r.Ok()) {
      std::fprintf(stderr, "nft: %s\n", r.err.c_str());
      return 1;
    }
    std::ofstream((tmp / "fallback").string()).flush();
    Background ingest(NetnsPair::In(ns.A(), {NFLOG_HELPER, "ingest", dir, (tmp / "fallback").string(), (tmp / "log").string()}));
    // The sleep gives the helper 500 ms to start before traffic arrives.
    std::this_thread::sleep_for(500ms);
    // One packet to warm the path, then the measured run.
    ns.Run(NetnsPair::In(ns.B(), {NFLOG_HELPER, "send", NetnsPair::kAddrA, "udp", "40000", "5001", "1"}));
    // The wait is for the warm-up row, which is counted into base afterwards, so it is excluded
    // from got.
    for (auto until = std::chrono::steady_clock::now() + 5s; CountRows(dir) < 1 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    const int64_t base = CountRows(dir);
    // With the defaults this is 20000 × 5 = 100000 packets.
    const long total = pps * secs;
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = ns.Run(NetnsPair::In(ns.B(), {NFLOG_HELPER, "send", NetnsPair::kAddrA, "udp", "40001", "5001",
                                              std::to_string(total), std::to_string(pps)}));
    const double sendSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int64_t got = 0;
    // The deadline starts when sending returns, so late rows get up to 10 s more.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      got = CountRows(dir) - base;
      if (got >= total) break;
      std::this_thread::sleep_for(50ms);
    }
    // This span covers both sending and draining, so the end-to-end rate includes the wait for the
    // last rows.
    const double allSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("offered %ld pkt/s for %ld s: sent %ld in %.2f s (%s), rows %lld, lost %lld, %.0f rows/s end to end\n",
                pps, secs, total, sendSecs, sent.Ok() ? "ok" : sent.err.c_str(), static_cast<long long>(got),
                static_cast<long long>(total - got), got / allSecs);
    if (auto log = std::ifstream((tmp / "log").string()); log) {
      std::string line;
      while (std::getline(log, line)) std::printf("helper: %s\n", line.c_str());
    }
  }
  // The directory is removed only after the block's namespace pair and helper have gone out of
  // scope.
  std::filesystem::remove_all(tmp);
  return 0;
}
