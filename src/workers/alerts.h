// Alerts: every 30 s checks five conditions of the box (auto-block spike, failed logins,
// disk use, WAN link, certificate expiry) and, for each enabled rule whose condition holds,
// sends one message to every enabled target (a webhook or an e-mail through a local
// sendmail-compatible program) and records the outcome per target in alert_event. An event
// fires at most once in 5 minutes; a test firing ignores that hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/exec.h"
#include "common/json.h"
#include "common/log.h"
#include "common/part.h"
#include "common/timefmt.h"
#include "store/store.h"

namespace brx::workers {

inline constexpr std::chrono::seconds kAlertPeriod{30};
inline constexpr std::chrono::minutes kAlertCooldown{5};
inline constexpr std::chrono::seconds kWebhookTimeout{10};
inline constexpr std::chrono::seconds kSendmailTimeout{30};
inline constexpr int kAlertHistoryLimit = 200;

// Where the mail program is looked for when none is configured.
inline constexpr const char* kSendmailCandidates[] = {"/usr/sbin/sendmail", "/usr/bin/sendmail", "/usr/bin/msmtp"};

// The message body every target of one firing gets: {"detail":...,"event":...,"ts":...}.
std::string AlertBody(std::string_view event, const Json& detail, SysTime now);

// The mail text handed to sendmail. Throws BadInput when the address is not a plain
// address or any header value holds a CR or LF.
std::string AlertEmailMessage(std::string_view address, std::string_view event, std::string_view body);

// Checks a target address the way a delivery would: an e-mail address of printable ASCII
// (local@domain, not starting with '-'), or an http:// or https:// URL with a host.
// Throws BadInput with the text shown to operators.
void CheckEmailAddress(std::string_view address);
void CheckWebhookURL(std::string_view url);
// An event name a test firing accepts: 1 to 64 printable ASCII characters (it becomes a
// mail subject and a log word).
void CheckAlertEvent(std::string_view event);
// kind "webhook" or "email"; the messages of the targets endpoint.
void CheckAlertTarget(std::string_view kind, std::string_view address);

// The percentage of the first line of `df --output=pcent` output that reads; 0 for none.
int ParseDfPercent(std::string_view out);

// Whole days until the end of validity of the first PEM block of pem when it is a
// certificate (0 or negative once expired); nullopt when there is none.
std::optional<int64_t> CertDaysLeft(std::string_view pem, SysTime now);

// Reads of the alert tables for the API.
// GET /api/alerts: {"rules":[{event,enabled,last_fired}],"targets":[{id,kind,address,enabled}]}.
Json AlertsOverview(store::Store& st);
// GET /api/alerts/history: the kAlertHistoryLimit newest alert_event rows, newest first.
Json AlertHistory(store::Store& st);

class Alerts {
 public:
  // dataDir: its file system is watched for disk use, and the certificate is
  // dataDir + "/tls/cert.pem". logsDir: the directory the log store really uses, asked
  // at every evaluation (it moves with a relocation); empty function or text: not watched.
  Alerts(store::Store& st, exec::Runner& runner, LogFn log, std::string dataDir,
         std::function<std::string()> logsDir);

  // Collaborators and settings a test or the daemon may change before the first pass.
  std::string CertPath;
  std::string SendmailPath;   // empty: the first of kSendmailCandidates that exists
  // The WAN interface's name, asked at every evaluation (the daemon finds it by MAC);
  // empty function or answer: "wan0". Its link state is read under SysClassNet.
  std::function<std::string()> WanIface;
  std::string SysClassNet = "/sys/class/net";
  std::chrono::milliseconds WebhookTimeout = kWebhookTimeout;
  std::chrono::milliseconds SendmailTimeout = kSendmailTimeout;
  std::function<SysTime()> Now;  // empty: the system clock

  // One evaluation of every enabled rule: the pass of the daemon's 30 s loop.
  void Detect(const Ctx& ctx);
  // Fires event at once with the detail {"test":true}, ignoring the cool-down; every
  // enabled target is tried before it returns. Empty event: "test". Throws BadInput for
  // an event name that is not a short printable word.
  void FireTest(const Ctx& ctx, std::string event);

  // The paths whose file systems the disk rule watches, in order, without duplicates.
  std::vector<std::string> DiskPaths() const;

 private:
  std::vector<std::string> enabledRules();
  // counter(store, since); 0 when it cannot be read.
  int64_t countSince(int64_t (*counter)(store::Store&, const std::string&), SysTime since);
  // The highest use percentage among DiskPaths and the path that has it.
  std::pair<int, std::string> diskHigh(const Ctx& ctx);
  int diskPct(const Ctx& ctx, const std::string& path);
  std::string wanIface() const;
  // Whether iface's operstate reads "up"; a missing or unreadable interface is down.
  bool linkUp(const std::string& iface) const;
  std::optional<int64_t> certDaysLeft();
  void fire(const Ctx& ctx, const std::string& event, const Json& detail, bool ignoreCooldown);
  // Runs send; logs "alert fired: <event> -> <shown>" or failure + the error; true on success.
  bool attempt(const std::string& event, const std::string& shown, const std::string& failure,
               const std::function<void()>& send);
  // Both throw on failure; a webhook answering anything but 2xx has failed.
  void postWebhook(const Ctx& ctx, const std::string& url, const std::string& body);
  void sendEmail(const Ctx& ctx, const std::string& address, const std::string& event, const std::string& body);
  std::string sendmailPath() const;
  void record(const std::string& event, const std::string& detail, const std::string& target,
              const std::string& status);
  SysTime now() const;

  store::Store& st_;
  exec::Runner& runner_;
  LogFn log_;
  std::string dataDir_;
  std::function<std::string()> logsDir_;
  std::mutex mu_;  // guards lastFired_
  std::map<std::string, SysTime> lastFired_;
};

// The alerts' part "alerts": a Detect every kAlertPeriod, the first one period in.
LoopSpec AlertsPart(std::shared_ptr<Alerts> a);

}  // namespace brx::workers
