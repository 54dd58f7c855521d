// DNS control endpoints: protection pause and resume (AdGuard Home and the local forwarder
// together), the upstream resolver, the schedule list, device profiles, category presets,
// the capacity figures, the block-page settings and the manual feed refresh.
#include <utility>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "agh/client.h"
#include "agh/credential.h"
#include "api/area.h"
#include "api/dns_control_area.h"
#include "api/gate.h"
#include "api/reply.h"
#include "api/server.h"
#include "blockpage/page.h"
#include "capacity/capacity.h"
#include "common/number.h"
#include "common/error.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "dnsfilter/config.h"
#include "dnsfilter/upstream_tls.h"
#include "store/dnsclients.h"
#include "store/dnsconfig.h"
#include "store/feeds.h"
#include "store/meta.h"
#include "store/kept_rows.h"
#include "store/lan.h"

namespace brx::api {

namespace {

// Time limit given to each AdGuard Home control call made through AGHControl::Get and Post.
constexpr std::chrono::seconds kAGHTimeout{15};

// Members of an object looked up without regard to letter case.
const Json* member(const Json& obj, std::string_view name) {
  // Non-objects give nullptr; with two keys differing only in case, whichever the iteration
  // reaches first wins.
  if (!obj.is_object()) return nullptr;
  const std::string want = ToLowerASCII(name);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (ToLowerASCII(it.key()) == want) return &it.value();
  return nullptr;
}
// Empty both when the member is missing and when it is not a string, so callers treat those like
// an explicit "".
std::string textMember(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// A parse failure becomes nullopt so each handler picks its own BadInput message or default.
std::optional<Json> parseBody(const Call& c) {
  try {
    return ParseJSON(c.req.body());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json ok() {
  Json o = Json::object();
  o["ok"] = true;
  return o;
}

// parental and safeSearch go to UpsertProfileClient as the client's flags; services replace the
// client's blocked-service list.
struct ProfilePreset {
  int64_t parental, safeSearch;
  std::vector<std::string> services;
};
// Built once on first use; names are looked up exactly, so "Kids" is not a preset.
const std::map<std::string, ProfilePreset>& profilePresets() {
  static const std::map<std::string, ProfilePreset> p = {
      {"standard", {0, 0, {}}},
      {"kids", {1, 1, {"tiktok", "instagram", "snapchat", "facebook", "twitter", "discord", "reddit"}}},
      {"guest", {0, 1, {"tiktok", "facebook"}}},
  };
  return p;
}

bool isLoopback(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = a.to_v6().to_v4();
  return a.is_loopback() || a.is_unspecified();
}

// A refresh the feed worker cannot do for want of what it depends on (AdGuard Home's
// directory) answers as the other missing dependencies do.
Error refreshFailure(const std::exception& e) {
  // Unavailable becomes Upstream; every other kind becomes Internal.
  return Error(e.what(), KindOf(e) == ErrorKind::Unavailable ? ErrorKind::Upstream : ErrorKind::Internal);
}

}  // namespace

// Each pair is a mode name and its upstream text; handleDNSUpstreamPut lets a matching mode
// replace any url, and handleDNSUpstreamGet lists them.
const std::vector<std::pair<std::string, std::string>>& UpstreamPresets() {
  // The two public resolvers that serve DNS over TLS are reached that way, their
  // certificates checked against these names.
  static const std::vector<std::pair<std::string, std::string>> p = {
      {"recursive", std::string(dnsfilter::kDefaultUpstream)},
      {"cloudflare", "tls://1.1.1.1:853#cloudflare-dns.com"},
      {"quad9", "tls://9.9.9.9:853#dns.quad9.net"},
      {"google", "8.8.8.8:53"},
  };
  return p;
}

// Returns the stored form or throws BadInput: tls forms come back as ParseTlsUpstream's Text(),
// any other scheme is refused, and plain forms must be an IP literal with a nonzero port.
std::string ValidUpstream(std::string_view raw) {
  const auto text = TrimSpace(raw);
  if (dnsfilter::IsTlsUpstream(text)) {
    if (auto t = dnsfilter::ParseTlsUpstream(text)) return t->Text();
    throw Error(std::string(dnsfilter::kUpstreamForms), ErrorKind::BadInput);
  }
  if (const size_t at = text.find("://"); at != std::string_view::npos) {
    // The scheme is named back only when it looks like one: the rest is the operator's text.
    const auto scheme = text.substr(0, at);
    // A scheme of 1 to 16 ASCII letters and digits is echoed lowercased; anything else gets only
    // the generic forms text.
    const bool plain = !scheme.empty() && scheme.size() <= 16 &&
                       std::all_of(scheme.begin(), scheme.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); });
    if (!plain) throw Error(std::string(dnsfilter::kUpstreamForms), ErrorKind::BadInput);
    throw Error(fmt::format("{}; {}:// is not a scheme the box speaks", dnsfilter::kUpstreamForms, ToLowerASCII(scheme)),
                ErrorKind::BadInput);
  }
  auto hp = dnsfilter::SplitHostPort(dnsfilter::NormalizeUpstream(text));
  boost::system::error_code ec;
  // The comma expression parses the host and then tests ec, so a host name rather than an IP
  // literal is refused here.
  if (!hp || hp->port == 0 || (boost::asio::ip::make_address(hp->host, ec), ec))
    throw Error(std::string(dnsfilter::kUpstreamForms), ErrorKind::BadInput);
  if (hp->port == 5356 && isLoopback(hp->host))
    throw Error(fmt::format("upstream must not be the local forwarder ({})", dnsfilter::kListenAddress), ErrorKind::BadInput);
  const bool v6 = hp->host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", hp->host, hp->port) : fmt::format("{}:{}", hp->host, hp->port);
}

// The upstream text and its error appear only for forOperator; state and since only for an
// encrypted upstream, so a plain one reports just its transport.
Json UpstreamHealthJSON(const UpstreamHealth& h, bool forOperator) {
  Json o = Json::object();
  o["transport"] = h.encrypted ? "tls" : "plain";
  if (forOperator) o["upstream"] = h.upstream;
  if (h.encrypted) {
    o["state"] = h.state;
    o["since"] = h.sinceUTC;
    if (forOperator && !h.error.empty()) o["error"] = h.error;
  }
  return o;
}

// ---- AdGuard Home control client ----

namespace {
// The control account as the rendered configuration gives it to AdGuard Home. Checking the
// pair costs a bcrypt verification, so the last pair that passed is remembered.
agh::ControlCredential controlCredential(store::Store& st) {
  // mu guards last, which every caller shares; the two meta reads happen outside the lock.
  static std::mutex mu;
  static std::optional<agh::ControlCredential> last;
  std::optional<std::string> password, hash;
  try {
    password = st.GetMeta(agh::kControlPasswordKey);
    hash = st.GetMeta(agh::kControlPasswordHashKey);
  } catch (const std::exception& e) {
    throw Error(std::string("agh control credential: ") + e.what(), ErrorKind::Unavailable);
  }
  {
    std::lock_guard lk(mu);
    // A hit needs both stored values present and equal to the remembered pair; a changed password
    // or hash falls through to a fresh ReadControlCredential.
    if (last && password && hash && last->password == *password && last->password_hash == *hash) return *last;
  }
  std::optional<agh::ControlCredential> cred;
  try {
    cred = agh::ReadControlCredential(st);
  } catch (const std::exception& e) {
    throw Error(e.what(), ErrorKind::Unavailable);
  }
  // Never a call without the account: AdGuard Home would refuse it anyway, and the
  // operator learns more from this than from a 401.
  if (!cred)
    throw Error("agh control credential not set (an apply renders it into AdGuard Home's configuration)",
                ErrorKind::Unavailable);
  // Two callers that miss at once may both verify; the later result simply replaces last.
  std::lock_guard lk(mu);
  last = cred;
  return *cred;
}

agh::Client aghClient(store::Store& st, const std::string& base) {
  // An empty base means the default control address; a client is built per call.
  return agh::Client(controlCredential(st), base.empty() ? agh::kControlBase : base);
}
}  // namespace

std::string AGHControl::Get(const Ctx& ctx, const std::string& path) const {
  auto r = aghClient(st_, base_).Get(ctx, path, kAGHTimeout);
  // Any status but 200 throws Unavailable, so callers only ever parse a full 200 reply.
  if (r.status != 200) throw Error(fmt::format("agh {}: http {}", path, r.status), ErrorKind::Unavailable);
  // A cut document would read as empty statistics or an empty log: say so instead.
  if (r.truncated)
    throw Error(fmt::format("agh {}: reply larger than {} bytes", path, agh::kMaxReplyBytes), ErrorKind::Unavailable);
  return r.body;
}

std::string AGHControl::Post(const Ctx& ctx, const std::string& path, const std::optional<Json>& body) const {
  // The reply is read up to the client's cap: callers look at the status, not the text.
  auto r = aghClient(st_, base_).Post(ctx, path, body ? MarshalJSON(*body) : "", kAGHTimeout);
  // Any status of 300 or above, redirects included, throws Unavailable with the status line.
  if (r.status >= 300) throw Error(fmt::format("agh {}: {}", path, r.status_line), ErrorKind::Unavailable);
  return r.body;
}

// agh_ uses the store and the AGH base from the capabilities; hooks_ takes the DNS control hooks
// by move.
DNSControlArea::DNSControlArea(AreaDeps& d)
    : sh_(d.sh), St(d.sh.St), agh_(d.sh.St, d.sh.Caps.AGHBase), hooks_(std::move(d.hooks.DNSControl)) {}

// Reads are guarded by Session and changes by Admin; only changes carry the trailing dotted action
// name.
std::vector<Route> DNSControlArea::Rows() {
  using V = mgmt::http::verb;
  constexpr auto S = Guard::Session;
  constexpr auto A = Guard::Admin;
  using D = DNSControlArea;
  return {
      {V::post, "/api/dns/feeds/refresh", A, "handleDNSRefreshAll", On<&D::handleDNSRefreshAll>, "dns.feeds.refresh_all"},
      {V::post, "/api/dns/feeds/{id}/refresh", A, "handleDNSRefreshOne", On<&D::handleDNSRefreshOne>, "dns.feeds.refresh"},
      {V::post, "/api/dns/pause", A, "handleDNSPause", On<&D::handleDNSPause>, "dns.pause"},
      {V::post, "/api/dns/resume", A, "handleDNSResume", On<&D::handleDNSResume>, "dns.resume"},
      {V::get, "/api/dns/protection", S, "handleDNSProtection", On<&D::handleDNSProtection>},
      {V::get, "/api/dns/upstream", S, "handleDNSUpstreamGet", On<&D::handleDNSUpstreamGet>},
      {V::put, "/api/dns/upstream", A, "handleDNSUpstreamPut", On<&D::handleDNSUpstreamPut>, "dns.upstream"},
      {V::get, "/api/dns/schedules", S, "handleDNSSchedulesGet", On<&D::handleDNSSchedulesGet>},
      {V::put, "/api/dns/schedules", A, "handleDNSSchedulesPut", On<&D::handleDNSSchedulesPut>, "dns.schedules"},
      {V::post, "/api/dns/profile", A, "handleDNSProfile", On<&D::handleDNSProfile>, "dns.profile"},
      {V::post, "/api/dns/preset", A, "handleDNSPreset", On<&D::handleDNSPreset>, "dns.preset"},
      {V::get, "/api/dns/capacity", S, "handleDNSCapacity", On<&D::handleDNSCapacity>},
      {V::get, "/api/settings/block-page", S, "handleBlockPageGet", On<&D::handleBlockPageGet>},
      {V::put, "/api/settings/block-page", A, "handleBlockPagePut", On<&D::handleBlockPagePut>, "settings.block_page"},
  };
}

// ---- protection ----

void DNSControlArea::handleDNSPause(Call& c) {
  // Missing, non-integer, zero or negative minutes give 5 and more than 1440 is clamped, so 90
  // stays 90 and 3000 becomes 1440.
  int64_t minutes = 0;
  if (auto body = parseBody(c); body && body->is_object()) {
    if (auto it = body->find("minutes"); it != body->end() && it->is_number_integer()) minutes = it->get<int64_t>();
  }
  if (minutes <= 0) minutes = 5;
  if (minutes > 1440) minutes = 1440;
  Json req = Json::object();
  req["enabled"] = false;
  // AdGuard Home takes the duration in milliseconds: 5 minutes sends 300000.
  req["duration"] = minutes * 60000;
  std::string untilText;
  Json detail = Json::object();
  detail["minutes"] = minutes;
  // The write step stores untilText, which only the action sets, and the reply echoes the same
  // text.
  sh_.change(c, {.detail = detail,
                 .applying = Applying::Action([&] {
                   try {
                     agh_.Post(c.ctx, "/control/protection", req);
                   } catch (const std::exception& e) {
                     throw Error(std::string("pause failed: ") + e.what(), ErrorKind::Upstream);
                   }
                   // The deadline is taken after AdGuard Home accepted, and the forwarder is
                   // paused only then; a refusal throws before it.
                   const auto until = std::chrono::system_clock::now() + std::chrono::minutes(minutes);
                   // The forwarder is AdGuard Home's upstream: it must stop blocking for the same time.
                   if (hooks_.PauseFilter) hooks_.PauseFilter(until);
                   untilText = FormatRFC3339(until);
                 }),
                 .write = [&](store::Tx& tx, ChangeUndo&) {
                   store::WriteMeta(tx, "protection_paused_until", untilText);
                 }});
  Json o = Json::object();
  o["paused"] = true;
  o["until"] = untilText;
  o["minutes"] = minutes;
  writeJSON(c.res, status::ok, o);
}

void DNSControlArea::handleDNSResume(Call& c) {
  Json req = Json::object();
  req["enabled"] = true;
  sh_.change(c, {.applying = Applying::Action([&] {
                   try {
                     agh_.Post(c.ctx, "/control/protection", req);
                   } catch (const std::exception& e) {
                     throw Error(std::string("resume failed: ") + e.what(), ErrorKind::Upstream);
                   }
                   // nullopt ends the forwarder's pause, and the stored deadline is cleared to
                   // empty.
                   if (hooks_.PauseFilter) hooks_.PauseFilter(std::nullopt);
                 }),
                 .write = [](store::Tx& tx, ChangeUndo&) { store::WriteMeta(tx, "protection_paused_until", ""); }});
  Json o = Json::object();
  o["paused"] = false;
  writeJSON(c.res, status::ok, o);
}

void DNSControlArea::handleDNSProtection(Call& c) {
  std::string body;
  try {
    body = agh_.Get(c.ctx, "/control/status");
  } catch (const std::exception& e) {
    throw Error(e.what(), ErrorKind::Upstream);
  }
  // An unreadable status body or a missing boolean leaves enabled false instead of failing the
  // request.
  bool enabled = false;
  try {
    auto j = ParseJSON(body);
    if (auto it = j.find("protection_enabled"); it != j.end() && it->is_boolean()) enabled = it->get<bool>();
  } catch (const std::exception&) {
  }
  // Protection is on only where both resolvers block.
  if (hooks_.FilterBlocking && !hooks_.FilterBlocking()) enabled = false;
  std::string until = sh_.getMeta("protection_paused_until", "");
  // An ended pause is not a pause any more (both sides end it by themselves).
  if (!until.empty() && until <= FormatRFC3339(std::chrono::system_clock::now())) until.clear();
  Json o = Json::object();
  o["protection_enabled"] = enabled;
  o["paused_until"] = until;
  writeJSON(c.res, status::ok, o);
}

// ---- upstream ----

void DNSControlArea::handleDNSUpstreamGet(Call& c) {
  Json presets = Json::object();
  for (const auto& [name, up] : UpstreamPresets()) presets[name] = up;
  Json o = Json::object();
  // With nothing stored, mode is "recursive" and url the default upstream.
  o["mode"] = sh_.getMeta("dns_upstream_mode", "recursive");
  o["url"] = sh_.getMeta("dns_upstream_url", dnsfilter::kDefaultUpstream);
  o["presets"] = presets;
  // What the forwarder runs with, which may still be the old upstream until it takes the new one.
  const auto h = sh_.Caps.Upstream ? sh_.Caps.Upstream() : std::nullopt;
  o["status"] = h ? UpstreamHealthJSON(*h, true) : Json(nullptr);
  writeJSON(c.res, status::ok, o);
}

void DNSControlArea::handleDNSUpstreamPut(Call& c) {
  auto body = parseBody(c);
  if (!body || !body->is_object()) throw Error("bad request", ErrorKind::BadInput);
  const std::string mode = textMember(*body, "mode");
  std::string upstream = textMember(*body, "url");
  // A known mode wins over url: mode "quad9" stores the quad9 TLS upstream whatever url says; an
  // unknown mode keeps url and is stored as sent.
  for (const auto& [name, up] : UpstreamPresets())
    if (name == mode) upstream = up;
  if (TrimSpace(upstream).empty()) throw Error("upstream url or a known mode is required", ErrorKind::BadInput);
  upstream = ValidUpstream(upstream);
  // AdGuard Home keeps the forwarder as its upstream, so feed blocking stays on the path;
  // the chosen resolver goes to the forwarder.
  Json req = Json::object();
  // AdGuard Home is always pointed at the forwarder; the chosen upstream reaches the forwarder
  // only through the stored meta and ReloadFilter.
  req["upstream_dns"] = Json::array({std::string(dnsfilter::kListenAddress)});
  req["bootstrap_dns"] = Json::array({std::string(dnsfilter::kDefaultUpstream)});
  Json detail = Json::object();
  detail["mode"] = mode;
  detail["url"] = upstream;
  sh_.change(c, {.detail = detail,
                 .applying = Applying::Action([&] {
                   try {
                     agh_.Post(c.ctx, "/control/dns_config", req);
                   } catch (const std::exception& e) {
                     throw Error(std::string("upstream apply failed: ") + e.what(), ErrorKind::Upstream);
                   }
                 }),
                 .write =
                     [&](store::Tx& tx, ChangeUndo&) {
                       store::WriteMeta(tx, "dns_upstream_mode", mode);
                       store::WriteMeta(tx, "dns_upstream_url", upstream);
                     },
                 .triggers = static_cast<uint8_t>(Trigger::ReloadFilter)});
  // The reply echoes the mode and the normalized url.
  writeJSON(c.res, status::ok, detail);
}

// ---- schedules ----

void DNSControlArea::handleDNSSchedulesGet(Call& c) {
  c.res.result(status::ok);
  c.res.set(mgmt::http::field::content_type, "application/json");
  // The stored text goes out unparsed, "[]" when nothing is stored.
  c.res.body() = sh_.getMeta("dns_schedules", "[]");
}

void DNSControlArea::handleDNSSchedulesPut(Call& c) {
  auto body = parseBody(c);
  // null is accepted, stored as "null" and counted 0; an array must hold only objects, which are
  // not checked further.
  bool fits = body && (body->is_array() || body->is_null());
  if (fits && body->is_array())
    fits = std::all_of(body->begin(), body->end(), [](const Json& v) { return v.is_object(); });
  if (!fits) throw Error("expected a JSON array of schedules", ErrorKind::BadInput);
  const size_t count = body->is_array() ? body->size() : 0;
  Json detail = Json::object();
  detail["count"] = count;
  // SortedKeys gives the stored text a fixed key order; nothing goes to AdGuard Home, and
  // KickScheduler wakes the scheduler for the new list.
  sh_.change(c, {.detail = detail,
                 .applying = Applying::Nothing(),
                 .write = [&](store::Tx& tx, ChangeUndo&) { store::WriteMeta(tx, "dns_schedules", MarshalJSON(SortedKeys(*body))); },
                 .triggers = static_cast<uint8_t>(Trigger::KickScheduler)});
  Json o = ok();
  o["count"] = count;
  writeJSON(c.res, status::ok, o);
}

// ---- device profile and category preset ----

void DNSControlArea::handleDNSProfile(Call& c) {
  auto body = parseBody(c);
  std::string name, identifier, idType, preset;
  if (body) {
    name = textMember(*body, "name");
    identifier = std::string(TrimSpace(textMember(*body, "identifier")));
    // Lookup ignores case, so "identifiertype" works as well.
    idType = textMember(*body, "IdentifierType");
    preset = textMember(*body, "preset");
  }
  // A body that is not an object lands here too, since every textMember then yields "".
  if (!body || identifier.empty()) throw Error("identifier (ip/cidr) and preset required", ErrorKind::BadInput);
  auto it = profilePresets().find(preset);
  if (it == profilePresets().end()) throw Error("unknown preset (kids|guest|standard)", ErrorKind::BadInput);
  const ProfilePreset& p = it->second;
  if (idType.empty()) idType = identifier.find('/') != std::string::npos ? "cidr" : "ip";
  if (name.empty()) name = preset + "-" + identifier;

  Json detail = Json::object();
  detail["preset"] = preset;
  detail["identifier"] = identifier;
  int64_t clientID = 0;
  sh_.change(c, {.detail = detail,
                 .applying = reasons::kDNS,
                 .write = [&](store::Tx& tx, ChangeUndo& undo) {
                   // A client new with the profile is not in the kept rows, so the undo deletes it.
                   undo.KeepRows(tx, "dns_client", "identifier", identifier);
                   // Each KeepRows comes before the write it covers; the second needs clientID, so
                   // it must follow the upsert.
                   clientID = store::UpsertProfileClient(tx, name, identifier, idType, p.safeSearch, p.parental);
                   undo.KeepRows(tx, "dns_blocked_service", "client_id", clientID);
                   store::ReplaceProfileServices(tx, clientID, p.services);
                 }});
  Json o = ok();
  o["client_id"] = clientID;
  o["preset"] = preset;
  writeJSON(c.res, status::ok, o);
}

int64_t DNSControlArea::loadedDomains() {
  const std::string v(TrimSpace(sh_.getMeta("dns_active_domains", "")));
  // An empty or unreadable stored count gives 0.
  return ParseDigits(v).value_or(0);
}

void DNSControlArea::handleDNSPreset(Call& c) {
  auto body = parseBody(c);
  std::vector<std::string> categories;
  if (body && body->is_object()) {
    if (auto it = body->find("categories"); it != body->end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) categories.push_back(v.get<std::string>());
  }
  // Non-string entries are dropped silently; a body with no string category is refused.
  if (categories.empty()) throw Error("categories[] required", ErrorKind::BadInput);
  int64_t enabled = 0;
  // enabled defaults to 0, so leaving it out switches the categories off.
  if (auto it = body->find("enabled"); it != body->end() && it->is_number_integer()) enabled = it->get<int64_t>();
  auto optionalInt = [&](const char* key) -> std::optional<int64_t> {
    auto it = body->find(key);
    if (it == body->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  // safe_search and parental change only when sent as integers.
  const auto safeSearch = optionalInt("safe_search"), parental = optionalInt("parental");

  Json detail = Json::object();
  detail["categories"] = categories;
  detail["enabled"] = enabled;
  sh_.change(c, {.detail = detail,
                 .applying = reasons::kDNS,
                 .check =
                     [&] {
                       // Only switching on is checked against capacity; switching off cannot raise
                       // the total.
                       if (enabled != 1) return;
                       if (auto refusal = sh_.capacityGuard(sh_.feedIDsInCategories(categories)); !refusal.empty())
                         throw Error(refusal, ErrorKind::Conflict);
                     },
                 .write =
                     [&](store::Tx& tx, ChangeUndo& undo) {
                       // Every catalog feed row is kept for undo, not only those in the named
                       // categories.
                       undo.KeepRows(tx, "dns_feed", "is_catalog", int64_t{1});
                       for (const auto& cat : categories) store::SetCatalogCategoryEnabled(tx, cat, enabled);
                       // Without safe_search or parental the global config row is neither kept nor
                       // touched.
                       if (!safeSearch && !parental) return;
                       undo.KeepRows(tx, "dns_config", "id", int64_t{1});
                       if (safeSearch) store::SetGlobalSafeSearch(tx, *safeSearch);
                       if (parental) store::SetGlobalParental(tx, *parental);
                     },
                 .triggers = static_cast<uint8_t>(Trigger::KickFeeds)});
  writeJSON(c.res, status::ok, ok());
}

void DNSControlArea::handleDNSCapacity(Call& c) {
  const int64_t ram = capacity::RAMMB();
  const int64_t ceiling = capacity::SafeCeiling(ram);
  const int64_t loaded = loadedDomains();
  int64_t catalog = 0;
  try {
    // As in the capacity guard, a never-downloaded feed counts 150000 rules and the sum is cut to
    // 80%: counts 200000 and 0 give 350000, so full is 280000; a store error reports 0.
    for (const int64_t rules : store::CatalogRuleCounts(St)) catalog += rules > 0 ? rules : 150000;
  } catch (const std::exception&) {
    catalog = 0;
  }
  const int64_t full = static_cast<int64_t>(static_cast<double>(catalog) * 0.8);
  Json o = Json::object();
  o["ram_mb"] = ram;
  o["ceiling"] = ceiling;
  o["loaded"] = loaded;
  // Headroom never goes below 0 even when loaded passes the ceiling.
  o["headroom"] = std::max<int64_t>(ceiling - loaded, 0);
  // Integer percent, rounded down: 45000 loaded of 100000 gives 45; a zero ceiling gives 0.
  o["used_pct"] = ceiling > 0 ? loaded * 100 / ceiling : 0;
  o["full_catalog_domains"] = full;
  o["full_catalog_ram_mb"] = capacity::MemMBForDomains(full);
  o["min_ram_mb"] = 525;
  o["over_capacity"] = sh_.getMeta("dns_over_capacity", "");
  writeJSON(c.res, status::ok, o);
}

// ---- block page ----

Json DNSControlArea::blockPageState(const Ctx& ctx) {
  std::string lan;
  try {
    // An intent that cannot be loaded leaves lan_ip empty instead of failing the read.
    lan = St.LoadIntent(ctx).Lan.Address;
  } catch (const std::exception&) {
  }
  Json presets = Json::array();
  for (const auto& p : blockpage::PresetLabels()) {
    Json item = Json::object();
    item["id"] = p.id;
    item["label"] = p.label;
    presets.push_back(item);
  }
  Json o = Json::object();
  // Only the exact stored text "1" counts as enabled.
  o["enabled"] = sh_.getMeta("block_page_enabled", "0") == "1";
  o["preset"] = sh_.getMeta("block_page_preset", blockpage::kDefaultPreset);
  o["text"] = sh_.getMeta("block_page_text", "");
  o["lan_ip"] = lan;
  o["presets"] = presets;
  return o;
}

void DNSControlArea::handleBlockPageGet(Call& c) { writeJSON(c.res, status::ok, blockPageState(c.ctx)); }

void DNSControlArea::handleBlockPagePut(Call& c) {
  auto body = parseBody(c);
  if (!body || !body->is_object()) throw Error("bad request", ErrorKind::BadInput);
  bool enable = false;
  if (auto it = body->find("enabled"); it != body->end() && it->is_boolean()) enable = it->get<bool>();
  std::string preset, text;
  if (auto it = body->find("preset"); it != body->end() && it->is_string()) preset = std::string(TrimSpace(it->get<std::string>()));
  if (auto it = body->find("text"); it != body->end() && it->is_string()) text = it->get<std::string>();
  // A missing, non-string or blank preset falls back to the default; text is stored untrimmed.
  if (preset.empty()) preset = blockpage::kDefaultPreset;

  Json detail = Json::object();
  detail["enabled"] = enable;
  detail["preset"] = preset;
  sh_.change(c, {.detail = detail,
                 .applying = reasons::kBlockPage,
                 .write = [&](store::Tx& tx, ChangeUndo& undo) {
                   // All three keys and the config row are kept before any write, so the undo
                   // restores them together.
                   for (const char* key : {"block_page_enabled", "block_page_preset", "block_page_text"})
                     undo.KeepMeta(tx, key);
                   undo.KeepRows(tx, "dns_config", "id", int64_t{1});
                   store::WriteMeta(tx, "block_page_preset", preset);
                   store::WriteMeta(tx, "block_page_text", text);
                   const auto row = store::LanAddress(tx);
                   const std::string lan = row ? row->Address : "";
                   // The LAN address is read in the same transaction, and the refusal is thrown
                   // after preset and text were written in it.
                   if (enable && lan.empty())
                     throw Error("set a LAN address first \u2014 the block page is served on the LAN interface",
                                 ErrorKind::Refused);
                   if (enable) {
                     store::AnswerBlocksWithPage(tx, lan);
                     store::WriteMeta(tx, "block_page_enabled", "1");
                   } else {
                     // The page stops answering blocks only when it was on, so disabling twice
                     // calls StopAnsweringBlocksWithPage once.
                     if (store::ReadMeta(tx, "block_page_enabled").value_or("0") == "1")
                       store::StopAnsweringBlocksWithPage(tx);
                     store::WriteMeta(tx, "block_page_enabled", "0");
                   }
                 },
                 .triggers = static_cast<uint8_t>(Trigger::ReloadFilter)});
  // The reply is built after the change, so it shows the stored state.
  writeJSON(c.res, status::ok, blockPageState(c.ctx));
}

// ---- feed refresh ----

void DNSControlArea::writeDNSFeeds(Call& c) {
  Json o = Json::object();
  Json feeds = Json::array();
  // One entry per feed with its sync fields; active_domains is the stored text, possibly empty.
  for (const auto& f : store::FeedSyncStates(St))
    feeds.push_back({{"id", f.ID},
                     {"name", f.Name},
                     {"category", f.Category},
                     {"enabled", f.Enabled},
                     {"sync_status", f.SyncStatus},
                     {"last_sync", f.LastSync},
                     {"next_sync", f.NextSync},
                     {"last_error", f.LastError},
                     {"rule_count", f.RuleCount}});
  o["feeds"] = std::move(feeds);
  o["active_domains"] = sh_.getMeta("dns_active_domains", "");
  writeJSON(c.res, status::ok, o);
}

void DNSControlArea::handleDNSRefreshAll(Call& c) {
  // Refused before any change when no refresh capability is wired.
  if (!sh_.Caps.RefreshDNSFeeds) throw Error("feed pipeline not available", ErrorKind::Unavailable);
  // No detail and no write step: the refresh is the whole action, its failures mapped by
  // refreshFailure.
  sh_.change(c, {.applying = Applying::Beside([&] {
                   try {
                     sh_.Caps.RefreshDNSFeeds(c.ctx);
                   } catch (const std::exception& e) {
                     throw refreshFailure(e);
                   }
                 })});
  writeDNSFeeds(c);
}

void DNSControlArea::handleDNSRefreshOne(Call& c) {
  if (!sh_.Caps.RefreshDNSFeed) throw Error("feed pipeline not available", ErrorKind::Unavailable);
  const std::string& id = c.id;
  const auto parsedID = ParseDigits(id);
  // An id ParseDigits cannot read is BadInput before anything changes.
  if (!parsedID) throw Error("bad id", ErrorKind::BadInput);
  const int64_t feedID = *parsedID;
  Json detail = Json::object();
  detail["id"] = feedID;
  sh_.change(c, {.detail = detail, .applying = Applying::Beside([&] {
                   try {
                     sh_.Caps.RefreshDNSFeed(c.ctx, feedID);
                   } catch (const std::exception& e) {
                     throw refreshFailure(e);
                   }
                 })});
  // The reply lists every feed's sync state, not only the refreshed one.
  writeDNSFeeds(c);
}

}  // namespace brx::api
