// What the table engine adds to an apply: a PUT of one port forward over loopback HTTP
// (session and role checks, validation, audit row, the write and its undo record, the
// gate's dry apply) against the dry apply alone, in process and as `brx apply --dry`, on
// the same demo intent. Everything runs in a mount and network namespace of its own.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>

#include "api/server.h"
#include "apply/applier.h"
#include "auth/password.h"
#include "common/exec.h"
#include "mgmt/http_server.h"
#include "store/demo.h"
#include "store/store.h"
#include "support/http_client.h"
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

void BM_PutPortForwardThroughAPI(benchmark::State& s) {
  Demo d;
  brx::exec::FakeRunner none;
  brx::apply::Applier ap(*d.st, d.p, none);
  ap.DryRun = true;
  brx::api::Server srv(*d.st, ap);
  brx::mgmt::ServerOptions o;
  o.host = "127.0.0.1";
  brx::mgmt::HttpServer http(o, srv.Handler());
  http.Start();
  d.st->DB().Exec("INSERT INTO admin_user (username,pw_hash,role,created_utc) VALUES ('bench',?,'admin',?)",
                  {brx::auth::HashPassword("bench-pw"), brx::store::nowUTC()});
  brx::testing::HttpCall login;
  login.method = "POST";
  login.target = "/api/login";
  login.body = R"({"username":"bench","password":"bench-pw"})";
  auto lr = brx::testing::Fetch(http.Port(), login);
  auto id = d.st->DB().QueryRow("SELECT id FROM port_forward ORDER BY id LIMIT 1");
  if (lr.status != 200 || !id) {
    s.SkipWithError("no session or no port forward in the demo intent");
    return;
  }
  brx::testing::HttpCall put;
  put.method = "PUT";
  put.target = "/api/portforwards/" + brx::store::AsText((*id)[0]);
  put.headers["Cookie"] = lr.Header("Set-Cookie").substr(0, lr.Header("Set-Cookie").find(';'));
  int port = 20000;
  for (auto _ : s) {
    put.body = "{\"lan_port\":" + std::to_string(port++) + "}";
    auto r = brx::testing::Fetch(http.Port(), put);
    if (r.status != 200) {
      s.SkipWithError(("PUT: " + std::to_string(r.status) + " " + r.body).c_str());
      break;
    }
  }
  http.Shutdown(std::chrono::milliseconds(0));
}
BENCHMARK(BM_PutPortForwardThroughAPI)->Unit(benchmark::kMillisecond);

void BM_DryPass(benchmark::State& s) {
  Demo d;
  brx::exec::FakeRunner none;
  brx::apply::Applier ap(*d.st, d.p, none);
  ap.DryRun = true;
  for (auto _ : s) benchmark::DoNotOptimize(ap.Apply(brx::Ctx(), "bench"));
}
BENCHMARK(BM_DryPass)->Unit(benchmark::kMillisecond);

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

}  // namespace

int main(int argc, char** argv) {
  // Needs root. Mounts made private, so nothing done here reaches the host's namespace.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "bench_api_engine: cannot make its own mount and network namespace: %s\n", std::strerror(errno));
    return 1;
  }
  // Loopback of the fresh namespace starts down.
  brx::exec::RealRunner run;
  run.Run(brx::Ctx(), {"ip", "link", "set", "lo", "up"});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
