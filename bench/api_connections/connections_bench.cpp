// The connection list of a large tracker table: the table filled in a namespace of its own
// (60,000 flows by default, about 12 MB as conntrack prints it), then read through the API,
// each read with its wall time, how far it grew the process's resident set at its peak
// (VmHWM after clearing it) and the total it answered. First, for comparison, the same
// listing held whole in memory, as a reader that does not stream would hold it.
//
//   bench_api_connections [flows]      (default 60000)

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "apply/applier.h"
#include "bench/support/loopback_api.h"
#include "bench/support/resident.h"
#include "common/exec.h"
#include "common/strings.h"
#include "logstore/netns.h"
#include "store/demo.h"
#include "store/store.h"
#include "support/conntrack_fill.h"
#include "support/tempdir.h"

using brx::bench::StatusKiB;
using brx::bench::Step;
using brx::testing::NetnsPair;

namespace {

// Every command inside the namespace.
class InNamespace : public brx::exec::Runner {
 public:
  explicit InNamespace(std::string ns) : ns_(std::move(ns)) {}
  using Runner::Run;
  brx::exec::Result Run(const brx::Ctx& ctx, const brx::exec::Cmd& cmd) override {
    return real_.Run(ctx, NetnsPair::In(ns_, cmd));
  }

 private:
  std::string ns_;
  brx::exec::RealRunner real_;
};

}  // namespace

int main(int argc, char** argv) {
  const int flows = argc > 1 ? std::stoi(argv[1]) : 60000;
  if (auto why = NetnsPair::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  NetnsPair ns;
  // 1,200 flows per outside source, all to A.
  constexpr int kPerSource = 1200;
  auto source = [](int s) { return fmt::format("172.{}.{}.9", 16 + s / 200, s % 200); };
  std::vector<brx::testing::UdpFlow> table;
  for (int i = 0; i < flows; ++i)
    table.push_back({source(i / kPerSource), NetnsPair::kAddrA, static_cast<uint16_t>(10000 + i % kPerSource), 5301});
  brx::testing::FillConntrack(ns.A(), table);
  table = {};

  brx::testing::TempDir tmp;
  auto st = brx::store::Store::Open(tmp.File("intent.db"));
  brx::store::SeedDemo(*st, brx::Ctx());
  auto paths = brx::apply::pathsFor(tmp.File("data"));
  InNamespace inNS(ns.A());
  brx::apply::Applier app(*st, paths, inNS);
  app.DryRun = true;
  brx::bench::LoopbackAPI api(*st, app, tmp);
  if (!api.SignIn()) return 1;
  // A as the LAN host, so the per-host view has one.
  st->DB().Exec("INSERT OR REPLACE INTO lan_iface (id,address,prefix) VALUES (1,?,24)",
                {std::string(NetnsPair::kAddrA)});

  brx::exec::RealRunner run;
  // The reply's status and size, and what it counted: read by jq, so that the reply is
  // never parsed in this process, whose memory is what is measured.
  auto get = [&](const std::string& target, const char* count) {
    const std::string status = api.Curl({api.Base() + target});
    const auto counted = run.Run(brx::Ctx(), {"jq", "-r", count, api.ReplyFile()});
    return status + "   " + std::string(brx::TrimSpace(counted.out));
  };
  const char* kRows = R"("\(.total) total, \(.rows | length) rows")";
  fmt::print("{} flows in the namespace's tracker; resident at the start {:.1f} MiB\n", flows,
             static_cast<double>(StatusKiB("VmRSS:")) / 1024.0);
  Step("for comparison: the listing held whole", [&] {
    brx::exec::RealRunner whole(size_t{1} << 30);
    const auto r = whole.Run(brx::Ctx(), NetnsPair::In(ns.A(), {"conntrack", "-L", "-o", "extended"}));
    return fmt::format("{:.1f} MiB of text", static_cast<double>(r.out.size()) / 1048576.0);
  });
  Step("GET /api/connections", [&] { return get("/api/connections", kRows); });
  Step("GET /api/connections?limit=20000", [&] { return get("/api/connections?limit=20000", kRows); });
  Step("GET /api/connections?ip=" + source(0), [&] { return get("/api/connections?ip=" + source(0), kRows); });
  Step("GET /api/bandwidth/usage",
       [&] { return get("/api/bandwidth/usage", R"("\(.hosts[0].connections) for the top host")"); });
  return 0;
}
