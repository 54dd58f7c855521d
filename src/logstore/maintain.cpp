// Retention, the directory's size figures and relocation of the log store.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/error.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "logstore/files.h"
#include "logstore/relocation.h"
#include "logstore/store.h"

namespace brx::logstore {

namespace stdfs = std::filesystem;

namespace {

bool within(const stdfs::path& p, const stdfs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

void refuseSystemDir(const stdfs::path& p) {
  if (fs::IsSystemDirectory(p.string()))
    throw Error("logstore: relocate: " + p.string() + " is a system directory", ErrorKind::BadInput);
}

// The path with ".", ".." and doubled or trailing separators resolved.
stdfs::path cleanPath(const std::string& s) {
  auto p = stdfs::path(s).lexically_normal();
  if (p.has_filename() || p == "/") return p;
  return p.parent_path();  // "a/b/" -> "a/b"
}

// The real path where it exists; the lexical one otherwise.
stdfs::path realPath(const stdfs::path& p) {
  std::error_code ec;
  auto r = stdfs::weakly_canonical(p, ec);
  return ec ? p : r;
}

Error ioError(const std::string& what, int err) {
  return Error("logstore: relocate: " + what + ": " + std::strerror(err), ErrorKind::IO);
}

void fsyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw ioError(path, errno);
  int rc = ::fsync(fd), err = errno;
  ::close(fd);
  if (rc != 0) throw ioError("fsync " + path, err);
}

// Copies src to dst (which must not exist) through a temporary name, synced before it takes
// the final name.
void copyFile(const std::string& src, const std::string& dst, const std::string& tmp) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw ioError("open " + src, errno);
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw ioError("create " + tmp, err);
  }
  auto fail = [&](const std::string& what, int err) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    throw ioError(what, err);
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read " + src, errno);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail("write " + tmp, errno);
      off += w;
    }
  }
  if (::fsync(out) != 0) fail("fsync " + tmp, errno);
  ::close(in);
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw ioError("close " + tmp, err);
  }
  if (::link(tmp.c_str(), dst.c_str()) != 0) {  // never over a file that appeared meanwhile
    int err = errno;
    ::unlink(tmp.c_str());
    throw ioError("link " + dst, err);
  }
  ::unlink(tmp.c_str());
}

// Where a copy stands until it is whole and synced.
std::string copyTempName(const std::string& name) { return "." + name + ".relocating"; }

// Whether a name is the temporary name of a copy of one of our files: only a relocation
// ever makes one, so one found in a target is a leftover of ours.
bool isCopyTempName(std::string_view name) {
  const std::string_view temp = ".relocating";
  if (name.size() <= temp.size() + 1 || name.front() != '.' || !name.ends_with(temp)) return false;
  return ParseLogName(name.substr(1, name.size() - 1 - temp.size())).has_value();
}

bool sameDevice(const stdfs::path& a, const stdfs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

std::string mib(uint64_t bytes) { return fmt::format("{} MiB", (bytes + (1u << 20) - 1) >> 20); }

// Removes path (a missing one is fine); a failure is logged and the path kept in left.
void removeOrKeep(const std::string& path, std::vector<std::string>& left, const LogFn& log) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const int err = errno;
  // A read-only file system refuses even a name that is not there.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  if (log) log(fmt::format("logstore: relocate: remove {}: {}", path, std::strerror(err)));
  left.push_back(path);
}

// A file of ours, or the temporary name of a copy of one, by its absolute path: all that a
// record may ever make us remove.
bool isOurPath(const std::string& path) {
  const stdfs::path p(path);
  if (!p.is_absolute() || p.lexically_normal() != p) return false;
  const std::string name = p.filename().string();
  return isCopyTempName(name) || ParseLogName(name).has_value();
}

void syncDirQuietly(const stdfs::path& dir) {
  try {
    fsyncPath(dir.string(), O_RDONLY | O_DIRECTORY);
  } catch (const std::exception&) {
    // the entries are gone or will be; nothing reads a removed name back
  }
}

// The record's new state: ended when nothing is left, else what is left to remove.
void recordLeftovers(RelocationJournal& journal, const std::string& from, const std::string& to,
                     const std::vector<std::string>& left) {
  if (left.empty())
    journal.End();
  else
    journal.Begin(EncodeRelocation({from, to, {}, left}));
}

}  // namespace

std::string EncodeRelocation(const Relocation& r) {
  Json doc{{"from", r.from}, {"to", r.to}, {"files", r.files}};
  if (!r.leftovers.empty()) doc["leftovers"] = r.leftovers;
  return MarshalJSON(doc);
}

std::optional<Relocation> DecodeRelocation(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.value("from", Json()).is_string() || !doc.value("to", Json()).is_string() ||
      !doc.value("files", Json()).is_array())
    return std::nullopt;
  Relocation r{doc["from"].get<std::string>(), doc["to"].get<std::string>(), {}, {}};
  for (const auto& f : doc["files"]) {
    // Only names of ours, so a damaged record can never remove anything else.
    if (!f.is_string() || !ParseLogName(f.get<std::string>())) return std::nullopt;
    r.files.push_back(f.get<std::string>());
  }
  if (doc.contains("leftovers")) {
    if (!doc["leftovers"].is_array()) return std::nullopt;
    for (const auto& f : doc["leftovers"]) {
      if (!f.is_string() || !isOurPath(f.get<std::string>())) return std::nullopt;
      r.leftovers.push_back(f.get<std::string>());
    }
  }
  if (r.from.empty() || r.to.empty()) return std::nullopt;
  return r;
}

std::vector<std::string> SettleRelocation(RelocationJournal& journal, const LogFn& log) {
  const auto text = journal.Pending();
  if (!text) return {};
  const auto r = DecodeRelocation(*text);
  if (!r) {
    journal.End();
    if (log) log("logstore: relocate: an unreadable relocation record was dropped");
    return {};
  }
  std::vector<std::string> left;
  if (!r->files.empty()) {
    const std::string committed = journal.Committed();
    const bool tookEffect = !committed.empty() && cleanPath(committed) == cleanPath(r->to);
    const stdfs::path dir = cleanPath(tookEffect ? r->from : r->to);
    std::error_code ec;
    if (tookEffect || stdfs::exists(dir, ec)) {
      for (const auto& n : r->files) {
        removeOrKeep((dir / n).string(), left, log);
        if (!tookEffect) removeOrKeep((dir / copyTempName(n)).string(), left, log);
      }
      syncDirQuietly(dir);
    }
    if (log)
      log(tookEffect
              ? fmt::format("logstore: relocation to {} was interrupted; finished", r->to)
              : fmt::format("logstore: relocation to {} was interrupted; taken back, logs stay in {}", r->to, r->from));
  }
  for (const auto& p : r->leftovers) {
    const size_t before = left.size();
    removeOrKeep(p, left, log);
    if (left.size() == before) syncDirQuietly(stdfs::path(p).parent_path());
  }
  recordLeftovers(journal, r->from, r->to, left);
  return left;
}

void Store::Retention(const std::map<std::string, int64_t>& days) {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::string first;
  // The whole pass holds the mutex: no row can reopen a day file while it goes.
  std::lock_guard lk(mu_);
  for (const auto& [stream, keep] : days) {
    if (keep <= 0 || (stream != kTraffic && stream != kDNS)) continue;
    const std::string cutoff = dayOf(today - std::chrono::days(keep));
    for (const auto& f : ListLogFiles(baseDir_, stream)) {
      if (f.day >= cutoff) continue;
      dropWriter(stream, f.day);
      if (::unlink(f.path.c_str()) != 0 && errno != ENOENT && first.empty())
        first = "logstore: remove " + f.path + ": " + std::strerror(errno);
    }
  }
  if (!first.empty()) throw Error(first, ErrorKind::IO);
}

int64_t Store::DirSize() const {
  int64_t total = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(BaseDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    auto n = it->file_size(sec);
    if (!sec) total += int64_t(n);
  }
  return total;
}

std::map<std::string, int64_t> Store::PerDayBytes() const {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(BaseDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    auto day = DayFromName(it->path().filename().string());
    if (day.empty()) continue;
    auto n = it->file_size(sec);
    if (!sec) out[day] += int64_t(n);
  }
  return out;
}

int64_t Store::BytesPerDay() const {
  const auto totals = PerDayBytes();
  if (totals.empty()) return 0;
  const std::string today = dayOf(std::chrono::system_clock::now());
  int64_t sum = 0, n = 0;
  for (const auto& [day, bytes] : totals) {
    if (day == today && totals.size() > 1) continue;  // today is still growing
    sum += bytes;
    ++n;
  }
  return n == 0 ? 0 : sum / n;
}

void CheckRelocationTarget(const std::string& newDir) {
  if (newDir.empty() || newDir.front() != '/')
    throw Error("logstore: relocate: path must be absolute", ErrorKind::BadInput);
  const stdfs::path target = cleanPath(newDir);
  refuseSystemDir(target);
  refuseSystemDir(realPath(target));
}

void Store::refuseWithoutRoom(const std::vector<LogFile>& files, const stdfs::path& from, const stdfs::path& to,
                              const stdfs::path& shown) const {
  if (!opts_.FreeSpace || sameDevice(from, to)) return;  // links take no room
  uint64_t need = 0;
  for (const auto& f : files) {
    struct stat st {};
    // A copy is written whole, holes included, and takes at least a block per file.
    if (::stat(f.path.c_str(), &st) == 0) need += uint64_t(st.st_size) + 4096;
  }
  const auto free = opts_.FreeSpace(to.string());
  if (!free) return;
  if (*free < need + opts_.MinFreeBytes)
    throw Error(fmt::format("logstore: relocate: {} has {} free; the logs need {} and {} must stay free",
                            shown.string(), mib(*free), mib(need), mib(opts_.MinFreeBytes)),
                ErrorKind::Conflict);
}

size_t Store::Relocate(const std::string& newDir, RelocationJournal* journal) {
  CheckRelocationTarget(newDir);
  const stdfs::path target = cleanPath(newDir);
  try {
    fs::MakeDirs(target.string(), 0750);
  } catch (const std::exception& e) {
    Rethrow("logstore: relocate", e);
  }
  const stdfs::path real = realPath(target);
  refuseSystemDir(real);
  std::error_code ec;
  if (!stdfs::is_directory(real, ec))
    throw Error("logstore: relocate: " + target.string() + " is not a directory", ErrorKind::BadInput);
  for (const auto& p : opts_.Protected) {
    const auto prot = realPath(cleanPath(p));
    if (real == prot || within(prot, real))
      throw Error("logstore: relocate: " + target.string() + " holds the appliance's data", ErrorKind::BadInput);
  }

  std::lock_guard lk(mu_);
  // What an earlier relocation cut short left behind goes first, so its copies never
  // count as files of the target.
  std::vector<std::string> leftovers;
  if (journal) leftovers = SettleRelocation(*journal, opts_.Log);
  // Only the copies of a failed relocation that still cannot go keep a target closed; a
  // relocation elsewhere carries them in its record.
  for (const auto& l : leftovers)
    if (realPath(stdfs::path(l).parent_path()) == real)
      throw Error("logstore: relocate: " + target.string() + " still holds " + l +
                      " from a relocation that failed, and it cannot be removed",
                  ErrorKind::Conflict);
  const stdfs::path current = realPath(cleanPath(baseDir_));
  if (real == current)
    throw Error("logstore: relocate: logs are already stored in " + target.string(), ErrorKind::Conflict);
  if (within(current, real))
    throw Error("logstore: relocate: " + target.string() + " holds the current log directory", ErrorKind::BadInput);

  auto files = ListLogFiles(baseDir_);
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
  // Only an empty directory or one that holds nothing but log files of ours (an earlier
  // place of this store) takes them, and never over a file of the same name. What is ours
  // but stale goes first: copies a relocation cut short left under their temporary names
  // (recorded or not), and a "-wal" or "-shm" without its database, which a reader still
  // open on a file being moved away makes anew once the move removed the old one.
  std::vector<std::string> staleCopies;
  for (stdfs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    if (it->is_regular_file(sec) && !it->is_symlink(sec)) {
      const auto f = ParseLogName(name);
      const bool orphan = f && !f->companion.empty() &&
                          !stdfs::exists(real / name.substr(0, name.size() - f->companion.size()), sec);
      if (isCopyTempName(name) || orphan) {
        staleCopies.push_back(it->path().string());
        continue;
      }
    }
    if (!it->is_regular_file(sec) || it->is_symlink(sec) || !ParseLogName(name))
      throw Error("logstore: relocate: " + target.string() + " is not empty and not a log directory",
                  ErrorKind::Conflict);
    for (const auto& f : files)
      if (f.name == name)
        throw Error("logstore: relocate: " + target.string() + " already holds " + name, ErrorKind::Conflict);
  }
  if (ec) throw ioError("list " + target.string(), ec.value());
  {
    std::vector<std::string> stuck;
    for (const auto& p : staleCopies) removeOrKeep(p, stuck, opts_.Log);
    if (!stuck.empty())
      throw Error("logstore: relocate: " + target.string() + " still holds " + stuck.front() +
                      " from a relocation that failed, and it cannot be removed",
                  ErrorKind::Conflict);
    if (!staleCopies.empty()) syncDirQuietly(real);
  }

  // Closing the writers checkpoints their logs into the day files.
  dropWriter("", "");
  files = ListLogFiles(baseDir_);
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
  refuseWithoutRoom(files, current, real, target);

  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  if (journal) journal->Begin(EncodeRelocation({baseDir_, target.string(), names, leftovers}));

  size_t reached = 0;  // the files whose copy was begun
  try {
    for (const auto& f : files) {
      ++reached;
      const std::string dst = (real / f.name).string();
      if (::link(f.path.c_str(), dst.c_str()) != 0) {
        if (errno != EXDEV && errno != EPERM && errno != EMLINK) throw ioError("link " + dst, errno);
        copyFile(f.path, dst, (real / copyTempName(f.name)).string());
      }
    }
    fsyncPath(real.string(), O_RDONLY | O_DIRECTORY);
    // Only once the new place is what a start opens do the rows go there: a relocation
    // whose setting cannot be written would leave every later row out of view.
    if (journal) journal->Commit(target.string());
  } catch (...) {
    // Every copy goes, the one under way included; what cannot go is recorded, so the
    // next start or relocation removes it.
    std::vector<std::string> left = leftovers;
    for (size_t i = 0; i < reached; ++i) {
      removeOrKeep((real / files[i].name).string(), left, opts_.Log);
      removeOrKeep((real / copyTempName(files[i].name)).string(), left, opts_.Log);
    }
    syncDirQuietly(real);
    if (journal) {
      try {
        recordLeftovers(*journal, baseDir_, target.string(), left);
      } catch (const std::exception& e) {
        // the record as begun stays: settling it removes the copies in the target
        if (opts_.Log) opts_.Log(std::string("logstore: relocate: recording what is left: ") + e.what());
      }
    }
    throw;
  }
  // Every file stands in the new place: switch, then let the old names go. The floor's
  // last answer was about the old disk: the first write in the new place asks again.
  const std::string from = baseDir_;
  baseDir_ = target.string();
  reprobeDisk();
  std::vector<std::string> left = leftovers;
  for (const auto& f : files) removeOrKeep(f.path, left, opts_.Log);
  syncDirQuietly(current);
  if (journal) {
    try {
      recordLeftovers(*journal, from, target.string(), left);
    } catch (const std::exception& e) {
      // settled at the next start or relocation: the record as begun names the old files
      if (opts_.Log) opts_.Log(std::string("logstore: relocate: ending the record: ") + e.what());
    }
  }
  return files.size();
}

}  // namespace brx::logstore
