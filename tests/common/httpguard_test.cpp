// The fetch guard against the real kernel: "the box" is one side of a veth pair (loopback,
// 10.203.0.1, fd00:203::1) with a server on every one of its addresses, "a LAN host" the
// other side (10.203.0.2). Requests made from inside the box with refuse_local_targets
// reach the LAN host and nothing of the box itself, however the address is written, and
// however the connection gets there (a name, a redirect).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/httpclient.h"
#include "logstore/netns.h"
#include "support/loopback_server.h"
#include "support/skip.h"

namespace brx::http {
namespace {

using brx::testing::NetnsPair;

// Runs fn on a thread that lives in network namespace ns (and so do the threads it starts).
void InNetns(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << ns;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  t.join();
}

// An HTTP server listening inside a namespace until the object goes.
class ServerIn {
 public:
  ServerIn(const std::string& ns, const std::string& host, std::function<void(brx::testing::Routes&)> routes)
      : svr_(host) {
    routes(svr_.Http());
    // The listening socket is made inside, so it stays in the namespace.
    std::exception_ptr failed;
    InNetns(ns, [&] {
      try {
        svr_.Start();
      } catch (...) {
        failed = std::current_exception();
      }
    });
    if (failed) std::rethrow_exception(failed);
  }
  int Port() const { return svr_.Port(); }

 private:
  brx::testing::LoopbackServer svr_;
};

class FetchGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsPair::Unavailable(); !why.empty()) BRX_SKIP(kPrerequisite) << "namespace test skipped: " << why;
    ns_ = std::make_unique<NetnsPair>();
    // The box: its loopback-only and LAN services, on every address it has (IPv4 too).
    box_ = std::make_unique<ServerIn>(ns_->A(), "::", [](brx::testing::Routes& s) {
      s.Get("/secret", [](const brx::testing::Request&, brx::testing::Response& res) {
        res.set_content("box secret", "text/plain");
      });
    });
    const std::string secret = "http://127.0.0.1:" + std::to_string(box_->Port()) + "/secret";
    lan_ = std::make_unique<ServerIn>(ns_->B(), NetnsPair::kAddrB, [secret](brx::testing::Routes& s) {
      s.Get("/list", [](const brx::testing::Request&, brx::testing::Response& res) {
        res.set_content("lan list", "text/plain");
      });
      s.Get("/bounce",
            [secret](const brx::testing::Request&, brx::testing::Response& res) { res.set_redirect(secret); });
    });
  }
  void TearDown() override {
    lan_.reset();
    box_.reset();
    ns_.reset();
  }
  // GET url from inside the box: the body, or the error text.
  std::string FetchFromBox(const std::string& url, bool guarded = true) {
    std::string out;
    InNetns(ns_->A(), [&] {
      Request req;
      req.url = url;
      req.timeout = std::chrono::seconds(20);
      req.refuse_local_targets = guarded;
      try {
        out = Do(Ctx(), req).body;
      } catch (const std::exception& e) {
        out = e.what();
      }
    });
    return out;
  }
  std::string Box(const std::string& host) { return "http://" + host + ":" + std::to_string(box_->Port()) + "/secret"; }

  std::unique_ptr<NetnsPair> ns_;
  std::unique_ptr<ServerIn> box_, lan_;
};

TEST_F(FetchGuard, NothingOfTheBoxIsReachedHoweverItIsNamed) {
  const std::string port = std::to_string(box_->Port());
  struct Case {
    std::string url, refusal;
  };
  const Case cases[] = {
      {Box("127.0.0.1"), "127.0.0.1 is a loopback address"},
      {Box("127.7.7.7"), "127.7.7.7 is a loopback address"},
      {Box("localhost"), " is a loopback address"},
      {Box("2130706433"), "127.0.0.1 is a loopback address"},
      {Box("[::1]"), "::1 is a loopback address"},
      {Box("[::ffff:127.0.0.1]"), "127.0.0.1 is a loopback address"},
      {Box("0.0.0.0"), "0.0.0.0 is an unspecified address"},
      {Box("[::]"), ":: is an unspecified address"},
      {Box("169.254.169.254"), "169.254.169.254 is a link-local address"},
      {Box(NetnsPair::kAddrA), std::string(NetnsPair::kAddrA) + " is an address of this machine"},
      {Box(std::string("[") + NetnsPair::kAddr6A + "]"), std::string(NetnsPair::kAddr6A) + " is an address of this machine"},
      // A LAN host's redirect is followed, and refused where it leads inside.
      {"http://" + std::string(NetnsPair::kAddrB) + ":" + std::to_string(lan_->Port()) + "/bounce",
       "127.0.0.1 is a loopback address"},
  };
  for (const auto& c : cases) {
    const std::string got = FetchFromBox(c.url);
    EXPECT_NE(got.find("refused to connect: "), std::string::npos) << c.url << ": " << got;
    EXPECT_NE(got.find(c.refusal), std::string::npos) << c.url << ": " << got;
    EXPECT_EQ(got.find("box secret"), std::string::npos) << c.url;
  }
}

TEST_F(FetchGuard, ALanHostIsReachedAndTheGuardIsWhatStopsTheRest) {
  EXPECT_EQ(FetchFromBox("http://" + std::string(NetnsPair::kAddrB) + ":" + std::to_string(lan_->Port()) + "/list"),
            "lan list");
  // Unguarded, the same box services answer: the refusals above are the guard's.
  EXPECT_EQ(FetchFromBox(Box("127.0.0.1"), false), "box secret");
  EXPECT_EQ(FetchFromBox(Box(NetnsPair::kAddrA), false), "box secret");
}

}  // namespace
}  // namespace brx::http
