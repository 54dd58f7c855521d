// The settings endpoints (branding, SSH password login, diagnostics upload, TOTP
// enrolment), the legal texts, and the frame's health and version replies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/frame.h"
#include "api/hooks.h"
#include "api/shared.h"

namespace brx::api {

class SettingsArea {
 public:
  explicit SettingsArea(AreaDeps& d);
  static std::vector<Route> Rows();

  void handleHealth(Call& c);
  void handleVersion(Call& c);
  void handleBrandingGet(Call& c);
  void handleBrandingPut(Call& c);
  void handleSSHGet(Call& c);
  void handleSSHPut(Call& c);
  void handleTelemetryGet(Call& c);
  void handleTelemetryPut(Call& c);
  void handleSnapshotRetentionGet(Call& c);
  void handleSnapshotRetentionPut(Call& c);
  void handleDiagTest(Call& c);
  void handleTOTPSetup(Call& c);
  void handleTOTPEnable(Call& c);
  void handleEULA(Call& c);
  void handleLicences(Call& c);

 private:
  // The display name: product_name trimmed, "KelvoraFW" when that leaves nothing.
  std::string productName();
  // Whether the request carries a live session (on a public route, which checks none).
  bool signedIn(const Call& c);
  Shared& sh_;
  Accounts& acc_;
  const auth::Signer& signer_;
  store::Store& St;
  const SettingsHooks hooks_;
  // A new secret for an account that already has one waits here until a code from it is
  // confirmed, so an abandoned re-enrolment leaves the working secret in place.
  struct PendingTOTP {
    std::string username, secret;
  };
  std::mutex totpMu_;
  std::map<int64_t, PendingTOTP> totpPending_;
};

}  // namespace brx::api
