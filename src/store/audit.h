// The audit trail: its writer, its readers (the newest rows for the console, the rows after
// a given id for the syslog forwarder, failed logins for the alerts) and the nightly age limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "store/store.h"

namespace brx::store {

// An audit row; the syslog forwarder reads the first four fields.
struct AuditEntry {
  int64_t ID = 0;
  std::string Username;
  std::string Action;
  std::string SrcIP;
  std::string TsUTC{};
  std::string Detail{};  // JSON text
};

// In one transaction, appends the row (its ID is not used).
void RecordAudit(const Ctx& ctx, Store& st, const AuditEntry& e);
// Appends the row as a step of the caller's transaction, so it stands or falls with it; its
// id, above every id the trail gave out before (none is ever given twice).
int64_t AppendAudit(SqlRunner& db, const AuditEntry& e);

// Holds a row back from AuditEntriesAfter while the change it records is not in force yet.
// Take it inside the transaction that writes the row, so no reader sees the row first.
class AuditHold {
 public:
  AuditHold(Store& st, int64_t id);
  ~AuditHold();
  AuditHold(const AuditHold&) = delete;
  AuditHold& operator=(const AuditHold&) = delete;

 private:
  Store& st_;
  int64_t id_;
};
// The newest limit rows that are not held, newest first; a NULL detail or address reads "".
std::vector<AuditEntry> NewestAuditEntries(Store& st, int64_t limit);

// The highest id; 0 for an empty trail.
int64_t LastAuditID(Store& st);
// At most limit rows with an id above afterID, in id order (no time or detail), ending
// before the first held row.
std::vector<AuditEntry> AuditEntriesAfter(Store& st, int64_t afterID, int64_t limit);
// Failed logins recorded after since (RFC 3339 text).
int64_t CountFailedLoginsSince(Store& st, const std::string& since);
// Deletes the rows older than cutoff (RFC 3339 text); the rows deleted.
int TrimAuditBefore(Store& st, const std::string& cutoff);

}  // namespace brx::store
