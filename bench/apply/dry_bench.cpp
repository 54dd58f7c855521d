// The apply pipeline's own overhead: a dry pass on the demo intent (render, stage,
// snapshot, version) against `nft -c -f` alone on the same staged ruleset. The whole
// benchmark moves into a mount and network namespace of its own first, so every case,
// the command and the bare check alike, runs in the same one.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>

#include "apply/applier.h"
#include "common/exec.h"
#include "store/demo.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace {

struct Demo {
  brx::testing::TempDir tmp;
  std::unique_ptr<brx::store::Store> st;
  brx::apply::Paths p;
  Demo() {
    st = brx::store::Store::Open(tmp.File("intent.db"));
    brx::store::SeedDemo(*st, brx::Ctx());
    p = brx::apply::pathsFor(tmp.File("data"));
  }
};

// In process: the dry pass runs no program at all.
void BM_DryPass(benchmark::State& s) {
  Demo d;
  brx::exec::FakeRunner none;
  brx::apply::Applier ap(*d.st, d.p, none);
  ap.DryRun = true;
  for (auto _ : s) benchmark::DoNotOptimize(ap.Apply(brx::Ctx(), "bench"));
}
BENCHMARK(BM_DryPass)->Unit(benchmark::kMillisecond);

// The whole command, as an operator runs it.
void BM_BrxApplyDryBinary(benchmark::State& s) {
  Demo d;
  brx::exec::RealRunner run;
  for (auto _ : s) {
    auto r = run.Run(brx::Ctx(), {BRX_BINARY, "apply", "--dry", "--db", d.tmp.File("intent.db"), "--data",
                                  d.tmp.File("data")});
    if (!r.Ok()) {
      s.SkipWithError(("brx apply --dry: " + r.Describe() + " " + r.err).c_str());
      return;
    }
  }
}
BENCHMARK(BM_BrxApplyDryBinary)->Unit(benchmark::kMillisecond);

// The check alone: what a real pass adds on top of the dry one.
void BM_NftCheckOnly(benchmark::State& s) {
  Demo d;
  {
    brx::exec::FakeRunner none;
    brx::apply::Applier ap(*d.st, d.p, none);
    ap.DryRun = true;
    ap.Apply(brx::Ctx(), "bench");
  }
  brx::exec::RealRunner run;
  const std::string staged = d.p.NftFile + ".staged";
  for (auto _ : s) {
    auto r = run.Run(brx::Ctx(), {"nft", "-c", "-f", staged});
    if (!r.Ok()) {
      s.SkipWithError(("nft -c: " + r.Describe() + " " + r.err).c_str());
      return;
    }
  }
}
BENCHMARK(BM_NftCheckOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Needs root. Mounts made private, so nothing done here reaches the host's namespace.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "bench_apply_dry: cannot make its own mount and network namespace: %s\n", std::strerror(errno));
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
