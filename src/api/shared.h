// What every area of the API shares: the store and the applier, the log, the client address,
// the blocklist capacity guard, and the one road of a stored change. The mutation lock, the
// apply gate, the audit writer and the settings writer are private to that road.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/frame.h"
#include "api/hooks.h"
#include "api/reasons.h"
#include "apply/applier.h"
#include "common/json.h"
#include "common/log.h"
#include "store/store.h"

namespace brx::api {

class Accounts;
class ChangeUndo;
class Shared;

// What the server hands each area it makes; an area keeps what it uses and moves its own
// hooks out.
struct AreaDeps {
  Shared& sh;
  Accounts& accounts;
  const auth::Signer& signer;
  Hooks& hooks;
};

// What a stored change applies. There is no default: a change that leaves it out does not
// compile, so each one says what follows its write.
class Applying {
 public:
  // Through the apply gate with this reason; reasons::kNone applies nothing.
  Applying(const ApplyReason& reason) : kind_(Kind::Gate), reason_(reason) {}  // NOLINT(google-explicit-constructor)
  // Stored and audited only.
  static Applying Nothing() { return Applying(reasons::kNone); }
  // Through the gate with a reason only the change's check can tell (it reads the state
  // under the lock); called once the write is stored.
  static Applying Decided(std::function<ApplyReason()> reason) {
    Applying a(Kind::Decided);
    a.decide_ = std::move(reason);
    return a;
  }
  // An operation of its own under the lock (a rollback, a pause sent to AdGuard Home): the
  // change's transaction and its audit row follow only when it returns. A throw leaves
  // nothing stored.
  static Applying Action(std::function<void()> run) {
    Applying a(Kind::Action);
    a.run_ = std::move(run);
    return a;
  }
  // Long work that touches no intent (a feed download, moving the logs), run before the lock
  // so no other change waits for it; the transaction and the audit row follow under the lock
  // only when it returns.
  static Applying Beside(std::function<void()> run) {
    Applying a(Kind::Beside);
    a.run_ = std::move(run);
    return a;
  }

 private:
  friend class Shared;
  enum class Kind { Gate, Decided, Action, Beside };
  explicit Applying(Kind k) : kind_(k) {}
  Kind kind_;
  ApplyReason reason_{};
  std::function<ApplyReason()> decide_{};
  std::function<void()> run_{};
};

// One stored change of a request, as the change path runs it (Shared::change).
struct StoredChange {
  Json detail = nullptr;  // the audit row's detail; null writes "null"
  Applying applying;      // what follows the write (no default)
  // Under the mutation lock, before the transaction: checks against the stored state; a
  // refusal throws its brx::Error and nothing is written.
  std::function<void()> check{};
  // Inside the change's transaction, with what the undo keeps of the rows it touches. A
  // throw takes back the whole transaction, its audit row with it.
  std::function<void(store::ChangeTx&, ChangeUndo&)> write{};
  // The detail when only the write can tell it (how many lines an import added); called
  // inside the transaction after the write, in place of detail.
  std::function<Json()> detailAfter{};
  // Whether the write stored anything; false skips the apply (the row still records the
  // attempt). Empty: it did.
  std::function<bool()> storedAny{};
  uint8_t triggers = 0;  // Trigger flags, started once the change is applied
};

// The key of the sign-in's own audit rows, written for a name as typed: only the auth area
// can make one.
class SignInKey {
  friend class AuthArea;
  SignInKey() = default;
};

namespace testing {
struct ChangeRoadProbe;
}

class Shared {
 public:
  Shared(store::Store& st, apply::Applier& app, LogFn log, Capabilities caps);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  store::Store& St;
  apply::Applier& App;
  const LogFn Log;  // never empty
  const Capabilities Caps;

  static std::string clientIP(const Call& c);
  // The verified session of a guarded request.
  static const auth::Session* sessionFrom(const Call& c) { return c.session ? &*c.session : nullptr; }

  std::string getMeta(std::string_view key, std::string_view def);

  // The one road of a change: under the mutation lock, the check, then the write with its
  // audit row and its undo in one transaction, then what it applies (the apply detached
  // from the request, taken back through the undo with its audit row when the box cannot
  // carry it), then the triggers. The row is held back from the syslog copy until the
  // change is in force, and the "audit: " line is logged only for a row that stays.
  // A write the database refuses throws BadInput with the operator sentence; an apply that
  // fails throws Refused. Other refusals keep their kind. Answers the service steps that
  // failed in the apply, which did not end it.
  std::vector<apply::StepFailure> change(const Call& c, StoredChange ch);
  // Starts the triggers of a stored change.
  void runTriggers(uint8_t triggers);
  // One audit row (and the line "audit: <user> <action>") with its own action: the login's
  // rows, written for a name as typed. Never fails.
  void audit(SignInKey, const std::string& user, const std::string& action, const std::string& ip,
             const Json& detail);

  // The daemon is stopping: a change that gets the mutation lock from now on is refused
  // ("shutting down", Unavailable) before any of its work; reads still answer.
  void MarkStopping() { stopping_ = true; }
  bool Stopping() const { return stopping_; }

  // "" when switching the feeds on stays within the box's blocklist ceiling, else the
  // refusal for a 409.
  std::string capacityGuard(const std::vector<int64_t>& feedIDs);
  // The catalog feeds of those categories that are off.
  std::vector<int64_t> feedIDsInCategories(const std::vector<std::string>& categories);

 private:
  friend struct testing::ChangeRoadProbe;
  struct Gated;

  // Held by every change from its first read of the state it will undo until its apply,
  // and any undo, has returned.
  std::unique_lock<std::mutex> lockMutation();
  std::vector<apply::StepFailure> changeLocked(const Call& c, StoredChange& ch);
  // Applies a stored change as an operator apply; when that fails, undo is written back and
  // applied again. Answers what became of it (see Gated).
  Gated applyChecked(const ApplyReason& reason, const ChangeUndo& undo);
  // The row of a change as a step of its transaction; its rowid, 0 when none was written.
  int64_t audit(store::Tx& tx, const Call& c, const Json& detail);
  void auditLogged(const Call& c);

  std::mutex mutationMu_;  // lockMutation
  std::atomic<bool> stopping_{false};
};

// What an area cannot reach: a change goes only through Shared::change.
static_assert(!std::is_default_constructible_v<Applying>);
static_assert(!std::is_default_constructible_v<StoredChange>);
static_assert(!std::is_default_constructible_v<SignInKey>);

}  // namespace brx::api
