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
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/areas.h"
#include "api/sign_in_lane.h"
#include "fixture.h"
#include "support/eventually.h"

namespace brx::api::testing {
namespace {

using namespace std::chrono_literals;
using brx::testing::Eventually;
using Rank = SignInLane::Rank;

const auto kNeverGone = [] { return false; };

// A thread that enters the lane, notes when it got a slot, and holds it until let go.
class Entrant {
 public:
  Entrant(SignInLane& lane, Rank r, std::string sender, std::string name, std::vector<std::string>& order,
          std::mutex& mu)
      : thread_([this, &lane, r, sender = std::move(sender), name = std::move(name), &order, &mu] {
          auto e = lane.Enter(r, sender, kNeverGone);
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
  // Whether it got its answer (a slot or a refusal) within the wait.
  bool Answered(std::chrono::milliseconds wait = 60s) { return entered_.wait_for(wait) == std::future_status::ready; }
  bool Refused() const { return refused_; }
  bool Released() const { return released_; }

 private:
  std::promise<void> done_, go_;
  std::future<void> entered_ = done_.get_future();
  std::atomic<bool> released_{false}, refused_{false};
  std::thread thread_;
};

struct LaneOrder : ::testing::Test {
  std::mutex mu;
  std::vector<std::string> order;
  std::optional<SignInLane> lane_;  // outlives the entrants that hold its slots
  std::list<Entrant> entrants;
  SignInLane& MakeLane(int slots, std::size_t behind = SignInLane::kMaxBehindWaiting,
                       std::size_t ahead = SignInLane::kMaxAheadWaiting) {
    return lane_.emplace(slots, behind, ahead);
  }
  // However a test ends, its waiters are let go before they are joined.
  void TearDown() override {
    for (auto& e : entrants) e.Release();
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu);
    return order;
  }
  // Queues one more and waits until the lane has taken it in.
  Entrant& Queue(SignInLane& lane, Rank r, const std::string& sender, const std::string& name) {
    const auto before = lane.Arrivals();
    entrants.emplace_back(lane, r, sender, name, order, mu);
    EXPECT_TRUE(Eventually([&] { return lane.Arrivals() == before + 1; }, 60s));
    return entrants.back();
  }
  // Lets each go once it has its answer, until all have: the order they were answered in.
  std::vector<std::string> ServeAll() {
    for (size_t n = 0; n < entrants.size(); ++n) {
      Entrant* next = nullptr;
      EXPECT_TRUE(Eventually(
          [&] {
            for (auto& e : entrants)
              if (!e.Released() && e.Answered(0ms)) next = &e;
            return next != nullptr;
          },
          60s));
      if (!next) break;
      next->Release();
    }
    return Order();
  }
};

// One slot, held. Waiting, in the order they came: a first try, a failed one, a try again, a
// known address and a known device. They are served device, known, first try, try again,
// failed.
TEST_F(LaneOrder, TheDeviceThenKnownThenFirstTriesThenTriesAgainThenFailures) {
  auto& lane = MakeLane(1);
  auto held = lane.Enter(Rank::Failed, "held", kNeverGone);
  ASSERT_TRUE(held.pass);
  Queue(lane, Rank::Clean, "a", "clean");
  Queue(lane, Rank::Failed, "b", "failed");
  Queue(lane, Rank::Retrying, "c", "again");
  Queue(lane, Rank::Known, "d", "known");
  Queue(lane, Rank::Device, "e", "device");
  held.pass.reset();
  EXPECT_EQ(ServeAll(), (std::vector<std::string>{"device", "known", "clean", "again", "failed"}));
}

// Within a rank the queue is fair across senders: a's three sign-ins came first, but b's one
// goes after a's first. The first tries of two clean addresses that came last go before them
// all, the newer first (a burst of new addresses does not queue the one after it).
TEST_F(LaneOrder, ASendersRetriesStandBehindTheOthersEarlierTurns) {
  auto& lane = MakeLane(1);
  auto held = lane.Enter(Rank::Failed, "held", kNeverGone);
  for (int i = 1; i <= 3; ++i) Queue(lane, Rank::Failed, "a", "a" + std::to_string(i));
  Queue(lane, Rank::Failed, "b", "b1");
  Queue(lane, Rank::Clean, "c", "c1");
  Queue(lane, Rank::Clean, "d", "d1");
  held.pass.reset();
  EXPECT_EQ(ServeAll(), (std::vector<std::string>{"d1", "c1", "a1", "b1", "a2", "a3"}));
}

// A sender's sign-in that runs counts as one of its turns: its next waits behind another's
// first even when that came later.
TEST_F(LaneOrder, ARunningCheckCountsAsItsSendersTurn) {
  auto& lane = MakeLane(1);
  auto running = lane.Enter(Rank::Failed, "a", kNeverGone);
  Queue(lane, Rank::Failed, "a", "a2");
  Queue(lane, Rank::Failed, "b", "b1");
  running.pass.reset();
  EXPECT_EQ(ServeAll(), (std::vector<std::string>{"b1", "a2"}));
}

// Those behind never take the last free slot: the owner's first try starts at once while
// guesses and tries again fill the rest.
TEST_F(LaneOrder, NoneBehindTakesTheLastFreeSlot) {
  auto& lane = MakeLane(3);
  auto s1 = lane.Enter(Rank::Failed, "a", kNeverGone);
  auto s2 = lane.Enter(Rank::Retrying, "b", kNeverGone);
  ASSERT_TRUE(s1.pass && s2.pass);
  auto& third = Queue(lane, Rank::Failed, "c", "failed");
  EXPECT_EQ(lane.Running(), 2u);
  auto owner = lane.Enter(Rank::Clean, "owner", kNeverGone);
  EXPECT_TRUE(owner.pass);
  EXPECT_EQ(lane.Waiting(), 1u);
  s1.pass.reset();
  ASSERT_TRUE(third.Answered());
  EXPECT_FALSE(third.Refused());
}

// Past the bound of those behind, the last in line goes: the latest turn of the sender with
// the most in line, never another's first try. Past the bound of those ahead, a known
// address takes the place of a first try, and a first try that of an older one.
TEST_F(LaneOrder, PastABoundTheLastInLineOfThatClassIsRefused) {
  auto& lane = MakeLane(1, 2, 1);
  auto held = lane.Enter(Rank::Failed, "held", kNeverGone);
  Queue(lane, Rank::Failed, "a", "a1");
  auto& a2 = Queue(lane, Rank::Failed, "a", "a2");
  Queue(lane, Rank::Failed, "b", "b1");
  ASSERT_TRUE(a2.Answered());
  EXPECT_TRUE(a2.Refused());
  auto late = lane.Enter(Rank::Failed, "a", kNeverGone);
  EXPECT_FALSE(late.pass);
  EXPECT_EQ(late.refusal, SignInLane::Refusal::Full);

  auto& older = Queue(lane, Rank::Clean, "c", "older");
  auto& fresh = Queue(lane, Rank::Clean, "d", "clean");
  ASSERT_TRUE(older.Answered());
  EXPECT_TRUE(older.Refused());
  Queue(lane, Rank::Known, "e", "known");
  ASSERT_TRUE(fresh.Answered());
  EXPECT_TRUE(fresh.Refused());
  EXPECT_EQ(lane.Waiting(), 3u);
  held.pass.reset();
  EXPECT_EQ(ServeAll(), (std::vector<std::string>{"a2 refused", "older refused", "clean refused", "known", "a1", "b1"}));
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
  // Every slot a failed sign-in may have, held.
  std::vector<SignInLane::Entry> HoldBehindSlots() {
    std::vector<SignInLane::Entry> held;
    for (int i = 0; i < Lane().Slots() - 1; ++i) {
      held.push_back(Lane().Enter(Rank::Failed, "held " + std::to_string(i), kNeverGone));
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
  // Each guessing address has failed once, so it stands behind.
  for (int i = 0; i < kGuessers; ++i) ASSERT_EQ(Login("root", "wrong", "", guesser(i)).status, 401);

  // Made before the held slots, so those go first should the test stop early.
  std::vector<std::future<HttpReply>> queued;
  auto held = HoldBehindSlots();
  for (size_t i = 0; i < SignInLane::kMaxBehindWaiting; ++i)
    queued.push_back(std::async(std::launch::async, [this, from = guesser(static_cast<int>(i % kGuessers))] {
      return LoginFrom(from, "root", "wrong");
    }));
  ASSERT_TRUE(Eventually([&] { return Lane().Waiting() == SignInLane::kMaxBehindWaiting; }, 60s)) << Lane().Waiting();

  auto refused = Login("root", "wrong", "", guesser(0));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many sign-ins at once \xe2\x80\x94 try again shortly\"}\n");
  EXPECT_EQ(refused.Header("Retry-After"), "2");

  auto owner = Login("root", "correct horse", "", "127.0.0.200");
  EXPECT_EQ(owner.status, 200) << owner.body;
  auto logout = As(writer, "POST", "/api/logout");
  EXPECT_EQ(logout.status, 200) << logout.body;
  EXPECT_EQ(Lane().Waiting(), SignInLane::kMaxBehindWaiting);

  held.clear();
  for (auto& q : queued) {
    auto r = q.get();
    EXPECT_EQ(r.status, 401) << r.body;
  }
}

// The client hangs up while its check waits: the check is dropped without running (no
// failure counted, no audit row), and the lane runs the next one.
TEST_F(SignInLaneTest, ACheckWhoseClientLeftIsDroppedUnrun) {
  auto held = HoldBehindSlots();
  auto last = Lane().Enter(Rank::Clean, "held last", kNeverGone);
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
  auto held = HoldBehindSlots();
  auto last = Lane().Enter(Rank::Clean, "held last", kNeverGone);
  for (int i = 0; i < kAttempts; ++i)
    replies.push_back(std::async(std::launch::async, [this] { return LoginFrom("127.0.0.60", "root", "wrong"); }));
  ASSERT_TRUE(Eventually([&] { return Lane().Waiting() == auth::AddressBudget::kBurst; }, 60s)) << Lane().Waiting();
  held.clear();
  last.pass.reset();
  std::map<int, int> byStatus;
  for (auto& r : replies) ++byStatus[r.get().status];
  EXPECT_EQ(byStatus, (std::map<int, int>{{401, auth::AddressBudget::kBurst}, {429, kAttempts - auth::AddressBudget::kBurst}}));
}

// 300 addresses have guessed the owner's password, each once, so the account's back-off holds
// every one of them; their checks fill the lane's slots but the last, and its queue. The
// owner's browser known as a device and the owner at an address the box has never seen are
// each served ahead of the failed ones, and neither success lets a guessing address in.
TEST_F(SignInLaneTest, AKnownDeviceAndANewAddressSignInWhileThreeHundredAddressesGuess) {
  const auto first = Login("root", "correct horse", "", "127.0.0.200");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto device = DeviceCookieOf(first);
  ASSERT_FALSE(device.empty());
  const auto guesser = [](int i) { return fmt::format("127.1.{}.{}", i / 250, 1 + i % 250); };
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Login("root", "wrong", "", guesser(i)).status, 401) << i;
  auto held = Login("root", "correct horse", "", guesser(7));
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.body, "{\"error\":\"locked out \xe2\x80\x94 too many attempts\"}\n");
  EXPECT_FALSE(held.Header("Retry-After").empty());

  auto behind = HoldBehindSlots();
  std::mutex mu;
  std::vector<std::string> order;
  std::list<Entrant> waiting;
  for (size_t i = 0; i < SignInLane::kMaxBehindWaiting; ++i)
    waiting.emplace_back(Lane(), Rank::Failed, "address " + guesser(static_cast<int>(i)), "guess", order, mu);
  // Gone first, however the test ends: the slots, then every waiter let go.
  struct LetGo {
    std::function<void()> f;
    ~LetGo() { f(); }
  } letGo{[&] {
    behind.clear();
    for (auto& w : waiting) w.Release();
  }};
  ASSERT_TRUE(Eventually([&] { return Lane().Waiting() == SignInLane::kMaxBehindWaiting; }, 60s)) << Lane().Waiting();

  // From a guessing address, and from one the box has never seen.
  auto known = LoginWith(device, "root", "correct horse", guesser(7));
  EXPECT_EQ(known.status, 200) << known.body;
  EXPECT_EQ(DeviceCookieOf(known).empty(), false);
  auto fresh = Login("root", "correct horse", "", "127.0.0.201");
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(Lane().Waiting(), SignInLane::kMaxBehindWaiting);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(Login("root", "correct horse", "", guesser(8)).status, 429);
  EXPECT_EQ(Login("root", "correct horse", "", guesser(7)).status, 429);
}

}  // namespace
}  // namespace brx::api::testing
