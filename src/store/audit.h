// The audit trail as its readers and its trimming see it: the rows after a given id for the
// syslog forwarder, failed logins for the alerts, and the nightly age limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"

namespace brx::store {

// The fields of an audit row that leave the box.
struct AuditEntry {
  int64_t ID = 0;
  std::string Username;
  std::string Action;
  std::string SrcIP;
};

// The highest id; 0 for an empty trail.
int64_t LastAuditID(Store& st);
// At most limit rows with an id above afterID, in id order.
std::vector<AuditEntry> AuditEntriesAfter(Store& st, int64_t afterID, int64_t limit);
// Failed logins recorded after since (RFC 3339 text).
int64_t CountFailedLoginsSince(Store& st, const std::string& since);
// Deletes the rows older than cutoff (RFC 3339 text); the rows deleted.
int TrimAuditBefore(Store& st, const std::string& cutoff);

}  // namespace brx::store
