// The DNS endpoints: statistics, the live and logged queries with their export, the allow
// and block rule lists with bulk import and export, categories, blocked services and the
// per-client categories.
#pragma once

#include <string>
#include <vector>

#include "api/agh_control.h"
#include "api/frame.h"
#include "api/hooks.h"
#include "api/shared.h"

namespace brx::api {

class DNSEndpointsArea {
 public:
  explicit DNSEndpointsArea(AreaDeps& d);
  static std::vector<Route> Rows();

  void handleDNSStats(Call& c);
  void handleDNSLive(Call& c);
  void handleDNSQueryLog(Call& c);
  void handleDNSQueryLogExport(Call& c);
  void handleDNSAllowlist(Call& c);
  void handleDNSBlocklist(Call& c);
  void handleDNSRuleBulk(Call& c);
  void handleDNSRuleExport(Call& c);
  void handleDNSCategoriesGet(Call& c);
  void handleDNSCategoryPut(Call& c);
  void handleDNSCategoryPost(Call& c);
  void handleDNSServicesAvailable(Call& c);
  void handleDNSServicesGet(Call& c);
  void handleDNSServicesPut(Call& c);
  void handleDNSClientCategoryPut(Call& c);

 private:
  // The rule list of one kind with AdGuard Home's hit counts merged in.
  void dnsRuleView(Call& c, const std::string& kind);

  Shared& sh_;
  store::Store& St;
  const AGHControl agh_;
  const DNSEndpointsHooks hooks_;
};

}  // namespace brx::api
