// The names of the log store's own files: "<stream>-<YYYY-MM-DD>.db",
// "<stream>-<YYYY-MM-DD>.part<N>.db" and the same with "-wal" or "-shm" appended. Anything
// else in the directory is not ours and is never read, moved or removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brx::logstore {

struct LogFile {
  std::string path;       // directory joined with name
  std::string name;
  std::string stream;
  std::string day;        // "2026-03-01"
  int part = 0;           // 0 for the file without a part number
  std::string companion;  // "", "-wal" or "-shm"
};

// The reading of a name as one of ours, for either stream.
std::optional<LogFile> ParseLogName(std::string_view name);
// The plain files of dir that are ours, of one stream (or of both when stream is empty), in
// no particular order. An unreadable directory lists nothing.
std::vector<LogFile> ListLogFiles(const std::string& dir, std::string_view stream = {});
// The first "YYYY-MM-DD" (digits and hyphens) in a name, or "".
std::string DayFromName(std::string_view name);
// Whether ten characters read as a real calendar date.
bool IsDate(std::string_view s);

}  // namespace brx::logstore
