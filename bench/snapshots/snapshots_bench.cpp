// What the snapshots cost on disk after many changes through the API: a change at a time
// (a port forward's note) on a small intent, and the same on an intent of many DNS rules
// against the database holding that intent's first snapshot. Each box is a dry applier
// and the API server on loopback in a temporary directory; curl is the client.
//
//   bench_snapshots [changes] [rules] [big changes]     (default 10000 200000 100)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "api/server.h"
#include "apply/applier.h"
#include "auth/password.h"
#include "common/exec.h"
#include "mgmt/http_server.h"
#include "store/demo.h"
#include "store/snapshots.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace {

// One box: the store, a dry applier, the API on an ephemeral loopback port, a signed-in admin.
struct Box {
  // Members are destroyed in reverse order, so http goes before srv, app and st, and none,
  // declared ahead of app, outlives it.
  brx::testing::TempDir tmp;
  std::unique_ptr<brx::store::Store> st;
  brx::exec::FakeRunner none;
  std::unique_ptr<brx::apply::Applier> app;
  std::unique_ptr<brx::api::Server> srv;
  std::unique_ptr<brx::mgmt::HttpServer> http;
  std::string base;
  brx::exec::RealRunner run;

  // Order matters: the store is seeded before the applier and server are built on it, the server
  // is started before its port is read, and the admin row exists before curl signs in.
  Box() {
    st = brx::store::Store::Open(tmp.File("intent.db"));
    brx::store::SeedDemo(*st, brx::Ctx());
    // Every system file the applier would touch is pointed into the temporary directory.
    auto paths = brx::apply::pathsFor(tmp.File("data"));
    paths.TimesyncdConf = tmp.File("timesyncd.conf");
    paths.AptConfDir = tmp.File("apt.conf.d");
    paths.SSHDropIn = tmp.File("sshd-dropin.conf");
    paths.AGHDataDir = tmp.File("agh");
    app = std::make_unique<brx::apply::Applier>(*st, paths, none);
    app->DryRun = true;
    srv = std::make_unique<brx::api::Server>(*st, *app);
    brx::mgmt::ServerOptions o;
    o.host = "127.0.0.1";
    http = std::make_unique<brx::mgmt::HttpServer>(o, srv->Handler());
    http->Start();
    st->DB().Exec("INSERT INTO admin_user (username,pw_hash,role,created_utc) VALUES ('bench',?,'admin',?)",
                  {brx::auth::HashPassword("bench-pw"), brx::store::nowUTC()});
    base = "http://127.0.0.1:" + std::to_string(http->Port());
    Must("login", Curl({"-H", "Content-Type: application/json", "--data", R"({"username":"bench","password":"bench-pw"})",
                        base + "/api/login"}));
  }
  ~Box() { http->Shutdown(std::chrono::milliseconds(0)); }

  // curl writes the body to the reply file and prints only the status code, so the returned text
  // is, for example, "200"; the shared cookie file carries the session from the login to each
  // later call.
  std::string Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-b", tmp.File("cookies"), "-c", tmp.File("cookies"), "-o",
                                     tmp.File("reply"), "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run.Run(brx::Ctx(), argv).out;
  }
  static void Must(const std::string& what, const std::string& status) {
    // Anything other than exactly "200" throws, including curl's "000" when no connection is made.
    if (status != "200") throw std::runtime_error(what + ": HTTP " + status);
  }
  void Change(int n) {
    // For n = 7 the body is {"note":"change 7"}; the doubled braces are fmt's escape for literal
    // ones.
    Must(fmt::format("change {}", n), Curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data",
                                            fmt::format(R"({{"note":"change {}"}})", n), base + "/api/portforwards/1"}));
  }
  // The database file and its log, with the log checkpointed first when asked.
  std::pair<double, double> MiB(bool checkpoint) {
    // A TRUNCATE checkpoint copies the log into the database and empties the log, so the database
    // size alone holds the data.
    if (checkpoint) st->DB().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::error_code ec;
    const double db = double(std::filesystem::file_size(tmp.File("intent.db"))) / 1048576.0;
    // The non-throwing overload makes a missing log count as 0 MiB, while a missing database file
    // throws.
    const auto wal = std::filesystem::file_size(tmp.File("intent.db-wal"), ec);
    return {db, ec ? 0.0 : double(wal) / 1048576.0};
  }
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int rules = argc > 2 ? std::stoi(argv[2]) : 200000;
  const int bigChanges = argc > 3 ? std::stoi(argv[3]) : 100;
  try {
    {
      // Each box lives in its own block, so the first one's server is shut down before the second
      // is built.
      Box box;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 1; i <= changes; ++i) box.Change(i);
      // Sizes are taken without a checkpoint, as the changes left them.
      const auto [db, wal] = box.MiB(false);
      fmt::print("{} changes through the API in {:.0f} s: intent.db {:.1f} MiB, -wal {:.1f} MiB, {} snapshots kept "
                 "(goal: under 50 MB)\n",
                 changes, Since(t0), db, wal, brx::store::CountSnapshots(*box.st));
      std::fflush(stdout);
    }
    {
      Box box;
      {
        std::ofstream body(box.tmp.File("import.json"));
        body << R"({"kind":"block","match_type":"exact","text":")";
        // The escaped \n is written as two characters, which the JSON decodes to a newline: i = 7
        // adds "r000007.example" and a line break.
        for (int i = 0; i < rules; ++i) body << fmt::format("r{:06}.example\\n", i);
        body << "\"}";
      }
      // --data-binary sends the file's bytes unchanged; the stream above has already closed, so
      // the file is complete.
      Box::Must("import", box.Curl({"-H", "Content-Type: application/json", "--data-binary",
                                    "@" + box.tmp.File("import.json"), box.base + "/api/dns/rules/import"}));
      const int64_t first = brx::store::CountSnapshots(*box.st);
      // The checkpointed size after the import is the baseline db1 for the ratio below.
      const auto [db1, wal1] = box.MiB(true);
      fmt::print("{} DNS rules, {} snapshot(s): intent.db {:.1f} MiB (log checkpointed)\n", rules, first, db1);
      std::fflush(stdout);
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 1; i <= bigChanges; ++i) box.Change(i);
      // Measured twice, first as left (database plus log), then checkpointed; the ratio compares
      // checkpointed sizes, so 30 MiB against a 12 MiB baseline prints 2.50x.
      const auto [db2, wal2] = box.MiB(false);
      const auto [db3, wal3] = box.MiB(true);
      fmt::print("after {} changes in {:.0f} s: intent.db {:.1f} MiB with -wal {:.1f} MiB; checkpointed {:.1f} MiB = "
                 "{:.2f}x the first (goal: under 3x); {} snapshots kept\n",
                 bigChanges, Since(t0), db2, wal2, db3, db3 / db1, brx::store::CountSnapshots(*box.st));
    }
  } catch (const std::exception& e) {
    // Any failed request or database error ends the run with status 1.
    fmt::print(stderr, "bench_snapshots: {}\n", e.what());
    return 1;
  }
  return 0;
}
