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
  // Paths an earlier relocation could not remove (its copies in a target it failed to
  // move to, or old names after a move): tried again at every start and relocation.
  std::vector<std::string> leftovers;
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
// otherwise the copies in the new place go; then the leftovers are removed. A file that
// cannot be removed is logged ("logstore: relocate: remove P: error") and stays in the
// record as a leftover; the record ends once nothing is left. Returns the leftovers still
// there. Nothing when no record. Only the process that relocates may call it while it
// runs (the daemon at its start, and each relocation first). Throws brx::Error only when
// the record itself cannot be written.
std::vector<std::string> SettleRelocation(RelocationJournal& journal, const LogFn& log);

}  // namespace brx::logstore
