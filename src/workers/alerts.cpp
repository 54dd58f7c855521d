/*
 * Checks the box for alert conditions on a fixed period and delivers each alert to the configured
 * targets. AlertsPart runs Detect, which reads the enabled rules from the store and tests five
 * conditions: recent auto-blocks, failed logins, disk use through df, the WAN link state and the
 * TLS certificate's expiry. A condition that is met goes to fire, which applies a per-event
 * cooldown in lastFired_ under mu_. It then sends to each enabled target, e-mail through a
 * sendmail program and webhooks by HTTP POST, and records every outcome in the store. Store and
 * probe failures mostly turn into empty or zero results, so a bad read skips an alert rather than
 * stopping the loop.
 */
#include "workers/alerts.h"

#include <algorithm>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <ctime>
#include <memory>

#include "common/error.h"
#include "common/fsutil.h"
#include "common/displaytext.h"
#include "common/httpclient.h"
#include "common/number.h"
#include "common/strings.h"
#include "store/alerts.h"
#include "store/audit.h"
#include "store/blocks.h"
#include "store/tables.h"
#include "workers/link_state.h"

namespace brx::workers {

namespace {

// Recorded as the target when an alert has nowhere to go.
constexpr const char* kNoTargets = "(no targets configured)";
constexpr const char* kNoMTA = "no local MTA (install a sendmail-compatible agent, or use a webhook target)";
constexpr size_t kMaxEventName = 64;
constexpr size_t kMaxEmailAddress = 254;
// 64 KiB, that is 65536 bytes, of a webhook reply are read; postWebhook asks the client to
// truncate a longer reply rather than fail.
constexpr size_t kWebhookReplyCap = 64 << 10;

bool IsPrintableASCII(std::string_view s) {
  // Only bytes 0x20 to 0x7e pass, so tabs, line breaks and every non-ASCII byte fail; an empty
  // string passes.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

// A value from the database or a request, safe to put into one log line.
std::string LogText(std::string_view s) { return IsPrintableASCII(s) ? std::string(s) : Quote(s); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // Only s is lowered, so prefix must be given in lower case.
  return s.size() >= prefix.size() && ToLowerASCII(s.substr(0, prefix.size())) == prefix;
}

// The part of a webhook URL that may go into a log line: scheme and host. Webhook URLs
// commonly carry their access token in the path or query, and credentials before the host.
std::string RedactURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "(invalid URL)";
  const size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  std::string_view host = url.substr(hostStart, hostEnd - hostStart);
  // Everything up to the last '@' in the host part is user information and is dropped; a port
  // stays.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string out = LogText(std::string(url.substr(0, hostStart)) + std::string(host));
  if (hostEnd < url.size()) out += "/...";
  return out;
}

bool IsAtext(char c) {
  // The atext characters of an e-mail local part; '@', '.' and spaces are not among them.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool ValidDomain(std::string_view d) {
  // A domain may have at most 253 characters; its labels are checked one by one between the dots.
  if (d.empty() || d.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t end = d.find('.', start);
    if (end == std::string_view::npos) end = d.size();
    const auto label = d.substr(start, end - start);
    // An empty label rejects "a..b", a leading dot and a trailing dot. Each label must be 1 to 63
    // letters, digits or hyphens, and must not start or end with a hyphen.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (end == d.size()) return true;
    start = end + 1;
  }
}

void CheckHeaderValue(std::string_view v) {
  // A CR or LF would end this header line and begin another in the message that AlertEmailMessage
  // builds.
  if (v.find_first_of("\r\n") != std::string_view::npos)
    throw Error("e-mail header value holds a line break", ErrorKind::BadInput);
}

Json TestDetail() {
  Json d = Json::object();
  // The detail of every FireTest alert.
  d["test"] = true;
  return d;
}

}  // namespace

std::string AlertBody(std::string_view event, const Json& detail, SysTime now) {
  Json body = Json::object();
  // The body holds detail, event and ts; ts is the RFC 3339 form of the time fire took.
  body["detail"] = detail;
  body["event"] = std::string(event);
  body["ts"] = FormatRFC3339(now);
  return MarshalJSON(body);
}

void CheckAlertEvent(std::string_view event) {
  // An event must be 1 to 64 printable ASCII characters.
  if (event.empty() || event.size() > kMaxEventName || !IsPrintableASCII(event))
    throw Error(fmt::format("alert event must be printable text of at most {} characters", kMaxEventName),
                ErrorKind::BadInput);
}

void CheckEmailAddress(std::string_view a) {
  const Error bad("An e-mail target must be a plain address (name@domain)", ErrorKind::BadInput);
  if (a.empty() || a.size() > kMaxEmailAddress) throw bad;
  // The last '@' splits the address. '@' is not atext, so an address with two '@' signs fails the
  // local part check.
  const size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0) throw bad;
  const auto local = a.substr(0, at);
  // A leading '-' would read as an option to a mail program that ignores "--".
  if (local.front() == '-' || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos)
    throw bad;
  for (char c : local)
    if (!IsAtext(c) && c != '.') throw bad;
  if (!ValidDomain(a.substr(at + 1))) throw bad;
}

void CheckWebhookURL(std::string_view url) {
  const Error bad("A webhook target must be an http(s) URL", ErrorKind::BadInput);
  size_t hostStart = 0;
  // The scheme is matched without regard to case; hostStart then points just past "//".
  if (StartsWithNoCase(url, "http://"))
    hostStart = 7;
  else if (StartsWithNoCase(url, "https://"))
    hostStart = 8;
  else
    throw bad;
  // Any control character, space or DEL anywhere refuses the URL.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f) throw bad;
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  std::string_view authority = url.substr(hostStart, hostEnd == std::string_view::npos ? std::string_view::npos
                                                                                         : hostEnd - hostStart);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') throw bad;
}

void CheckAlertTarget(std::string_view kind, std::string_view address) {
  const store::ColumnDesc& kinds = *store::FindTable("alert_target")->Column("kind");
  // The allowed kinds come from the alert_target table's column choices; an unknown kind fails
  // with that column's own sentence listing them.
  if (std::find(kinds.choices.begin(), kinds.choices.end(), kind) == kinds.choices.end())
    throw Error(kinds.ChoicesSentence(), ErrorKind::BadInput);
  // Blanks around the address are trimmed before checking; any kind other than webhook is checked
  // as an e-mail address.
  const auto a = TrimSpace(address);
  if (a.empty()) throw Error("Target address is required", ErrorKind::BadInput);
  if (kind == "webhook")
    CheckWebhookURL(a);
  else
    CheckEmailAddress(a);
}

std::string AlertEmailMessage(std::string_view address, std::string_view event, std::string_view body) {
  // The header checks run first, so a line break is reported as such, and the full address check
  // runs after them. The message uses CRLF line ends and puts the JSON body after a blank line.
  CheckHeaderValue(address);
  CheckHeaderValue(event);
  CheckEmailAddress(address);
  return fmt::format("To: {}\r\nSubject: [corvane] alert: {}\r\nContent-Type: application/json\r\n\r\n{}\r\n", address,
                     event, body);
}

int ParseDfPercent(std::string_view out) {
  // Returns the first line that ParseNumber accepts once a trailing '%' is stripped. For example,
  // "Use%\n 87%\n" skips the header line and returns 87.
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    auto line = TrimSpace(out.substr(start, end - start));
    if (!line.empty() && line.back() == '%') line = TrimSpace(line.substr(0, line.size() - 1));
    if (auto v = ParseNumber<int>(line)) return *v;
    start = end + 1;
  }
  // 0 when no line parses, which stays below the disk alert threshold.
  return 0;
}

std::optional<int64_t> CertDaysLeft(std::string_view pem, SysTime now) {
  // A memory BIO over the PEM text; only the first PEM block is read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  // Any block type other than CERTIFICATE yields no result.
  const bool isCert = std::string_view(name) == "CERTIFICATE";
  const unsigned char* p = data;
  X509* raw = isCert ? d2i_X509(nullptr, &p, len) : nullptr;
  // The PEM buffers are freed on both paths, whether or not d2i_X509 succeeded.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!raw) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> cert(raw, &X509_free);
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return std::nullopt;
  // timegm reads the notAfter fields as UTC.
  const auto end = std::chrono::system_clock::from_time_t(timegm(&tm));
  // For example, 47 hours 59 minutes left gives 47 hours, then 1 day. An expired certificate gives
  // a negative count: -30 hours gives -1 day.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
  return (left / 3600) / 24;  // whole hours, then whole days, both toward zero
}

Json AlertsOverview(store::Store& st) {
  Json rules = Json::array();
  std::map<std::string, std::string> last;
  // If reading the last-fired times fails, every rule is still listed, each with an empty
  // last_fired.
  try {
    last = store::LastFiredByEvent(st);
  } catch (const std::exception&) {
    last.clear();
  }
  for (const auto& r : store::AlertRules(st)) {
    Json j = Json::object();
    j["event"] = r.Event;
    j["enabled"] = r.Enabled;
    j["last_fired"] = last.count(r.Event) ? last[r.Event] : "";
    rules.push_back(std::move(j));
  }
  Json targets = Json::array();
  for (const auto& t : store::AlertTargets(st))
    targets.push_back(Json{{"id", t.ID}, {"kind", t.Kind}, {"address", t.Address}, {"enabled", t.Enabled}});
  Json out = Json::object();
  out["rules"] = std::move(rules);
  out["targets"] = std::move(targets);
  return out;
}

Json AlertHistory(store::Store& st) {
  Json out = Json::array();
  // At most kAlertHistoryLimit entries, in the order store::AlertHistory returns them.
  for (const auto& e : store::AlertHistory(st, kAlertHistoryLimit))
    out.push_back(Json{{"id", e.ID},
                       {"ts_utc", e.TsUTC},
                       {"event", e.Event},
                       {"detail", e.Detail},
                       {"target", e.Target},
                       {"status", e.Status}});
  return out;
}

// CertPath is tls/cert.pem under dataDir, or empty when no data directory is given; a null log
// function becomes DiscardLog.
Alerts::Alerts(store::Store& st, exec::Runner& runner, LogFn log, std::string dataDir,
               std::function<std::string()> logsDir)
    : CertPath(dataDir.empty() ? std::string() : dataDir + "/tls/cert.pem"),
      st_(st),
      runner_(runner),
      log_(log ? std::move(log) : DiscardLog()),
      dataDir_(std::move(dataDir)),
      logsDir_(std::move(logsDir)) {}

// Uses the Now hook when it is set, otherwise the system clock; every timestamp and cooldown here
// goes through it.
SysTime Alerts::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

std::vector<std::string> Alerts::DiskPaths() const {
  std::vector<std::string> out;
  // Empty paths and repeats are skipped, so a logs directory equal to the data directory is
  // checked by df only once.
  auto add = [&out](std::string p) {
    if (p.empty()) return;
    for (const auto& have : out)
      if (have == p) return;
    out.push_back(std::move(p));
  };
  if (logsDir_) add(logsDir_());
  add(dataDir_);
  return out;
}

std::vector<std::string> Alerts::enabledRules() {
  try {
    // A store error yields no rules, so Detect does nothing on that pass.
    return store::EnabledAlertEvents(st_);
  } catch (const std::exception&) {
    return {};
  }
}

int64_t Alerts::countSince(int64_t (*counter)(store::Store&, const std::string&), SysTime since) {
  try {
    // The counter gets the cut-off as RFC 3339 text. A store error counts as 0, which is below
    // every threshold.
    return counter(st_, FormatRFC3339(since));
  } catch (const std::exception&) {
    return 0;
  }
}

int Alerts::diskPct(const Ctx& ctx, const std::string& path) {
  try {
    // "--" keeps a path that starts with '-' from being read as a df option.
    const auto r = runner_.Run(ctx, {"df", "--output=pcent", "--", path});
    if (!r.Ok()) return 0;
    // Both output streams are searched for the percentage; a failed run or a failed parse counts
    // as 0.
    return ParseDfPercent(r.out + "\n" + r.err);
  } catch (const std::exception&) {
    return 0;
  }
}

std::pair<int, std::string> Alerts::diskHigh(const Ctx& ctx) {
  std::pair<int, std::string> high{0, ""};
  for (const auto& p : DiskPaths()) {
    const int pct = diskPct(ctx, p);
    // The test is strictly greater, so the first path wins a tie; with every path at 0 the result
    // is {0, ""}.
    if (pct > high.first) high = {pct, p};
  }
  return high;
}

std::string Alerts::wanIface() const {
  std::string name = WanIface ? WanIface() : "";
  // An empty name from the hook, or a missing hook, falls back to "wan0".
  return name.empty() ? "wan0" : name;
}

// Any state other than Up, unknown included, counts as down.
bool Alerts::linkUp(const std::string& iface) const { return ReadLinkState(SysClassNet, iface) == LinkState::Up; }

std::optional<int64_t> Alerts::certDaysLeft() {
  // No certificate path, an unreadable file or a PEM that does not parse gives no result, and
  // cert_expiry then stays quiet.
  if (CertPath.empty()) return std::nullopt;
  const auto pem = fs::ReadFile(CertPath);
  if (!pem) return std::nullopt;
  return CertDaysLeft(*pem, now());
}

void Alerts::Detect(const Ctx& ctx) {
  const auto enabled = enabledRules();
  if (enabled.empty()) return;
  auto on = [&enabled](std::string_view e) {
    for (const auto& x : enabled)
      if (x == e) return true;
    return false;
  };
  // Both counters look back 5 minutes from the same instant.
  const SysTime since = now() - std::chrono::minutes(5);
  if (on("autoblock_spike")) {
    const auto n = countSince(store::CountAutoBlocksSince, since);
    // The test is more than 4, so 5 or more in 5 minutes fire; repeats are held back by the
    // cooldown in fire.
    if (n > 4) fire(ctx, "autoblock_spike", Json{{"count_5m", n}}, false);
  }
  if (on("login_failures")) {
    const auto n = countSince(store::CountFailedLoginsSince, since);
    if (n > 4) fire(ctx, "login_failures", Json{{"count_5m", n}}, false);
  }
  if (on("disk_high")) {
    const auto [pct, path] = diskHigh(ctx);
    if (pct >= 90) fire(ctx, "disk_high", Json{{"path", path}, {"pct", pct}}, false);
  }
  if (on("wan_down")) {
    const std::string wan = wanIface();
    if (!linkUp(wan)) fire(ctx, "wan_down", Json{{"iface", wan}}, false);
  }
  if (on("cert_expiry")) {
    const auto days = certDaysLeft();
    // Fires at 21 days or fewer, including an expired certificate's negative count.
    if (days && *days <= 21) fire(ctx, "cert_expiry", Json{{"days_left", *days}}, false);
  }
}

void Alerts::FireTest(const Ctx& ctx, std::string event) {
  // An empty event becomes "test". The name must still pass CheckAlertEvent, and the cooldown is
  // skipped, but lastFired_ is still set.
  if (event.empty()) event = "test";
  CheckAlertEvent(event);
  fire(ctx, event, TestDetail(), true);
}

void Alerts::fire(const Ctx& ctx, const std::string& event, const Json& detail, bool ignoreCooldown) {
  const SysTime t = now();
  {
    std::lock_guard lk(mu_);
    auto it = lastFired_.find(event);
    // mu_ guards only the cooldown map. Delivery below runs unlocked, so a slow target does not
    // block another fire.
    if (!ignoreCooldown && it != lastFired_.end() && t - it->second < kAlertCooldown) return;
    // Counted before delivery and whatever its outcome, so a failing target is not
    // retried every 30 s.
    lastFired_[event] = t;
  }
  std::vector<std::pair<std::string, std::string>> targets;
  try {
    // A store error here is logged and fire returns with nothing recorded, though the cooldown has
    // already started.
    for (auto& t : store::EnabledAlertTargets(st_)) targets.emplace_back(std::move(t.Kind), std::move(t.Address));
  } catch (const std::exception& e) {
    log_(fmt::format("alert {} not sent: reading targets: {}", event, e.what()));
    return;
  }
  const std::string detailText = MarshalJSON(detail);
  // detailText goes into the history row and body goes to the targets; both come from the same
  // detail, and body carries t.
  const std::string body = AlertBody(event, detail, t);
  if (targets.empty()) {
    record(event, detailText, kNoTargets, "no-targets");
    return;
  }
  for (const auto& [kind, address] : targets) {
    // The lambdas name the address through their own capture: clang 14 cannot capture a
    // structured binding.
    bool delivered = false;
    if (kind == "email") {
      delivered = attempt(event, "email " + LogText(address), "alert email to " + LogText(address) + " skipped: ",
                          [&, &to = address] { sendEmail(ctx, to, event, body); });
    } else if (kind == "webhook") {
      delivered = attempt(event, "webhook " + RedactURL(address), "alert webhook to " + RedactURL(address) + " failed: ",
                          [&, &to = address] { postWebhook(ctx, to, body); });
    } else {
      // A kind other than email or webhook is neither sent nor recorded.
      continue;
    }
    // The history row names the kind and the full, unredacted address, together with delivered or
    // failed.
    record(event, detailText, kind + " " + address, delivered ? "delivered" : "failed");
  }
}

bool Alerts::attempt(const std::string& event, const std::string& shown, const std::string& failure,
                     const std::function<void()>& send) {
  try {
    send();
  } catch (const std::exception& e) {
    // The error text goes through LogText, so control characters from a reply or program output
    // cannot split the log line.
    log_(failure + LogText(e.what()));
    return false;
  }
  log_("alert fired: " + event + " -> " + shown);
  return true;
}

void Alerts::postWebhook(const Ctx& ctx, const std::string& url, const std::string& body) {
  // The stored URL is checked again before the request is sent.
  CheckWebhookURL(url);
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Add("Content-Type", "application/json");
  req.body = body;
  req.timeout = WebhookTimeout;
  // A redirect would turn the POST into a GET elsewhere; the receiver must answer itself.
  req.follow_redirects = false;
  req.max_body = kWebhookReplyCap;
  req.truncate_body = true;
  const auto resp = http::Do(ctx, req);
  // Any status outside 200-299 fails the delivery; the reply body itself is not examined.
  if (resp.status < 200 || resp.status > 299) throw Error("HTTP " + resp.StatusLine(), ErrorKind::Unavailable);
}

std::string Alerts::sendmailPath() const {
  if (!SendmailPath.empty()) return SendmailPath;
  // A configured SendmailPath wins; otherwise the first of kSendmailCandidates that exists is
  // used.
  for (const char* p : kSendmailCandidates)
    if (fs::Exists(p)) return p;
  throw Error(kNoMTA, ErrorKind::Unavailable);
}

void Alerts::sendEmail(const Ctx& ctx, const std::string& address, const std::string& event, const std::string& body) {
  const std::string message = AlertEmailMessage(address, event, body);
  const std::string path = sendmailPath();
  // The recipient goes on the command line after "--", never read from the headers (-t).
  const auto r = runner_.Run(ctx.WithTimeout(SendmailTimeout), exec::Cmd{{path, "-i", "--", address}, message});
  if (!r.Ok()) {
    const auto err = TrimSpace(r.err);
    // The error names the program, how the run ended and, when there is any, its trimmed standard
    // error.
    throw Error(fmt::format("{}: {}{}{}", path, r.Describe(), err.empty() ? "" : ": ", err), ErrorKind::Unavailable);
  }
}

void Alerts::record(const std::string& event, const std::string& detail, const std::string& target,
                    const std::string& status) {
  try {
    store::RecordAlertEvent(st_, {.TsUTC = FormatRFC3339(now()),
                                  .Event = event,
                                  .Detail = detail,
                                  .Target = target,
                                  .Status = status});
  } catch (const std::exception& e) {
    // A failed history write is only logged; the delivery result stands.
    log_(fmt::format("alert {} not recorded: {}", event, e.what()));
  }
}

LoopSpec AlertsPart(std::shared_ptr<Alerts> a) {
  // The first pass comes one period after start. The lambda's shared_ptr keeps the Alerts alive as
  // long as the loop holds the spec.
  return LoopSpec{.name = "alerts",
                  .firstDelay = kAlertPeriod,
                  .period = kAlertPeriod,
                  .timing = Loop::Timing::Fixed,
                  .pass = [a](const Ctx& c, const LogFn&) { a->Detect(c); }};
}

}  // namespace brx::workers
