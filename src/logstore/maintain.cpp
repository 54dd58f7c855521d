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

// Removes the names from dir (a missing one is fine) and syncs dir; throws the first failure.
void removeNames(const stdfs::path& dir, const std::vector<std::string>& names, bool withTemps) {
  for (const auto& n : names) {
    for (const auto& victim : {n, withTemps ? copyTempName(n) : std::string()}) {
      if (victim.empty()) continue;
      const std::string p = (dir / victim).string();
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw ioError("remove " + p, errno);
    }
  }
  fsyncPath(dir.string(), O_RDONLY | O_DIRECTORY);
}

}  // namespace

std::string EncodeRelocation(const Relocation& r) {
  return MarshalJSON(Json{{"from", r.from}, {"to", r.to}, {"files", r.files}});
}

std::optional<Relocation> DecodeRelocation(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.value("from", Json()).is_string() || !doc.value("to", Json()).is_string() ||
      !doc.value("files", Json()).is_array())
    return std::nullopt;
  Relocation r{doc["from"].get<std::string>(), doc["to"].get<std::string>(), {}};
  for (const auto& f : doc["files"]) {
    // Only names of ours, so a damaged record can never remove anything else.
    if (!f.is_string() || !ParseLogName(f.get<std::string>())) return std::nullopt;
    r.files.push_back(f.get<std::string>());
  }
  if (r.from.empty() || r.to.empty()) return std::nullopt;
  return r;
}

void SettleRelocation(RelocationJournal& journal, const LogFn& log) {
  const auto text = journal.Pending();
  if (!text) return;
  const auto r = DecodeRelocation(*text);
  if (!r) {
    journal.End();
    if (log) log("logstore: relocate: an unreadable relocation record was dropped");
    return;
  }
  const std::string committed = journal.Committed();
  const bool tookEffect = !committed.empty() && cleanPath(committed) == cleanPath(r->to);
  if (tookEffect) {
    removeNames(cleanPath(r->from), r->files, false);
  } else {
    std::error_code ec;
    if (stdfs::exists(cleanPath(r->to), ec)) removeNames(cleanPath(r->to), r->files, true);
  }
  journal.End();
  if (log)
    log(tookEffect ? fmt::format("logstore: relocation to {} was interrupted; finished", r->to)
                   : fmt::format("logstore: relocation to {} was interrupted; taken back, logs stay in {}", r->to, r->from));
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
  if (journal) SettleRelocation(*journal, opts_.Log);
  const stdfs::path current = realPath(cleanPath(baseDir_));
  if (real == current)
    throw Error("logstore: relocate: logs are already stored in " + target.string(), ErrorKind::Conflict);
  if (within(current, real))
    throw Error("logstore: relocate: " + target.string() + " holds the current log directory", ErrorKind::BadInput);

  auto files = ListLogFiles(baseDir_);
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
  // Only an empty directory or one that holds nothing but log files of ours (an earlier
  // place of this store) takes them, and never over a file of the same name.
  for (stdfs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec) || !ParseLogName(name))
      throw Error("logstore: relocate: " + target.string() + " is not empty and not a log directory",
                  ErrorKind::Conflict);
    for (const auto& f : files)
      if (f.name == name)
        throw Error("logstore: relocate: " + target.string() + " already holds " + name, ErrorKind::Conflict);
  }
  if (ec) throw ioError("list " + target.string(), ec.value());

  // Closing the writers checkpoints their logs into the day files.
  dropWriter("", "");
  files = ListLogFiles(baseDir_);
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.name < b.name; });

  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  if (journal) journal->Begin(EncodeRelocation({baseDir_, target.string(), names}));

  std::vector<std::string> placed;
  try {
    for (const auto& f : files) {
      const std::string dst = (real / f.name).string();
      if (::link(f.path.c_str(), dst.c_str()) != 0) {
        if (errno != EXDEV && errno != EPERM && errno != EMLINK) throw ioError("link " + dst, errno);
        copyFile(f.path, dst, (real / copyTempName(f.name)).string());
      }
      placed.push_back(dst);
    }
    fsyncPath(real.string(), O_RDONLY | O_DIRECTORY);
    // Only once the new place is what a start opens do the rows go there: a relocation
    // whose setting cannot be written would leave every later row out of view.
    if (journal) journal->Commit(target.string());
  } catch (...) {
    for (const auto& p : placed) ::unlink(p.c_str());
    if (journal) {
      try {
        journal->End();
      } catch (const std::exception&) {
        // the record stays; settling it again finds the copies gone
      }
    }
    throw;
  }
  // Every file stands in the new place: switch, then let the old names go.
  baseDir_ = target.string();
  for (const auto& f : files)
    if (::unlink(f.path.c_str()) != 0 && errno != ENOENT)
      opts_.Log(fmt::format("logstore: relocate: remove {}: {}", f.path, std::strerror(errno)));
  try {
    fsyncPath(current.string(), O_RDONLY | O_DIRECTORY);
  } catch (const std::exception&) {
    // the old directory's entries are gone or will be; the new place is already durable
  }
  if (journal) {
    try {
      journal->End();
    } catch (const std::exception& e) {
      // settled at the next start or relocation: the old names are already gone
      opts_.Log(std::string("logstore: relocate: ending the record: ") + e.what());
    }
  }
  return files.size();
}

}  // namespace brx::logstore
