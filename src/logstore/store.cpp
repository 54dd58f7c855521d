/*
 * Writes the traffic and DNS streams into one SQLite file per stream and UTC day, moving on to
 * numbered part files when a file reaches its size cap. Every write takes mu_, passes the
 * free-space floor (guardDisk), gets the open writer for its stream and day (writerFor, which
 * opens or rolls files through openDayFile), and inserts through that writer's prepared statement.
 * Rows dropped by the floor and rows whose insert or commit failed are counted separately, and
 * each count is logged at most once per report interval. Writers stay open in writers_, one per
 * stream, until the day changes, the cap is reached, or Close or dropWriter removes them.
 */
#include "logstore/store.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/error.h"
#include "common/displaytext.h"
#include "common/sqlite_shm.h"
#include "logstore/files.h"

namespace brx::logstore {

namespace {

constexpr int64_t kMiB = 1048576;

// Each stream has a name, a schema that runs on every open, and an insert. The insert's first
// placeholder is always the timestamp; the rest are filled by the stream's binder.
struct StreamDef {
  const char* name;
  const char* schema;
  const char* insert;
};

// Each address index pairs an address column with ts_utc, which matches the read side's
// address-equality plus time-range queries. The plain ts_utc index serves unfiltered reads ordered
// by time.
const StreamDef kStreams[] = {
    {kTraffic,
     "CREATE TABLE IF NOT EXISTS traffic ("
     "id INTEGER PRIMARY KEY, ts_utc TEXT NOT NULL, action TEXT NOT NULL, src_ip TEXT NOT NULL, "
     "src_port INTEGER, dst_ip TEXT NOT NULL, dst_port INTEGER, proto TEXT, reason TEXT);"
     "CREATE INDEX IF NOT EXISTS idx_traffic_src ON traffic(src_ip, ts_utc);"
     "CREATE INDEX IF NOT EXISTS idx_traffic_dst ON traffic(dst_ip, ts_utc);"
     "CREATE INDEX IF NOT EXISTS idx_traffic_ts ON traffic(ts_utc);",
     "INSERT INTO traffic(ts_utc,action,src_ip,src_port,dst_ip,dst_port,proto,reason) VALUES(?,?,?,?,?,?,?,?)"},
    {kDNS,
     "CREATE TABLE IF NOT EXISTS dns ("
     "id INTEGER PRIMARY KEY, ts_utc TEXT NOT NULL, client_ip TEXT NOT NULL, qname TEXT NOT NULL, "
     "qtype TEXT, verdict TEXT NOT NULL, category TEXT);"
     "CREATE INDEX IF NOT EXISTS idx_dns_client ON dns(client_ip, ts_utc);"
     "CREATE INDEX IF NOT EXISTS idx_dns_ts ON dns(ts_utc);",
     "INSERT INTO dns(ts_utc,client_ip,qname,qtype,verdict,category) VALUES(?,?,?,?,?,?)"},
};

const StreamDef* findStream(std::string_view name) {
  for (const auto& s : kStreams)
    if (name == s.name) return &s;
  return nullptr;
}

[[noreturn]] void unknownStream(std::string_view name) {
  throw Error("logstore: unknown stream " + Quote(name), ErrorKind::BadInput);
}

// A file that cannot be stat'ed counts as 0 bytes, so a WAL file that does not exist adds nothing
// to onDiskSize.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

void CheckStream(std::string_view stream) {
  if (!findStream(stream)) unknownStream(stream);
}

FreeSpaceProbe StatvfsProbe() {
  return [](const std::string& path) -> std::optional<uint64_t> {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    // Counts the blocks available to unprivileged users times the fragment size, so blocks
    // reserved for root are not counted as free.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  };
}

std::string formatTS(SysTime t) { return FormatRFC3339Micro(t); }

// The instant is floored to its UTC day. The zero-padded "YYYY-MM-DD" text sorts in time order,
// which the day range comparisons in daysNewestFirst rely on.
std::string dayOf(SysTime t) {
  auto dp = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{dp};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The -wal file is included because committed rows can sit there until a checkpoint; overCap
// measures a file by this sum.
int64_t onDiskSize(const std::string& path) { return fileSize(path) + fileSize(path + "-wal"); }

struct Store::dayWriter {
  std::string stream;
  std::string day;
  int part = 0;
  std::string path;
  // The statement goes before the handle it was prepared on.
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<SQLite::Statement> insert;

  ~dayWriter() {
    insert.reset();
    db.reset();
  }
};

// Rows one stream lost for one reason, told at most once per report interval.
struct Store::lossCount {
  uint64_t total = 0;
  uint64_t unreported = 0;
  std::optional<std::chrono::steady_clock::time_point> lastReport;

  void add(uint64_t n) {
    total += n;
    unreported += n;
  }
  // A first loss is due at once, since lastReport is empty. After a report, further losses wait
  // until the full interval has passed since that report.
  bool reportDue(std::chrono::steady_clock::time_point now, std::chrono::milliseconds interval) const {
    return unreported > 0 && (!lastReport || now - *lastReport >= interval);
  }
  void reported(std::chrono::steady_clock::time_point now) {
    unreported = 0;
    lastReport = now;
  }
};

// Free-space floor state: one probe answer for the directory, a drop count per stream.
struct Store::diskGuard {
  std::optional<std::chrono::steady_clock::time_point> lastProbe;
  bool below = false;
  uint64_t lastFree = 0;
  std::map<std::string, lossCount, std::less<>> drops;
};

// Rows whose insert or commit failed, per stream, with the last cause.
struct Store::writeFailures {
  struct stream {
    lossCount lost;
    std::string lastError;
  };
  std::map<std::string, stream, std::less<>> streams;
};

Store::Store(std::string baseDir, Options opts)
    : baseDir_(std::move(baseDir)),
      opts_(std::move(opts)),
      guard_(std::make_unique<diskGuard>()),
      failures_(std::make_unique<writeFailures>()) {}

// Close can throw the first writer's close error; the destructor swallows it so destruction never
// throws.
Store::~Store() {
  try {
    Close();
  } catch (...) {
  }
}

std::unique_ptr<Store> Store::Open(const std::string& baseDir, Options opts) {
  // Writers and readers alike: a reader that recovers a log writes the whole index.
  InstallAllocatingShm();
  // Like mkdir -p with 0750 for what it creates; a directory already there keeps its mode.
  auto fail = [&](int err) { throw Error("logstore: mkdir " + baseDir + ": " + std::strerror(err)); };
  // Each pass takes the prefix up to the next '/'. Trace for "/var/log/brx": the search starts at
  // index 1, so the first prefix is "/var", then "/var/log", then npos gives the whole path and
  // ends the loop. EEXIST is tolerated, so existing directories are kept as they are.
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = baseDir.find('/', pos + 1);
    std::string cur = baseDir.substr(0, pos);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0750) != 0 && errno != EEXIST) fail(errno);
  }
  struct stat st {};
  // A plain file already at the path passes the mkdir loop through EEXIST and is rejected here as
  // ENOTDIR.
  if (::stat(baseDir.c_str(), &st) != 0) fail(errno);
  if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
  return std::unique_ptr<Store>(new Store(baseDir, std::move(opts)));
}

void Store::Close() {
  std::lock_guard lk(mu_);
  std::string first;
  // Each writer is reset separately, so one failing close does not stop the others. The first
  // error is rethrown only after all writers are gone and the map is cleared.
  for (auto& [name, w] : writers_) {
    try {
      w.reset();
    } catch (const std::exception& e) {
      if (first.empty()) first = e.what();
    }
  }
  writers_.clear();
  if (!first.empty()) throw Error(first);
}

// It takes no lock itself. An empty stream closes every writer; otherwise the writer is closed
// only when it is still on the given day.
void Store::dropWriter(std::string_view stream, std::string_view day) {
  if (stream.empty()) {
    writers_.clear();
    return;
  }
  auto it = writers_.find(std::string(stream));
  if (it != writers_.end() && it->second->day == day) writers_.erase(it);
}

// The new caps take effect at the next writerFor call, since capBytes reads them there and not
// when a file is opened.
void Store::SetCaps(int64_t sizeCapMB, std::map<std::string, int64_t> caps) {
  std::lock_guard lk(mu_);
  sizeCapMB_ = sizeCapMB;
  caps_ = std::move(caps);
}

int64_t Store::SizeCapMB() const {
  std::lock_guard lk(mu_);
  return sizeCapMB_;
}

std::map<std::string, int64_t> Store::Caps() const {
  std::lock_guard lk(mu_);
  return caps_;
}

std::string Store::BaseDir() const {
  std::lock_guard lk(mu_);
  return baseDir_;
}

uint64_t Store::Dropped(std::string_view stream) const {
  std::lock_guard lk(mu_);
  auto it = guard_->drops.find(stream);
  return it == guard_->drops.end() ? 0 : it->second.total;
}

uint64_t Store::Failed(std::string_view stream) const {
  std::lock_guard lk(mu_);
  auto it = failures_->streams.find(stream);
  return it == failures_->streams.end() ? 0 : it->second.lost.total;
}

// A report-only call (rows 0) for a stream with no failures returns without creating an entry.
// Example: three failures within one interval log "1 rows" at the first and leave 2 unreported,
// which the next call after the interval logs.
void Store::noteFailed(std::string_view stream, uint64_t rows, const std::string& cause) {
  auto it = failures_->streams.find(stream);
  if (it == failures_->streams.end()) {
    if (rows == 0) return;
    it = failures_->streams.emplace(std::string(stream), writeFailures::stream{}).first;
  }
  auto& f = it->second;
  if (rows > 0) {
    f.lost.add(rows);
    f.lastError = cause;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!f.lost.reportDue(now, opts_.DropReportInterval)) return;
  opts_.Log(fmt::format("logstore: {}: {} rows not stored: {}", stream, f.lost.unreported, f.lastError));
  f.lost.reported(now);
}

std::string Store::filePath(std::string_view stream, std::string_view day, int part) const {
  // Part 0 or below gives "<stream>-<day>.db"; part 3 gives "<stream>-<day>.part3.db".
  std::string name = part <= 0 ? fmt::format("{}-{}.db", stream, day) : fmt::format("{}-{}.part{}.db", stream, day, part);
  return (std::filesystem::path(baseDir_) / name).string();
}

int Store::highestPart(std::string_view stream, std::string_view day) const {
  int best = 0;
  // Entries with a companion are not counted. With no numbered part for the day the result is 0,
  // meaning the unnumbered file.
  for (const auto& f : ListLogFiles(baseDir_, stream))
    if (f.companion.empty() && f.day == day && f.part > best) best = f.part;
  return best;
}

int64_t Store::capBytes(const std::string& stream) const {
  auto it = caps_.find(stream);
  // A per-stream cap overrides the global one, and 0 or below means no cap. Example: 64 MB gives
  // 64 × 1048576 = 67108864 bytes.
  int64_t mb = it != caps_.end() ? it->second : sizeCapMB_;
  return mb <= 0 ? 0 : mb * kMiB;
}

// The cheap size check comes first, so most writes skip the checkpoint. TRUNCATE moves the WAL
// into the main file and empties it, so a file that is large mostly because of its WAL is measured
// again and only counts as full if it is still at the cap.
bool Store::overCap(dayWriter& w, int64_t cap) {
  if (onDiskSize(w.path) < cap) return false;
  try {
    w.db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
    // A busy checkpoint only means the log is not emptied yet; the sizes decide.
  }
  return onDiskSize(w.path) >= cap;
}

std::unique_ptr<Store::dayWriter> Store::openDayFile(const std::string& stream, const std::string& day, int part) {
  const StreamDef* def = findStream(stream);
  if (!def) unknownStream(stream);
  auto w = std::make_unique<dayWriter>();
  w->stream = stream;
  w->day = day;
  // Only the stored part is clamped; filePath already treats every part of 0 or below as the
  // unnumbered file, so the two agree.
  w->part = part < 0 ? 0 : part;
  w->path = filePath(stream, day, part);
  try {
    w->db = std::make_unique<SQLite::Database>(w->path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
    // WAL mode lets the read side's read-only handles read while this handle inserts;
    // synchronous=NORMAL syncs less often than FULL.
    w->db->exec("PRAGMA journal_mode=WAL");
    w->db->exec("PRAGMA synchronous=NORMAL");
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  try {
    w->db->exec(def->schema);
    w->insert = std::make_unique<SQLite::Statement>(*w->db, def->insert);
  } catch (const std::exception& e) {
    // The half-built writer is destroyed before throwing, so its handle does not stay open.
    w.reset();
    throw Error("logstore: init " + filePath(stream, day, part) + ": " + e.what());
  }
  return w;
}

// Case 1: same day under the cap returns the open writer. Case 2: same day at the cap opens
// part+1; for example, part 2 at 64 MiB rolls to part 3. Case 3: a new day or no writer starts
// from the highest part on disk, so a restart resumes the newest file, and moves one part up if
// that file is already full.
Store::dayWriter& Store::writerFor(const std::string& stream, SysTime t) {
  const std::string day = dayOf(t);
  const int64_t cap = capBytes(stream);
  auto it = writers_.find(stream);
  if (it != writers_.end() && it->second->day == day) {
    dayWriter& w = *it->second;
    if (cap <= 0 || !overCap(w, cap)) return w;
    const int next = w.part + 1;
    // Drop the full writer before opening the next part: should the open fail, no closed
    // handle is left behind and the next write rolls again from the directory.
    writers_.erase(it);
    auto nw = openDayFile(stream, day, next);
    return *(writers_[stream] = std::move(nw));
  }
  if (it != writers_.end()) writers_.erase(it);
  const int part = highestPart(stream, day);
  auto nw = openDayFile(stream, day, part);
  if (cap > 0 && overCap(*nw, cap)) {
    nw.reset();
    nw = openDayFile(stream, day, part + 1);
  }
  return *(writers_[stream] = std::move(nw));
}

// The directory is probed at most once per ProbeInterval; between probes the cached `below`
// decides. A probe that fails leaves below false, so writing continues.
void Store::guardDisk(const std::string& stream) {
  if (opts_.MinFreeBytes == 0 || !opts_.FreeSpace) return;
  auto& g = *guard_;
  const auto now = std::chrono::steady_clock::now();
  if (!g.lastProbe || now - *g.lastProbe >= opts_.ProbeInterval) {
    g.lastProbe = now;
    auto free = opts_.FreeSpace(baseDir_);
    const bool wasBelow = g.below;
    g.below = free && *free < opts_.MinFreeBytes;
    if (free) g.lastFree = *free;
    if (wasBelow && !g.below) {
      for (auto& [name, d] : g.drops) {
        if (d.unreported > 0)
          opts_.Log(fmt::format("logstore: {}: dropped {} rows, free space under the floor of {} MiB", name,
                                d.unreported, opts_.MinFreeBytes / kMiB));
        // total is kept for Dropped(); unreported and the last report time are cleared, so the
        // next time free space falls under the floor is reported at once.
        d = lossCount{d.total, 0, std::nullopt};
      }
      opts_.Log(fmt::format("logstore: free space on {} back to {} MiB, writing again", baseDir_, g.lastFree / kMiB));
    }
  }
  if (!g.below) return;
  auto& d = g.drops[stream];
  d.add(1);
  if (d.reportDue(now, opts_.DropReportInterval)) {
    opts_.Log(fmt::format("logstore: {}: dropped {} rows, free space on {} is {} MiB, under the floor of {} MiB",
                          stream, d.unreported, baseDir_, g.lastFree / kMiB, opts_.MinFreeBytes / kMiB));
    d.reported(now);
  }
  // Each dropped row is counted and then thrown as an error, so write sees a failure without
  // counting it in noteFailed.
  throw Error(fmt::format("logstore: {}: row dropped, free space under {} MiB", stream, opts_.MinFreeBytes / kMiB));
}

// Clearing lastProbe makes the next guardDisk probe regardless of the interval.
void Store::reprobeDisk() { guard_->lastProbe.reset(); }

template <class Bind>
void Store::insertRow(dayWriter& w, const std::string& ts, const Bind& bind) {
  // bindNoCopy binds without copying, so ts and the row's strings must stay alive until exec
  // returns, which they do for the duration of this call.
  SQLite::Statement& st = *w.insert;
  try {
    st.bindNoCopy(1, ts);
    bind(st);
    st.exec();
    // The reset makes the shared statement ready for the next row of the same writer.
    st.reset();
  } catch (const std::exception& e) {
    try {
      st.reset();
    } catch (const std::exception&) {
      // reset repeats the step's error; the statement is reusable after it all the same
    }
    throw Error("logstore: insert " + w.path + ": " + e.what());
  }
}

template <class Bind>
void Store::write(const char* stream, SysTime t, const Bind& bind) {
  // A zero timestamp means the row is stamped with the current time.
  if (t == SysTime{}) t = std::chrono::system_clock::now();
  const std::string ts = formatTS(t);
  std::lock_guard lk(mu_);
  // This check sits outside the try, so a row the floor drops is counted as dropped, not as
  // failed.
  guardDisk(stream);
  try {
    insertRow(writerFor(stream, t), ts, bind);
  } catch (const std::exception& e) {
    noteFailed(stream, 1, e.what());
    throw;
  }
  // Failures counted since the last report are told once the interval has passed.
  noteFailed(stream, 0, "");
}

namespace {

void bindTraffic(SQLite::Statement& st, const TrafficRow& r) {
  st.bindNoCopy(2, r.Action);
  st.bindNoCopy(3, r.SrcIP);
  st.bind(4, r.SrcPort);
  st.bindNoCopy(5, r.DstIP);
  st.bind(6, r.DstPort);
  st.bindNoCopy(7, r.Proto);
  st.bindNoCopy(8, r.Reason);
}

}  // namespace

// Opens one transaction per run of rows on the same day and returns the number of rows committed.
// Example: rows on days A, A, B begin on A and insert two; the day change commits those 2, begins
// on B and inserts one; the final commit brings the total to 3.
size_t Store::WriteTrafficBatch(std::span<const TrafficRow> rows) {
  std::lock_guard lk(mu_);
  size_t stored = 0, pending = 0;
  uint64_t lost = 0;
  std::string cause;
  dayWriter* tx = nullptr;  // the writer with the open transaction
  auto lose = [&](size_t n, const std::exception& e) {
    lost += n;
    cause = e.what();
  };
  // Some failures (a full disk, an I/O error, RAISE(ROLLBACK)) make SQLite roll the whole
  // transaction back itself: the rows inserted before are gone as well.
  auto rolledBack = [&] { return tx && sqlite3_get_autocommit(tx->db->getHandle()) != 0; };
  // The cap and the day are looked at when a transaction starts, so a file overshoots its
  // cap by at most one batch.
  auto commit = [&] {
    if (!tx) return;
    try {
      tx->db->exec("COMMIT");
      stored += pending;
    } catch (const std::exception& e) {
      lose(pending, e);
      try {
        if (!rolledBack()) tx->db->exec("ROLLBACK");
      } catch (const std::exception&) {
        // nothing left to undo
      }
    }
    tx = nullptr;
    pending = 0;
  };
  for (const TrafficRow& r : rows) {
    const SysTime t = r.TsUTC == SysTime{} ? std::chrono::system_clock::now() : r.TsUTC;
    try {
      guardDisk(kTraffic);
    } catch (const std::exception&) {
      // The floor has already counted this row, so it is not added to lost.
      continue;  // counted and told by the floor
    }
    try {
      // The day and the cap are checked only when a transaction starts, which lets one batch run a
      // file past its cap.
      if (!tx || tx->day != dayOf(t)) {
        commit();
        dayWriter& w = writerFor(kTraffic, t);
        w.db->exec("BEGIN");
        tx = &w;
      }
      insertRow(*tx, formatTS(t), [&](SQLite::Statement& st) { bindTraffic(st, r); });
      ++pending;
    } catch (const std::exception& e) {
      lose(1, e);
      // When SQLite rolled back the whole transaction, the rows inserted before the failure are
      // lost as well. Clearing tx makes the next row begin a fresh transaction.
      if (rolledBack()) {
        lose(pending, e);
        pending = 0;
        tx = nullptr;
      }
    }
  }
  commit();
  // The batch's losses are reported together with the last cause; with nothing lost, the call
  // still logs any report that has come due.
  noteFailed(kTraffic, lost, cause);
  return stored;
}

void Store::WriteTraffic(const TrafficRow& r) {
  // A single row goes through write, which runs in SQLite's autocommit mode, with no explicit
  // transaction.
  write(kTraffic, r.TsUTC, [&](SQLite::Statement& st) { bindTraffic(st, r); });
}

void Store::WriteDNS(const DNSRow& r) {
  write(kDNS, r.TsUTC, [&](SQLite::Statement& st) {
    st.bindNoCopy(2, r.ClientIP);
    st.bindNoCopy(3, r.QName);
    st.bindNoCopy(4, r.QType);
    st.bindNoCopy(5, r.Verdict);
    st.bindNoCopy(6, r.Category);
  });
}

}  // namespace brx::logstore
