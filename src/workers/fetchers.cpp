/*
 * Downloads the GeoIP country lists and the threat-IP lists, parses them, and stores each list
 * that came back non-empty; when either cycle stored something, Apply re-applies the
 * configuration. RunDaily drives FetchAll in a loop, sleeping on a condition variable until the
 * interval passes, a Kick arrives or ctx stops; FetchAll always runs the GeoIP cycle before the
 * threat cycle. A failed or empty download is logged, with any URL in the message redacted, and
 * leaves that list's cached rows as they were. Free helpers parse bodies, redact URLs and build
 * the status JSON the API returns.
 */
#include "workers/fetchers.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "common/error.h"
#include "common/displaytext.h"
#include "common/httpclient.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "store/feeds.h"
#include "store/meta.h"
#include "store/tables.h"

namespace brx::workers {

namespace {

// Calls fn for each line of body, trimmed of surrounding white space.
template <class F>
void ForEachLine(std::string_view body, F&& fn) {
  // Splits on '\n' only and leaves a '\r' to the trimming. A body ending in '\n' yields no empty
  // last line, because the loop stops once start reaches the end; "a\n\nb" yields "a", "" and "b".
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    fn(TrimSpace(body.substr(start, end - start)));
    start = end + 1;
  }
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ToLowerASCII(s.substr(0, prefix.size())) == prefix;
}

// Prefixes that no threat list may put into the outbound drop set.
const net::Prefix4 kNeverThreat[] = {
    {net::IPv4{0x00000000}, 8},  // "this network"
    {net::IPv4{0x7f000000}, 8},  // loopback
};

bool UnsafeThreatPrefix(const net::Prefix4& p) {
  // A prefix this short is refused whatever it overlaps.
  if (p.bits < 8) return true;
  for (const auto& n : kNeverThreat)
    if (p.Overlaps(n)) return true;
  return false;
}

// Joins at most n items: seven names with n = 5 give "a, b, c, d, e, ...".
std::string ShortList(const std::vector<std::string>& v, size_t n = 5) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < n; ++i) out += (i ? ", " : "") + v[i];
  if (v.size() > n) out += ", ...";
  return out;
}

}  // namespace

// No address is parsed here: any line holding '/' is kept verbatim, trimmed, and '#' only excludes
// a line when it is the first character after trimming.
std::vector<std::string> parseCIDRs(std::string_view body) {
  std::vector<std::string> out;
  ForEachLine(body, [&](std::string_view line) {
    if (line.find('/') != std::string_view::npos && !line.starts_with("#")) out.emplace_back(line);
  });
  return out;
}

ThreatList parseThreatIPs(std::string_view body, size_t maxEntries) {
  ThreatList out;
  // seen records every distinct normalised entry, including those past the cap, so cut counts
  // distinct entries and never repeats of one.
  std::set<std::string> seen;
  ForEachLine(body, [&](std::string_view line) {
    if (line.empty() || line[0] == '#' || line[0] == '!' || line[0] == ';') return;
    std::string_view field = line.substr(0, std::min(line.size(), line.find_first_of(" \t\r\v\f")));
    if (field.find(':') != std::string_view::npos) return;  // IPv6: not ours to block
    auto p = net::ParseAddrOrPrefix4(field);
    if (!p) return;
    if (UnsafeThreatPrefix(*p)) {
      out.unsafe.emplace_back(field);
      return;
    }
    std::string entry = p->bits == 32 ? p->addr.String() : p->Masked().String();
    if (!seen.insert(entry).second) return;
    // The cap is checked after de-duplication, so a list with many repeats still keeps up to
    // maxEntries distinct entries.
    if (out.entries.size() >= maxEntries) {
      ++out.cut;
      return;
    }
    out.entries.push_back(std::move(entry));
  });
  return out;
}

std::string RedactURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t authStart = scheme + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view auth = url.substr(authStart, authEnd - authStart);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view rest = url.substr(authEnd);
  const size_t q = rest.find_first_of("?#");
  std::string out = std::string(url.substr(0, authStart)) + std::string(auth) + std::string(rest.substr(0, q));
  if (q != std::string_view::npos) out += "?(redacted)";
  return out;
}

std::string RedactURLs(std::string_view text) {
  // Greedy up to white space, quotes or angle brackets, so a trailing colon or full stop is caught
  // too and trimmed below.
  static const RE2 kURL(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>]+)");
  std::string out;
  const char* last = text.data();
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece match;
  while (kURL.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) {
    // Punctuation that ends a sentence ("<url>: timed out") is not part of the URL.
    std::string_view url(match.data(), match.size());
    while (url.size() > 1 && std::string_view(":,.;)").find(url.back()) != std::string_view::npos)
      url.remove_suffix(1);
    // Copies the text between the previous URL and this one unchanged. Because last moves only to
    // the end of the trimmed URL, the stripped punctuation is copied by the next append.
    out.append(last, url.data() - last);
    out += RedactURL(url);
    last = url.data() + url.size();
    rest = re2::StringPiece(last, text.data() + text.size() - last);
  }
  out.append(last, text.data() + text.size() - last);
  return out;
}

// ASCII letters in either case; digits, three letters or an empty string fail. The caller
// upper-cases afterwards.
bool ValidCountryCode(std::string_view cc) {
  return cc.size() == 2 && std::all_of(cc.begin(), cc.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

Fetchers::Fetchers(store::Store& st, std::string rpzDir, LogFn log, ApplyFn apply)
    : St(st), RPZDir(std::move(rpzDir)), Log(log ? std::move(log) : DiscardLog()), Apply(std::move(apply)) {}

SysTime Fetchers::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

void Fetchers::log(const std::string& line) const { Log(line); }

// A store error or a missing value falls back to 24, and so do zero and negative values; 20000 is
// cut to 8760.
std::chrono::hours Fetchers::interval() {
  int64_t h = 24;
  try {
    h = store::IPFeedRefreshHours(St).value_or(24);
  } catch (const std::exception&) {
    h = 24;
  }
  if (h <= 0) h = 24;
  return std::chrono::hours(std::min(h, kMaxRefreshHours));
}

void Fetchers::Kick() {
  {
    std::lock_guard lk(kickMu_);
    kicked_ = true;
  }
  kickCv_.notify_all();
}

void Fetchers::RunDaily(const Ctx& ctx) {
  FetchAll(ctx);
  for (;;) {
    const auto period = interval();
    {
      std::unique_lock lk(kickMu_);
      // Returns at once when a kick is already pending, otherwise after period, on a kick, or when
      // ctx's stop is requested. Cancellation is checked before the flag is cleared, so a stop
      // never starts another cycle.
      kickCv_.wait_for(lk, ctx.Stop(), period, [&] { return kicked_; });
      if (ctx.Cancelled()) return;
      // A kick that arrives during the following FetchAll sets the flag again, so one more cycle
      // runs straight after.
      kicked_ = false;  // this cycle answers every kick so far
    }
    FetchAll(ctx);
  }
}

void Fetchers::FetchAll(const Ctx& ctx) {
  // Both cycles run before the results are combined, so a GeoIP change never skips the threat
  // fetch.
  const bool geo = fetchGeoIP(ctx);
  const bool threat = fetchThreatIPs(ctx);
  if (!(geo || threat) || !Apply) return;
  try {
    // A failed apply is logged instead of thrown, so RunDaily keeps looping. The message is
    // redacted because it may quote a feed URL.
    Apply(ctx, kFetchApplyReason);
  } catch (const std::exception& e) {
    log("apply after fetch failed: " + RedactURLs(e.what()));
  }
}

std::vector<std::string> Fetchers::downloadCountry(const Ctx& ctx, const std::string& base, const std::string& cc) {
  // The same OutsideOnly wrapping that getPlain uses, so both kinds of download obey
  // AllowLocalTargets.
  const SignedFetch opts{
      .timeout = kFetchTimeout, .maxBody = kFetchMaxBody, .rejection = kGeoipSignatureRejected, .keys = TrustedKeys,
      .client = OutsideOnly(Client, AllowLocalTargets)};
  try {
    const std::string url = base + "/kelvora/geoip/" + cc + ".cidr";
    // Any error, including a rejected signature, ends as an empty list. A body with no CIDR lines
    // is also empty, and the caller treats both alike as a failure.
    return parseCIDRs(getKelvora(ctx, url, opts));
  } catch (const std::exception& e) {
    log("geoip " + cc + ": signed Kelvora feed unavailable/rejected (" + RedactURLs(e.what()) +
        ") \xe2\x80\x94 keeping last-good");
    return {};
  }
}

bool Fetchers::fetchGeoIP(const Ctx& ctx) {
  // When the intent cannot be loaded or GeoIP is off, the function returns without writing the
  // cycle stamp.
  store::Intent in;
  try {
    in = St.LoadIntent(ctx, store::IntentRules::LeftOut);
  } catch (const std::exception&) {
    return false;
  }
  if (in.Geoip.Enabled != 1) return false;
  auto countries = in.GeoipCountries;
  // Sorts a copy by code, so downloads and log lines come in a stable order.
  std::sort(countries.begin(), countries.end(), [](const auto& a, const auto& b) { return a.CC < b.CC; });
  const std::string base = FeedServiceBase(St);
  bool changed = false;
  for (const auto& c : countries) {
    if (c.Enabled != 1) continue;
    // The code goes into a URL path: nothing but two letters may get there.
    if (!ValidCountryCode(c.CC)) {
      log("geoip " + Quote(c.CC) + ": not a two-letter country code \xe2\x80\x94 skipped");
      continue;
    }
    // The URL gets the upper-cased code, while the cache is saved under c.CC as the intent holds
    // it.
    const std::string upper = [&] {
      std::string u = c.CC;
      for (char& ch : u)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
      return u;
    }();
    const auto list = downloadCountry(ctx, base, upper);
    if (list.empty()) {
      log("geoip fetch failed for " + upper + " \xe2\x80\x94 keeping last-good CIDRs");
      continue;
    }
    try {
      // Saving happens only after a non-empty download, so a country's stored list is replaced
      // only by usable data.
      St.SaveGeoipCIDRCache(ctx, {{c.CC, list}});
    } catch (const std::exception& e) {
      log(fmt::format("geoip {}: storing {} CIDRs failed: {} \xe2\x80\x94 keeping last-good", upper, list.size(),
                      e.what()));
      continue;
    }
    log(fmt::format("geoip {}: {} CIDRs", upper, list.size()));
    changed = true;
  }
  try {
    // Stamped even when every country failed, so the key records the last attempt rather than the
    // last success. A failed write is ignored.
    St.WithTx(ctx, [&](store::Tx& tx) { store::WriteMeta(tx, kGeoipLastCycleKey, FormatRFC3339(now())); });
  } catch (const std::exception&) {
  }
  return changed;
}

std::string Fetchers::getPlain(const Ctx& ctx, const std::string& url) {
  // The scheme is checked before any request; ftp, file and the like throw BadInput, which
  // fetchThreatIPs then records as the feed's error.
  if (!StartsWithFold(url, "http://") && !StartsWithFold(url, "https://"))
    throw Error("unsupported URL scheme (http and https only)", ErrorKind::BadInput);
  http::Request req;
  req.url = url;
  req.timeout = kFetchTimeout;
  req.max_body = kFetchMaxBody;
  req.truncate_body = true;
  http::Response resp = OutsideOnly(Client, AllowLocalTargets)(ctx, req);
  // Any other status, a redirect included, is an error.
  if (resp.status != 200) throw Error("http " + std::to_string(resp.status), ErrorKind::Unavailable);
  // A cut body ends mid-line; that last piece could read as a different address.
  if (resp.truncated) resp.body.resize(resp.body.rfind('\n') == std::string::npos ? 0 : resp.body.rfind('\n'));
  return std::move(resp.body);
}

void Fetchers::threatStatus(const std::function<void(store::Store&)>& write) {
  // Catches store exceptions only.
  try {
    write(St);
  } catch (const std::exception&) {
    // The next cycle writes the status again.
  }
}

bool Fetchers::fetchThreatIPs(const Ctx& ctx) {
  std::vector<store::ThreatIPFeed> feeds;
  try {
    feeds = store::EnabledThreatFeeds(St);
  } catch (const std::exception&) {
    return false;
  }
  const SysTime t = now();
  const std::string nowText = FormatRFC3339(t);
  bool changed = false;
  for (const auto& f : feeds) {
    // A feed is due when it was never synced, has no next time, or its next time has passed. An
    // unparseable NextSync counts as not due.
    bool due = f.SyncStatus == "never" || f.NextSync.empty();
    if (!due) {
      const auto next = ParseRFC3339(f.NextSync);
      due = next && t >= *next;
    }
    if (!due) {
      int64_t cached = 0;
      try {
        cached = store::CountThreatCIDRs(St, f.ID);
      } catch (const std::exception&) {
        cached = 0;
      }
      // A feed that is not yet due is still fetched when it has no cached rows, or when the count
      // fails, so an emptied cache refills without waiting.
      if (cached != 0) continue;
    }
    // 48 gives a next sync 48 hours after t, zero or a negative value gives 1 hour, and nothing
    // goes past 8760.
    const int64_t hours = f.RefreshHours > 0 ? std::min(f.RefreshHours, kMaxRefreshHours) : 1;
    // Computed before the fetch, so failed and empty outcomes are rescheduled too.
    const std::string next = FormatRFC3339(t + std::chrono::hours(hours));
    const std::string id = std::to_string(f.ID);

    std::string body;
    try {
      body = getPlain(ctx, f.URL);
    } catch (const std::exception& e) {
      // Redacted before it is logged and stored, because the message may quote the feed URL with
      // its credentials.
      const std::string err = RedactURLs(e.what());
      log("threat feed " + id + " fetch FAILED, keeping last-good: " + err);
      threatStatus([&](store::Store& st) { store::MarkThreatFetchFailed(st, f.ID, err, next); });
      continue;
    }
    const ThreatList list = parseThreatIPs(body);
    if (!list.unsafe.empty())
      log(fmt::format("threat feed {}: left out {} entries that cover too much: {}", id, list.unsafe.size(),
                      ShortList(list.unsafe)));
    if (list.cut > 0)
      log(fmt::format("threat feed {}: list cut at {} entries ({} more left out)", id, kMaxThreatEntries, list.cut));
    // A list left empty (all lines comments, IPv6 or refused) is marked as such, its cached rows
    // stay, and it does not count as a change.
    if (list.entries.empty()) {
      threatStatus([&](store::Store& st) { store::MarkThreatListEmpty(st, f.ID, next); });
      continue;
    }
    try {
      store::ReplaceThreatCIDRs(ctx, St, f.ID, list.entries);
    } catch (const std::exception& e) {
      const std::string err = e.what();
      threatStatus([&](store::Store& st) { store::MarkThreatStoreFailed(st, f.ID, err); });
      continue;
    }
    // A change is reported even when this status write fails.
    threatStatus([&](store::Store& st) {
      store::MarkThreatSynced(st, f.ID, nowText, next, int64_t(list.entries.size()));
    });
    log(fmt::format("threat feed {}: {} IPs", id, list.entries.size()));
    changed = true;
  }
  return changed;
}

Json GeoipStatus(store::Store& st) {
  std::string last;
  try {
    // A missing key or a read error reports "", while a failing country query propagates.
    last = st.GetMeta(kGeoipLastCycleKey).value_or("");
  } catch (const std::exception&) {
    last.clear();
  }
  Json countries = Json::array();
  for (const auto& g : store::GeoipCountryCounts(st)) {
    Json c = Json::object();
    c["cc"] = g.CC;
    c["cidrs"] = g.CIDRs;
    c["enabled"] = g.Enabled;
    countries.push_back(std::move(c));
  }
  Json out = Json::object();
  out["countries"] = std::move(countries);
  out["last_cycle_utc"] = last;
  return out;
}

Json ThreatFeedsStatus(store::Store& st) {
  Json feeds = Json::array();
  for (const auto& r : store::ThreatFeedStatuses(st))
    feeds.push_back(store::RecordJSON("threat_ip_feed", &r,
                                      {"category", "cidr_count", "direction", "enabled", "id", "last_error",
                                       "last_sync", "name", "next_sync", "sync_status"}));
  Json out = Json::object();
  out["feeds"] = std::move(feeds);
  return out;
}

Service FetchPart(std::shared_ptr<Fetchers> f) {
  // RunDaily runs as the task's body, and the kick hook forwards to Kick.
  return TaskService(
      "fetch", "", [f](const Ctx& c, const LogFn&) { f->RunDaily(c); }, [f] { f->Kick(); });
}

}  // namespace brx::workers
