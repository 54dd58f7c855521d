// Costs that sit on the pairing paths: the code hash runs under the coordinator's lock when
// a window opens, the handshake once per connection attempt.
#include <benchmark/benchmark.h>

#include "vpn/handshake.h"
#include "vpn/pairing.h"

namespace {

using namespace brx::vpn;

void BM_HashCode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HashCode("K7QX2MZP4A"));
}
BENCHMARK(BM_HashCode)->Unit(benchmark::kMillisecond);

void BM_GenerateKeypair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateKeypair());
}
BENCHMARK(BM_GenerateKeypair)->Unit(benchmark::kMicrosecond);

// Both messages of one handshake, in memory.
void BM_Handshake(benchmark::State& state) {
  const PeerInfo a{"A1q8yF1mE8iUwQeb9w2b2c0yVq3w0nqZ3wXo0K3b1Hc=", "198.51.100.7:51820", {"192.168.10.0/24"}};
  const PeerInfo b{"B2r9zG2nF9jVxRfc0x3c3d1zWr4x1orA4xYp1L4c2Id=", "203.0.113.5:51820", {"10.1.16.0/20"}};
  for (auto _ : state) {
    auto init = NewHandshake("K7QX2MZP4A", true);
    auto resp = NewHandshake("K7QX2MZP4A", false);
    std::string m1 = init.WriteMessage(EncodePeerInfo(a));
    benchmark::DoNotOptimize(DecodePeerInfo(resp.ReadMessage(m1)));
    std::string m2 = resp.WriteMessage(EncodePeerInfo(b));
    benchmark::DoNotOptimize(DecodePeerInfo(init.ReadMessage(m2)));
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace
