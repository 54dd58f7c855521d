// Search, export and the recent view over one day of traffic rows, against the sqlite3
// command-line shell running the same statement on the same file. Prints rows/s and the
// peak resident memory each read added, for two day sizes (memory must not grow with it).
//
//   bench_logstore_search [rows...]      (default: 250000 1000000)
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/spawn.h"
#include "common/timefmt.h"
#include "logstore/source.h"
#include "logstore/store.h"

namespace {

using namespace brx;
using namespace brx::logstore;
using Clock = std::chrono::steady_clock;

std::pair<int64_t, double> spawn(std::vector<std::string> argv, const std::string& out) {
  return brx::bench::SpawnMeasured(std::move(argv), out);
}

std::pair<int64_t, double> cli(const std::string& db, const std::string& sql, const std::string& out) {
  return spawn({"sqlite3", "-readonly", "-csv", db, sql}, out);
}

std::string self;  // this program, for the read of each measurement in a process of its own

// One read of ours in a fresh process, so its peak RSS is its own.
std::pair<int64_t, double> ours(const std::string& op, const std::string& dir, SysTime day, int rows,
                                const std::string& out) {
  return spawn({self, "--op", op, dir, std::to_string(std::chrono::system_clock::to_time_t(day)), std::to_string(rows), out},
               "/dev/null");
}

const char* kCols = "ts_utc,action,src_ip,src_port,dst_ip,dst_port,proto,reason";

void fill(Store& s, SysTime day, int rows) {
  std::vector<TrafficRow> batch;
  const int64_t step = 86'000'000'000LL / rows;  // spread over the day, in microseconds
  for (int i = 0; i < rows; ++i) {
    batch.push_back(TrafficRow{day + std::chrono::microseconds(i * step), i % 1000 == 0 ? "DNAT" : "DROP",
                               fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255), 1000 + i % 50000,
                               "198.51.100.2", 443, "TCP", i % 1000 == 0 ? "brx-DNAT published" : "brx-DROP geoip"});
    if (batch.size() == 20000) {
      s.WriteTrafficBatch(batch);
      batch.clear();
    }
  }
  s.WriteTrafficBatch(batch);
  s.Close();
}

void report(const char* what, int64_t rows, std::pair<int64_t, double> us, std::pair<int64_t, double> them) {
  fmt::print("  {:<32} {:>8} rows  brx {:>9.0f} rows/s {:>6} KiB RSS   sqlite3 {:>9.0f} rows/s {:>6} KiB RSS   speed {:.2f}x\n",
             what, rows, rows / us.second, us.first, rows / them.second, them.first, them.second / us.second);
}

// The child side: one read over the day, output to out (export) or counted.
int runOp(const std::string& op, const std::string& dir, SysTime day, int rows, const std::string& out) {
  Options o;
  o.MinFreeBytes = 0;
  auto s = Store::Open(dir, o);
  const SysTime end = day + std::chrono::hours(24);
  int64_t n = 0;
  auto count = [&](const Row&) { return ++n, true; };
  if (op == "fill") fill(*s, day, rows);
  if (op == "search") s->ScanSearch(kTraffic, "", day, end, kSearchMaxRows, count);
  if (op == "export") s->Export(kTraffic, "", day, end, out);
  if (op == "search-text") s->ScanSearch(kTraffic, "DNAT", day, end, kSearchMaxRows, count);
  if (op == "recent-last") n = int64_t(s->Recent(kTraffic, "", 100, rows - 100).size());
  if (op == "recent-filter") n = int64_t(s->Recent(kTraffic, "published", 500, 0).size());
  fmt::print("{}\n", n);
  return 0;
}

void runDay(int rows) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("brx-search-bench-{}", ::getpid());
  std::filesystem::remove_all(dir);
  const std::string d = dir.string();
  const SysTime day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  auto t0 = Clock::now();
  // Written by a child too: this process stays small, and a child's peak RSS starts from it.
  std::filesystem::create_directories(dir);
  ours("fill", d, day, rows, "/dev/null");
  const std::string db = (dir / ("traffic-" + dayOf(day) + ".db")).string();
  fmt::print("day of {} rows ({} MiB), written in {:.1f} s\n", rows, std::filesystem::file_size(db) >> 20,
             std::chrono::duration<double>(Clock::now() - t0).count());
  const std::string from = formatTS(day), to = formatTS(day + std::chrono::hours(24));
  const std::string range = fmt::format("ts_utc BETWEEN '{}' AND '{}'", from, to);
  const std::string order = " ORDER BY ts_utc DESC, id DESC";
  const std::string out = (dir / "out.csv").string();
  // Warm the page cache for both sides alike.
  cli(db, "SELECT count(*), sum(length(reason)) FROM traffic", out);
  auto base = ours("none", d, day, rows, out);
  fmt::print("  (peak RSS of a process of ours that opens the store and reads nothing: {} KiB; of this driver: "
             "the same floor)\n",
             base.first);

  const std::string all = fmt::format("SELECT {} FROM traffic WHERE {}{} LIMIT {}", kCols, range, order, kSearchMaxRows);
  report("search, no filter", kSearchMaxRows, ours("search", d, day, rows, out), cli(db, all, "/dev/null"));
  report("export to CSV", kSearchMaxRows, ours("export", d, day, rows, out), cli(db, all, out));
  report("search, text filter (whole day)", rows, ours("search-text", d, day, rows, out),
         cli(db,
             fmt::format("SELECT {} FROM traffic WHERE {} AND (src_ip LIKE '%DNAT%' OR dst_ip LIKE '%DNAT%' OR "
                         "action LIKE '%DNAT%' OR reason LIKE '%DNAT%'){} LIMIT {}",
                         kCols, range, order, kSearchMaxRows),
             "/dev/null"));
  report("recent, last page (whole day)", rows, ours("recent-last", d, day, rows, out),
         cli(db, fmt::format("SELECT {} FROM traffic{} LIMIT 100 OFFSET {}", kCols, order, rows - 100), "/dev/null"));
  report("recent, filter (whole day)", rows, ours("recent-filter", d, day, rows, out),
         cli(db,
             fmt::format("SELECT {} FROM traffic WHERE action LIKE '%published%' OR src_ip LIKE '%published%' OR "
                         "dst_ip LIKE '%published%' OR reason LIKE '%published%' OR proto LIKE '%published%'{} LIMIT 500",
                         kCols, order),
             "/dev/null"));
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--op")
    return runOp(argv[2], argv[3], std::chrono::system_clock::from_time_t(std::stoll(argv[4])), std::stoi(argv[5]),
                 argv[6]);
  self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {250000, 1000000};
  for (int n : sizes) runDay(n);
}
