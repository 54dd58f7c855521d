// Configuration snapshots outside an apply: the list, one taken by hand or by the nightly
// pass, a snapshot's stored intent, and how many there are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "store/store.h"

namespace brx::store {

// A snapshot as the list shows it (no intent).
struct SnapshotSummary {
  int64_t ID = 0;
  std::string CreatedUTC;
  std::string Label;  // NULL reads ""
  std::string Kind;
  int64_t Confirmed = 0;
};

// In one transaction, a confirmed "nightly" snapshot of intentJSON taken at createdUTC,
// stamped with the stored schema version.
void AddNightlySnapshot(const Ctx& ctx, Store& st, const std::string& createdUTC, const std::string& intentJSON);
// A confirmed "manual" snapshot with that label, stamped with the stored schema version; its id.
int64_t AddManualSnapshot(Store& st, const std::string& createdUTC, const std::string& label,
                          const std::string& intentJSON);
// The 100 newest snapshots, newest first.
std::vector<SnapshotSummary> NewestSnapshots(Store& st);
// The stored intent text of a snapshot; nullopt when there is no such snapshot.
std::optional<std::string> SnapshotIntentJSON(Store& st, int64_t id);
// Every snapshot of any kind.
int64_t CountSnapshots(Store& st);

}  // namespace brx::store
