// The log routes' handlers (search with the endpoint's largest limit, CSV export) over one
// day of traffic rows, each in a process of its own so its peak RSS is its own, against
// the sqlite3 shell running the same statement on the same file. Start-up is taken off both
// sides, and each figure is the median of interleaved rounds.
//
//   bench_api_logs [rows [rounds]]      (default: 1000000 rows, 7 rounds)
//
// A search of 5000 rows takes a few milliseconds against a start-up of about a hundred on a
// loaded machine, so its figure wants more rounds than the export's.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/areas.h"
#include "api/reply.h"
#include "api/server.h"
#include "apply/applier.h"
#include "bench/support/spawn.h"
#include "common/exec.h"
#include "daemon/adapters.h"
#include "logstore/store.h"
#include "store/store.h"

namespace {

using namespace brx;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

struct Run {
  int64_t rssKiB = 0;
  double seconds = 0;
  double cpu = 0;  // user + system
};

Run spawn(std::vector<std::string> argv, const std::string& out) {
  double cpu = 0;
  auto [rss, s] = bench::SpawnMeasured(std::move(argv), out, &cpu);
  return Run{rss, s, cpu};
}

// The child: one request to one handler, the reply's body to standard output.
int runOp(const std::string& op, const std::string& dir, const std::string& query) {
  auto st = store::Store::Open(dir + "/intent.db");
  exec::FakeRunner runner;
  apply::Applier app(*st, apply::pathsFor(dir + "/data"), runner);
  logstore::Options o;
  o.MinFreeBytes = 0;
  auto logs = logstore::Store::Open(dir + "/logs", o);
  api::Hooks hooks;
  hooks.Logs = daemon::LogRoutes(*logs, *st);
  api::Server srv(*st, app, std::move(hooks));
  if (op == "fill") {
    const int rows = std::stoi(query);
    const SysTime day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    std::vector<logstore::TrafficRow> batch;
    const int64_t step = 86'000'000'000LL / rows;
    for (int i = 0; i < rows; ++i) {
      batch.push_back(logstore::TrafficRow{day + std::chrono::microseconds(i * step), "DROP",
                                           fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255),
                                           1000 + i % 50000, "198.51.100.2", 443, "TCP", "brx-DROP geoip"});
      if (batch.size() == 20000) logs->WriteTrafficBatch(batch), batch.clear();
    }
    logs->WriteTrafficBatch(batch);
    return 0;
  }
  mgmt::Request req{mgmt::http::verb::get, "/api/logs/" + op + "?" + query, 11};
  mgmt::Peer peer{};
  mgmt::Response res;
  Ctx ctx;
  api::Call c{ctx, req, peer, res, "", std::nullopt};
  try {
    if (op == "search") srv.Area<api::LogsArea>().handleLogSearch(c);
    if (op == "export") srv.Area<api::LogsArea>().handleLogExport(c);
  } catch (const std::exception& e) {
    api::writeError(res, e);
  }
  if (res.result_int() != 200) return fmt::print(stderr, "{}: {}\n", res.result_int(), res.body()), 1;
  // A streamed reply is consumed as the server sends it: each piece made into the buffer
  // the one before used, then written out.
  std::string piece = std::move(res.body());
  auto next = res.TakeStream();
  fwrite(piece.data(), 1, piece.size(), stdout);
  for (bool more = bool(next); more;) {
    piece.clear();
    more = next(piece);
    fwrite(piece.data(), 1, piece.size(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--op") return runOp(argv[2], argv[3], argv[4]);
  const int rows = argc > 1 ? std::stoi(argv[1]) : 1000000;
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  const auto dir = stdfs::temp_directory_path() / fmt::format("brx-api-logs-bench-{}", ::getpid());
  stdfs::create_directories(dir);
  const std::string d = dir.string(), out = (dir / "out").string();
  auto t0 = Clock::now();
  spawn({self, "--op", "fill", d, std::to_string(rows)}, "/dev/null");
  const SysTime day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::string db = d + "/logs/traffic-" + logstore::dayOf(day) + ".db";
  fmt::print("day of {} traffic rows ({} MiB), written in {:.1f} s\n", rows, stdfs::file_size(db) >> 20,
             std::chrono::duration<double>(Clock::now() - t0).count());
  const std::string from = logstore::formatTS(day), to = logstore::formatTS(day + std::chrono::hours(24));
  const std::string sql = fmt::format(
      "SELECT ts_utc,action,src_ip,src_port,dst_ip,dst_port,proto,reason FROM traffic WHERE ts_utc BETWEEN '{}' AND "
      "'{}' ORDER BY ts_utc DESC, id DESC LIMIT ",
      from, to);
  const std::string window = "from=" + logstore::dayOf(day) + "&to=" + logstore::dayOf(day + std::chrono::hours(24));
  spawn({"sqlite3", "-readonly", db, "SELECT count(*), sum(length(reason)) FROM traffic"}, "/dev/null");  // warm
  struct Case {
    const char* what;
    const char* op;
    std::string query;
    int64_t n;
    std::vector<std::string> cli;
  } cases[] = {
      {"GET /api/logs/search limit=5000", "search", window + "&limit=5000", 5000,
       {"sqlite3", "-readonly", "-json", db, sql + "5000"}},
      {"GET /api/logs/export", "export", window, logstore::kSearchMaxRows,
       {"sqlite3", "-readonly", "-csv", "-header", db, sql + std::to_string(logstore::kSearchMaxRows)}},
  };
  // Both sides get the same treatment: each run's start-up (a child that opens its files and
  // answers nothing) is measured in the same round and taken off, and the figures are the
  // medians of interleaved rounds.
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 7;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (auto& c : cases) {
    std::vector<double> ours, theirs, oursCPU, theirsCPU;
    int64_t ourRSS = 0, theirRSS = 0;
    uintmax_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      const Run usFloor = spawn({self, "--op", "none", d, ""}, "/dev/null");
      const Run us = spawn({self, "--op", c.op, d, c.query}, out);
      bytes = stdfs::file_size(out);
      const Run themFloor = spawn({"sqlite3", "-readonly", db, "SELECT 1"}, "/dev/null");
      const Run them = spawn(c.cli, out);
      ours.push_back(std::max(1e-6, us.seconds - usFloor.seconds));
      theirs.push_back(std::max(1e-6, them.seconds - themFloor.seconds));
      oursCPU.push_back(std::max(1e-6, us.cpu - usFloor.cpu));
      theirsCPU.push_back(std::max(1e-6, them.cpu - themFloor.cpu));
      ourRSS = std::max(ourRSS, us.rssKiB);
      theirRSS = std::max(theirRSS, them.rssKiB);
    }
    const double a = median(ours), b = median(theirs);
    fmt::print("  {:<34} {:>7} rows {:>6} KiB  brx {:>8.0f} rows/s {:>6} KiB RSS   sqlite3 {:>8.0f} rows/s {:>6} KiB RSS   "
               "speed {:.2f}x, CPU time {:.2f}x (goal 0.9x)\n",
               c.what, c.n, bytes >> 10, double(c.n) / a, ourRSS, double(c.n) / b, theirRSS, b / a,
               median(theirsCPU) / median(oursCPU));
  }
  stdfs::remove_all(dir);
}
