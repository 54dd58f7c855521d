// The last ruleset that loaded, kept under the data directory so that a start whose intent
// cannot give a ruleset (it fails its check, the database is damaged) still leaves the box
// filtering as it last did, never open.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apply/paths.h"
#include "common/ctx.h"
#include "common/exec.h"
#include "render/failclosed.h"

namespace brx::apply {

// Which ruleset this process last put in the kernel.
enum class RulesetSource {
  kNotLoaded,   // no pass and no fallback has loaded one yet
  kIntent,      // the intent's own
  kKept,        // the intent's did not load; the last one that did is in place
  kFailClosed,  // neither the intent's nor a kept one loaded: the built-in fail-closed one is in place
  kNone,        // not even the fail-closed one loaded: the box runs without a ruleset
};

// Whether src stands in for an intent's ruleset that did not load.
inline bool IsFallback(RulesetSource src) {
  return src == RulesetSource::kKept || src == RulesetSource::kFailClosed || src == RulesetSource::kNone;
}

// Where the kept copy lives.
std::string keptRulesetPath(const Paths& p);

// The interfaces' IPv4 addresses and the default route a pass brings up.
struct Addressing {
  std::string wan, lan;                       // interface names
  std::vector<std::string> wanAddrs, lanAddrs;  // "address/prefix"
  std::string gateway;                        // "" for none
  bool operator==(const Addressing&) const = default;
};

// What the pass that loaded a kept ruleset brought up with it. The kept file's first line
// (a comment, which nft skips) records it, so the file and the record never disagree.
struct KeptPass {
  std::string loadedUTC;
  Addressing addressing;
  std::vector<std::pair<std::string, std::string>> forwarding;  // sysctl key, value
  bool operator==(const KeptPass&) const = default;
};

// Keeps text as the last ruleset that loaded, with the pass that loaded it: written whole
// (a crash leaves the old copy or the new one), owner-only. Throws brx::Error when it
// cannot be written.
void keepRuleset(const Paths& p, const std::string& text, const std::optional<KeptPass>& pass = std::nullopt);
// The record of the kept copy; nullopt when there is no copy or it has no record (kept by
// an earlier release).
std::optional<KeptPass> readKeptPass(const Paths& p);

struct KeptLoad {
  RulesetSource source = RulesetSource::kNone;  // kKept, kFailClosed or kNone
  std::string line;                             // what to log
  std::optional<KeptPass> pass;                 // with kKept: the copy's record, if any
};

// Loads the kept ruleset with nft, or else the built-in fail-closed one for fc: never leaves
// the box open while nft can load anything at all. kNone, with the reasons in line, when
// neither loads.
KeptLoad loadFallbackRuleset(const Ctx& ctx, exec::Runner& runner, const Paths& p, const render::FailClosedInputs& fc);

}  // namespace brx::apply
