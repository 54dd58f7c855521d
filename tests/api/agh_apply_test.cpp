// A save while AdGuard Home holds its control connections without answering: the apply's
// sync gives up after its first probe, the reply names the failed step, and the save does
// not wait for AdGuard Home at all.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agh_fixture.h"
#include "apply/agh_adapter.h"
#include "common/fsutil.h"
#include "support/eventually.h"

namespace brx::api::testing {
namespace {

class SlowAdGuardHome : public AGHApiFixture {
 protected:
  void SetUp() override {
    AGHApiFixture::SetUp();
    fs::MakeDirs(app->P.AGHDataDir);
    app->P.AGHConfig = tmp.File("agh/AdGuardHome.yaml");
    app->AGH = apply::NewAGHControl(*st, agh->Base());
    // Every probe is taken and held unanswered until the test lets it go.
    agh->On("GET", "/control/filtering/status", [this](const brx::testing::Request&, brx::testing::Response& res) {
      std::unique_lock lk(mu);
      ++held;
      cv.notify_all();
      cv.wait(lk, [this] { return released; });
      ++answered;
      res.status = 200;
    });
    Serve();
    AddUser("root", "root-pw-1234");
    admin = SignIn("root", "root-pw-1234");
  }
  void TearDown() override {
    Release();
    AGHApiFixture::TearDown();
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  int Held() {
    std::lock_guard lk(mu);
    return held;
  }
  int Answered() {
    std::lock_guard lk(mu);
    return answered;
  }

  std::mutex mu;
  std::condition_variable cv;
  int held = 0, answered = 0;
  bool released = false;
  std::string admin;
};

TEST_F(SlowAdGuardHome, TheSaveAnswersWhileAdGuardHomeStillHoldsTheProbe) {
  auto r = As(admin, "POST", "/api/blocked", R"({"address":"198.51.100.7"})");
  // The reply is here and the stand-in has answered no probe: it holds the one it took.
  EXPECT_EQ(Answered(), 0);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(brx::testing::Eventually([&] { return Held() == 1; }));
  EXPECT_EQ(Answered(), 0);
  const Json reply = ParseJSON(r.body);
  ASSERT_TRUE(reply.contains("failed_steps")) << r.body;
  EXPECT_EQ(reply["failed_steps"], Json::parse(R"([{"step":"adguardhome",
      "error":"agh sync: control API not answering (no reply within 1s), skipped; retried later"}])"));
  // Nothing was pushed, and the change itself is stored and live.
  EXPECT_EQ(agh->Count("/control/filtering/set_rules"), 0u);
  EXPECT_EQ(app->LastFailedSteps().size(), 1u);
  EXPECT_EQ(store::AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM blocked_ip"))[0]), 1);
}

}  // namespace
}  // namespace brx::api::testing
