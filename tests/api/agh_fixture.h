// The API over loopback with the shared AdGuard Home fake behind the server's control
// client, holding the control account an apply renders into AdGuard Home's configuration,
// and a real applier on the recording runner: a failed apply comes from its nft check, and
// every location it writes is in the temporary directory.
#pragma once

#include <memory>

#include "agh/credential.h"
#include "fixture.h"
#include "support/fake_agh.h"

namespace brx::api::testing {

using brx::testing::FakeAGH;

class AGHApiFixture : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    app->DryRun = false;
    const auto cred = agh::EnsureControlCredential(*st);
    agh = std::make_unique<FakeAGH>(cred.user, cred.password);
    hooks.Caps.AGHBase = agh->Base();
    Rewire();
  }
  // Every apply from now on fails at the ruleset check.
  void FailApplies() {
    exec::Result nftFails;
    nftFails.status = 1;
    nftFails.err = "Error: syntax error\n";
    runner.On({"nft", "-c"}, nftFails);
  }

  std::unique_ptr<FakeAGH> agh;
};

}  // namespace brx::api::testing
