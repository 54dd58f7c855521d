// Cost of a whole-intent load, save and JSON form as the operator's rule list grows.
#include <benchmark/benchmark.h>

#include "store/store.h"
#include "support/tempdir.h"

namespace {

using brx::store::Intent;
using brx::store::Store;

// Two rules in three block (i % 3 nonzero); never-block addresses write i in base 256, so i =
// 70000 gives 10.1.17.112.
Intent BigIntent(int rules) {
  Intent in;
  in.WanIPs = {{1, "198.51.100.2", 29, "198.51.100.1", 1}};
  in.Lan = {1, "192.168.10.1", 24};
  in.Geoip = {1, 0, "allow", "inbound"};
  in.Attack = {1, 1, 1, 50, 100, 200, 60};
  in.System = {1, "block", 1, "nxdomain", "pool.ntp.org", "manual", 0, 5, 0, 1, 24, 262144};
  in.Shaping = {1, 0, 1, 0, 0, 0};
  in.Integration = {1, 0, "", 514, 0, "", 0, "", 14};
  for (int i = 1; i <= rules; ++i) {
    in.DNSRules.push_back({i, i % 3 ? "block" : "allow", "exact", "host" + std::to_string(i) + ".example.com", 0, 1,
                           i, "", "2026-01-01T00:00:00Z"});
    in.NeverBlocks.push_back({i, "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                                     std::to_string(i % 256),
                              ""});
  }
  return in;
}

struct Fixture {
  brx::testing::TempDir dir;
  std::unique_ptr<Store> st;
  // The intent is saved once before timing, so each benchmark starts from a filled database; dir
  // is declared first, so its path exists when the store opens it.
  explicit Fixture(int rules) : st(Store::Open(dir.File("intent.db"))) { st->SaveIntent(brx::Ctx(), BigIntent(rules)); }
};

void BM_LoadIntent(benchmark::State& s) {
  Fixture f(static_cast<int>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(f.st->LoadIntent(brx::Ctx()));
}
// Each benchmark runs at 100 and at 10,000 rules.
BENCHMARK(BM_LoadIntent)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SaveIntent(benchmark::State& s) {
  Fixture f(static_cast<int>(s.range(0)));
  Intent in = f.st->LoadIntent(brx::Ctx());
  // Each iteration saves the same loaded intent over itself.
  for (auto _ : s) f.st->SaveIntent(brx::Ctx(), in);
}
BENCHMARK(BM_SaveIntent)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_IntentJSON(benchmark::State& s) {
  Intent in = BigIntent(static_cast<int>(s.range(0)));
  // A JSON round trip in memory, with no database involved.
  for (auto _ : s) benchmark::DoNotOptimize(Intent::FromJSON(in.JSON()));
}
BENCHMARK(BM_IntentJSON)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
