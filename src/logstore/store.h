// The log store: the traffic and dns streams in one directory, one SQLite file per stream
// per UTC day, split into numbered parts once a file reaches its stream's size cap.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/log.h"
#include "common/timefmt.h"

namespace brx::logstore {

class RelocationJournal;
struct LogFile;

inline constexpr const char* kTraffic = "traffic";
inline constexpr const char* kDNS = "dns";

// One logged packet. A zero TsUTC (SysTime{}) means "the time of the write".
struct TrafficRow {
  SysTime TsUTC{};
  std::string Action;
  std::string SrcIP;
  int64_t SrcPort = 0;
  std::string DstIP;
  int64_t DstPort = 0;
  std::string Proto;
  std::string Reason;

  friend bool operator==(const TrafficRow&, const TrafficRow&) = default;
};

// One DNS query from the query log.
struct DNSRow {
  SysTime TsUTC{};
  std::string ClientIP;
  std::string QName;
  std::string QType;
  std::string Verdict;
  std::string Category;

  friend bool operator==(const DNSRow&, const DNSRow&) = default;
};

// A column value of a log file as SQLite returns it (byte strings read as text).
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
// One result row: the values in the order of Columns(stream).
using Row = std::vector<Value>;
// Visits one row; returning false stops the scan.
using RowFn = std::function<bool(const Row&)>;

// Throws brx::Error(BadInput, "logstore: unknown stream \"x\"") for anything but the two
// stream names. Every operation that turns a stream name into a file name checks it first.
void CheckStream(std::string_view stream);
// The columns a read returns for a stream (without id).
const std::vector<std::string>& Columns(std::string_view stream);
// The text form of a value: text as is, integers in decimal, doubles in their shortest
// form, null as "".
std::string AsStr(const Value& v);

inline constexpr int kRecentDays = 14;
inline constexpr int kSearchMaxRows = 100000;

// A log file of one stream and day: its part number (0 for the file without one).
struct DayFile {
  std::string path;
  std::string name;
  int part = 0;
};

// A search read on demand, newest row first: the files of the day being read stay open
// between calls, so a reply can be written a piece at a time. One thread at a time.
class SearchReader {
 public:
  virtual ~SearchReader() = default;
  // Append the next rows while out is shorter than upTo and return false once the rows have
  // ended. Together the calls write the rows as one JSON array of row objects (the stream's
  // columns in order), or as the export's CSV: the header line, then one record per row.
  // Use one form per reader.
  virtual bool AppendJSON(std::string& out, size_t upTo) = 0;
  virtual bool AppendCSV(std::string& out, size_t upTo) = 0;
  // The rows written so far.
  virtual int64_t Count() const = 0;
};

// Free bytes available to us on the file system that holds path; nullopt when unknown.
using FreeSpaceProbe = std::function<std::optional<uint64_t>(const std::string& path)>;
FreeSpaceProbe StatvfsProbe();

// How the store guards the disk. A full log disk would take the intent database and the
// journal down with it, so writes stop below the floor and resume once space is back.
struct Options {
  uint64_t MinFreeBytes = 256ull << 20;  // 0 turns the guard off
  FreeSpaceProbe FreeSpace = StatvfsProbe();
  // The probe runs at most this often; between probes the last answer holds.
  std::chrono::milliseconds ProbeInterval{1000};
  // How often a stream that is dropping rows (under the floor, or failed inserts and
  // commits) says so.
  std::chrono::milliseconds DropReportInterval{60000};
  LogFn Log = DiscardLog();
  // Directories a relocation must never take (the data directory, the database's).
  std::vector<std::string> Protected;
};

class Store {
 public:
  // Creates the directory (and its parents) with mode 0750. No file is opened yet.
  // Throws brx::Error("logstore: mkdir <dir>: <cause>").
  static std::unique_ptr<Store> Open(const std::string& baseDir, Options opts = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Each appends one row to its stream's file of the row's UTC day; throws brx::Error when
  // the row is not stored.
  void WriteTraffic(const TrafficRow& row);
  void WriteDNS(const DNSRow& row);
  // Appends rows in order like WriteTraffic, but commits each run of rows bound for the same
  // file in one transaction: a commit per row caps a busy packet log at a few thousand rows
  // a second. Rows that fail are dropped and counted in Failed; returns how many were
  // committed (a transaction that SQLite rolled back stores none of its rows).
  size_t WriteTrafficBatch(std::span<const TrafficRow> rows);

  // Closes every open writer, even when one fails; throws the first failure.
  void Close();

  // Replaces both caps whole under the store's mutex; the next write reads them.
  // sizeCapMB applies to streams missing from caps; 0 or less means no cap.
  void SetCaps(int64_t sizeCapMB, std::map<std::string, int64_t> caps);
  int64_t SizeCapMB() const;
  std::map<std::string, int64_t> Caps() const;

  std::string BaseDir() const;

  // Reads (each opens its own short-lived read-only connections, never the writers').
  //
  // The recent view of the last kRecentDays days and today, newest first: rows whose text
  // form holds filter (ignoring ASCII case) from offset on, a page of limit rows (1..500,
  // else 100). Rows stream through a cursor per file, so memory stays at one page.
  std::vector<Row> Recent(std::string_view stream, std::string_view filter, int64_t limit, int64_t offset) const;
  // Rows between from and to (both included), newest first, at most limit (1..100000, else
  // 100000). filter: an exact address (IPv4 or IPv6), else a LIKE text on the stream's text
  // columns, else nothing. A file that fails ends the search: "logstore: query <path>: ..".
  std::vector<Row> Search(std::string_view stream, std::string_view filter, SysTime from, SysTime to,
                          int64_t limit) const;
  // Search read a piece at a time; the days are listed now, each day's files opened when
  // its turn comes (so a failure may surface part way).
  std::unique_ptr<SearchReader> ReadSearch(std::string_view stream, std::string_view filter, SysTime from,
                                           SysTime to, int64_t limit) const;
  // Search handing each row to fn instead of collecting them.
  void ScanSearch(std::string_view stream, std::string_view filter, SysTime from, SysTime to, int64_t limit,
                  const RowFn& fn) const;
  // Search written as a JSON array of row objects (the stream's columns in order), appended
  // to out row by row; returns the number of rows.
  int64_t SearchJSON(std::string_view stream, std::string_view filter, SysTime from, SysTime to, int64_t limit,
                     std::string& out) const;
  // The export's CSV (what Export writes) appended to out.
  void ExportCSV(std::string_view stream, std::string_view filter, SysTime from, SysTime to, std::string& out) const;
  // Writes the search (at most kSearchMaxRows rows) as CSV to outPath and returns outPath;
  // on failure the file is removed.
  std::string Export(std::string_view stream, std::string_view filter, SysTime from, SysTime to,
                     const std::string& outPath) const;
  // The time of the newest row of a stream within the last `days` days, if any.
  std::optional<SysTime> NewestTime(std::string_view stream, int days = kRecentDays) const;
  // The files of one stream and day, in name order; only names the store writes.
  std::vector<DayFile> DayFiles(std::string_view stream, std::string_view day) const;

  // Retention and the directory's figures.
  //
  // Removes the files (and their -wal/-shm) of every stream whose days are > 0 and whose
  // date is before today's UTC midnight minus days; names other than the two streams are
  // skipped (the audit row matches no file). Throws the first removal failure at the end.
  void Retention(const std::map<std::string, int64_t>& days);
  // Total size of the plain files of the directory (unreadable entries count 0).
  int64_t DirSize() const;
  // Bytes per date text of every plain file whose name carries a date.
  std::map<std::string, int64_t> PerDayBytes() const;
  // The mean of PerDayBytes, leaving out today when other days are present; 0 when empty.
  int64_t BytesPerDay() const;

  // Moves the log store's own files (stream day files with their -wal/-shm) to newDir and
  // switches the store there; returns how many files moved. The target must be an absolute
  // path, not a system directory or one of opts.Protected, and empty or holding only log
  // files whose names do not clash (copies an earlier relocation left under their temporary
  // names are removed). On another file system it must have room for the files plus
  // opts.MinFreeBytes. Every file is linked or copied and synced first; the
  // sources go only once all copies stand, so a failure leaves the store where it was.
  // With a journal, what an earlier relocation left is settled first, this one is recorded
  // before any file moves, and the new place takes effect through the journal's Commit
  // before the store switches: a Commit that fails takes the copies back.
  size_t Relocate(const std::string& newDir, RelocationJournal* journal = nullptr);

  // Rows refused because free space was under the floor, per stream, since the store opened.
  uint64_t Dropped(std::string_view stream) const;
  // Rows whose insert or commit failed, per stream, since the store opened. Each stream
  // logs "logstore: <stream>: <n> rows not stored: <last cause>" at most once per
  // DropReportInterval.
  uint64_t Failed(std::string_view stream) const;

  // The path of one file: "<stream>-<day>.db" for part 0, "<stream>-<day>.part<N>.db".
  std::string filePath(std::string_view stream, std::string_view day, int part) const;
  // The highest part number of a stream's day present in the directory (0 when none).
  int highestPart(std::string_view stream, std::string_view day) const;

 private:
  struct dayWriter;
  struct lossCount;
  struct diskGuard;
  struct writeFailures;

  Store(std::string baseDir, Options opts);
  // Closes the stream's writer when it belongs to day; every writer when stream is empty.
  // Callers hold mu_.
  void dropWriter(std::string_view stream, std::string_view day);
  template <class Bind>
  void write(const char* stream, SysTime t, const Bind& bind);
  template <class Bind>
  void insertRow(dayWriter& w, const std::string& ts, const Bind& bind);
  dayWriter& writerFor(const std::string& stream, SysTime t);
  std::unique_ptr<dayWriter> openDayFile(const std::string& stream, const std::string& day, int part);
  int64_t capBytes(const std::string& stream) const;
  bool overCap(dayWriter& w, int64_t cap);
  // Throws brx::Error(Conflict) when the copies would leave less than the floor free.
  void refuseWithoutRoom(const std::vector<LogFile>& files, const std::filesystem::path& from,
                         const std::filesystem::path& to, const std::filesystem::path& shown) const;
  void guardDisk(const std::string& stream);
  // The next write asks the free-space probe again, whatever the interval says.
  void reprobeDisk();
  // Counts rows lost to a failed insert or commit and logs when a report is due.
  void noteFailed(std::string_view stream, uint64_t rows, const std::string& cause);

  mutable std::mutex mu_;
  std::string baseDir_;
  int64_t sizeCapMB_ = 0;
  std::map<std::string, int64_t> caps_;
  std::map<std::string, std::unique_ptr<dayWriter>> writers_;
  Options opts_;
  std::unique_ptr<diskGuard> guard_;
  std::unique_ptr<writeFailures> failures_;
};

// Throws brx::Error(BadInput) for a relocation target that is not absolute or is a system
// directory (by its text and by where its links lead), before anything there is created.
void CheckRelocationTarget(const std::string& newDir);

// "2026-03-01T07:05:09.120000Z": UTC, microseconds, fixed width so text order is time order.
std::string formatTS(SysTime t);
// "2026-03-01": the UTC date of t.
std::string dayOf(SysTime t);
// The size of the file plus its -wal companion; a file that cannot be examined counts 0.
int64_t onDiskSize(const std::string& path);

}  // namespace brx::logstore
