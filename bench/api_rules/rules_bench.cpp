// DNS rules at scale, in one process: the rule import and the rule listings over loopback
// HTTP (curl as the client, so no reply is held here), and the pieces of the apply that an
// import runs (the intent load, the AdGuard Home render, the snapshot text, the whole dry
// pass), each with its wall time and how far it grew the process's resident set above
// where it stood (its peak, read from VmHWM after clearing it).
//
//   bench_api_rules [rules]      (default 650000)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "api/server.h"
#include "apply/applier.h"
#include "auth/password.h"
#include "bench/support/loopback_api.h"
#include "bench/support/resident.h"
#include "common/exec.h"
#include "mgmt/http_server.h"
#include "render/agh.h"
#include "store/demo.h"
#include "store/store.h"
#include "support/tempdir.h"

using brx::bench::StatusKiB;
using brx::bench::Step;

int main(int argc, char** argv) {
  const int rules = argc > 1 ? std::stoi(argv[1]) : 650000;
  brx::testing::TempDir tmp;
  auto st = brx::store::Store::Open(tmp.File("intent.db"));
  brx::store::SeedDemo(*st, brx::Ctx());
  auto paths = brx::apply::pathsFor(tmp.File("data"));
  paths.TimesyncdConf = tmp.File("timesyncd.conf");
  paths.AptConfDir = tmp.File("apt.conf.d");
  paths.SSHDropIn = tmp.File("sshd-dropin.conf");
  paths.AGHDataDir = tmp.File("agh");
  brx::exec::FakeRunner none;
  brx::apply::Applier app(*st, paths, none);
  app.DryRun = true;
  brx::bench::LoopbackAPI api(*st, app, tmp);
  if (!api.SignIn()) return 1;
  const std::string& base = api.Base();
  auto curl = [&](std::vector<std::string> args) { return api.Curl(std::move(args)); };
  {
    std::ofstream body(tmp.File("import.json"));
    body << R"({"kind":"block","match_type":"exact","text":")";
    for (int i = 0; i < rules; ++i) body << fmt::format("r{:06}.io\\n", i);
    body << "\"}";
  }
  fmt::print("{} rules, {:.1f} MiB of JSON; resident at the start {:.1f} MiB\n", rules,
             static_cast<double>(std::ifstream(tmp.File("import.json"), std::ios::ate).tellg()) / 1048576.0,
             static_cast<double>(StatusKiB("VmRSS:")) / 1024.0);

  Step("POST /api/dns/rules/import (with its apply)", [&] {
    return curl({"-H", "Content-Type: application/json", "--data-binary", "@" + tmp.File("import.json"),
                 base + "/api/dns/rules/import"});
  });
  Step("GET /api/dns/rules (unpaged)", [&] { return curl({base + "/api/dns/rules"}); });
  Step("GET /api/dns/rules?page=1&size=1000", [&] { return curl({base + "/api/dns/rules?page=1&size=1000"}); });
  Step(fmt::format("GET /api/dns/rules?page={}&size=1000", rules / 1000),
       [&] { return curl({base + fmt::format("/api/dns/rules?page={}&size=1000", rules / 1000)}); });
  Step("GET /api/dns/blocklist?q=r0001&size=500", [&] { return curl({base + "/api/dns/blocklist?q=r0001&size=500"}); });

  // What the apply behind the import does, piece by piece.
  brx::store::Intent in;
  Step("apply piece: load the intent", [&] {
    in = st->LoadIntent(brx::Ctx());
    return fmt::format("{} rules", in.DNSRules.size());
  });
  Step("apply piece: render AdGuard Home's config", [&] {
    return fmt::format("{} bytes", brx::render::AGHConfig(in, {}, {}, nullptr).size());
  });
  Step("apply piece: the snapshot's intent text", [&] { return fmt::format("{} bytes", in.JSON().size()); });
  // How the snapshot text was made before: the whole intent as one document tree first.
  Step("  the same text through one document tree",
       [&] { return fmt::format("{} bytes", brx::MarshalIndentJSON(in.ToJSONValue()).size()); });
  in = brx::store::Intent();
  Step("the whole dry apply pass", [&] {
    app.Apply(brx::Ctx(), "bench");
    return std::string();
  });
  return 0;
}
