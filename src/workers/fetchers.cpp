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

namespace brx::workers {

namespace {

// Calls fn for each line of body, trimmed of surrounding white space.
template <class F>
void ForEachLine(std::string_view body, F&& fn) {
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
  if (p.bits < 8) return true;
  for (const auto& n : kNeverThreat)
    if (p.Overlaps(n)) return true;
  return false;
}

std::string ShortList(const std::vector<std::string>& v, size_t n = 5) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < n; ++i) out += (i ? ", " : "") + v[i];
  if (v.size() > n) out += ", ...";
  return out;
}

}  // namespace

std::vector<std::string> parseCIDRs(std::string_view body) {
  std::vector<std::string> out;
  ForEachLine(body, [&](std::string_view line) {
    if (line.find('/') != std::string_view::npos && !line.starts_with("#")) out.emplace_back(line);
  });
  return out;
}

ThreatList parseThreatIPs(std::string_view body, size_t maxEntries) {
  ThreatList out;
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
    out.append(last, url.data() - last);
    out += RedactURL(url);
    last = url.data() + url.size();
    rest = re2::StringPiece(last, text.data() + text.size() - last);
  }
  out.append(last, text.data() + text.size() - last);
  return out;
}

bool ValidCountryCode(std::string_view cc) {
  return cc.size() == 2 && std::all_of(cc.begin(), cc.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

Fetchers::Fetchers(store::Store& st, std::string rpzDir, LogFn log, ApplyFn apply)
    : St(st), RPZDir(std::move(rpzDir)), Log(log ? std::move(log) : DiscardLog()), Apply(std::move(apply)) {}

SysTime Fetchers::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

void Fetchers::log(const std::string& line) const { Log(line); }

std::chrono::hours Fetchers::interval() {
  int64_t h = 24;
  try {
    if (auto row = St.DB().QueryRow("SELECT COALESCE(dns_refresh_hours,24) FROM system_settings WHERE id=1"))
      h = store::AsInt((*row)[0]);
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
      kickCv_.wait_for(lk, ctx.Stop(), period, [&] { return kicked_; });
      if (ctx.Cancelled()) return;
      kicked_ = false;  // this cycle answers every kick so far
    }
    FetchAll(ctx);
  }
}

void Fetchers::FetchAll(const Ctx& ctx) {
  const bool geo = fetchGeoIP(ctx);
  const bool threat = fetchThreatIPs(ctx);
  if (!(geo || threat) || !Apply) return;
  try {
    Apply(ctx, kFetchApplyReason);
  } catch (const std::exception& e) {
    log("apply after fetch failed: " + RedactURLs(e.what()));
  }
}

std::vector<std::string> Fetchers::downloadCountry(const Ctx& ctx, const std::string& base, const std::string& cc) {
  const SignedFetch opts{
      .timeout = kFetchTimeout, .maxBody = kFetchMaxBody, .rejection = kGeoipSignatureRejected, .keys = TrustedKeys,
      .client = OutsideOnly(Client, AllowLocalTargets)};
  try {
    const std::string url = base + "/kelvora/geoip/" + cc + ".cidr";
    return parseCIDRs(getKelvora(ctx, url, opts));
  } catch (const std::exception& e) {
    log("geoip " + cc + ": signed Kelvora feed unavailable/rejected (" + RedactURLs(e.what()) +
        ") \xe2\x80\x94 keeping last-good");
    return {};
  }
}

bool Fetchers::fetchGeoIP(const Ctx& ctx) {
  store::Intent in;
  try {
    in = St.LoadIntent(ctx);
  } catch (const std::exception&) {
    return false;
  }
  if (in.Geoip.Enabled != 1) return false;
  auto countries = in.GeoipCountries;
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
      St.WithTx(ctx, [&](store::Tx& tx) {
        tx.Exec("DELETE FROM geoip_cidr WHERE cc=?", {c.CC});
        for (const auto& cidr : list) tx.Exec("INSERT OR IGNORE INTO geoip_cidr(cc,cidr) VALUES(?,?)", {c.CC, cidr});
      });
    } catch (const std::exception& e) {
      log(fmt::format("geoip {}: storing {} CIDRs failed: {} \xe2\x80\x94 keeping last-good", upper, list.size(),
                      e.what()));
      continue;
    }
    log(fmt::format("geoip {}: {} CIDRs", upper, list.size()));
    changed = true;
  }
  try {
    St.WithTx(ctx, [&](store::Tx& tx) { tx.Exec(store::kMetaUpsertSQL, {kGeoipLastCycleKey, FormatRFC3339(now())}); });
  } catch (const std::exception&) {
  }
  return changed;
}

std::string Fetchers::getPlain(const Ctx& ctx, const std::string& url) {
  if (!StartsWithFold(url, "http://") && !StartsWithFold(url, "https://"))
    throw Error("unsupported URL scheme (http and https only)", ErrorKind::BadInput);
  http::Request req;
  req.url = url;
  req.timeout = kFetchTimeout;
  req.max_body = kFetchMaxBody;
  req.truncate_body = true;
  http::Response resp = OutsideOnly(Client, AllowLocalTargets)(ctx, req);
  if (resp.status != 200) throw Error("http " + std::to_string(resp.status), ErrorKind::Unavailable);
  // A cut body ends mid-line; that last piece could read as a different address.
  if (resp.truncated) resp.body.resize(resp.body.rfind('\n') == std::string::npos ? 0 : resp.body.rfind('\n'));
  return std::move(resp.body);
}

void Fetchers::threatStatus(const Ctx&, std::string_view sql, const store::SqlArgs& args) {
  try {
    St.DB().Exec(sql, args);
  } catch (const std::exception&) {
    // The next cycle writes the status again.
  }
}

bool Fetchers::fetchThreatIPs(const Ctx& ctx) {
  struct Feed {
    int64_t id;
    std::string url;
    int64_t refreshHours;
    std::string nextSync, status;
  };
  std::vector<Feed> feeds;
  try {
    for (const auto& r : St.DB().Query(
             "SELECT id,url,refresh_hours,COALESCE(next_sync,''),sync_status FROM threat_ip_feed WHERE enabled=1")) {
      if (r.size() != 5) continue;
      feeds.push_back({store::AsInt(r[0]), store::AsText(r[1]), store::AsInt(r[2]), store::AsText(r[3]),
                       store::AsText(r[4])});
    }
  } catch (const std::exception&) {
    return false;
  }
  const SysTime t = now();
  const std::string nowText = FormatRFC3339(t);
  bool changed = false;
  for (const auto& f : feeds) {
    bool due = f.status == "never" || f.nextSync.empty();
    if (!due) {
      const auto next = ParseRFC3339(f.nextSync);
      due = next && t >= *next;
    }
    if (!due) {
      int64_t cached = 0;
      try {
        if (auto row = St.DB().QueryRow("SELECT COUNT(*) FROM threat_ip_cidr WHERE feed_id=?", {f.id}))
          cached = store::AsInt((*row)[0]);
      } catch (const std::exception&) {
        cached = 0;
      }
      if (cached != 0) continue;
    }
    const int64_t hours = f.refreshHours > 0 ? std::min(f.refreshHours, kMaxRefreshHours) : 1;
    const std::string next = FormatRFC3339(t + std::chrono::hours(hours));
    const std::string id = std::to_string(f.id);

    std::string body;
    try {
      body = getPlain(ctx, f.url);
    } catch (const std::exception& e) {
      const std::string err = RedactURLs(e.what());
      log("threat feed " + id + " fetch FAILED, keeping last-good: " + err);
      threatStatus(ctx, "UPDATE threat_ip_feed SET sync_status='error',last_error=?,next_sync=? WHERE id=?",
                   {err, next, f.id});
      continue;
    }
    const ThreatList list = parseThreatIPs(body);
    if (!list.unsafe.empty())
      log(fmt::format("threat feed {}: left out {} entries that cover too much: {}", id, list.unsafe.size(),
                      ShortList(list.unsafe)));
    if (list.cut > 0)
      log(fmt::format("threat feed {}: list cut at {} entries ({} more left out)", id, kMaxThreatEntries, list.cut));
    if (list.entries.empty()) {
      threatStatus(ctx,
                   "UPDATE threat_ip_feed SET sync_status='error',last_error='parsed 0 usable IPs',next_sync=? "
                   "WHERE id=?",
                   {next, f.id});
      continue;
    }
    try {
      St.WithTx(ctx, [&](store::Tx& tx) {
        tx.Exec("DELETE FROM threat_ip_cidr WHERE feed_id=?", {f.id});
        for (const auto& e : list.entries)
          tx.Exec("INSERT OR IGNORE INTO threat_ip_cidr(feed_id,cidr) VALUES(?,?)", {f.id, e});
      });
    } catch (const std::exception& e) {
      threatStatus(ctx, "UPDATE threat_ip_feed SET sync_status='error',last_error=? WHERE id=?",
                   {std::string(e.what()), f.id});
      continue;
    }
    threatStatus(ctx,
                 "UPDATE threat_ip_feed SET sync_status='ok',last_sync=?,next_sync=?,last_error=NULL,cidr_count=? "
                 "WHERE id=?",
                 {nowText, next, int64_t(list.entries.size()), f.id});
    log(fmt::format("threat feed {}: {} IPs", id, list.entries.size()));
    changed = true;
  }
  return changed;
}

Json GeoipStatus(store::Store& st) {
  std::string last;
  try {
    last = st.GetMeta(kGeoipLastCycleKey).value_or("");
  } catch (const std::exception&) {
    last.clear();
  }
  Json countries = Json::array();
  for (const auto& r : st.DB().Query("SELECT g.cc, g.enabled, (SELECT COUNT(*) FROM geoip_cidr c WHERE c.cc=g.cc) "
                                     "FROM geoip_country g ORDER BY g.cc")) {
    Json c = Json::object();
    c["cc"] = store::AsText(r[0]);
    c["cidrs"] = store::AsInt(r[2]);
    c["enabled"] = store::AsInt(r[1]);
    countries.push_back(std::move(c));
  }
  Json out = Json::object();
  out["countries"] = std::move(countries);
  out["last_cycle_utc"] = last;
  return out;
}

Json ThreatFeedsStatus(store::Store& st) {
  Json feeds = Json::array();
  for (const auto& r : st.DB().Query(
           "SELECT id,name,category,direction,enabled,sync_status,COALESCE(last_sync,'') last_sync,"
           "COALESCE(next_sync,'') next_sync,COALESCE(last_error,'') last_error,cidr_count FROM threat_ip_feed "
           "ORDER BY id")) {
    Json f = Json::object();
    f["category"] = store::AsText(r[2]);
    f["cidr_count"] = store::AsInt(r[9]);
    f["direction"] = store::AsText(r[3]);
    f["enabled"] = store::AsInt(r[4]);
    f["id"] = store::AsInt(r[0]);
    f["last_error"] = store::AsText(r[8]);
    f["last_sync"] = store::AsText(r[6]);
    f["name"] = store::AsText(r[1]);
    f["next_sync"] = store::AsText(r[7]);
    f["sync_status"] = store::AsText(r[5]);
    feeds.push_back(std::move(f));
  }
  Json out = Json::object();
  out["feeds"] = std::move(feeds);
  return out;
}

}  // namespace brx::workers
