// Commit-confirm state of one applier: which snapshots await the operator's confirmation,
// which snapshot a revert goes back to, and the one timer that runs out the window. The
// store's copy (schema_meta "commit_confirm_pending") is what outlives the process; this
// object mirrors it in memory and owns the timer. It takes no lock of its own: the
// applier's mutex guards every call except the timer's own callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "store/store.h"

namespace brx::apply {

// The schema_meta key holding the pending state, so a restart, a later internal pass or a
// nightly snapshot can never confirm it by accident.
inline constexpr const char* kPendingConfirmKey = "commit_confirm_pending";
// The schema_meta key of the last auto-revert ({"utc","reason","snapshot"}), kept until a
// later confirmed operator apply, so the console can say what was taken back.
inline constexpr const char* kLastRevertKey = "commit_confirm_last_revert";
// The audit action of an auto-revert, written by the box itself ("system").
inline constexpr std::string_view kAutoRevertAction = "config.auto_revert";

class CommitConfirm {
 public:
  struct Pending {
    int64_t first = 0;     // the risky snapshot that opened the window
    int64_t snapshot = 0;  // the newest risky snapshot; its creation time starts the window
    // The confirmed snapshot a revert restores, chosen when the window opened (0: none, so
    // a revert is refused); nullopt for a marker that predates this field.
    std::optional<int64_t> revertTo;
    // The window's length when a pass chose it over the stored setting (a backup import,
    // whose file may bring another setting); 0: the stored setting.
    int64_t minutes = 0;
    bool operator==(const Pending&) const = default;
  };
  // Runs on the timer's thread when a window runs out, with the generation it was armed
  // with and the timer's stop token (set when the applier shuts down).
  using ExpiryFn = std::function<void(uint64_t generation, std::stop_token stop)>;

  explicit CommitConfirm(ExpiryFn on_expiry);
  // Stops every timer and waits for them: a revert already under way finishes first.
  ~CommitConfirm();
  CommitConfirm(const CommitConfirm&) = delete;
  CommitConfirm& operator=(const CommitConfirm&) = delete;

  const std::optional<Pending>& Current() const { return pending_; }
  // Pending on p, its window ending after window; the previous timer stops.
  void Arm(const Pending& p, std::chrono::nanoseconds window);
  // Nothing pending; the timer stops (never waited for, so the callback may call this).
  void Clear();
  // The expiry's take-over: the pending state when generation is still the armed one,
  // which is then cleared; nothing when it was confirmed or re-armed meanwhile.
  std::optional<Pending> TakeExpired(uint64_t generation);
  // Whether a timer thread is still running (tests wait for it to end).
  bool TimerRunning() const;

  // The store's copy, read or written inside the caller's statement or transaction.
  static std::optional<Pending> Load(store::SqlRunner& db);
  static void Save(store::Tx& tx, const Pending& p);
  static void Erase(store::Tx& tx);
  // Marks every apply snapshot of p's window confirmed (the risky ones and the passes made
  // on top of them) and erases the store's copy; a confirmed change ends the notice of the
  // last auto-revert too.
  static void ConfirmRows(store::Tx& tx, const Pending& p);

  // The newest confirmed snapshot before id taken at schema version schema or later: what
  // a revert restores (0: none).
  static int64_t Baseline(store::SqlRunner& db, int64_t before, int64_t schema);
  // The snapshots that must outlive any pruning: every one of a pending window (and after
  // it), the one its revert restores, the baseline of the next revert, and the one the last
  // revert restored (its notice names it).
  static std::set<int64_t> SnapshotsInUse(store::SqlRunner& db);

  static std::string Encode(const Pending& p);
  // Also reads the bare snapshot id an older marker holds.
  static std::optional<Pending> Decode(std::string_view text);

 private:
  struct Timer {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap();

  ExpiryFn onExpiry_;
  std::optional<Pending> pending_;
  uint64_t generation_ = 0;
  std::list<Timer> timers_;
};

}  // namespace brx::apply
