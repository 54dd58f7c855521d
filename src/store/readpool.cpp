#include "store/readpool.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>

#include "common/error.h"
#include "store/bind.h"

namespace brx::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kKeepReaders = 16;    // the threads that may read at once
constexpr std::size_t kKeepStatements = 32;  // per reader; more texts are prepared per use

// The WAL index (its layout is SQLite's file format): a 48-byte header, then the same header
// again; isInit is its byte 12, and the header is rewritten, with a new change counter, by
// every commit.
constexpr std::size_t kIndexHeaderSize = 48;
constexpr std::size_t kIndexIsInit = 12;
constexpr uint32_t kIndexVersion = 3007000;
constexpr int kIndexRegionSize = 32768;

}  // namespace

struct ReadPool::Reader {
  explicit Reader(const std::string& file) : db(file, SQLite::OPEN_READONLY, kBusyTimeoutMs) {}
  SQLite::Database db;
  std::map<std::string, SQLite::Statement, std::less<>> kept;  // after db, so they go first
};

// A connection of its own, open for the pool's life: its lock on the database file keeps
// every other process from taking the database out of WAL mode, and its share of the WAL
// index keeps the index mapped where the marks are read.
struct ReadPool::Watch {
  explicit Watch(const std::string& file) : db(file, SQLite::OPEN_READONLY, kBusyTimeoutMs) {}
  SQLite::Database db;
  const volatile unsigned char* index = nullptr;
};

// SQLite reads a name starting with "file:" as a URI; the store takes such names literally.
ReadPool::ReadPool(const std::string& path) : file_(path.rfind("file:", 0) == 0 ? "./" + path : path) {}

ReadPool::~ReadPool() = default;

ReadPool::Watch* ReadPool::watch() {
  if (auto* w = watchReady_.load(std::memory_order_acquire)) return w;
  std::lock_guard lk(watchMu_);
  if (watchTried_) return watchReady_.load(std::memory_order_acquire);
  watchTried_ = true;
  try {
    auto w = std::make_unique<Watch>(file_);
    {
      SQLite::Statement mode(w->db, "PRAGMA journal_mode");
      if (!mode.executeStep() || mode.getColumn(0).getString() != "wal") return nullptr;
    }
    // A read opens the WAL and maps its index; the index is then asked for through the
    // file's own shared-memory method, so it is the very memory every connection uses.
    w->db.exec("SELECT count(*) FROM sqlite_schema");
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(w->db.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f ||
        !f->pMethods || f->pMethods->iVersion < 2 || !f->pMethods->xShmMap)
      return nullptr;
    void volatile* region = nullptr;
    const int rc = f->pMethods->xShmMap(f, 0, kIndexRegionSize, 0, &region);
    if ((rc != SQLITE_OK && rc != SQLITE_READONLY) || !region) return nullptr;
    w->index = static_cast<const volatile unsigned char*>(region);
    uint32_t version = 0;
    for (std::size_t i = 0; i < sizeof version; ++i) reinterpret_cast<unsigned char*>(&version)[i] = w->index[i];
    if (version != kIndexVersion) return nullptr;
    watch_ = std::move(w);
    watchReady_.store(watch_.get(), std::memory_order_release);
    return watch_.get();
  } catch (const SQLite::Exception&) {
    return nullptr;
  }
}

std::optional<ReadPool::CommitMark> ReadPool::LastCommit() {
  const Watch* w = watch();
  if (!w) return std::nullopt;
  // A commit writes the second copy, then the first: the first read before the second, and
  // both alike, are one whole header.
  CommitMark first, second;
  for (std::size_t i = 0; i < kIndexHeaderSize; ++i) first[i] = w->index[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kIndexHeaderSize; ++i) second[i] = w->index[kIndexHeaderSize + i];
  if (first != second || first[kIndexIsInit] == 0) return std::nullopt;
  return first;
}

std::unique_ptr<ReadPool::Reader> ReadPool::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto r = std::move(idle_.back());
      idle_.pop_back();
      return r;
    }
  }
  return std::make_unique<Reader>(file_);
}

void ReadPool::give(std::unique_ptr<Reader> r) {
  std::lock_guard lk(mu_);
  if (idle_.size() < kKeepReaders) idle_.push_back(std::move(r));
}

std::optional<SqlRow> ReadPool::QueryRow(std::string_view sql, const SqlArgs& args) {
  std::optional<SqlRow> row;
  std::unique_ptr<Reader> r;
  try {
    r = take();
    std::optional<SQLite::Statement> once;
    auto it = r->kept.find(sql);
    if (it == r->kept.end() && r->kept.size() < kKeepStatements)
      it = r->kept.emplace(std::string(sql), SQLite::Statement(r->db, std::string(sql))).first;
    SQLite::Statement& st = it != r->kept.end() ? it->second : once.emplace(r->db, std::string(sql));
    BindAll(st, args);
    if (st.executeStep()) {
      row.emplace();
      const int n = st.getColumnCount();
      row->reserve(n);
      for (int i = 0; i < n; ++i) row->push_back(ReadColumn(st, i));
    }
    // Reset before the reader goes back: a statement left stepping keeps its read
    // transaction, and the next query would see this one's snapshot. A reader that threw is
    // dropped instead.
    st.reset();
    st.clearBindings();
    give(std::move(r));
  } catch (const SQLite::Exception& e) {
    if (r) ThrowSqlError(e, r->db);
    ThrowSqlError(e);
  }
  return row;
}

}  // namespace brx::store
