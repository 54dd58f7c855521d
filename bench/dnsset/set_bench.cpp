// The domain set on a synthetic blocklist: build time, heap bytes per domain above the
// list's own text, and lookups per second for listed subdomains and unlisted names.
// With --write-list it also writes the list (and query files for dnsperf) for the
// forwarder benchmark, so both measure the same names.
#include <fmt/format.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "dnsset/set.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

std::string Label(Rng& r, size_t min, size_t max) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const size_t n = min + r.Below(max - min + 1);
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(kChars[r.Below(i == 0 ? 26 : 36)]);
  return s;
}

// Shaped like ad and tracker lists: a registrable domain under a common TLD, often with
// one or two host labels in front.
std::string Domain(Rng& r) {
  static const char* kTlds[] = {"com", "net", "org", "io", "de", "co.uk", "ru", "info", "xyz", "app", "fr", "cn"};
  std::string d = Label(r, 4, 14) + "." + kTlds[r.Below(std::size(kTlds))];
  const size_t hosts = r.Below(10) < 6 ? r.Below(3) : 0;
  for (size_t i = 0; i < hosts; ++i) d = Label(r, 2, 8) + "." + d;
  return d;
}

std::vector<std::string> Blocklist(size_t count, uint64_t seed) {
  Rng r{seed};
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(count);
  while (out.size() < count) {
    std::string d = Domain(r);
    if (seen.insert(d).second) out.push_back(std::move(d));
  }
  return out;
}

size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// Resident bytes of this process (the set's large arrays are mapped, not malloc'd).
size_t Resident() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Rate {
  double per_second;  // wall clock, all threads together
  double cpu_ns;      // CPU time per lookup: what a lookup costs on a busy machine too
};

// Lookups over names on threads threads; with reader, each thread through a Reader of its
// own (as the forwarder's threads look up), otherwise through Blocked.
Rate LookupRate(const brx::dnsset::Set& set, const std::vector<std::string>& names, int threads, bool expect,
                bool reader = false) {
  std::atomic<size_t> wrong{0};
  std::atomic<int64_t> cpu_ns{0};
  const size_t rounds = 4;
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      size_t bad = 0;
      brx::dnsset::Set::Reader held(set);
      const double c0 = ThreadCpuSeconds();
      for (size_t round = 0; round < rounds; ++round)
        for (size_t i = static_cast<size_t>(t); i < names.size(); i += static_cast<size_t>(threads))
          bad += (reader ? held.Lookup(names[i]).blocked : set.Blocked(names[i])) != expect;
      cpu_ns += static_cast<int64_t>((ThreadCpuSeconds() - c0) * 1e9);
      wrong += bad;
    });
  }
  for (auto& t : ts) t.join();
  const double secs = Seconds(Clock::now() - t0);
  if (wrong) fmt::print(stderr, "WRONG ANSWERS: {}\n", wrong.load());
  const double total = static_cast<double>(names.size() * rounds);
  return {total / secs, static_cast<double>(cpu_ns.load()) / total};
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines, const char* suffix) {
  std::ofstream out(path);
  for (const auto& l : lines) out << l << suffix << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 1'000'000;
  std::string listPath, queryPrefix;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--write-list") && i + 1 < argc) {
      listPath = argv[++i];
    } else if (!std::strcmp(argv[i], "--write-queries") && i + 1 < argc) {
      queryPrefix = argv[++i];
    } else {
      count = std::stoull(argv[i]);
    }
  }

  std::vector<std::string> names = Blocklist(count, 42);
  size_t text = 0;
  for (const auto& n : names) text += n.size() + 1;  // one line each in the list file

  Rng r{7};
  std::vector<std::string> hits, misses;
  for (size_t i = 0; i < 1'000'000; ++i) {
    const std::string& n = names[r.Below(names.size())];
    hits.push_back(r.Below(2) ? n : "www." + n);
  }
  {
    Rng m{99};
    while (misses.size() < 1'000'000) misses.push_back(Label(m, 15, 20) + ".miss.example");
  }

  if (!listPath.empty()) {
    WriteLines(listPath, names, "");
    if (!queryPrefix.empty()) {
      std::vector<std::string> h(hits.begin(), hits.begin() + 200000), mm(misses.begin(), misses.begin() + 200000);
      WriteLines(queryPrefix + "-blocked.txt", h, " A");
      WriteLines(queryPrefix + "-forwarded.txt", mm, " A");
    }
  }

  brx::dnsset::Set set;
  HeapInUse();
  const size_t rss0 = Resident();
  const auto t0 = Clock::now();
  set.Build(names);
  const double build = Seconds(Clock::now() - t0);
  HeapInUse();
  const size_t rss1 = Resident();

  fmt::print("domains                 {}\n", set.Len());
  fmt::print("list text               {:.1f} MiB ({:.1f} bytes/domain incl. newline)\n", text / 1048576.0,
             static_cast<double>(text) / count);
  fmt::print("build                   {:.3f} s\n", build);
  fmt::print("set resident growth     {:.1f} MiB = {:.1f} bytes/domain, {:.1f} above the text\n",
             (rss1 - rss0) / 1048576.0, static_cast<double>(rss1 - rss0) / count,
             (static_cast<double>(rss1 - rss0) - static_cast<double>(text)) / count);
  fmt::print("set MemoryBytes         {:.1f} MiB = {:.1f} above the text per domain\n", set.MemoryBytes() / 1048576.0,
             (static_cast<double>(set.MemoryBytes()) - static_cast<double>(text)) / count);
  for (int threads : {1, 4}) {
    const Rate hit = LookupRate(set, hits, threads, true);
    const Rate miss = LookupRate(set, misses, threads, false);
    fmt::print("lookups, {} thread{}      listed {:.2f} M/s ({:.0f} ns CPU each), unlisted {:.2f} M/s ({:.0f} ns CPU each)\n",
               threads, threads > 1 ? "s" : " ", hit.per_second / 1e6, hit.cpu_ns, miss.per_second / 1e6, miss.cpu_ns);
    const Rate rhit = LookupRate(set, hits, threads, true, true);
    const Rate rmiss = LookupRate(set, misses, threads, false, true);
    fmt::print("  through a Reader        listed {:.2f} M/s ({:.0f} ns CPU each), unlisted {:.2f} M/s ({:.0f} ns CPU each)\n",
               rhit.per_second / 1e6, rhit.cpu_ns, rmiss.per_second / 1e6, rmiss.cpu_ns);
  }

  // For scale: the obvious container on the same names.
  {
    const size_t h0 = HeapInUse();
    auto* naive = new std::unordered_set<std::string>(names.begin(), names.end());
    const size_t h1 = HeapInUse();
    fmt::print("unordered_set<string>   {:.1f} MiB = {:.1f} above the text per domain\n", (h1 - h0) / 1048576.0,
               (static_cast<double>(h1 - h0) - static_cast<double>(text)) / count);
    delete naive;
  }
  return 0;
}
