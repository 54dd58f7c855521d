// What every area of the API shares: the store and the applier, the log, the audit writer,
// the key/value settings, the client address, and the mutation lock with the apply gate and
// the blocklist capacity guard behind it.
#pragma once

#include <cstdint>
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

class ChangeUndo;

class Shared {
 public:
  Shared(store::Store& st, apply::Applier& app, LogFn log, GateHooks gate);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  store::Store& St;
  apply::Applier& App;
  const LogFn Log;  // never empty

  static std::string clientIP(const Call& c);
  // The verified session of a guarded request.
  static const auth::Session* sessionFrom(const Call& c) { return c.session ? &*c.session : nullptr; }

  std::string getMeta(std::string_view key, std::string_view def);
  void setMeta(std::string_view key, std::string_view value);
  // Every row of a query as an object from column name to value, members in column order;
  // no rows give []. Throws brx::Error on the first failure.
  Json rowsToMaps(const std::string& sql, const store::SqlArgs& args = {});

  // The audit row of a change: the route's action in the name and from the address of the
  // request; nothing when the route names no action. detail may be null. Never fails.
  void audit(const Call& c, const Json& detail);
  // One audit row (and the line "audit: <user> <action>") with its own action: the login's
  // rows, written for a name as typed. Never fails.
  void audit(const std::string& user, const std::string& action, const std::string& ip, const Json& detail);

  // The API mutation lock: held by every change from its first read of the state it will
  // undo until its apply, and any undo, has returned.
  std::unique_lock<std::mutex> lockMutation();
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

  // The display name: product_name trimmed, "KelvoraFW" when that leaves nothing.
  std::string productName();

 private:
  GateHooks gate_;
  std::mutex mutationMu_;  // lockMutation
};

}  // namespace brx::api
