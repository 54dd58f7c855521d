// Syslog: copies the audit trail to a remote syslog collector over UDP, one datagram per
// audit_log row, while forwarding is switched on in integration_config. Only rows written
// while forwarding is on and the daemon runs are sent; the position (lastID) lives in
// memory. Values are escaped and quoted so no row can forge a line or a field, and a row
// that cannot be sent is skipped after a few tries instead of holding up every later one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/ctx.h"
#include "common/log.h"
#include "common/part.h"
#include "common/timefmt.h"
#include "store/store.h"

namespace brx::workers {

inline constexpr std::chrono::seconds kSyslogPeriod{15};
inline constexpr int64_t kSyslogBatch = 500;
inline constexpr int kSyslogDefaultPort = 514;
inline constexpr std::chrono::seconds kSyslogSetupTimeout{5};
// Bytes of one value before it is cut: three escaped values and the header stay far below
// both the UDP limit and the 8 KiB a stock collector accepts.
inline constexpr size_t kSyslogMaxValue = 256;
inline constexpr size_t kSyslogMaxDatagram = 4096;
// Passes a row's send may fail before the row is skipped.
inline constexpr int kSyslogMaxAttempts = 3;

struct AuditRow {
  int64_t id = 0;
  std::string username;
  std::string action;
  std::string srcIP;
};

// "Mar  1 07:05:09" in the box's local zone.
std::string SyslogTimestamp(SysTime t);
// One value of a datagram, cut to kSyslogMaxValue bytes ("..." marks a cut). quoted, or a
// value holding anything but letters, digits and ".:_-/", gives a double-quoted text with
// control characters, quotes and backslashes escaped; otherwise the value stands bare.
std::string SyslogValue(std::string_view v, bool quoted);
// "<13>Mar  1 07:05:09 corvane brx: audit user="admin" action=auth.login src=192.0.2.1"; the
// user name is always quoted (it is typed by whoever tries to log in).
std::string SyslogDatagram(SysTime t, const AuditRow& row);

class Syslog {
 public:
  // Starts past every audit row that exists now.
  Syslog(store::Store& st, LogFn log);

  // One forwarding pass: the pass of the daemon's 15 s loop.
  void Tick(const Ctx& ctx);
  // The highest audit_log id dealt with.
  int64_t LastID() const { return lastID_; }

  std::function<SysTime()> Now;  // empty: the system clock
  // Tests: an errno that fails the send of a row instead of sending it (0: send it).
  std::function<int(const AuditRow&)> FailSend;

 private:
  // Moves lastID to the table's highest id; false when that cannot be read.
  bool skipToEnd();
  SysTime now() const;

  store::Store& st_;
  LogFn log_;
  int64_t lastID_ = 0;
  bool primed_ = false;
  int64_t failingID_ = 0;  // the row whose send failed at the end of the last pass
  int failures_ = 0;       // passes in a row it failed in
};

// The forwarder's part "syslog": a Tick every kSyslogPeriod, the first one period in, and on
// a kick. The forwarder is made here, so it starts past the audit rows that exist now and
// rows written before its first pass (logins right after a restart) go out with it.
LoopSpec SyslogPart(store::Store& st, LogFn log);

}  // namespace brx::workers
