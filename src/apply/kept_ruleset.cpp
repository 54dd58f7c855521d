/*
 * Keeps the last ruleset that loaded on disk, optionally headed by a one-line JSON record of the
 * pass that loaded it, and loads a fallback when the intent's ruleset fails. keepRuleset writes
 * the mark line and the ruleset in one atomic write, and readKeptPass parses that first line back
 * into a KeptPass. loadFallbackRuleset first runs nft on the kept file. Only when that file is
 * missing or fails does it feed the built-in fail-closed ruleset to nft on standard input. The
 * result is kNone only when both fail, with both reasons joined in its line.
 */
#include "apply/kept_ruleset.h"

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/strings.h"

namespace brx::apply {

std::string keptRulesetPath(const Paths& p) { return p.Dir + "/ruleset.last-good.nft"; }

namespace {

// The mark begins with '#', so nft reads the record line as a comment.
constexpr std::string_view kPassMark = "# brx kept pass ";

Json PassJSON(const KeptPass& k) {
  const Addressing& a = k.addressing;
  Json fwd = Json::array();
  // Forwarding pairs are stored as two-element arrays in list order, and PassOf reads them back in
  // the same order.
  for (const auto& [key, value] : k.forwarding) fwd.push_back(Json::array({key, value}));
  return Json{{"loaded_utc", k.loadedUTC}, {"wan", a.wan},         {"wan_addrs", a.wanAddrs}, {"lan", a.lan},
              {"lan_addrs", a.lanAddrs},   {"gateway", a.gateway}, {"forwarding", fwd}};
}

std::optional<KeptPass> PassOf(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  // at() and get() throw on a missing member or a wrong type, and any throw discards the whole
  // record rather than keeping a partial one.
  try {
    KeptPass k;
    k.loadedUTC = j.at("loaded_utc").get<std::string>();
    k.addressing.wan = j.at("wan").get<std::string>();
    k.addressing.lan = j.at("lan").get<std::string>();
    k.addressing.wanAddrs = j.at("wan_addrs").get<std::vector<std::string>>();
    k.addressing.lanAddrs = j.at("lan_addrs").get<std::vector<std::string>>();
    k.addressing.gateway = j.at("gateway").get<std::string>();
    for (const auto& kv : j.at("forwarding")) k.forwarding.emplace_back(kv.at(0).get<std::string>(), kv.at(1).get<std::string>());
    return k;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void keepRuleset(const Paths& p, const std::string& text, const std::optional<KeptPass>& pass) {
  std::string out;
  // Without a pass the file holds only the ruleset, and readKeptPass then finds no mark.
  if (pass) out = std::string(kPassMark) + MarshalJSON(PassJSON(*pass)) + "\n";
  fs::WriteFileAtomic(keptRulesetPath(p), out + text, 0600);
}

std::optional<KeptPass> readKeptPass(const Paths& p) {
  const auto text = fs::ReadFile(keptRulesetPath(p));
  if (!text || !std::string_view(*text).starts_with(kPassMark)) return std::nullopt;
  const size_t end = text->find('\n');
  // The record runs from the end of the 16-character mark to the first newline, or to the end of
  // the file if there is none. For example, a newline at index 40 takes substr(16, 24).
  const std::string line = text->substr(kPassMark.size(), end == std::string::npos ? std::string::npos : end - kPassMark.size());
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so
  // PassOf returns nullopt.
  return PassOf(Json::parse(line, nullptr, false));
}

namespace {

// Why the kept copy is not in place; "" once it loaded.
struct KeptTry {
  KeptLoad load;
  std::string why;
};

KeptTry tryKept(const Ctx& ctx, exec::Runner& runner, const Paths& p) {
  const std::string path = keptRulesetPath(p);
  // When the file is missing, nft is not run; this reason goes into the fail-closed or no-ruleset
  // message.
  if (!fileExists(path)) return {{}, fmt::format("no earlier ruleset was kept ({} is missing)", path)};
  auto failed = [&](const std::string& why) {
    return KeptTry{{}, fmt::format("the kept one ({}) failed too: {}", path, why)};
  };
  try {
    const exec::Result r = runner.Run(ctx, {"nft", "-f", path});
    if (!r.Ok()) return failed(r.Describe() + ": " + std::string(TrimSpace(r.out + r.err)));
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  // The record is read only after nft succeeds, and it may be nullopt for a copy kept without one.
  return {{RulesetSource::kKept,
           fmt::format("the intent's ruleset did not load: the last ruleset that loaded ({}) is in place", path),
           readKeptPass(p)},
          ""};
}

std::string noRuleset(const std::string& why) {
  return "NO RULESET LOADED: the intent's ruleset did not load and " + why + "; the box runs without a firewall";
}

}  // namespace

KeptLoad loadFallbackRuleset(const Ctx& ctx, exec::Runner& runner, const Paths& p, const render::FailClosedInputs& fc) {
  KeptTry k = tryKept(ctx, runner, p);
  // When the kept copy loads, the fail-closed ruleset is never tried.
  if (k.load.source == RulesetSource::kKept) return std::move(k.load);
  // Through standard input: not even a full or read-only disk stands in its way.
  std::string failure;
  try {
    // The fail-closed text goes to nft on standard input, so no file is written.
    const exec::Result r = runner.Run(ctx, exec::Cmd{{"nft", "-f", "-"}, render::FailClosedRuleset(fc)});
    if (!r.Ok()) failure = r.Describe() + ": " + std::string(TrimSpace(r.out + r.err));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    return {RulesetSource::kNone, noRuleset(k.why + ", and the built-in fail-closed ruleset failed too: " + failure),
            std::nullopt};
  return {RulesetSource::kFailClosed,
          fmt::format("FAIL-CLOSED RULESET LOADED: the intent's ruleset did not load and {}: WAN input is dropped, "
                      "{}, nothing is forwarded",
                      k.why, render::FailClosedOpening(fc)),
          std::nullopt};
}

}  // namespace brx::apply
