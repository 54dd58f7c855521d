// The daemon's parts seen through the API's interfaces: each adapter only forwards.
#pragma once

#include <memory>

#include "api/sources.h"
#include "vpn/coordinator.h"

namespace brx::daemon {

class PairingAdapter : public api::PairingService {
 public:
  explicit PairingAdapter(std::shared_ptr<vpn::Coordinator> c) : c_(std::move(c)) {}
  Joined Connect(const Ctx& ctx, const std::string& host, const std::string& code) override {
    auto j = c_->Connect(ctx, host, code);
    return {j.peer, j.fingerprint};
  }
  Window OpenWindow(const Ctx& ctx) override {
    auto w = c_->OpenWindow(ctx);
    return {w.code, w.fingerprintHint, w.expires};
  }
  Json Status(const Ctx& ctx) override { return c_->Status(ctx); }

 private:
  std::shared_ptr<vpn::Coordinator> c_;
};

}  // namespace brx::daemon
