// What every area of the API shares: the store and the applier, the log, the audit writer,
// the key/value settings, the client address, and the mutation lock with the apply gate and
// the blocklist capacity guard behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// One stored change of a request, as the change path runs it (Shared::change).
struct StoredChange {
  Json detail = nullptr;  // the audit row's detail; null writes "null"
  ApplyReason reason{};   // kNone: stored and audited, never applied
  // Under the mutation lock, before the transaction: checks against the stored state; a
  // refusal throws its brx::Error and nothing is written.
  std::function<void()> check{};
  // Inside the change's transaction, with what the undo keeps of the rows it touches.
  std::function<void(store::Tx&, ChangeUndo&)> write{};
  uint8_t triggers = 0;  // Trigger flags, started once the change is applied
};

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
  void setMeta(std::string_view key, std::string_view value);
  // The audit row of an action that stores nothing of its own (a pause sent to AdGuard
  // Home, a dropped connection), written once the action is done: the route's action in
  // the name and from the address of the request; nothing when the route names no action.
  // detail may be null. Never fails.
  void audit(const Call& c, const Json& detail);
  // The audit row of a change as a step of the change's own transaction, so it is stored
  // exactly when the change commits; the log line follows with auditLogged after the commit.
  void audit(store::Tx& tx, const Call& c, const Json& detail);
  void auditLogged(const Call& c);

  // The one path of a stored change: under the mutation lock, the check, then the write
  // with its audit row and its undo in one transaction, the apply detached from the
  // request (taken back through the undo when the box cannot carry it), then the triggers.
  // A write the database refuses throws BadInput with the operator sentence; an apply that
  // fails throws Refused. Other refusals keep their kind. Answers the service steps that
  // failed in the apply, which did not end it.
  std::vector<apply::StepFailure> change(const Call& c, StoredChange ch);
  // The same for a caller that holds the mutation lock already.
  std::vector<apply::StepFailure> changeLocked(const Call& c, StoredChange& ch);
  // Starts the triggers of a stored change.
  void runTriggers(uint8_t triggers);
  // One audit row (and the line "audit: <user> <action>") with its own action: the login's
  // rows, written for a name as typed. Never fails.
  void audit(const std::string& user, const std::string& action, const std::string& ip, const Json& detail);

  // The API mutation lock: held by every change from its first read of the state it will
  // undo until its apply, and any undo, has returned. Once the API is stopping, a change that
  // gets the lock is refused ("shutting down", Unavailable) before any of its work.
  std::unique_lock<std::mutex> lockMutation();
  // The daemon is stopping: changes are refused from now on, reads still answer.
  void MarkStopping() { stopping_ = true; }
  bool Stopping() const { return stopping_; }
  // Applies a stored change as an operator apply; when that fails, undo (may be null) is
  // written back and applied again. Nothing on success, else the operator sentence for a
  // 422. An empty reason applies nothing. Call with the mutation lock held.
  // The service steps that failed in a successful apply go to failedSteps (when given); the
  // daemon's step retry runs them again.
  std::optional<std::string> applyChecked(const ApplyReason& reason, const ChangeUndo* undo,
                                          std::vector<apply::StepFailure>* failedSteps = nullptr);
  // "" when switching the feeds on stays within the box's blocklist ceiling, else the
  // refusal for a 409.
  std::string capacityGuard(const std::vector<int64_t>& feedIDs);
  // The catalog feeds of those categories that are off.
  std::vector<int64_t> feedIDsInCategories(const std::vector<std::string>& categories);

 private:
  std::mutex mutationMu_;  // lockMutation
  std::atomic<bool> stopping_{false};
};

}  // namespace brx::api
