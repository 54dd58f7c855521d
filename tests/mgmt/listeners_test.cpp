/*
 * Tests for the management listeners and the console handler. The fixture opens an intent store in
 * a temporary directory and points the lan and wan rows of mgmt_listener at free ports, with wan
 * disabled, so by default only lan is wanted. It collects every log line under a mutex and builds
 * a Listeners around a Hello handler. Each test changes the intent, the TLS pair on disk or the
 * makePair hook, runs Reconcile passes, and checks Running (port to TLS flag), real HTTP replies
 * and exact log lines.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "auth/selfsigned.h"
#include "common/error.h"
#include "common/fsutil.h"
#include "mgmt/console.h"
#include "mgmt/listeners.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/tempdir.h"

namespace brx::mgmt {
namespace {

using brx::testing::Fetch;
using brx::testing::HttpCall;

// Replies "hello". On /signin it replies with the peer's refusal text, or "sign-in taken" when
// there is none, so a test can read whether the listener would take a password. On /slow it blocks
// until release is set.
class Hello : public Handler {
 public:
  std::size_t BodyLimit(const RequestHeader&) const override { return 1024; }
  void Serve(const Ctx&, const Request& req, const Peer& peer, Response& res) override {
    if (Target(req) == "/signin") {
      res.body() = peer.signInRefusal ? *peer.signInRefusal : "sign-in taken";
      return;
    }
    if (Target(req) == "/slow") {
      // Raised before the wait so the test knows a request is in flight. The wait then polls
      // release every 5 ms on the server's thread.
      inSlow = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.body() = "hello";
  }
  // Atomic because a server thread and the test thread both read and write these flags.
  std::atomic<bool> inSlow{false}, release{false};
};

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = store::Store::Open(tmp.File("intent.db"));
    lan = brx::testing::UnusedPort();
    wan = brx::testing::UnusedPort();
    // Only the row's port changes here; lan keeps its enabled flag from the store.
    st->DB().Exec("UPDATE mgmt_listener SET port=? WHERE iface='lan'", {static_cast<int64_t>(lan)});
    // With wan disabled, a pass with no further changes starts only the lan port.
    st->DB().Exec("UPDATE mgmt_listener SET port=?, enabled=0 WHERE iface='wan'", {static_cast<int64_t>(wan)});
    ListenerOptions o;
    o.dataDir = tmp.File("data");
    // The period paces the background loop that Start runs. The grace is the wait a port gets when
    // it is no longer wanted.
    o.period = std::chrono::milliseconds(20);
    o.grace = std::chrono::milliseconds(100);
    o.server.host = "127.0.0.1";
    // Listeners may log from its own threads, so appends take the same mutex that Count and Logged
    // read under.
    o.log = [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
    fs::MakeDirs(o.dataDir, 0700);
    // The options are kept so a test can change them and rebuild ls.
    opts = o;
    ls = std::make_unique<Listeners>(*st, hello, o);
  }
  // Exact whole-line matches, so a test can check that a message appears once and not once per
  // pass.
  int Count(const std::string& line) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool Logged(const std::string& prefix) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  template <class F>
  static bool Eventually(F f) {
    // Gives up after about 10 s, which is 2000 polls of 5 ms each.
    for (int i = 0; i < 2000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string Get(unsigned short port, bool tls, const std::string& target = "/") {
    HttpCall c;
    c.tls = tls;
    c.target = target;
    return Fetch(port, c).body;
  }

  brx::testing::TempDir tmp;
  std::unique_ptr<store::Store> st;
  unsigned short lan = 0, wan = 0;
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<Hello> hello = std::make_shared<Hello>();
  ListenerOptions opts;
  std::unique_ptr<Listeners> ls;
};

// A full disk at the first start: the box's own pair cannot be written. The LAN listener
// then serves plain HTTP but takes no password, saying why, and every pass tries the pair
// again; once it is made the listener serves TLS without a restart.
TEST_F(ListenersTest, WhileTheOwnPairCannotBeMadeSignInsAreRefusedUntilItIs) {
  std::atomic<bool> diskFull{true};
  // This hook stands in for making the box's own pair; throwing makes that step fail on every pass
  // until diskFull is cleared.
  opts.makePair = [&] {
    if (diskFull) throw Error("tls: write key: No space left on device");
    auth::EnsureSelfSignedCert(tmp.File("data"));
  };
  ls = std::make_unique<Listeners>(*st, hello, opts);
  ls->Reconcile(Ctx());
  // A second pass shows the pair error is logged once, even though the pass tries again.
  ls->Reconcile(Ctx());
  EXPECT_EQ(ls->Running(), (std::map<int, bool>{{lan, false}}));
  EXPECT_EQ(Count("tls certificate: tls: write key: No space left on device"), 1);
  const auto why = Get(lan, false, "/signin");
  // The rfind at position 0 is a prefix test, so anything after the quoted reason is not checked.
  EXPECT_EQ(why.rfind("sign-in refused: this listener has no TLS certificate yet (tls: write key: No space left on device)", 0), 0u) << why;
  EXPECT_EQ(Get(lan, false), "hello");
  diskFull = false;
  // The same Listeners object now makes the pair and moves lan to TLS.
  ls->Reconcile(Ctx());
  EXPECT_EQ(ls->Running(), (std::map<int, bool>{{lan, true}}));
  EXPECT_EQ(Get(lan, true, "/signin"), "sign-in taken");
  EXPECT_EQ(Count(fmt::format("API (lan) listening on :{} (TLS)", lan)), 1);
}

// An operator's half pair is theirs: the listener stays plain and takes sign-ins, as before.
TEST_F(ListenersTest, AnOperatorsHalfPairLeavesThePlainListenerAsItWas) {
  fs::MakeDirs(tmp.File("data/tls"), 0700);
  // A key with no certificate stands for a pair the operator started; the listener neither
  // replaces it nor refuses sign-ins.
  fs::WriteFileAtomic(tmp.File("data/tls/key.pem"), "", 0600);
  opts.makePair = [&] { auth::EnsureSelfSignedCert(tmp.File("data")); };
  ls = std::make_unique<Listeners>(*st, hello, opts);
  ls->Reconcile(Ctx());
  EXPECT_EQ(ls->Running(), (std::map<int, bool>{{lan, false}}));
  EXPECT_EQ(Get(lan, false, "/signin"), "sign-in taken");
}

// The daemon's stop waits for a request in flight and answers it, far beyond the short
// grace a port that is no longer wanted gets.
TEST_F(ListenersTest, TheStopAnswersARequestInFlight) {
  // A zero grace shows that Shutdown's wait for the request in flight does not come from this
  // setting.
  opts.grace = std::chrono::milliseconds(0);
  ls = std::make_unique<Listeners>(*st, hello, opts);
  ls->Reconcile(Ctx());
  std::string body;
  std::thread client([&] {
    try {
      body = Get(lan, false, "/slow");
    } catch (const std::exception& e) {
      body = std::string("failed: ") + e.what();
    }
  });
  // Shutdown must begin only once the handler is blocked inside /slow.
  ASSERT_TRUE(Eventually([&] { return hello->inSlow.load(); }));
  std::thread stopper([&] { ls->Shutdown(); });
  // Released only once the stop has closed the listener.
  EXPECT_TRUE(Eventually([&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::make_address("127.0.0.1"), lan}, ec);
    // A failed connect means the listening socket has closed while the /slow request is still
    // open.
    return ec.failed();
  }));
  // The handler is released only after the listener has closed, so the reply shows that Shutdown
  // waited for it.
  hello->release = true;
  client.join();
  stopper.join();
  EXPECT_EQ(body, "hello");
}

TEST_F(ListenersTest, WithoutAPairTheLanListenerIsPlainAndTheWanListenerStaysClosed) {
  // Enabling wan with no pair on disk means the wan listener has to be refused.
  st->DB().Exec("UPDATE mgmt_listener SET enabled=1 WHERE iface='wan'");
  ls->Reconcile(Ctx());
  ls->Reconcile(Ctx());
  EXPECT_EQ(ls->Running(), (std::map<int, bool>{{lan, false}}));
  EXPECT_EQ(Count(fmt::format("API (lan) listening on :{} (PLAINTEXT \xe2\x80\x94 no cert)", lan)), 1);
  EXPECT_EQ(Get(lan, false), "hello");
  // Refused once in the log, not once per pass.
  EXPECT_EQ(Count(fmt::format("API (wan) on :{} not started: no usable TLS pair \xe2\x80\x94 logins never cross the WAN in clear", wan)), 1);
}

TEST_F(ListenersTest, ABrokenPairKeepsTheWanClosedAndTheLanPlain) {
  fs::MakeDirs(tmp.File("data/tls"), 0700);
  // Files that exist but do not parse are a pair that cannot be used, unlike a missing pair.
  fs::WriteFileAtomic(tmp.File("data/tls/cert.pem"), "not a certificate", 0600);
  fs::WriteFileAtomic(tmp.File("data/tls/key.pem"), "not a key", 0600);
  st->DB().Exec("UPDATE mgmt_listener SET enabled=1 WHERE iface='wan'");
  ls->Reconcile(Ctx());
  EXPECT_EQ(ls->Running(), (std::map<int, bool>{{lan, false}}));
  // This is a prefix match, so whatever the load error adds after "tls: load key pair" is not
  // checked.
  EXPECT_TRUE(Logged(fmt::format("API (wan) on :{} not started: no usable TLS pair: tls: load key pair", wan)));
}

TEST_F(ListenersTest, AGoodPairServesTLSAndDisabledPortsStop) {
  // Writing a self-signed pair before the first pass makes both listeners start with TLS.
  auth::EnsureSelfSignedCert(tmp.File("data"));
  st->DB().Exec("UPDATE mgmt_listener SET enabled=1 WHERE iface='wan'");
  ls->Reconcile(Ctx());
  EXPECT_EQ(ls->Running(), (std::map<int, bool>{{lan, true}, {wan, true}}));
  EXPECT_EQ(Get(wan, true), "hello");
  EXPECT_EQ(Count(fmt::format("API (wan) listening on :{} (TLS)", wan)), 1);
  st->DB().Exec("UPDATE mgmt_listener SET enabled=0 WHERE iface='wan'");
  // The pass stops wan because its row is now disabled, and lan keeps running.
  ls->Reconcile(Ctx());
  EXPECT_EQ(ls->Running(), (std::map<int, bool>{{lan, true}}));
  EXPECT_EQ(Count(fmt::format("API listener on :{} disabled in intent \xe2\x80\x94 stopping", wan)), 1);
}

TEST_F(ListenersTest, APortThatWasTakenIsTriedAgainOnTheNextPass) {
  auto blocker = std::make_unique<boost::asio::io_context>();
  // This acceptor binds the lan port first, so the listener's own bind on that port fails.
  auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
      *blocker, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), lan));
  ls->Reconcile(Ctx());
  // A port whose bind fails is left out of Running rather than shown as down.
  EXPECT_TRUE(ls->Running().empty());
  EXPECT_TRUE(Logged(fmt::format("API :{} error: listen tcp :{}:", lan, lan)));
  // Closing the acceptor frees the port; the next pass binds it with no other change.
  holder.reset();
  ls->Reconcile(Ctx());
  EXPECT_EQ(ls->Running(), (std::map<int, bool>{{lan, false}}));
}

TEST_F(ListenersTest, AFailedFirstPassStillStartsTheLoop) {
  // Renaming the table makes every read of the intent fail until it is renamed back.
  st->DB().Exec("ALTER TABLE mgmt_listener RENAME TO mgmt_listener_away");
  std::stop_source stop;
  // The first pass's error comes back to the caller, but the test then checks that the loop keeps
  // running.
  EXPECT_THROW(ls->Start(Ctx(stop.get_token())), Error);
  EXPECT_TRUE(ls->Running().empty());
  // The loop's own passes fail and say so, then mend once the table is back.
  EXPECT_TRUE(Eventually([&] { return Logged("listener reconcile: "); }));
  st->DB().Exec("ALTER TABLE mgmt_listener_away RENAME TO mgmt_listener");
  EXPECT_TRUE(Eventually([&] { return ls->Running().size() == 1; }));
  // The token ends the loop; Stop then closes the listeners, and Running is empty afterwards.
  stop.request_stop();
  ls->Stop();
  EXPECT_TRUE(ls->Running().empty());
}

TEST(ConsoleTest, FilesByExtensionAndTheEntryPageForEverythingElse) {
  // Files maps each request path, without its leading slash, to the body served for it.
  const Files files = {{"index.html", "<html>"}, {"assets/index.js", "js"},  {"assets/a.css", "css"},
                       {"fonts/i.woff2", "w2"},  {"logo.svg", "svg"},       {"favicon.ico", "ico"},
                       {"manifest.json", "{}"}};
  auto h = ConsoleHandler(files);
  ASSERT_TRUE(h);
  struct Case {
    std::string target;
    int status;
    std::string type, body;
  };
  // A query string is ignored when finding a file. Any unknown path gets index.html, and
  // /index.html itself gets a 301 with no content type and no body.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "<html>"},
      {"/assets/index.js", 200, "text/javascript; charset=utf-8", "js"},
      {"/assets/a.css?v=2", 200, "text/css; charset=utf-8", "css"},
      {"/fonts/i.woff2", 200, "font/woff2", "w2"},
      {"/logo.svg", 200, "image/svg+xml", "svg"},
      {"/favicon.ico", 200, "image/vnd.microsoft.icon", "ico"},
      {"/manifest.json", 200, "application/json", "{}"},
      {"/no/such/page", 200, "text/html; charset=utf-8", "<html>"},
      {"/index.html", 301, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The version value 11 means HTTP/1.1.
    Request req{http::verb::get, c.target, 11};
    Response res;
    (*h)(req, res);
    EXPECT_EQ(static_cast<int>(res.result_int()), c.status);
    EXPECT_EQ(std::string(res[http::field::content_type]), c.type);
    EXPECT_EQ(res.body(), c.body);
  }
  // With no index.html in the files there is nothing to fall back to, so no handler is made.
  EXPECT_FALSE(ConsoleHandler(Files{{"x.js", ""}}));
  // A build with the console embedded serves it; one without has nothing to serve.
  EXPECT_EQ(ConsoleHandler(EmbeddedConsole()).has_value(), EmbeddedConsole().count("index.html") == 1);
}

}  // namespace
}  // namespace brx::mgmt
