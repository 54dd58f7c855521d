// A relocation of the log store in progress. It is recorded before the first file moves
// and the new place takes effect in one write, so a relocation cut short (a kill, a power
// cut, a failing write) is finished or taken back later: its copies never block the next
// relocation and no row ends up in a directory no start would open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace brx::logstore {

struct Relocation {
  std::string from, to;            // the old and the new directory
  std::vector<std::string> files;  // the names being moved
};

std::string EncodeRelocation(const Relocation& r);
std::optional<Relocation> DecodeRelocation(std::string_view text);

// Where the record of a relocation and the log directory's setting live.
class RelocationJournal {
 public:
  virtual ~RelocationJournal() = default;
  // The record of a relocation under way, if any.
  virtual std::optional<std::string> Pending() = 0;
  virtual void Begin(const std::string& record) = 0;
  // Makes dir the directory the next start opens: the moment a relocation takes effect.
  virtual void Commit(const std::string& dir) = 0;
  // The directory the last Commit made ("" when none).
  virtual std::string Committed() = 0;
  virtual void End() = 0;
};

// Settles what the journal records: when the new place took effect the old names go,
// otherwise the copies in the new place go; the record then ends. Nothing when no record.
// Only the process that relocates may call it while it runs (the daemon at its start, and
// each relocation first). Throws brx::Error when a file cannot be removed; the record then
// stays for the next try.
void SettleRelocation(RelocationJournal& journal, const LogFn& log);

}  // namespace brx::logstore
