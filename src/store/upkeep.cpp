/*
 * Finishes the snapshot work an upgrade leaves behind. waiting() lists the ids that lack a schema
 * version, or that are stored whole while not the newest. PackWaitingSnapshots handles them one
 * transaction at a time and checkpoints the WAL after each. RunUpkeep wraps that pass with log
 * lines and a progress note, then runs retention once and checkpoints again. The note is a
 * mutex-guarded string that UpkeepNote reads at any time.
 */
#include "store/upkeep.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "common/error.h"
#include "store/migrate.h"
#include "store/snapshot_pieces.h"
#include "store/snapshots.h"

namespace brx::store {

namespace {

// One store per process: the note of its upkeep, for the health reply.
std::mutex noteMu;
// Empty whenever no upkeep runs: set by RunUpkeep's progress callback and emptied by clearNote on
// every way out of RunUpkeep, an exception included.
std::string note;

void setNote(std::string n) {
  std::lock_guard lk(noteMu);
  note = std::move(n);
}

// Picks any snapshot without a schema version, plus every unpacked snapshot older than the newest,
// so the newest one always stays whole; ORDER BY id gives oldest first.
constexpr const char* kWaitingSQL =
    "SELECT id FROM config_snapshot WHERE schema_version IS NULL "
    "OR (id NOT IN (SELECT snapshot_id FROM snapshot_packed) AND id < (SELECT MAX(id) FROM config_snapshot)) "
    "ORDER BY id";

std::vector<int64_t> waiting(Store& st) {
  std::vector<int64_t> ids;
  auto db = st.DB();
  for (const auto& r : db.Query(kWaitingSQL)) ids.push_back(AsInt(r[0]));
  return ids;
}

void checkpoint(Store& st) {
  try {
    // TRUNCATE empties the log file once every frame is copied back; a failure here is swallowed,
    // so it never stops the pass.
    st.DB().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
    // a reader holds the log: the next step's checkpoint empties it
  }
}

}  // namespace

// Runs the same query as the pass, so the count logged at the start matches the list the pass then
// takes.
int64_t PendingUpkeep(Store& st) { return int64_t(waiting(st).size()); }

std::string UpkeepNote() {
  std::lock_guard lk(noteMu);
  return note;
}

int64_t PackWaitingSnapshots(const Ctx& ctx, Store& st, const std::function<void(size_t, size_t)>& progress) {
  // The list is read once: snapshots that start waiting during the pass are left for the next run.
  const auto ids = waiting(st);
  size_t done = 0;
  for (int64_t id : ids) {
    // Called before each snapshot, so done counts those already finished; a final call with done
    // equal to total is never made.
    if (progress) progress(done, ids.size());
    if (ctx.Cancelled()) break;
    st.WithTx(ctx, [&](Tx& tx) {
      auto row = tx.QueryRow(
          "SELECT id = (SELECT MAX(id) FROM config_snapshot), "
          "id NOT IN (SELECT snapshot_id FROM snapshot_packed) FROM config_snapshot WHERE id=?",
          {id});
      if (!row) return;  // retention took it meanwhile
      // Decided again inside the transaction: column 0 is 1 when id is now the newest, column 1 is
      // 1 when it is unpacked. Only an older unpacked one is packed; e.g. a newest id 40 with no
      // version reads (1,1) and is only stamped.
      if (AsInt((*row)[0]) == 0 && AsInt((*row)[1]) != 0)
        PackSnapshot(tx, id);  // stamps it in the same rewrite
      else
        tx.Exec(fmt::format("UPDATE config_snapshot SET schema_version={} WHERE id=? AND schema_version IS NULL",
                            kSnapshotSchemaSQL),
                {id});
    });
    checkpoint(st);
    // Counted even when the row had vanished, because that return only leaves the lambda.
    ++done;
  }
  return int64_t(done);
}

void RunUpkeep(const Ctx& ctx, Store& st, const LogFn& log, const std::function<std::set<int64_t>(SqlRunner&)>& inUse) {
  const int64_t total = PendingUpkeep(st);
  if (total == 0) return;
  const auto started = std::chrono::steady_clock::now();
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  say(fmt::format("upkeep: finishing the upgrade: {} snapshots to repack", total));
  // The destructor empties the note on every return or throw below.
  struct clearNote {
    ~clearNote() { setNote(""); }
  } clear;
  const int64_t done = PackWaitingSnapshots(ctx, st, [](size_t d, size_t n) {
    setNote(fmt::format("finishing the upgrade: {} of {} snapshots repacked", d, n));
  });
  // A cancelled run skips retention and the final checkpoint; the unfinished ids are found again
  // by waiting() next time.
  if (ctx.Cancelled()) {
    say(fmt::format("upkeep: stopped with {} of {} snapshots repacked; the rest at the next start", done, total));
    return;
  }
  const auto r = ReadSnapshotRetention(st);
  const auto pruned = BoundSnapshots(ctx, st, std::chrono::system_clock::now(), inUse);
  if (const auto line = pruned.Describe(r); !line.empty()) say(line);
  checkpoint(st);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  say(fmt::format("upkeep: done: {} snapshots repacked in {} s", done, secs.count()));
}

}  // namespace brx::store
