// The alert tables: which events are switched on, where alerts go, and the firing history.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/store.h"

namespace brx::store {

// One alert_event row: what fired, when, to which target, with what outcome.
struct AlertEvent {
  int64_t ID = 0;
  std::string TsUTC;
  std::string Event;
  std::string Detail;  // JSON text
  std::string Target;
  std::string Status;  // "delivered", "failed" or "no-targets"
};

// The console's switch board: an event's rule on or off, a target on or off (one step each
// of the caller's transaction).
void SetAlertRuleEnabled(SqlRunner& db, const std::string& event, int64_t enabled);
void SetAlertTargetEnabled(SqlRunner& db, int64_t id, int64_t enabled);
// A new target, as a step of the caller's transaction; its id.
int64_t AddAlertTarget(SqlRunner& db, const std::string& kind, const std::string& address, int64_t enabled);
// Removes the target whose id is the text id (bound as the text it is).
void DeleteAlertTarget(SqlRunner& db, const std::string& id);

// Every rule, ordered by event.
std::vector<AlertRule> AlertRules(Store& st);
// The events of the enabled rules.
std::vector<std::string> EnabledAlertEvents(Store& st);
// Every target, ordered by id.
std::vector<AlertTarget> AlertTargets(Store& st);
// Kind and address of the enabled targets, ordered by id (the other fields stay empty).
std::vector<AlertTarget> EnabledAlertTargets(Store& st);
// event -> the newest ts_utc it fired at.
std::map<std::string, std::string> LastFiredByEvent(Store& st);
// The newest limit events, newest first.
std::vector<AlertEvent> AlertHistory(Store& st, int64_t limit);
// Appends one event (its ID is not used).
void RecordAlertEvent(Store& st, const AlertEvent& e);

}  // namespace brx::store
