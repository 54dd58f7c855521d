/*
 * Holds one pending commit-confirm record in memory, keeps a list of timer threads, and converts
 * the record to and from its stored text. Arm clears any earlier window, raises the generation and
 * starts a thread that waits out the window; unless stopped, the thread calls the expiry callback
 * with the generation it was armed with. Clear and TakeExpired also raise the generation, so a
 * callback carrying an older one gets nothing. Clear only asks timers to stop and drops the
 * finished ones, while the destructor stops all of them and joins them. The static members read
 * and write the marker under kPendingConfirmKey and collect the snapshots that pruning must keep.
 */
#include "apply/commit_confirm.h"

#include <condition_variable>
#include <mutex>

#include "common/json.h"
#include "store/meta.h"
#include "store/snapshots.h"

namespace brx::apply {

namespace {

// Only 1 to 18 ASCII digits are accepted, so the value cannot overflow int64: eighteen nines is
// below INT64_MAX. "12" gives 12; "", "-1" or "1e3" give nullopt.
std::optional<int64_t> parseID(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A missing member, a non-integer or a negative value all give nullopt.
std::optional<int64_t> idMember(const Json& doc, const char* key) {
  if (!doc.contains(key) || !doc[key].is_number_integer()) return std::nullopt;
  int64_t v = doc[key].get<int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

}  // namespace

CommitConfirm::CommitConfirm(ExpiryFn on_expiry) : onExpiry_(std::move(on_expiry)) {}

CommitConfirm::~CommitConfirm() {
  for (auto& t : timers_) t.thread.request_stop();
  timers_.clear();  // joins
}

// A timer counts as finished once its thread has set done, so removing it joins a thread that has
// already run its callback.
void CommitConfirm::reap() {
  timers_.remove_if([](const Timer& t) { return t.done->load(); });
}

void CommitConfirm::Arm(const Pending& p, std::chrono::nanoseconds window) {
  Clear();
  const uint64_t gen = ++generation_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread th([this, gen, window, done](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is always false and nothing notifies cv, so the wait ends only when the window
    // elapses or a stop is requested; a spurious wakeup just waits again.
    cv.wait_for(lk, stop, window, [] { return false; });
    lk.unlock();
    if (!stop.stop_requested()) onExpiry_(gen, stop);
    // This is set after the callback returns, so TimerRunning stays true while a revert started by
    // the callback is still running.
    done->store(true);
  });
  pending_ = p;
  timers_.push_back(Timer{std::move(th), done});
}

void CommitConfirm::Clear() {
  pending_.reset();
  ++generation_;  // a callback already waiting for the applier's mutex finds nothing
  // Stopped threads are not joined here and stay in the list until a later reap or the destructor.
  for (auto& t : timers_) t.thread.request_stop();
  reap();
}

std::optional<CommitConfirm::Pending> CommitConfirm::TakeExpired(uint64_t generation) {
  // For example, a timer armed with generation 5 passes 5; a Confirm in between calls Clear, which
  // moves the generation to 6, so this returns nothing.
  if (!pending_ || generation != generation_) return std::nullopt;
  auto p = pending_;
  pending_.reset();
  // Raising the generation again makes a second call with the same generation return nothing.
  ++generation_;
  return p;
}

bool CommitConfirm::TimerRunning() const {
  for (const auto& t : timers_)
    if (!t.done->load()) return true;
  return false;
}

std::optional<CommitConfirm::Pending> CommitConfirm::Load(store::SqlRunner& db) {
  auto value = store::ReadMeta(db, kPendingConfirmKey);
  if (!value) return std::nullopt;
  return Decode(*value);
}

void CommitConfirm::Save(store::Tx& tx, const Pending& p) { store::WriteMeta(tx, kPendingConfirmKey, Encode(p)); }

void CommitConfirm::Erase(store::Tx& tx) { store::DeleteMeta(tx, kPendingConfirmKey); }

void CommitConfirm::ConfirmRows(store::Tx& tx, const Pending& p) {
  store::ConfirmApplySnapshotsFrom(tx, p.first);
  Erase(tx);
  store::DeleteMeta(tx, kLastRevertKey);
}

int64_t CommitConfirm::Baseline(store::SqlRunner& db, int64_t before, int64_t schema) {
  return store::NewestConfirmedSnapshotBefore(db, before, schema);
}

std::set<int64_t> CommitConfirm::SnapshotsInUse(store::SqlRunner& db) {
  std::set<int64_t> ids;
  const int64_t schema = store::StoredSchemaVersion(db);
  // A bound of INT64_MAX gives the newest confirmed snapshot overall, which is the baseline of the
  // next revert.
  ids.insert(Baseline(db, INT64_MAX, schema));
  if (auto p = Load(db)) {
    for (int64_t id : store::SnapshotIDsFrom(db, p->first)) ids.insert(id);
    // A revertTo chosen when the window opened wins; a marker without one falls back to the
    // baseline before first.
    ids.insert(p->revertTo ? *p->revertTo : Baseline(db, p->first, schema));
  }
  if (auto last = store::ReadMeta(db, kLastRevertKey)) {
    const Json doc = Json::parse(*last, nullptr, false);
    if (doc.is_object()) {
      if (auto id = idMember(doc, "snapshot")) ids.insert(*id);
    }
  }
  // Baseline returns 0 for none, so 0 is never kept as an id.
  ids.erase(0);
  return ids;
}

std::string CommitConfirm::Encode(const Pending& p) {
  Json doc{{"first", p.first}, {"snapshot", p.snapshot}};
  if (p.revertTo) doc["revert_to"] = *p.revertTo;
  // Minutes are written only when positive, and Decode reads their absence as 0.
  if (p.minutes > 0) doc["minutes"] = p.minutes;
  return MarshalJSON(doc);
}

std::optional<CommitConfirm::Pending> CommitConfirm::Decode(std::string_view text) {
  // A bare digit string is the older marker form: first and snapshot are both that id.
  if (auto id = parseID(text)) return Pending{*id, *id, std::nullopt};
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto first = idMember(doc, "first");
  auto snap = idMember(doc, "snapshot");
  // A marker whose first snapshot comes after its newest one is rejected.
  if (!first || !snap || *first > *snap) return std::nullopt;
  Pending p{*first, *snap, std::nullopt};
  if (doc.contains("revert_to")) {
    p.revertTo = idMember(doc, "revert_to");
    // An invalid revert_to rejects the whole marker, while invalid minutes are only ignored.
    if (!p.revertTo) return std::nullopt;
  }
  if (auto m = doc.find("minutes"); m != doc.end() && m->is_number_integer() && m->get<int64_t>() > 0)
    p.minutes = m->get<int64_t>();
  return p;
}

}  // namespace brx::apply
