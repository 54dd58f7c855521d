// The sign-in lane: its order and its bounds with real threads, and over a real listener
// the sign-ins that fill it, the owner and the writes it must not hold up, and a client that
// leaves while its check waits. The test holds the lane's slots itself where it needs a
// full lane, so nothing depends on how long a hash takes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/areas.h"
#include "api/sign_in_lane.h"
#include "fixture.h"
#include "support/eventually.h"

namespace brx::api::testing {
namespace {

using namespace std::chrono_literals;
using brx::testing::Eventually;
using Standing = SignInLane::Standing;

const auto kNeverGone = [] { return false; };

// A thread that enters the lane, notes when it got a slot, and holds it until let go.
class Entrant {
 public:
  Entrant(SignInLane& lane, Standing s, std::string name, std::vector<std::string>& order, std::mutex& mu)
      : thread_([this, &lane, s, name = std::move(name), &order, &mu] {
          auto e = lane.Enter(s, kNeverGone);
          {
            std::lock_guard lock(mu);
            order.push_back(e.pass ? name : name + " refused");
          }
          refused_ = !e.pass;
          done_.set_value();
          go_.get_future().wait();
        }) {}
  ~Entrant() {
    Release();
    thread_.join();
  }
  void Release() {
    if (!released_.exchange(true)) go_.set_value();
  }
  // Whether it got its answer (a slot or a refusal) within a generous wait.
  bool Answered() { return entered_.wait_for(60s) == std::future_status::ready; }
  bool Refused() const { return refused_; }

 private:
  std::promise<void> done_, go_;
  std::future<void> entered_ = done_.get_future();
  std::atomic<bool> released_{false}, refused_{false};
  std::thread thread_;
};

struct LaneOrder : ::testing::Test {
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::string> Order() {
    std::lock_guard lock(mu);
    return order;
  }
};

// Held: both slots. Waiting, in the order they came: a new address, one that has spent, a
// known one. The known one goes first, the new one next, the spender last.
TEST_F(LaneOrder, AKnownAddressGoesAheadOfNewOnesAndBothAheadOfSpenders) {
  SignInLane lane(2);
  auto a = lane.Enter(Standing::Spent, kNeverGone);
  auto b = lane.Enter(Standing::Clean, kNeverGone);
  ASSERT_TRUE(a.pass && b.pass);
  Entrant fresh(lane, Standing::Clean, "clean", order, mu);
  ASSERT_TRUE(Eventually([&] { return lane.Waiting() == 1; }, 60s));
  Entrant spender(lane, Standing::Spent, "spent", order, mu);
  ASSERT_TRUE(Eventually([&] { return lane.Waiting() == 2; }, 60s));
  Entrant known(lane, Standing::Known, "known", order, mu);
  ASSERT_TRUE(Eventually([&] { return lane.Waiting() == 3; }, 60s));

  b.pass.reset();
  ASSERT_TRUE(known.Answered());
  a.pass.reset();
  ASSERT_TRUE(fresh.Answered());
  known.Release();
  ASSERT_TRUE(spender.Answered());
  EXPECT_EQ(Order(), (std::vector<std::string>{"known", "clean", "spent"}));
}

// Spenders never take the last free slot: the owner from a clean address starts at once
// while guesses fill the rest.
TEST_F(LaneOrder, ASpenderNeverTakesTheLastFreeSlot) {
  SignInLane lane(3);
  auto s1 = lane.Enter(Standing::Spent, kNeverGone);
  auto s2 = lane.Enter(Standing::Spent, kNeverGone);
  ASSERT_TRUE(s1.pass && s2.pass);
  Entrant third(lane, Standing::Spent, "spent", order, mu);
  ASSERT_TRUE(Eventually([&] { return lane.Waiting() == 1; }, 60s));
  EXPECT_EQ(lane.Running(), 2u);
  auto owner = lane.Enter(Standing::Clean, kNeverGone);
  EXPECT_TRUE(owner.pass);
  EXPECT_EQ(lane.Waiting(), 1u);
  s1.pass.reset();
  ASSERT_TRUE(third.Answered());
  EXPECT_FALSE(third.Refused());
}

// Spenders and the others each have their bound: spenders past theirs are refused, and
// never crowd out a clean address; a known address takes the place of the last new one.
TEST_F(LaneOrder, EachClassOfTheQueueHasItsBoundAndAKnownAddressTakesANewOnesPlace) {
  SignInLane lane(2, 2, 1);
  auto a = lane.Enter(Standing::Spent, kNeverGone);
  auto b = lane.Enter(Standing::Clean, kNeverGone);
  Entrant first(lane, Standing::Spent, "first", order, mu);
  ASSERT_TRUE(Eventually([&] { return lane.Waiting() == 1; }, 60s));
  Entrant second(lane, Standing::Spent, "second", order, mu);
  ASSERT_TRUE(Eventually([&] { return lane.Waiting() == 2; }, 60s));

  auto late = lane.Enter(Standing::Spent, kNeverGone);
  EXPECT_FALSE(late.pass);
  EXPECT_EQ(late.refusal, SignInLane::Refusal::Full);

  Entrant fresh(lane, Standing::Clean, "clean", order, mu);
  ASSERT_TRUE(Eventually([&] { return lane.Waiting() == 3; }, 60s));
  Entrant known(lane, Standing::Known, "known", order, mu);
  ASSERT_TRUE(fresh.Answered());
  EXPECT_TRUE(fresh.Refused());
  EXPECT_EQ(lane.Waiting(), 3u);
  auto lateClean = lane.Enter(Standing::Clean, kNeverGone);
  EXPECT_FALSE(lateClean.pass);

  b.pass.reset();
  ASSERT_TRUE(known.Answered());
  a.pass.reset();
  ASSERT_TRUE(first.Answered());
  first.Release();
  ASSERT_TRUE(second.Answered());
  EXPECT_EQ(Order(), (std::vector<std::string>{"clean refused", "known", "first", "second"}));
}

// Over a real listener: the lane's slots held by the test, as a long attack would hold them.
class SignInLaneTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    Serve();
    AddUser("root", "correct horse");
  }
  SignInLane& Lane() { return srv->Area<AuthArea>().SignIns(); }
  // Every slot a spender may have, held.
  std::vector<SignInLane::Entry> HoldSpendersSlots() {
    std::vector<SignInLane::Entry> held;
    for (int i = 0; i < Lane().Slots() - 1; ++i) {
      held.push_back(Lane().Enter(Standing::Spent, kNeverGone));
      EXPECT_TRUE(held.back().pass);
    }
    return held;
  }
  // A sign-in that may wait long in the lane.
  HttpReply LoginFrom(const std::string& from, const std::string& user, const std::string& pw) {
    HttpCall c;
    c.method = "POST";
    c.target = "/api/login";
    c.body = MarshalJSON(Json{{"username", user}, {"password", pw}});
    c.headers["Content-Type"] = "application/json";
    c.bindAddress = from;
    c.timeout = 120s;
    return Fetch(http->Port(), c);
  }
  std::vector<store::SqlRow> AuditOf(const std::string& user) {
    return st->DB().Query("SELECT action FROM audit_log WHERE username=?", {user});
  }
};

// The guessers' sign-ins fill the queue: another guess is refused at once and says when to
// come back, while the owner from a clean address signs in and a signed-in write is answered.
TEST_F(SignInLaneTest, AFullLaneRefusesGuessersAndServesTheOwnerAndTheWrites) {
  const std::string writer = SignIn("root", "correct horse");
  constexpr int kGuessers = 4;
  const auto guesser = [](int i) { return "127.0.0." + std::to_string(41 + i); };
  // Each guessing address has failed once, so it stands as a spender.
  for (int i = 0; i < kGuessers; ++i) ASSERT_EQ(Login("root", "wrong", "", guesser(i)).status, 401);

  // Made before the held slots, so those go first should the test stop early.
  std::vector<std::future<HttpReply>> queued;
  auto held = HoldSpendersSlots();
  for (size_t i = 0; i < SignInLane::kMaxSpendersWaiting; ++i)
    queued.push_back(std::async(std::launch::async, [this, from = guesser(static_cast<int>(i % kGuessers))] {
      return LoginFrom(from, "root", "wrong");
    }));
  ASSERT_TRUE(Eventually([&] { return Lane().Waiting() == SignInLane::kMaxSpendersWaiting; }, 60s)) << Lane().Waiting();

  auto refused = Login("root", "wrong", "", guesser(0));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many sign-ins at once \xe2\x80\x94 try again shortly\"}\n");
  EXPECT_EQ(refused.Header("Retry-After"), "2");

  auto owner = Login("root", "correct horse", "", "127.0.0.200");
  EXPECT_EQ(owner.status, 200) << owner.body;
  auto logout = As(writer, "POST", "/api/logout");
  EXPECT_EQ(logout.status, 200) << logout.body;
  EXPECT_EQ(Lane().Waiting(), SignInLane::kMaxSpendersWaiting);

  held.clear();
  for (auto& q : queued) {
    auto r = q.get();
    EXPECT_EQ(r.status, 401) << r.body;
  }
}

// The client hangs up while its check waits: the check is dropped without running (no
// failure counted, no audit row), and the lane runs the next one.
TEST_F(SignInLaneTest, ACheckWhoseClientLeftIsDroppedUnrun) {
  auto held = HoldSpendersSlots();
  auto last = Lane().Enter(Standing::Clean, kNeverGone);
  ASSERT_TRUE(last.pass);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(http->Port());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string body = "{\"username\":\"gone-user\",\"password\":\"x\"}";
  const std::string req = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(Eventually([&] { return Lane().Waiting() == 1; }, 60s));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return Lane().Dropped() == 1; }, 60s));
  EXPECT_EQ(Lane().Waiting(), 0u);

  held.clear();
  last.pass.reset();
  EXPECT_EQ(Lane().Running(), 0u);
  EXPECT_TRUE(AuditOf("gone-user").empty());
  EXPECT_EQ(Login("root", "correct horse").status, 200);
}

// Sign-ins at once from one address each hold a unit of its budget while they wait, so the
// burst is all that gets in: the rest are refused at once.
TEST_F(SignInLaneTest, SignInsAtOnceCannotOverdrawTheAddressBudget) {
  constexpr int kAttempts = auth::AddressBudget::kBurst + 2;
  std::vector<std::future<HttpReply>> replies;
  auto held = HoldSpendersSlots();
  auto last = Lane().Enter(Standing::Clean, kNeverGone);
  for (int i = 0; i < kAttempts; ++i)
    replies.push_back(std::async(std::launch::async, [this] { return LoginFrom("127.0.0.60", "root", "wrong"); }));
  ASSERT_TRUE(Eventually([&] { return Lane().Waiting() == auth::AddressBudget::kBurst; }, 60s)) << Lane().Waiting();
  held.clear();
  last.pass.reset();
  std::map<int, int> byStatus;
  for (auto& r : replies) ++byStatus[r.get().status];
  EXPECT_EQ(byStatus, (std::map<int, int>{{401, auth::AddressBudget::kBurst}, {429, kAttempts - auth::AddressBudget::kBurst}}));
}

}  // namespace
}  // namespace brx::api::testing
