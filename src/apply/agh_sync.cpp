// AdGuard Home control sync: pushes the operator's DNS settings into the running AdGuard
// Home after every pass that reaches its step. A sync that cannot be done (AdGuard Home not
// answering, not ready, the overall deadline spent) fails the step, which a later pass
// retries; a refused push is logged and the next one follows.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <set>

#include <fmt/format.h>

#include "apply/applier.h"
#include "common/displaytext.h"
#include "render/agh.h"
#include "render/nftables.h"

namespace brx::apply {

namespace {

using namespace std::chrono_literals;

// The first probe's limit: an AdGuard Home that does not answer costs a pass no more.
constexpr auto kFirstProbeTimeout = 1s;
constexpr auto kProbeTimeout = 2s;
constexpr auto kPushTimeout = 20s;
constexpr auto kClientsTimeout = 15s;
constexpr int kProbes = 30;

Json stringArray(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::vector<std::string> servicesFor(const store::Intent& in, int64_t client_id) {
  std::vector<std::string> out;
  for (const auto& b : in.DNSBlockedServices)
    if (b.ClientID == client_id && b.Enabled == 1) out.push_back(b.Service);
  return out;
}

// A request's own time-out, cut to what is left of the sync's deadline.
std::chrono::milliseconds within(const Ctx& ctx, std::chrono::milliseconds own) {
  auto left = ctx.Remaining();
  return left ? std::min(own, std::chrono::duration_cast<std::chrono::milliseconds>(*left)) : own;
}

}  // namespace

void Applier::syncAGH(const Ctx& outer, const store::Intent& in, bool restarted) {
  if (!fileExistsDir(P.AGHDataDir)) return;
  if (!AGH) {
    logf("agh sync: no control client, skipping");
    return;
  }
  // One deadline over the whole sync; each request also keeps its own, cut to what is left.
  const Ctx ctx = outer.WithTimeout(std::chrono::duration_cast<Ctx::Clock::duration>(AGHSyncBudget));
  bool stopped = false;
  // A probe that waited out all that was left of the budget: the budget is spent, whatever
  // crumb of it the request's whole-millisecond limit left over.
  bool spent = false;
  // True once the sync must end: its budget spent (said once, and the step failed) or the
  // daemon stopping. Less than a millisecond left counts as spent: a request cannot be given
  // that little.
  auto outOfTime = [&] {
    if (!spent && !ctx.Done() && within(ctx, std::chrono::milliseconds(1)).count() > 0) return false;
    if (!stopped && !outer.Done())
      stepFailed("adguardhome", "agh sync: stopped after {} (overall deadline); the rest is pushed at the next apply",
                 FormatDuration(AGHSyncBudget));
    stopped = true;
    return true;
  };

  enum class Probe { Ready, Answered, Refused, Silent };
  std::string why;  // of the last probe that got no answer
  auto probe = [&](std::chrono::milliseconds own) {
    const auto limit = within(ctx, own);
    const auto start = std::chrono::steady_clock::now();
    try {
      return AGH->Request(ctx, "GET", "/control/filtering/status", std::nullopt, limit).status == 200 ? Probe::Ready
                                                                                                    : Probe::Answered;
    } catch (const std::exception& e) {
      // A failure that took (nearly) the whole limit is a connection held without an answer;
      // a quick one is a refusal, as while AdGuard Home starts.
      const bool silent = std::chrono::steady_clock::now() - start >= limit * 9 / 10;
      why = silent ? fmt::format("no reply within {}", FormatDuration(limit)) : std::string(e.what());
      if (silent && limit < own) spent = true;
      return silent ? Probe::Silent : Probe::Refused;
    }
  };

  Probe p = probe(kFirstProbeTimeout);
  // Waiting for readiness is for an AdGuard Home that answers (not ready yet) or that this
  // pass has just restarted; one that is not there or holds the connection silent is not
  // waited for, so it cannot hold up every save.
  if (p == Probe::Silent || (p == Probe::Refused && !restarted)) {
    if (!outOfTime()) stepFailed("adguardhome", "agh sync: control API not answering ({}), skipped; retried later", why);
    return;
  }
  for (int i = 1; i < kProbes && p != Probe::Ready && p != Probe::Silent && !ctx.Done(); ++i) {
    // AdGuard Home may still be starting; a stopping daemon does not wait for it.
    if (!SleepFor(ctx, std::chrono::duration_cast<Ctx::Clock::duration>(AGHProbePause))) break;
    p = probe(kProbeTimeout);
  }
  if (p != Probe::Ready) {
    if (outer.Done())
      logf("agh sync: control API not ready, skipping (will re-sync next apply)");
    else if (!outOfTime())
      stepFailed("adguardhome", "agh sync: control API not ready, skipping (will re-sync next apply)");
    return;
  }

  // The request's text is written rule by rule, from the store when the pass left the rules
  // there: neither a list of the lines nor a document of them is made.
  size_t ruleCount = 0;
  std::string rulesBody = "{\"rules\":[";
  render::EachAGHUserRule(
      in,
      [&](const std::function<void(const store::DNSRule&)>& each) {
        if (!in.DNSRulesLeftOut) {
          for (const auto& r : in.DNSRules) each(r);
          return;
        }
        auto db = St.DB();
        store::EachDNSRuleRecord(db, each);
      },
      Log,
      [&](std::string_view line) {
        if (ruleCount++ > 0) rulesBody += ',';
        AppendJSONString(rulesBody, line);
      });
  rulesBody += "]}";
  const std::vector<std::string> global = servicesFor(in, 0);
  logf("agh sync: pushing {} user_rules, {} global services", ruleCount, global.size());

  auto send = [&](const char* method, const std::string& path, std::string body, bool check_status) {
    if (outOfTime()) return;
    try {
      HTTPReply rep = AGH->Request(ctx, method, path, std::move(body), within(ctx, kPushTimeout));
      if (check_status && rep.status != 200)
        logf("agh sync {} {} -> {}: {}", method, path, rep.status, rep.body.substr(0, 512));
    } catch (const std::exception& e) {
      logf("agh sync {} {}: {}", method, path, e.what());
    }
  };
  PostFn post = [&](const std::string& path, const Json& body) { send("POST", path, MarshalJSON(body), true); };
  auto put = [&](const std::string& path, const Json& body) { send("PUT", path, MarshalJSON(body), false); };

  send("POST", "/control/filtering/set_rules", std::move(rulesBody), true);
  put("/control/blocked_services/update", Json{{"ids", stringArray(global)}, {"schedule", Json{{"time_zone", "UTC"}}}});
  put("/control/safesearch/settings", Json{{"enabled", in.DNSConfig.SafeSearch == 1},
                                           {"bing", true},
                                           {"duckduckgo", true},
                                           {"google", true},
                                           {"pixabay", true},
                                           {"yandex", true},
                                           {"youtube", true}});
  auto [scoped, nets] = render::dnsScopedLAN(in);
  std::vector<std::string> allowed;
  if (scoped) {
    allowed.push_back("127.0.0.1");
    allowed.insert(allowed.end(), nets.begin(), nets.end());
  }
  post("/control/access/set", Json{{"allowed_clients", stringArray(allowed)},
                                   {"disallowed_clients", Json::array()},
                                   {"blocked_hosts", Json::array()}});
  post(in.DNSConfig.SafeBrowsing == 1 ? "/control/safebrowsing/enable" : "/control/safebrowsing/disable", Json(nullptr));
  post(in.DNSConfig.Parental == 1 ? "/control/parental/enable" : "/control/parental/disable", Json(nullptr));

  if (!outOfTime()) syncAGHClients(ctx, in, post);
}

void Applier::syncAGHClients(const Ctx& ctx, const store::Intent& in, const PostFn& post) {
  std::set<std::string> existing;
  try {
    HTTPReply rep = AGH->Request(ctx, "GET", "/control/clients", std::nullopt, within(ctx, kClientsTimeout));
    Json doc = Json::parse(rep.body, nullptr, false);
    if (doc.is_object() && doc.contains("clients") && doc["clients"].is_array())
      for (const auto& c : doc["clients"])
        if (c.is_object() && c.contains("name") && c["name"].is_string()) existing.insert(c["name"].get<std::string>());
  } catch (const std::exception&) {
    // unreadable list: every wanted client is added, nothing deleted
  }

  std::set<std::string> wanted;
  for (const auto& c : in.DNSClients) {
    if (c.Enabled != 1 || c.Name.empty() || c.Identifier.empty()) continue;
    wanted.insert(c.Name);
    std::vector<std::string> ids{c.Identifier};
    for (const auto& s : in.LanSubnets) {
      if (s.Enabled != 1 || s.DNSClientID != c.ID) continue;
      std::string n = render::lanNetCIDR(s.Address, s.Prefix);
      if (!n.empty() && n != c.Identifier) ids.push_back(n);
    }
    Json obj{{"name", c.Name},
             {"ids", stringArray(ids)},
             {"use_global_settings", c.UseGlobal == 1},
             {"filtering_enabled", true},
             {"safebrowsing_enabled", c.SafeBrowsing == 1},
             {"parental_enabled", c.Parental == 1},
             {"safe_search",
              Json{{"enabled", c.SafeSearch == 1}, {"bing", true}, {"duckduckgo", true}, {"google", true}, {"youtube", true}}},
             {"use_global_blocked_services", c.UseGlobal == 1},
             {"blocked_services", stringArray(servicesFor(in, c.ID))}};
    if (existing.count(c.Name))
      post("/control/clients/update", Json{{"name", c.Name}, {"data", obj}});
    else
      post("/control/clients/add", obj);
  }
  for (const auto& name : existing)
    if (!wanted.count(name)) post("/control/clients/delete", Json{{"name", name}});
}

}  // namespace brx::apply
