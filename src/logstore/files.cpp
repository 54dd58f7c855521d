/*
 * Turns file names into LogFile records and lists the matching files in a directory. ParseLogName
 * removes a "-wal" or "-shm" suffix, then ".db", then a known stream and its hyphen. It then needs
 * a real date and an optional ".part<N>" with a positive N. ListLogFiles applies this to each
 * regular, non-link entry and fills in the path.
 */
#include "logstore/files.h"

#include <chrono>
#include <filesystem>

#include "logstore/store.h"

namespace brx::logstore {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool datePattern(std::string_view s) {
  // This checks the shape only, with hyphens at 4 and 7: "2026-13-45" passes here and IsDate
  // rejects it.
  if (s.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i)
    if (i == 4 || i == 7 ? s[i] != '-' : !digit(s[i])) return false;
  return true;
}

std::optional<int> readNumber(std::string_view s) {
  // Nine digits at most keeps v below 1,000,000,000, within int.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

bool IsDate(std::string_view s) {
  if (!datePattern(s)) return false;
  // datePattern has already checked that these spans are digits, so readNumber returns a value.
  auto num = [&](size_t at, size_t n) { return *readNumber(s.substr(at, n)); };
  using namespace std::chrono;
  // ok() rejects impossible days, such as "2025-02-29".
  return year_month_day{year{num(0, 4)}, month{unsigned(num(5, 2))}, day{unsigned(num(8, 2))}}.ok();
}

std::string DayFromName(std::string_view name) {
  // Every ten-character window is tried in turn: "x2026-03-01.db" gives "2026-03-01".
  for (size_t i = 0; i + 10 <= name.size(); ++i)
    if (datePattern(name.substr(i, 10))) return std::string(name.substr(i, 10));
  return "";
}

std::optional<LogFile> ParseLogName(std::string_view name) {
  LogFile f;
  f.name = std::string(name);
  for (const char* c : {"-wal", "-shm"}) {
    if (name.ends_with(c)) {
      f.companion = c;
      name.remove_suffix(4);
      break;
    }
  }
  if (!name.ends_with(".db")) return std::nullopt;
  name.remove_suffix(3);
  for (const char* s : {kTraffic, kDNS}) {
    std::string_view st(s);
    // The hyphen must follow the stream name directly, so a longer name that only starts with it
    // fails.
    if (name.size() > st.size() && name.starts_with(st) && name[st.size()] == '-') {
      f.stream = s;
      name.remove_prefix(st.size() + 1);
      break;
    }
  }
  if (f.stream.empty() || name.size() < 10 || !IsDate(name.substr(0, 10))) return std::nullopt;
  f.day = std::string(name.substr(0, 10));
  name.remove_prefix(10);
  if (!name.empty()) {
    if (!name.starts_with(".part")) return std::nullopt;
    auto n = readNumber(name.substr(5));
    // "part0" or leading zeros are not names the store writes
    if (!n || *n == 0 || name.substr(5).front() == '0') return std::nullopt;
    f.part = *n;
  }
  return f;
}

std::vector<LogFile> ListLogFiles(const std::string& dir, std::string_view stream) {
  std::vector<LogFile> out;
  std::error_code ec;
  // If listing fails, the loop stops and returns what it has collected so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A symbolic link is never ours: reading, moving or removing it would reach elsewhere.
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    auto f = ParseLogName(it->path().filename().string());
    if (!f || (!stream.empty() && f->stream != stream)) continue;
    f->path = it->path().string();
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace brx::logstore
