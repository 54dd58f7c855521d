// The read side of the log store: the recent view, search and CSV export. Every read runs
// on connections of its own and streams rows through one cursor per file of a day, merged
// newest first, so no read holds more than its page (or limit) of rows in memory.
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/csv.h"
#include "common/error.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "logstore/files.h"
#include "logstore/store.h"

namespace brx::logstore {

namespace {

const std::vector<std::string> kTrafficCols = {"ts_utc", "action",   "src_ip", "src_port",
                                               "dst_ip", "dst_port", "proto",  "reason"};
const std::vector<std::string> kDNSCols = {"ts_utc", "client_ip", "qname", "qtype", "verdict", "category"};

std::string selectList(const std::vector<std::string>& cols) {
  std::string out;
  for (const auto& c : cols) out += c + ",";
  return out + "id";  // the hidden last column orders ties and removes union duplicates
}

// The statements a read runs on every file (two for the traffic address union) and the
// texts bound to ?1, ?2, ...
struct Query {
  std::vector<std::string> sql;
  std::vector<std::string> binds;
};

Query searchQuery(std::string_view stream, std::string_view filter, const std::string& from, const std::string& to,
                  int64_t limit) {
  const bool dns = stream == kDNS;
  const std::string table(stream);
  const std::string cols = selectList(Columns(stream));
  const std::string head = "SELECT " + cols + " FROM " + table + " WHERE ts_utc BETWEEN ?1 AND ?2";
  const std::string tail = fmt::format(" ORDER BY ts_utc DESC, id DESC LIMIT {}", limit);
  Query q{{}, {from, to}};
  const std::string f(filter);
  if (net::ParseIPv4(f) || net::ParseIPv6(f)) {
    q.binds.push_back(f);
    if (dns) {
      q.sql.push_back(head + " AND client_ip=?3" + tail);
    } else {
      q.sql.push_back(head + " AND src_ip=?3" + tail);
      q.sql.push_back(head + " AND dst_ip=?3" + tail);
    }
  } else if (!f.empty()) {
    q.binds.push_back("%" + f + "%");
    q.sql.push_back(head +
                    (dns ? " AND (client_ip LIKE ?3 OR qname LIKE ?3 OR verdict LIKE ?3 OR category LIKE ?3)"
                         : " AND (src_ip LIKE ?3 OR dst_ip LIKE ?3 OR action LIKE ?3 OR reason LIKE ?3)") +
                    tail);
  } else {
    q.sql.push_back(head + tail);
  }
  return q;
}

// Reader handles on the C interface: a read touches every row of a day, and the wrapper's
// per-column objects cost more than the rows themselves.
struct Db {
  sqlite3* h = nullptr;
  ~Db() {
    if (h) sqlite3_close_v2(h);
  }
};
struct Stmt {
  sqlite3_stmt* h = nullptr;
  ~Stmt() {
    if (h) sqlite3_finalize(h);
  }
};

[[noreturn]] void sqlFail(sqlite3* db, int rc) { throw Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)); }

std::string_view columnText(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, size_t(sqlite3_column_bytes(st, i))) : std::string_view{};
}

// One statement over one file, positioned on its current row. Only the time and the id are
// read on every step; the other values when the row is wanted.
struct Cursor {
  sqlite3_stmt* st = nullptr;
  sqlite3* db = nullptr;
  const DayFile* file = nullptr;
  int rank = 0;  // among equal times the lower rank goes first
  size_t ncols = 0;
  std::string ts;
  int64_t id = 0;
  bool has = false;
  bool loaded = false;
  Row row;

  void step() {
    int rc = sqlite3_step(st);
    loaded = false;
    if (rc == SQLITE_DONE) {
      has = false;
      return;
    }
    if (rc != SQLITE_ROW) {
      has = false;
      sqlFail(db, rc);
    }
    has = true;
    ts.assign(columnText(st, 0));
    id = sqlite3_column_int64(st, int(ncols));
  }
  const Row& load() {
    if (loaded) return row;
    row.resize(ncols);
    for (size_t i = 0; i < ncols; ++i) {
      const int c = int(i);
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          row[i] = int64_t(sqlite3_column_int64(st, c));
          break;
        case SQLITE_FLOAT:
          row[i] = sqlite3_column_double(st, c);
          break;
        case SQLITE_NULL:
          row[i] = nullptr;
          break;
        default:
          // Reuse the text's buffer from the row before.
          if (auto* s = std::get_if<std::string>(&row[i]))
            s->assign(columnText(st, c));
          else
            row[i] = std::string(columnText(st, c));
      }
    }
    loaded = true;
    return row;
  }
  bool before(const Cursor& o) const {
    if (ts != o.ts) return ts > o.ts;
    if (rank != o.rank) return rank < o.rank;
    return id > o.id;
  }
};

struct OpenFile {
  Db db;
  std::vector<Stmt> st;
};

void openFile(OpenFile& f, const std::string& path, const Query& q) {
  // A reader's handle is used by one thread at a time (a streamed reply's pieces run one
  // after another, maybe on different workers): no per-call locking inside SQLite.
  int rc = sqlite3_open_v2(path.c_str(), &f.db.h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) sqlFail(f.db.h, rc);
  sqlite3_busy_timeout(f.db.h, 5000);
  // A small page cache per file: a day may have many parts open at once.
  sqlite3_exec(f.db.h, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
  f.st.resize(q.sql.size());
  for (size_t i = 0; i < q.sql.size(); ++i) {
    rc = sqlite3_prepare_v2(f.db.h, q.sql[i].c_str(), -1, &f.st[i].h, nullptr);
    if (rc != SQLITE_OK) sqlFail(f.db.h, rc);
    for (size_t b = 0; b < q.binds.size(); ++b)
      sqlite3_bind_text(f.st[i].h, int(b + 1), q.binds[b].data(), int(q.binds[b].size()), SQLITE_TRANSIENT);
  }
}

// Visits one merged row; returning false stops the scan.
using CursorFn = std::function<bool(Cursor&)>;

// The rows of one day's files, newest first, pulled one at a time. A file that fails is
// skipped when skipBad is set; otherwise the read ends with "logstore: query <path>: <cause>".
// The cursors point into files_ and open_, so a merge stays where it was made.
class DayMerge {
 public:
  DayMerge(std::vector<DayFile> files, const std::vector<int>& ranks, const Query& q, size_t ncols, bool skipBad)
      : files_(std::move(files)), open_(files_.size()), skipBad_(skipBad) {
    for (size_t i = 0; i < files_.size(); ++i) {
      try {
        openFile(open_[i], files_[i].path, q);
      } catch (const std::exception& e) {
        fail(files_[i], e);
        continue;
      }
      for (auto& st : open_[i].st) {
        Cursor c;
        c.st = st.h;
        c.db = open_[i].db.h;
        c.file = &files_[i];
        c.rank = ranks[i];
        c.ncols = ncols;
        cs_.push_back(std::move(c));
      }
    }
    for (auto& c : cs_) step(c);
  }
  DayMerge(const DayMerge&) = delete;
  DayMerge& operator=(const DayMerge&) = delete;

  // The cursor on the next row (valid until the next call); nullptr once the day is read.
  Cursor* next() {
    if (current_) step(*std::exchange(current_, nullptr));
    for (;;) {
      Cursor* best = nullptr;
      for (auto& c : cs_)
        if (c.has && (!best || c.before(*best))) best = &c;
      if (!best) return nullptr;
      // The two halves of the address union meet on a row whose source and destination
      // are both the address: keep it once.
      if (best->file != lastFile_ || best->id != lastId_) {
        lastFile_ = best->file;
        lastId_ = best->id;
        return current_ = best;
      }
      step(*best);
    }
  }

 private:
  void fail(const DayFile& f, const std::exception& e) const {
    if (!skipBad_) throw Error("logstore: query " + f.path + ": " + e.what(), KindOf(e));
  }
  void step(Cursor& c) {
    try {
      c.step();
    } catch (const std::exception& e) {
      fail(*c.file, e);
      // a file read half-way counts as unreadable from here on
      for (auto& o : cs_)
        if (o.file == c.file) o.has = false;
    }
  }

  std::vector<DayFile> files_;
  std::vector<OpenFile> open_;
  std::vector<Cursor> cs_;
  bool skipBad_;
  Cursor* current_ = nullptr;
  const DayFile* lastFile_ = nullptr;
  int64_t lastId_ = 0;
};

// Rows of one day's files, newest first, handed to fn. Returns false when fn stopped the scan.
bool mergeDay(const std::vector<DayFile>& files, const std::vector<int>& ranks, const Query& q, size_t ncols,
              bool skipBad, const CursorFn& fn) {
  DayMerge m(files, ranks, q, ncols, skipBad);
  while (Cursor* c = m.next())
    if (!fn(*c)) return false;
  return true;
}

// Rows in one file of a day (0 when it cannot be read, as the recent view then skips it).
int64_t fileRows(const DayFile& f, std::string_view table) {
  OpenFile of;
  try {
    openFile(of, f.path, Query{{"SELECT count(*) FROM " + std::string(table)}, {}});
  } catch (const std::exception&) {
    return 0;
  }
  return sqlite3_step(of.st[0].h) == SQLITE_ROW ? sqlite3_column_int64(of.st[0].h, 0) : 0;
}

// The files of a stream from the day `from` to the day `to` (both day texts), grouped per
// day, newest day first.
std::vector<std::vector<DayFile>> daysNewestFirst(const std::string& dir, std::string_view stream,
                                                  const std::string& from, const std::string& to) {
  std::map<std::string, std::vector<DayFile>> byDay;
  for (auto& f : ListLogFiles(dir, stream)) {
    if (f.day < from || f.day > to || !f.companion.empty()) continue;
    byDay[f.day].push_back(DayFile{f.path, f.name, f.part});
  }
  std::vector<std::vector<DayFile>> out;
  for (auto it = byDay.rbegin(); it != byDay.rend(); ++it) {
    std::sort(it->second.begin(), it->second.end(), [](const DayFile& a, const DayFile& b) { return a.name < b.name; });
    out.push_back(std::move(it->second));
  }
  return out;
}

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Whether hay holds needle (already lower-case), ignoring ASCII case.
bool holdsFolded(std::string_view hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return foldASCII(a) == b; }) != hay.end();
}

bool containsFolded(const Row& row, const std::string& needle) {
  for (const auto& v : row) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (holdsFolded(*s, needle)) return true;
    } else if (holdsFolded(AsStr(v), needle)) {
      return true;
    }
  }
  return false;
}

// One column of the current row as a JSON value, as the row's Value would marshal.
void appendJSONValue(std::string& out, sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: out += fmt::format_int(sqlite3_column_int64(st, i)).c_str(); break;
    case SQLITE_FLOAT: out += MarshalJSON(Json(sqlite3_column_double(st, i))); break;
    case SQLITE_NULL: out += "null"; break;
    default: AppendJSONString(out, columnText(st, i));
  }
}

// One column of the current row as a CSV field: text neutralised, other values plain.
void appendCSVValue(std::string& out, sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: out += fmt::format_int(sqlite3_column_int64(st, i)).c_str(); break;  // never quoted
    case SQLITE_FLOAT: AppendCSVPlainField(out, AsStr(Value(sqlite3_column_double(st, i)))); break;
    case SQLITE_NULL: AppendCSVPlainField(out, ""); break;
    default: AppendCSVField(out, columnText(st, i));
  }
}

// A search's place: the days still to read, the merge of the one being read, the rows so far.
class SearchState final : public SearchReader {
 public:
  std::vector<std::string> cols;
  Query q;
  int64_t limit = 0;
  int64_t n = 0;
  std::vector<std::vector<DayFile>> days;
  size_t nextDay = 0;
  std::unique_ptr<DayMerge> day;
  bool started = false;
  bool ended = false;
  std::vector<std::string> jsonKeys;  // each member's key with its colon, written once

  // The cursor on the next row, nullptr once the rows (or the limit) are through; the files
  // close as soon as nothing more is read from them.
  Cursor* next() {
    while (!ended) {
      if (n >= limit) break;
      if (day)
        if (Cursor* c = day->next()) {
          ++n;
          return c;
        }
      day.reset();
      if (nextDay == days.size()) break;
      // Among equal times the file earlier in name order goes first.
      std::vector<int> ranks;
      for (size_t i = 0; i < days[nextDay].size(); ++i) ranks.push_back(int(i));
      day = std::make_unique<DayMerge>(std::move(days[nextDay++]), ranks, q, cols.size(), false);
    }
    ended = true;
    day.reset();
    return nullptr;
  }
  bool AppendJSON(std::string& out, size_t upTo) override;
  bool AppendCSV(std::string& out, size_t upTo) override;
  int64_t Count() const override { return n; }
};

bool SearchState::AppendJSON(std::string& out, size_t upTo) {
  if (!started) {
    started = true;
    for (size_t i = 0; i < cols.size(); ++i) {
      std::string k = i ? "," : "{";
      AppendJSONString(k, cols[i]);
      jsonKeys.push_back(k + ":");
    }
    out += '[';
  }
  while (out.size() < upTo) {
    Cursor* c = next();
    if (!c) {
      out += ']';
      return false;
    }
    if (n > 1) out += ',';
    for (size_t i = 0; i < cols.size(); ++i) {
      out += jsonKeys[i];
      appendJSONValue(out, c->st, int(i));
    }
    out += '}';
  }
  return true;
}

bool SearchState::AppendCSV(std::string& out, size_t upTo) {
  if (!started) {
    started = true;
    for (size_t i = 0; i < cols.size(); ++i) out += (i ? "," : "") + cols[i];
    out += '\n';
  }
  while (out.size() < upTo) {
    Cursor* c = next();
    if (!c) return false;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) out += ',';
      appendCSVValue(out, c->st, int(i));
    }
    out += '\n';
  }
  return true;
}

// A search with its days listed; nothing is opened before the first row is asked for.
std::unique_ptr<SearchState> openSearch(const std::string& baseDir, std::string_view stream, std::string_view filter,
                                        SysTime from, SysTime to, int64_t limit) {
  auto s = std::make_unique<SearchState>();
  s->cols = Columns(stream);
  if (limit < 1 || limit > kSearchMaxRows) limit = kSearchMaxRows;
  s->limit = limit;
  s->q = searchQuery(stream, filter, formatTS(from), formatTS(to), limit);
  s->days = daysNewestFirst(baseDir, stream, dayOf(from), dayOf(to));
  return s;
}

}  // namespace

std::unique_ptr<SearchReader> Store::ReadSearch(std::string_view stream, std::string_view filter, SysTime from,
                                                SysTime to, int64_t limit) const {
  return openSearch(BaseDir(), stream, filter, from, to, limit);
}

const std::vector<std::string>& Columns(std::string_view stream) {
  CheckStream(stream);
  return stream == kDNS ? kDNSCols : kTrafficCols;
}

std::string AsStr(const Value& v) {
  struct {
    std::string operator()(std::nullptr_t) const { return ""; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
  } text;
  return std::visit(text, v);
}

std::vector<DayFile> Store::DayFiles(std::string_view stream, std::string_view day) const {
  CheckStream(stream);
  auto days = daysNewestFirst(BaseDir(), stream, std::string(day), std::string(day));
  return days.empty() ? std::vector<DayFile>{} : std::move(days.front());
}

std::vector<Row> Store::Recent(std::string_view stream, std::string_view filter, int64_t limit,
                               int64_t offset) const {
  const auto& cols = Columns(stream);
  const int64_t page = limit >= 1 && limit <= 500 ? limit : 100;
  if (offset < 0) offset = 0;
  const SysTime now = std::chrono::system_clock::now();
  const std::string select = "SELECT " + selectList(cols) + " FROM " + std::string(stream) + " ORDER BY ts_utc DESC, id DESC";
  const std::string needle = ToLowerASCII(filter);
  std::vector<Row> out;
  int64_t skipped = 0;
  for (const auto& files : daysNewestFirst(BaseDir(), stream, dayOf(now - std::chrono::days(kRecentDays)), dayOf(now))) {
    Query q{{select}, {}};
    if (needle.empty() && skipped < offset) {
      // Without a filter a day that ends before the offset is skipped by its count, and a
      // day of one file lets SQLite skip into it.
      int64_t rows = 0;
      for (const auto& f : files) rows += fileRows(f, stream);
      if (skipped + rows <= offset) {
        skipped += rows;
        continue;
      }
      if (files.size() == 1) {
        q.sql[0] += fmt::format(" LIMIT -1 OFFSET {}", offset - skipped);
        skipped = offset;
      }
    }
    // Within a day the highest part goes first, the file without a part number last.
    std::vector<int> ranks;
    for (const auto& f : files) ranks.push_back(-f.part);
    bool more = mergeDay(files, ranks, q, cols.size(), true, [&](Cursor& c) {
      if (!needle.empty() && !containsFolded(c.load(), needle)) return true;
      if (skipped < offset) {
        ++skipped;
        return true;
      }
      out.push_back(c.load());
      return int64_t(out.size()) < page;
    });
    if (!more) break;
  }
  return out;
}

void Store::ScanSearch(std::string_view stream, std::string_view filter, SysTime from, SysTime to, int64_t limit,
                       const RowFn& fn) const {
  auto r = openSearch(BaseDir(), stream, filter, from, to, limit);
  while (Cursor* c = r->next())
    if (!fn(c->load())) return;
}

int64_t Store::SearchJSON(std::string_view stream, std::string_view filter, SysTime from, SysTime to, int64_t limit,
                          std::string& out) const {
  auto r = ReadSearch(stream, filter, from, to, limit);
  while (r->AppendJSON(out, SIZE_MAX)) {
  }
  return r->Count();
}

std::vector<Row> Store::Search(std::string_view stream, std::string_view filter, SysTime from, SysTime to,
                               int64_t limit) const {
  std::vector<Row> out;
  ScanSearch(stream, filter, from, to, limit, [&](const Row& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

void Store::ExportCSV(std::string_view stream, std::string_view filter, SysTime from, SysTime to,
                      std::string& out) const {
  auto r = ReadSearch(stream, filter, from, to, kSearchMaxRows);
  while (r->AppendCSV(out, SIZE_MAX)) {
  }
}

std::string Store::Export(std::string_view stream, std::string_view filter, SysTime from, SysTime to,
                          const std::string& outPath) const {
  Columns(stream);  // an unknown stream fails before the file is made
  auto ioFail = [&](int err) {
    return Error("logstore: export " + outPath + ": " + std::strerror(err), ErrorKind::IO);
  };
  const auto parent = std::filesystem::path(outPath).parent_path().string();
  if (!parent.empty()) fs::MakeDirs(parent, 0750);
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw ioFail(errno);
  std::string buf;
  auto flush = [&] {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ioFail(errno);
      off += size_t(n);
    }
    buf.clear();
  };
  try {
    auto r = ReadSearch(stream, filter, from, to, kSearchMaxRows);
    for (bool more = true; more; flush()) more = r->AppendCSV(buf, 64u << 10);
    if (::close(std::exchange(fd, -1)) != 0) throw ioFail(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(outPath.c_str());
    throw;
  }
  return outPath;
}

std::optional<SysTime> Store::NewestTime(std::string_view stream, int days) const {
  CheckStream(stream);
  const SysTime now = std::chrono::system_clock::now();
  // Rows filed under a future day (a clock set back) count too.
  const Query q{{"SELECT max(ts_utc), 0 FROM " + std::string(stream)}, {}};
  for (const auto& files : daysNewestFirst(BaseDir(), stream, dayOf(now - std::chrono::days(days)), "9999-12-31")) {
    std::string best;
    std::vector<int> ranks(files.size(), 0);
    mergeDay(files, ranks, q, 1, true, [&](Cursor& c) {
      best = std::max(best, c.ts);
      return true;
    });
    if (auto t = ParseRFC3339(best)) return t;
  }
  return std::nullopt;
}

}  // namespace brx::logstore
