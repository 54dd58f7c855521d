// The reasons a stored API change is applied with: the text the snapshot and the log carry,
// and what follows from it, as flags, so no caller decides by comparing the text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brx::api {

enum class Effect : uint8_t {
  RefetchFeeds = 1 << 0,   // a successful apply starts a GeoIP and threat-IP fetch
  KickBlocklist = 1 << 1,  // and a blocklist cycle
  Risky = 1 << 2,          // the operator apply may arm commit-confirm
};
constexpr uint8_t operator|(Effect a, Effect b) { return static_cast<uint8_t>(a) | static_cast<uint8_t>(b); }
constexpr uint8_t operator|(uint8_t a, Effect b) { return a | static_cast<uint8_t>(b); }

struct ApplyReason {
  std::string_view text;  // "" = stored and audited, never applied
  uint8_t effects = 0;
  int64_t window = -1;  // commit-confirm minutes instead of the stored ones (apply::Reason)

  constexpr bool Has(Effect e) const { return (effects & static_cast<uint8_t>(e)) != 0; }
  constexpr bool Empty() const { return text.empty(); }
};

namespace reasons {
inline constexpr ApplyReason kNone{};
inline constexpr ApplyReason kPortForward{"port_forward change", static_cast<uint8_t>(Effect::Risky)};
inline constexpr ApplyReason kNatWAN{"nat/wan change", static_cast<uint8_t>(Effect::Risky)};
inline constexpr ApplyReason kNatLAN{"nat/lan change", static_cast<uint8_t>(Effect::Risky)};
inline constexpr ApplyReason kGeoIP{"geoip change", Effect::Risky | Effect::RefetchFeeds};
inline constexpr ApplyReason kAttack{"attack change", static_cast<uint8_t>(Effect::Risky)};
inline constexpr ApplyReason kNeverBlock{"attack/neverblock change", static_cast<uint8_t>(Effect::Risky)};
inline constexpr ApplyReason kManualBlock{"manual block change", static_cast<uint8_t>(Effect::Risky)};
inline constexpr ApplyReason kManagement{"management change", static_cast<uint8_t>(Effect::Risky)};
inline constexpr ApplyReason kVPN{"vpn change", static_cast<uint8_t>(Effect::Risky)};
inline constexpr ApplyReason kVPNACL{"vpn acl change", static_cast<uint8_t>(Effect::Risky)};
inline constexpr ApplyReason kDNS{"dns change", Effect::RefetchFeeds | Effect::KickBlocklist};
inline constexpr ApplyReason kThreat{"threat change", static_cast<uint8_t>(Effect::RefetchFeeds)};
inline constexpr ApplyReason kShaping{"shaping change"};
inline constexpr ApplyReason kSystem{"system change"};
inline constexpr ApplyReason kSSH{"ssh change"};
inline constexpr ApplyReason kBlockPage{"block-page change"};
inline constexpr ApplyReason kPanic{"panic switch", static_cast<uint8_t>(Effect::Risky)};
}  // namespace reasons

// What a stored change starts once it is applied, besides what its reason starts.
enum class Trigger : uint8_t {
  KickFeeds = 1 << 0,              // a blocklist cycle
  KickFeedsForAllowRows = 1 << 1,  // one when the changed row's kind is "allow" (table rows)
  ReloadFilter = 1 << 2,           // the forwarder takes the stored DNS settings again
  KickScheduler = 1 << 3,          // the DNS schedule worker reads its list again
};
constexpr uint8_t operator|(Trigger a, Trigger b) { return static_cast<uint8_t>(a) | static_cast<uint8_t>(b); }

// Every named reason above but kNone.
std::span<const ApplyReason> AllReasons();

}  // namespace brx::api
