// Rows per second into one day's traffic file: the log store under its real settings (a
// 512 MiB cap, so every write checks the file sizes, and the free-space floor) beside a
// plain sqlite3 loop with the same schema, pragmas and one prepared INSERT (the ceiling),
// per row and in the same batches as the batched writer.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/timefmt.h"
#include "logstore/store.h"

namespace {

using namespace brx::logstore;

const brx::SysTime kDay = *brx::ParseRFC3339("2026-03-01T00:00:00Z");

std::string BenchDir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("brx-bench-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

TrafficRow Row(int64_t i) {
  return TrafficRow{kDay + std::chrono::microseconds(i * 7),
                    "DROP",
                    "203.0.113." + std::to_string(i % 250),
                    1024 + i % 60000,
                    "198.51.100.2",
                    22,
                    "TCP",
                    "brx-DROP geoip"};
}

void BM_StoreWriteTraffic(benchmark::State& state) {
  const std::string dir = BenchDir("store");
  auto store = Store::Open(dir);
  store->SetCaps(512, {});
  int64_t i = 0;
  for (auto _ : state) store->WriteTraffic(Row(i++));
  state.SetItemsProcessed(i);
  store->Close();
  std::filesystem::remove_all(dir);
}

// Chunks of 4096 fresh rows, made outside the timing, each handed to write.
template <class F>
void WriteChunks(benchmark::State& state, F write) {
  std::vector<TrafficRow> chunk(4096);
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& r : chunk) r = Row(i++);
    state.ResumeTiming();
    write(chunk);
  }
  state.SetItemsProcessed(i);
}

// What the traffic ingestion does under load: a transaction per chunk of 4096 rows.
void BM_StoreWriteTrafficBatch(benchmark::State& state) {
  const std::string dir = BenchDir("batch");
  auto store = Store::Open(dir);
  store->SetCaps(512, {});
  WriteChunks(state, [&](const std::vector<TrafficRow>& chunk) { store->WriteTrafficBatch(chunk); });
  store->Close();
  std::filesystem::remove_all(dir);
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// One day's traffic file opened the way the store opens it, with its one prepared INSERT.
struct PlainDb {
  std::string dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;

  explicit PlainDb(const char* name) : dir(BenchDir(name)) {
    check(sqlite3_open_v2((dir + "/traffic-2026-03-01.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr),
          db);
    sqlite3_busy_timeout(db, 5000);
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE TABLE traffic (id INTEGER PRIMARY KEY, ts_utc TEXT NOT NULL, action TEXT NOT NULL, "
                       "src_ip TEXT NOT NULL, src_port INTEGER, dst_ip TEXT NOT NULL, dst_port INTEGER, proto TEXT, reason TEXT);"
                       "CREATE INDEX idx_traffic_src ON traffic(src_ip, ts_utc);"
                       "CREATE INDEX idx_traffic_dst ON traffic(dst_ip, ts_utc);"
                       "CREATE INDEX idx_traffic_ts ON traffic(ts_utc);",
                       nullptr, nullptr, nullptr),
          db);
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO traffic(ts_utc,action,src_ip,src_port,dst_ip,dst_port,proto,reason) "
                             "VALUES(?,?,?,?,?,?,?,?)",
                             -1, &st, nullptr),
          db);
  }
  ~PlainDb() {
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }

  void Insert(const TrafficRow& r) {
    const std::string ts = brx::FormatRFC3339Micro(r.TsUTC);  // the same text work as the store
    sqlite3_bind_text(st, 1, ts.data(), int(ts.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, r.Action.data(), int(r.Action.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, r.SrcIP.data(), int(r.SrcIP.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 4, r.SrcPort);
    sqlite3_bind_text(st, 5, r.DstIP.data(), int(r.DstIP.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, r.DstPort);
    sqlite3_bind_text(st, 7, r.Proto.data(), int(r.Proto.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 8, r.Reason.data(), int(r.Reason.size()), SQLITE_STATIC);
    check(sqlite3_step(st), db);
    sqlite3_reset(st);
  }
};

// The ceiling of the per-row writer: one autocommit INSERT per row.
void BM_PlainSqliteInsert(benchmark::State& state) {
  PlainDb p("plain");
  int64_t i = 0;
  for (auto _ : state) p.Insert(Row(i++));
  state.SetItemsProcessed(i);
}

// The ceiling of the batched writer: the same chunks of 4096 rows, one transaction each.
void BM_PlainSqliteInsertBatch(benchmark::State& state) {
  PlainDb p("plainbatch");
  WriteChunks(state, [&](const std::vector<TrafficRow>& chunk) {
    check(sqlite3_exec(p.db, "BEGIN", nullptr, nullptr, nullptr), p.db);
    for (const auto& r : chunk) p.Insert(r);
    check(sqlite3_exec(p.db, "COMMIT", nullptr, nullptr, nullptr), p.db);
  });
}

// Interleaved repetitions so both loops see the same disk and cache weather.
BENCHMARK(BM_PlainSqliteInsert)->MinTime(3)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_StoreWriteTraffic)->MinTime(3)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_PlainSqliteInsertBatch)->MinTime(3)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_StoreWriteTrafficBatch)->MinTime(3)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
