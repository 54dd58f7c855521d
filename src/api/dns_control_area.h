// DNS control: protection pause and resume (AdGuard Home and the local forwarder together),
// the upstream resolver, the schedule list, device profiles, category presets, the
// capacity figures, the block-page settings and the manual feed refresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/agh_control.h"
#include "api/frame.h"
#include "api/hooks.h"
#include "api/shared.h"

namespace brx::api {

// Upstream presets (name, upstream): plain host:port or tls://address:port#name.
const std::vector<std::pair<std::string, std::string>>& UpstreamPresets();
// A DNS upstream as host:port with IPv6 in brackets (port 53 when none), or as
// tls://address:port#name; throws BadInput, naming the forms taken, for any other scheme,
// a name, or the local forwarder itself.
std::string ValidUpstream(std::string_view text);
// How the forwarder's upstream goes, for health and the DNS screen: transport ("tls",
// "plain"), for DNS over TLS its state and since when, and for a signed-in operator the
// upstream itself and what failed.
Json UpstreamHealthJSON(const UpstreamHealth& h, bool forOperator);

class DNSControlArea {
 public:
  explicit DNSControlArea(AreaDeps& d);
  static std::vector<Route> Rows();

  void handleDNSPause(Call& c);
  void handleDNSResume(Call& c);
  void handleDNSProtection(Call& c);
  void handleDNSUpstreamGet(Call& c);
  void handleDNSUpstreamPut(Call& c);
  void handleDNSSchedulesGet(Call& c);
  void handleDNSSchedulesPut(Call& c);
  void handleDNSProfile(Call& c);
  void handleDNSPreset(Call& c);
  void handleDNSCapacity(Call& c);
  void handleBlockPageGet(Call& c);
  void handleBlockPagePut(Call& c);
  void handleDNSRefreshAll(Call& c);
  void handleDNSRefreshOne(Call& c);

 private:
  int64_t loadedDomains();
  Json blockPageState(const Ctx& ctx);
  void writeDNSFeeds(Call& c);

  Shared& sh_;
  store::Store& St;
  const AGHControl agh_;
  const DNSControlHooks hooks_;
};

}  // namespace brx::api
