#include "store/readpool.h"

#include <map>

#include "common/error.h"
#include "store/bind.h"

namespace brx::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kKeepReaders = 16;    // the threads that may read at once
constexpr std::size_t kKeepStatements = 32;  // per reader; more texts are prepared per use

}  // namespace

struct ReadPool::Reader {
  explicit Reader(const std::string& file) : db(file, SQLite::OPEN_READONLY, kBusyTimeoutMs) {}
  SQLite::Database db;
  std::map<std::string, SQLite::Statement, std::less<>> kept;  // after db, so they go first
};

// SQLite reads a name starting with "file:" as a URI; the store takes such names literally.
ReadPool::ReadPool(const std::string& path) : file_(path.rfind("file:", 0) == 0 ? "./" + path : path) {}

ReadPool::~ReadPool() = default;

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
  try {
    auto r = take();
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
    throw Error(e.what());
  }
  return row;
}

}  // namespace brx::store
