// The API fixture as the operation and backup tests use it: a real (non-dry) applier whose
// commands go to the recording runner, so commit-confirm arms and a failing `nft -c` is a
// failing apply; an admin and a readonly user signed in; small database readers.
#pragma once

#include <string>

#include "fixture.h"

namespace brx::api::testing {

class SignedInApi : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    app->DryRun = false;
    Prepare();
    Serve();
    AddUser("root", "pw-root-1234");
    AddUser("viewer", "pw-view-1234", "readonly");
    admin = SignIn("root", "pw-root-1234");
    viewer = SignIn("viewer", "pw-view-1234");
  }
  // Rows the test needs before the server starts.
  virtual void Prepare() {}

  HttpReply Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return As(admin, method, target, body);
  }
  int64_t Int(const std::string& sql, const store::SqlArgs& args = {}) {
    auto r = st->DB().QueryRow(sql, args);
    return r ? store::AsInt((*r)[0]) : -1;
  }
  std::string Text(const std::string& sql, const store::SqlArgs& args = {}) {
    auto r = st->DB().QueryRow(sql, args);
    return r ? store::AsText((*r)[0]) : "<none>";
  }
  // The reason of the newest apply, which its snapshot keeps as the label.
  std::string LastReason() { return Text("SELECT label FROM config_snapshot ORDER BY id DESC LIMIT 1"); }

  std::string admin, viewer;
};

}  // namespace brx::api::testing
