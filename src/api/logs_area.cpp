// The log endpoints: the recent view, search and CSV export of the log store, and where the
// store lives (its figures and its relocation). The store itself sits behind the LogSource
// and the two storage hooks the daemon wires; without them each route answers as documented.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "api/area.h"
#include "api/logs_area.h"
#include "api/reply.h"
#include "common/error.h"
#include "common/fsutil.h"
#include "common/displaytext.h"
#include "common/json.h"
#include "common/number.h"
#include "common/strings.h"
#include "logstore/store.h"
#include "store/logpolicy.h"

namespace brx::api {

namespace http = mgmt::http;

namespace {

// A decimal query value as Go's Atoi reads it (optional sign); 0 for anything else.
int64_t decimalOr0(std::string_view s) {
  return ParseNumber<int64_t>(s, true).value_or(0);
}

// The stream a request names ("traffic" when none). A name is checked against the two
// streams before it reaches anything that builds a file name or a glob from it.
std::optional<std::string> streamOf(Call& c) {
  std::string stream = c.Query("stream");
  if (stream.empty()) stream = logstore::kTraffic;
  try {
    logstore::CheckStream(stream);
  } catch (const std::exception& e) {
    throw Error(e.what(), ErrorKind::BadInput);
  }
  return stream;
}

std::string filterOf(const Call& c) {
  std::string q = c.Query("q");
  return q.empty() ? c.Query("ip") : q;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return std::nullopt;
  return timegm(&tm);
}

// One "bytes=" range of a body of size n as [first, last]; nullopt when the header asks for
// none we serve (several ranges or a malformed one: the whole body goes), and first > last
// marks a range that cannot be satisfied.
std::optional<std::pair<uint64_t, uint64_t>> byteRange(std::string_view h, uint64_t n) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  h = TrimSpace(h);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s) -> std::optional<uint64_t> {
    return ParseNumber<uint64_t>(TrimSpace(s));
  };
  const auto a = h.substr(0, dash), b = h.substr(dash + 1);
  if (TrimSpace(a).empty()) {  // the last b bytes
    auto k = num(b);
    if (!k) return std::nullopt;
    if (*k == 0 || n == 0) return std::pair<uint64_t, uint64_t>{1, 0};
    return std::pair<uint64_t, uint64_t>{n - std::min(*k, n), n - 1};
  }
  auto first = num(a);
  if (!first) return std::nullopt;
  uint64_t last = n == 0 ? 0 : n - 1;
  if (!TrimSpace(b).empty()) {
    auto l = num(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= n) return std::pair<uint64_t, uint64_t>{1, 0};
  return std::pair<uint64_t, uint64_t>{*first, last};
}

// What every download says of itself, whole or streamed.
void downloadHeaders(Call& c, std::time_t mtime) {
  c.res.set(http::field::accept_ranges, "bytes");
  c.res.set(http::field::last_modified, httpDate(mtime));
}

// A downloaded file with its length, modification time and one byte range honoured.
void serveDownload(Call& c, std::string body, std::time_t mtime) {
  downloadHeaders(c, mtime);
  if (auto since = c.req.find(http::field::if_modified_since); since != c.req.end()) {
    auto t = parseHTTPDate(std::string(since->value()));
    if (t && mtime <= *t && c.req.find(http::field::range) == c.req.end()) {
      c.res.result(status::not_modified);
      c.res.body().clear();
      return;
    }
  }
  if (auto rh = c.req.find(http::field::range); rh != c.req.end()) {
    if (auto r = byteRange(std::string_view(rh->value().data(), rh->value().size()), body.size())) {
      if (r->first > r->second) {
        c.res.result(status::range_not_satisfiable);
        c.res.set(http::field::content_range, fmt::format("bytes */{}", body.size()));
        c.res.body().clear();
        return;
      }
      c.res.result(status::partial_content);
      c.res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", r->first, r->second, body.size()));
      c.res.body() = body.substr(r->first, r->second - r->first + 1);
      return;
    }
  }
  c.res.result(status::ok);
  c.res.body() = std::move(body);  // an export can be megabytes: never held twice
}

// How much of a reply's rows one piece of a streamed body holds.
constexpr size_t kRowsPiece = 64u << 10;

// The first piece of a reply of rows appended to head; false when that was all. It is read
// before anything of the reply is set, so a store that cannot be read answers with its
// error alone.
bool firstRows(RowsReader& rows, std::string& head) {
  head.reserve(kRowsPiece + 4096);
  try {
    return rows.Next(head, kRowsPiece);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

// A reply of rows whose first piece is read: the rest is read a piece at a time while it is
// sent, each piece into the buffer the one before used, and ending is written after the last
// row. A reply that fits one piece goes out whole, with its length.
void sendRows(Call& c, std::unique_ptr<RowsReader> rows, std::string first, bool more,
              std::function<void(const RowsReader&, std::string&)> ending) {
  if (!more) ending(*rows, first);
  c.res.body() = std::move(first);
  if (!more) return;
  c.res.SendStream([rows = std::shared_ptr<RowsReader>(std::move(rows)), ending = std::move(ending)](std::string& out) {
    if (rows->Next(out, kRowsPiece)) return true;
    ending(*rows, out);
    return false;
  });
}

struct FsSpace {
  int64_t free = 0;
  int64_t total = 0;
};

FsSpace fsFree(const std::string& path) {
  struct statvfs sv {};
  if (path.empty() || ::statvfs(path.c_str(), &sv) != 0) return {};
  return {int64_t(sv.f_bavail) * int64_t(sv.f_frsize), int64_t(sv.f_blocks) * int64_t(sv.f_frsize)};
}

// True when either cannot be examined: a path we cannot see is not reported as a mount.
bool sameDevice(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return true;
  return sa.st_dev == sb.st_dev;
}

// "a//b/./c/" -> "a/b/c"; "/" stays "/".
std::string cleanPath(std::string_view p) {
  auto c = std::filesystem::path(std::string(p)).lexically_normal();
  if (!c.has_filename() && c != "/" && c.has_parent_path()) c = c.parent_path();
  return c.string();
}

}  // namespace

LogsArea::LogsArea(AreaDeps& d) : sh_(d.sh), St(d.sh.St), hooks_(std::move(d.hooks.Logs)) {}

std::vector<Route> LogsArea::Rows() {
  using V = mgmt::http::verb;
  constexpr auto S = Guard::Session;
  constexpr auto A = Guard::Admin;
  using L = LogsArea;
  return {
      {V::get, "/api/logs/recent", S, "handleLogsRecent", On<&L::handleLogsRecent>},
      {V::get, "/api/logs/search", S, "handleLogSearch", On<&L::handleLogSearch>},
      {V::get, "/api/logs/export", S, "handleLogExport", On<&L::handleLogExport>},
      {V::get, "/api/settings/logs-storage", S, "handleLogsStorageGet", On<&L::handleLogsStorageGet>},
      {V::put, "/api/settings/logs-storage", A, "handleLogsStoragePut", On<&L::handleLogsStoragePut>,
       "settings.logs_relocate"},
  };
}

std::string LogsArea::humanBytes(int64_t n) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = double(n);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  if (u == 0) return fmt::format("{} B", n);
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

int64_t LogsArea::retainDays() {
  try {
    return store::LongestRetainDays(St);
  } catch (const std::exception&) {
  }
  return 0;
}

Json LogsArea::logsStorageState() {
  std::string path;
  int64_t usage = 0, perDay = 0;
  if (hooks_.Info) std::tie(path, usage, perDay) = hooks_.Info();
  const FsSpace space = fsFree(path);
  Json o = Json::object();
  o["path"] = path;
  o["usage_bytes"] = usage;
  o["usage_human"] = humanBytes(usage);
  o["free_bytes"] = space.free;
  o["free_human"] = humanBytes(space.free);
  o["total_human"] = humanBytes(space.total);
  o["bytes_per_day"] = perDay;
  o["per_day_human"] = humanBytes(perDay);
  o["days_remaining"] = perDay <= 0 ? int64_t(-1) : space.free / perDay;
  o["retain_days"] = retainDays();
  o["is_separate_mount"] = !path.empty() && !sameDevice(path, "/");
  o["relocatable"] = bool(hooks_.Relocate);
  return o;
}

void LogsArea::handleLogsRecent(Call& c) {
  if (!hooks_.Source) throw Error("log store unavailable", ErrorKind::Unavailable);
  auto stream = streamOf(c);
  if (!stream) return;
  const int64_t offset = decimalOr0(c.Query("offset"));
  Json rows;
  try {
    rows = hooks_.Source->Recent(*stream, c.Query("q"), decimalOr0(c.Query("limit")), offset);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  Json o = Json::object();
  o["stream"] = *stream;
  o["offset"] = offset;
  o["count"] = rows.size();
  o["rows"] = std::move(rows);
  // members in the documented order: stream, rows, offset, count
  Json out = Json::object();
  for (const char* k : {"stream", "rows", "offset", "count"}) out[k] = std::move(o[k]);
  writeJSON(c.res, status::ok, out);
}

void LogsArea::handleLogSearch(Call& c) {
  if (!hooks_.Source) return writeJSON(c.res, status::ok, Json::array());
  auto stream = streamOf(c);
  if (!stream) return;
  int64_t limit = decimalOr0(c.Query("limit"));
  if (limit <= 0) limit = kLogSearchDefaultLimit;
  limit = std::min(limit, kLogSearchMaxLimit);
  std::unique_ptr<RowsReader> rows;
  try {
    rows = hooks_.Source->Search(*stream, filterOf(c), c.Query("from"), c.Query("to"), limit);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  // {"rows":[...],"count":N,"limit":L}, the rows as the store writes them.
  std::string first = "{\"rows\":";
  const bool more = firstRows(*rows, first);
  c.res.result(status::ok);
  c.res.set(http::field::content_type, "application/json");
  sendRows(c, std::move(rows), std::move(first), more, [limit](const RowsReader& r, std::string& out) {
    out += fmt::format(",\"count\":{},\"limit\":{}}}\n", r.Count(), limit);
  });
}

void LogsArea::handleLogExport(Call& c) {
  if (!hooks_.Source) throw Error("log source not wired", ErrorKind::Unavailable);
  auto stream = streamOf(c);
  if (!stream) return;
  const std::time_t mtime = std::time(nullptr);
  std::unique_ptr<RowsReader> rows;
  try {
    rows = hooks_.Source->Export(*stream, filterOf(c), c.Query("from"), c.Query("to"));
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  // A range or a conditional request is answered from the whole text; a plain download
  // streams.
  const bool whole = c.req.find(http::field::range) != c.req.end() ||
                     c.req.find(http::field::if_modified_since) != c.req.end();
  std::string body;
  bool more = false;
  if (whole) {
    try {
      while (rows->Next(body, SIZE_MAX)) {
      }
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
  } else {
    more = firstRows(*rows, body);
  }
  std::string name = "corvane-" + *stream + "-log";
  if (std::string ip = c.Query("ip"); !ip.empty()) {
    std::replace(ip.begin(), ip.end(), ':', '_');
    name += "-" + ip;
  }
  name += ".csv";
  c.res.set(http::field::content_type, "text/csv; charset=utf-8");
  c.res.set(http::field::content_disposition, "attachment; filename=" + Quote(name));
  if (whole) return serveDownload(c, std::move(body), mtime);
  downloadHeaders(c, mtime);
  c.res.result(status::ok);
  sendRows(c, std::move(rows), std::move(body), more, [](const RowsReader&, std::string&) {});
}

void LogsArea::handleLogsStorageGet(Call& c) { writeJSON(c.res, status::ok, logsStorageState()); }

void LogsArea::handleLogsStoragePut(Call& c) {
  Json body;
  try {
    body = ParseJSON(c.req.body());
  } catch (const std::exception&) {
    throw Error("bad request", ErrorKind::BadInput);
  }
  if (!hooks_.Relocate) throw Error("log store not available", ErrorKind::Unavailable);
  std::string path;
  if (body.is_object() && body.contains("path")) {
    if (!body["path"].is_string()) throw Error("bad request", ErrorKind::BadInput);
    path = std::string(TrimSpace(body["path"].get<std::string>()));
  } else if (!body.is_object()) {
    throw Error("bad request", ErrorKind::BadInput);
  }
  if (path.empty() || path.front() != '/')
    throw Error("path must be absolute (e.g. /mnt/logs)", ErrorKind::BadInput);
  path = cleanPath(path);
  // A system directory is refused before anything is created or written in it.
  try {
    logstore::CheckRelocationTarget(path);
  } catch (const std::exception& e) {
    throw Error(std::string("relocate failed: ") + e.what(), ErrorKind::Refused);
  }
  try {
    fs::MakeDirs(path, 0750);
  } catch (const std::exception& e) {
    throw Error("cannot create " + path + ": " + e.what(), ErrorKind::Refused);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error(path + " is not a directory", ErrorKind::Refused);
  const std::string probe = path + "/.brx-write-test";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(path + " is not writable: " + std::strerror(errno), ErrorKind::Refused);
  const bool wrote = ::write(fd, "ok", 2) == 2;
  const int werr = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!wrote) throw Error(path + " is not writable: " + std::strerror(werr), ErrorKind::Refused);
  if (hooks_.Info && path == cleanPath(std::get<0>(hooks_.Info()))) throw Error("logs are already stored there", ErrorKind::Refused);

  int64_t moved = 0;
  // The log store keeps moves apart; no change of the intent waits for one.
  sh_.change(c, {.applying = Applying::Beside([&] {
                   try {
                     moved = hooks_.Relocate(path);
                   } catch (const std::exception& e) {
                     // A refused target (not empty, holding the appliance's data) is the operator's to
                     // change; anything else failed on our side and left the logs where they were.
                     const ErrorKind k = KindOf(e);
                     throw Error(std::string("relocate failed: ") + e.what(),
                                 k == ErrorKind::BadInput || k == ErrorKind::Conflict ? ErrorKind::Refused
                                                                                      : ErrorKind::Internal);
                   }
                 }),
                 .detailAfter = [&] {
                   Json detail = Json::object();
                   detail["path"] = path;
                   detail["files_moved"] = moved;
                   detail["separate_mount"] = !sameDevice(path, "/");
                   return detail;
                 }});
  Json o = logsStorageState();
  o["files_moved"] = moved;
  writeJSON(c.res, status::ok, o);
}

}  // namespace brx::api
