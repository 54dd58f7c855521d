// The work an upgrade leaves for after the start. A database an older release wrote may
// hold many snapshots stored whole and without their schema version; stamping and packing
// them rewrites every one of those rows, which in one transaction held the start (and the
// API) for minutes and grew the WAL to the size of the database. Here it runs beside the
// daemon, one snapshot per transaction with the WAL checkpointed after each, so the API
// answers throughout and the log stays about one snapshot long.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "common/ctx.h"
#include "common/log.h"
#include "store/store.h"

namespace brx::store {

// How many snapshots still wait to be stamped or packed (every one but the newest that is
// stored whole, and any without a schema version).
int64_t PendingUpkeep(Store& st);

// Stamps and packs the waiting snapshots, oldest first, each in its own transaction with
// the WAL checkpointed after it; progress(done, total) before each. Stops between two when
// ctx is cancelled. Returns how many it did.
int64_t PackWaitingSnapshots(const Ctx& ctx, Store& st,
                             const std::function<void(size_t done, size_t total)>& progress = {});

// PackWaitingSnapshots, then the snapshot retention once (its line logged when it removed
// any) and the WAL truncated. Logs "upkeep: finishing the upgrade: N snapshots to repack" before and
// "upkeep: done: ..." after; returns early when ctx is cancelled (the rest waits for the
// next start). Throws brx::Error for a step that fails.
void RunUpkeep(const Ctx& ctx, Store& st, const LogFn& log, const std::function<std::set<int64_t>(SqlRunner&)>& inUse);

// While RunUpkeep works: "finishing the upgrade: 12 of 27 snapshots repacked"; else "".
std::string UpkeepNote();

}  // namespace brx::store
