// Compiles a million feed lines (hosts, adblock and domain lists with duplicates across
// feeds, allow rules and subsumed names) into blocklist.txt, the attribution index and the
// domain set, and reports the time and the peak memory of the compile against the
// capacity model's own budget (lines / 4000 MiB).
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "capacity/capacity.h"
#include "common/fsutil.h"
#include "dnsset/set.h"
#include "store/store.h"
#include "workers/dnsfeeds.h"
#include "workers/feedparse.h"

namespace {

using namespace brx;

int64_t StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return -1;
}

// Peak RSS from here on: the kernel resets VmHWM to the current RSS.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Feed bodies: each feed has its own names plus a share of names that an earlier feed
// also lists, so the union is smaller than the sum.
std::string Body(int feed, const std::string& kind, int64_t lines) {
  std::string out;
  out.reserve(static_cast<size_t>(lines) * 40);
  for (int64_t i = 0; i < lines; ++i) {
    const bool shared = i % 5 == 0;  // 20 % of the lines appear in every feed
    const std::string name = shared ? fmt::format("ads{}.shared-tracker{}.com", i % 997, i / 997)
                                    : fmt::format("host{}.feed{}-cdn{}.net", i, feed, i % 313);
    if (kind == "hosts") {
      out += "0.0.0.0 " + name + "\n";
    } else if (kind == "adblock") {
      if (i % 50 == 1) out += "@@||" + name + "^\n";
      else if (i % 50 == 2) out += "||" + name + "^$third-party\n";
      else out += "||" + name + "^\n";
    } else {
      out += name + "\n";
    }
    if (i % 1000 == 0) out += "# section " + std::to_string(i) + "\n";
  }
  // A parent of many names: their rules are subsumed.
  out += feed == 0 ? "||shared-tracker7.com^\n" : "";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t total = argc > 1 ? std::stoll(argv[1]) : 1000000;
  const int kFeeds = 8;
  const char* kinds[] = {"adblock", "hosts", "domains", "plain"};

  std::string dir = (std::filesystem::temp_directory_path() / "brx-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  int rc = 0;
  {
    auto st = store::Store::Open(dir + "/intent.db");
    st->DB().Exec("DELETE FROM dns_feed");
    for (int i = 0; i < 200; ++i) {
      st->DB().Exec("INSERT INTO dns_rule(kind,match_type,pattern,enabled,created_utc) VALUES('allow',?,?,1,?)",
                    {std::string(i % 2 ? "exact" : "wildcard"),
                     fmt::format("{}ads{}.shared-tracker{}.com", i % 2 ? "" : "*.", i, i + 100),
                     std::string("2026-01-01T00:00:00Z")});
    }
    auto set = std::make_shared<dnsset::Set>();
    auto index = std::make_shared<workers::FeedIndex>();
    workers::DNSFeeds feeds(*st, dir + "/filters", DiscardLog());
    feeds.Set = set;
    feeds.Index = index;
    feeds.AGHAddr = "http://127.0.0.1:1";  // refused at once
    feeds.Ceiling = [] { return capacity::SafeCeiling(2048); };
    fs::MakeDirs(dir + "/filters/cache");

    // Parse the bodies into cache files the way a cycle does (not part of the compile).
    auto t0 = std::chrono::steady_clock::now();
    int64_t cached = 0;
    for (int f = 0; f < kFeeds; ++f) {
      const std::string kind = kinds[f % 4];
      st->DB().Exec("INSERT INTO dns_feed(id,name,category,url,kind,enabled) VALUES(?,?,?,?,?,1)",
                    {int64_t{f + 1}, fmt::format("feed{}", f + 1), std::string("ads"),
                     std::string("http://127.0.0.1:1/x"), kind});
      const auto rules = workers::parseFeed(kind, Body(f, kind, total / kFeeds));
      std::ofstream out(feeds.cachePath(f + 1));
      for (const auto& r : rules) out << r << '\n';
      cached += static_cast<int64_t>(rules.size());
    }
    const double parseSecs = Seconds(t0);

    const double budgetMiB = static_cast<double>(cached) / capacity::kDomainsPerMiB;
    for (int pass = 1; pass <= 2; ++pass) {
      ResetPeak();
      const int64_t baseKiB = StatusKiB("VmRSS:");
      t0 = std::chrono::steady_clock::now();
      feeds.Rebuild(Ctx{});
      const double secs = Seconds(t0);
      const double peakMiB = static_cast<double>(StatusKiB("VmHWM:") - baseKiB) / 1024.0;
      const double afterMiB = static_cast<double>(StatusKiB("VmRSS:") - baseKiB) / 1024.0;
      fmt::print(
          "compile pass {}: {} cached lines of {} feeds -> {} active ({} naive), set {} names, index {} entries\n"
          "  time {:.3f} s (goal <= 2 s); peak above start {:.1f} MiB, kept after {:.1f} MiB "
          "(budget {:.1f} MiB = lines / {} per MiB)\n",
          pass, cached, kFeeds, st->GetMetaOr("dns_active_domains", "?"), st->GetMetaOr("dns_feeds_naive_sum", "?"),
          set->Len(), index->Size(), secs, peakMiB, afterMiB, budgetMiB, capacity::kDomainsPerMiB);
      if (secs > 2.0 || peakMiB > budgetMiB) rc = 1;
    }
    fmt::print("parse of the bodies into caches: {:.3f} s; set holds {:.1f} MiB\n", parseSecs,
               static_cast<double>(set->MemoryBytes()) / (1 << 20));
  }
  std::filesystem::remove_all(dir);
  if (rc) fmt::print("OVER GOAL\n");
  return rc;
}
