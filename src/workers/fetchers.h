// Fetchers: keeps the GeoIP country cache (geoip_cidr, signed lists from the feed service)
// and the threat-IP cache (threat_ip_cidr, one list per enabled feed) fresh. A list's
// cached rows are replaced only by a download that brought usable entries, so a failed
// fetch keeps the last good list; each threat feed's row records its outcome. When a cycle
// stored a list the configuration is applied again through Apply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/json.h"
#include "common/log.h"
#include "common/part.h"
#include "common/timefmt.h"
#include "store/store.h"
#include "workers/signedfetch.h"

namespace brx::workers {

inline constexpr const char* kGeoipSignatureRejected = "kelvora geoip signature REJECTED (unsigned or untrusted key)";
inline constexpr size_t kFetchMaxBody = 32u << 20;
inline constexpr std::chrono::seconds kFetchTimeout{30};
inline constexpr const char* kFetchApplyReason = "feed/geoip refresh";
inline constexpr const char* kGeoipLastCycleKey = "geoip_last_cycle_utc";
// The longest cycle period dns_refresh_hours may ask for: a year.
inline constexpr int64_t kMaxRefreshHours = 8760;
// A threat list longer than this is cut: a runaway list must not grow the ruleset without
// bound.
inline constexpr size_t kMaxThreatEntries = 200000;

// Applies the stored intent with a reason; throws on failure.
using ApplyFn = std::function<void(const Ctx&, const std::string& reason)>;

// The lines of a GeoIP body that hold "/" and do not begin with "#", trimmed, in order.
std::vector<std::string> parseCIDRs(std::string_view body);

struct ThreatList {
  std::vector<std::string> entries;  // addresses and masked prefixes, first appearance kept
  std::vector<std::string> unsafe;   // refused because they would cover far too much
  size_t cut = 0;                    // entries dropped past the cap
};
// The IPv4 addresses and prefixes of a threat list. A prefix shorter than /8 and anything
// inside 0.0.0.0/8 or 127.0.0.0/8 is refused: one tampered line must not blackhole every
// destination. Prefixes are stored masked (203.0.113.0/24 for 203.0.113.9/24).
ThreatList parseThreatIPs(std::string_view body, size_t maxEntries = kMaxThreatEntries);

// A URL without its user name, password, query and fragment, for logs and stored errors.
std::string RedactURL(std::string_view url);
// text with every URL in it redacted.
std::string RedactURLs(std::string_view text);

// True for two ASCII letters.
bool ValidCountryCode(std::string_view cc);

class Fetchers {
 public:
  Fetchers(store::Store& st, std::string rpzDir, LogFn log, ApplyFn apply);

  store::Store& St;
  std::string RPZDir;  // kept for the daemon's wiring; not used here
  LogFn Log;
  ApplyFn Apply;  // empty: no apply after a cycle
  HttpFn Client;  // empty: http::Do with a 30 s time-out per request
  // Downloads may reach loopback and the box's own addresses: only for tests whose feed
  // server listens there. The daemon never sets it.
  bool AllowLocalTargets = false;
  std::vector<std::string> TrustedKeys = TrustedPubKeys();
  std::function<SysTime()> Now;  // empty: the system clock

  // A cycle at once, then one interval() after the end of each cycle or at once on a
  // kick, until ctx ends.
  void RunDaily(const Ctx& ctx);
  // One GeoIP cycle, one threat-IP cycle, then the apply when either stored a list.
  void FetchAll(const Ctx& ctx);
  // Asks RunDaily for a cycle now; a kick already pending absorbs this one.
  void Kick();
  // dns_refresh_hours (24 when unreadable or not positive, at most kMaxRefreshHours).
  std::chrono::hours interval();

  bool fetchGeoIP(const Ctx& ctx);
  bool fetchThreatIPs(const Ctx& ctx);

 private:
  std::vector<std::string> downloadCountry(const Ctx& ctx, const std::string& base, const std::string& cc);
  std::string getPlain(const Ctx& ctx, const std::string& url);
  // Runs one status write of a threat feed; a failure is left for the next cycle.
  void threatStatus(const std::function<void(store::Store&)>& write);
  SysTime now() const;
  void log(const std::string& line) const;

  std::mutex kickMu_;
  std::condition_variable_any kickCv_;
  bool kicked_ = false;
};

// GET /api/geoip/status: {"countries":[{"cc","cidrs","enabled"}...],"last_cycle_utc"}
// (members in the API's row-object order, by name). Throws when the country query fails.
Json GeoipStatus(store::Store& st);
// The body of POST /api/threat/refresh after the refetch: {"feeds":[row...]}, each row
// with its ten columns by name. Throws when the query fails.
Json ThreatFeedsStatus(store::Store& st);

// The fetchers' part "fetch": RunDaily on its own thread; a kick asks for a cycle now.
Service FetchPart(std::shared_ptr<Fetchers> f);

}  // namespace brx::workers
