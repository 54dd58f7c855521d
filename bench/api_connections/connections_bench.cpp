// The connection list of a large tracker table: the table filled in a namespace of its own
// (60,000 flows by default, about 12 MB as conntrack prints it), then read through the API,
// each read with its wall time, how far it grew the process's resident set at its peak
// (VmHWM after clearing it) and the total it answered. First, for comparison, the same
// listing held whole in memory, as a reader that does not stream would hold it.
//
//   bench_api_connections [flows]      (default 60000)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "api/server.h"
#include "apply/applier.h"
#include "auth/password.h"
#include "common/exec.h"
#include "common/json.h"
#include "logstore/netns.h"
#include "mgmt/http_server.h"
#include "store/demo.h"
#include "store/store.h"
#include "support/conntrack_fill.h"
#include "support/tempdir.h"

using brx::testing::NetnsPair;

namespace {

int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return 0;
}

void resetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, "5", 1) != 1) std::perror("clear_refs");
  ::close(fd);
}

// Runs fn and prints its time and growth above the resident set before it.
void step(const std::string& name, const std::function<std::string()>& fn) {
  const int64_t before = statusKiB("VmRSS:");
  resetPeak();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string note = fn();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("{:<44} {:8.2f} s   grew {:8.1f} MiB at peak   {}\n", name, secs,
             static_cast<double>(statusKiB("VmHWM:") - before) / 1024.0, note);
  std::fflush(stdout);
}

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
  brx::api::Server srv(*st, app);
  brx::mgmt::ServerOptions o;
  o.host = "127.0.0.1";
  brx::mgmt::HttpServer http(o, srv.Handler());
  http.Start();
  st->DB().Exec("INSERT INTO admin_user (username,pw_hash,role,created_utc) VALUES ('bench',?,'admin',?)",
                {brx::auth::HashPassword("bench-pw"), brx::store::nowUTC()});
  // A as the LAN host, so the per-host view has one.
  st->DB().Exec("INSERT OR REPLACE INTO lan_iface (id,address,prefix) VALUES (1,?,24)", {std::string(NetnsPair::kAddrA)});
  const std::string base = "http://127.0.0.1:" + std::to_string(http.Port());

  brx::exec::RealRunner run;
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-b", tmp.File("cookies"), "-c", tmp.File("cookies"), "-o",
                                     tmp.File("reply"), "-w", "%{http_code} %{size_download}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run.Run(brx::Ctx(), argv).out;
  };
  const std::string login = curl({"-H", "Content-Type: application/json", "--data",
                                  R"({"username":"bench","password":"bench-pw"})", base + "/api/login"});
  if (login.rfind("200", 0) != 0) {
    fmt::print(stderr, "login: {}\n", login);
    return 1;
  }
  // The reply's status and size, and what it counted.
  auto get = [&](const std::string& target, const char* member) {
    const std::string status = curl({base + target});
    std::stringstream body;
    body << std::ifstream(tmp.File("reply")).rdbuf();
    std::string counted = "?";
    try {
      const auto j = brx::ParseJSON(body.str());
      if (std::string(member) == "total" && j.is_object()) counted = j["total"].dump() + " total, " +
                                                                    std::to_string(j["rows"].size()) + " rows";
      else if (j.is_object() && !j["hosts"].empty()) counted = j["hosts"][0]["connections"].dump() + " for the top host";
    } catch (const std::exception&) {
    }
    return status + "   " + counted;
  };
  fmt::print("{} flows in the namespace's tracker; resident at the start {:.1f} MiB\n", flows,
             static_cast<double>(statusKiB("VmRSS:")) / 1024.0);
  step("for comparison: the listing held whole", [&] {
    brx::exec::RealRunner whole(size_t{1} << 30);
    const auto r = whole.Run(brx::Ctx(), NetnsPair::In(ns.A(), {"conntrack", "-L", "-o", "extended"}));
    return fmt::format("{:.1f} MiB of text", static_cast<double>(r.out.size()) / 1048576.0);
  });
  step("GET /api/connections", [&] { return get("/api/connections", "total"); });
  step("GET /api/connections?limit=20000", [&] { return get("/api/connections?limit=20000", "total"); });
  step("GET /api/connections?ip=" + source(0), [&] { return get("/api/connections?ip=" + source(0), "total"); });
  step("GET /api/bandwidth/usage", [&] { return get("/api/bandwidth/usage", "hosts"); });
  http.Shutdown(std::chrono::milliseconds(0));
  return 0;
}
