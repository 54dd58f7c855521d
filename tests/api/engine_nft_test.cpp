// The table engine against the real nft: an in-process Server and listener whose applier
// runs nft inside a private network namespace held open by a child process (every other
// program is recorded, not run), so the live ruleset is the namespace's and never this
// machine's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <filesystem>

#include "api/server.h"
#include "apply/applier.h"
#include "common/exec.h"
#include "mgmt/http_server.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace brx::api::testing {
namespace {

// nft runs in the namespace of pid; the next failChecks runs of `nft -c` fail.
class NamespaceRunner : public exec::Runner {
 public:
  using Runner::Run;
  // Only nft is executed, and always inside the holder's namespace; any other command gets a
  // default-constructed Result without being run. The fetch_sub happens only for `nft -c` calls,
  // because the && short-circuits. Because it tests the value before the decrement, with
  // failChecks = 2 the first two checks see 2 and 1 and fail, the third sees 0 and runs. The
  // counter then goes negative, so it must be reassigned, not incremented, to arm again.
  exec::Result Run(const Ctx& ctx, const exec::Cmd& cmd) override {
    if (cmd.argv.empty() || cmd.argv[0] != "nft") return exec::Result{};
    if (cmd.argv.size() > 1 && cmd.argv[1] == "-c" && failChecks.fetch_sub(1) > 0)
      return exec::Result{1, 0, false, "", "Error: refused by test"};
    // The command is copied and prefixed with nsenter pointed at the holder's namespace file, so
    // the real nft edits that namespace's ruleset.
    exec::Cmd in = cmd;
    in.argv.insert(in.argv.begin(), {"nsenter", "--net=/proc/" + std::to_string(pid) + "/ns/net"});
    return real.Run(ctx, in);
  }
  pid_t pid = 0;
  std::atomic<int> failChecks{0};
  exec::RealRunner real;
};

// The error_code overload does not throw, so a process that is gone or unreadable yields an empty
// string, which callers treat as "not known yet".
std::string netns(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

class EngineNft : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three probes skip rather than fail the suite when the machine cannot give a private
    // network namespace: root, a permitted unshare -n, and both nft and nsenter on PATH.
    if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for a network namespace";
    exec::RealRunner probe;
    if (!probe.Run(Ctx(), {"unshare", "-n", "true"}).Ok()) BRX_SKIP(kPrerequisite) << "unshare -n is not permitted here";
    if (!probe.Run(Ctx(), {"sh", "-c", "command -v nft && command -v nsenter"}).Ok()) BRX_SKIP(kPrerequisite) << "nft or nsenter missing";

    // The child execs unshare, which unshares and then execs sleep, so the pid stays the same and
    // /proc/holder/ns/net becomes the new namespace. A failed exec exits 127.
    holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::execlp("unshare", "unshare", "-n", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string own = netns(::getpid());
    // Being alive is not enough: until unshare has run, the child still shares this process's
    // namespace. So the wait is for a readable link that differs from our own.
    ASSERT_TRUE(brx::testing::Eventually([&] {
      auto ns = netns(holder);
      return !ns.empty() && ns != own;
    })) << "the namespace holder did not start";
    // Set only once the namespace is confirmed and before the Applier exists, so no nft call can
    // reach the host ruleset.
    runner.pid = holder;

    st = store::Store::Open(tmp.File("intent.db"));
    // Every file path the applier writes is redirected into the temp directory.
    auto paths = apply::pathsFor(tmp.File("data"));
    paths.TimesyncdConf = tmp.File("timesyncd.conf");
    paths.AptConfDir = tmp.File("apt.conf.d");
    paths.SSHDropIn = tmp.File("sshd-dropin.conf");
    paths.AGHDataDir = tmp.File("agh");
    app = std::make_unique<apply::Applier>(*st, paths, runner);
    srv = std::make_unique<Server>(*st, *app);
    // No auto-revert timer behind the tests' backs.
    st->DB().Exec("UPDATE system_settings SET commit_confirm_minutes=0");
    mgmt::ServerOptions o;
    o.host = "127.0.0.1";
    http = std::make_unique<mgmt::HttpServer>(o, srv->Handler());
    http->Start();

    exec::RealRunner argon;
    // Hashes "pw", the password the login below sends, with a fixed salt. The hash is stored for
    // user root, and only the first output line is kept.
    auto h = argon.Run(Ctx(), {{"argon2", "brxtestsalt0001", "-id", "-t", "2", "-m", "10", "-p", "4", "-e"}, "pw"});
    ASSERT_TRUE(h.Ok());
    std::string hash = h.out.substr(0, h.out.find('\n'));
    st->DB().Exec("INSERT INTO admin_user (username,pw_hash,role,created_utc) VALUES ('root',?,'admin',?)", {hash, store::nowUTC()});
    // An explicit empty cookie sends no Cookie header, since none exists yet.
    auto login = Do("POST", "/api/login", R"({"username":"root","password":"pw"})", "");
    ASSERT_EQ(login.status, 200) << login.body;
    auto sc = login.Header("Set-Cookie");
    // Keeps only the name=value part before the first ';' of Set-Cookie.
    cookie = sc.substr(0, sc.find(';'));
    // A primary WAN address is created because every Forward body refers to its id.
    auto wan = Do("POST", "/api/wanips", R"({"address":"203.0.113.5","prefix":29,"is_primary":1})");
    ASSERT_EQ(wan.status, 201) << wan.body;
    wanID = ParseJSON(wan.body)["id"].get<int64_t>();
  }
  // Teardown runs in reverse order of dependency. HTTP stops first so no handler is mid-request,
  // and the applier is released before its runner's namespace disappears. The holder is then
  // killed and reaped so it leaves no zombie.
  void TearDown() override {
    if (http) http->Shutdown(std::chrono::milliseconds(0));
    http.reset();
    srv.reset();
    app.reset();
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  }
  // withCookie overrides the stored cookie, and an empty value sends none. The long timeout covers
  // requests that run real nft.
  brx::testing::HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "",
                             std::optional<std::string> withCookie = std::nullopt) {
    brx::testing::HttpCall c;
    c.method = method;
    c.target = target;
    c.body = body;
    if (!body.empty()) c.headers["Content-Type"] = "application/json";
    c.timeout = std::chrono::seconds(120);
    const std::string ck = withCookie.value_or(cookie);
    if (!ck.empty()) c.headers["Cookie"] = ck;
    return brx::testing::Fetch(http->Port(), c);
  }
  // Goes through runner.real directly, so it never consumes failChecks and always reads the
  // namespace's ruleset.
  std::string LiveRuleset() {
    auto r = runner.real.Run(Ctx(), {"nsenter", "--net=/proc/" + std::to_string(holder) + "/ns/net", "nft", "list", "ruleset"});
    EXPECT_TRUE(r.Ok()) << r.err;
    return r.out;
  }
  std::string IntentJSON() { return st->LoadIntent(Ctx()).JSON(); }
  // Doubled braces are literal JSON braces for fmt. The WAN and LAN ports are the same number,
  // sent as strings.
  std::string Forward(int port, const std::string& host) {
    return fmt::format(R"({{"wan_ip_id":{},"proto":"tcp","wan_port":"{}","lan_host":"{}","lan_port":"{}"}})", wanID, port, host,
                       port);
  }

  brx::testing::TempDir tmp;
  pid_t holder = -1;
  NamespaceRunner runner;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<apply::Applier> app;
  std::unique_ptr<Server> srv;
  std::unique_ptr<mgmt::HttpServer> http;
  std::string cookie;
  int64_t wanID = 0;
};

TEST_F(EngineNft, ForwardCreatedThroughTheAPIIsInTheLiveRuleset) {
  auto r = Do("POST", "/api/portforwards", Forward(8443, "192.168.1.10"));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto live = LiveRuleset();
  EXPECT_NE(live.find("dnat"), std::string::npos) << live;
  EXPECT_NE(live.find("192.168.1.10"), std::string::npos) << live;
}

// An IPv6 block must be rejected with 400, leaving the intent, the blocked_ip table and the live
// ruleset as they were.
TEST_F(EngineNft, IPv6BlockIsRefusedBeforeAnythingIsStored) {
  const std::string before = IntentJSON();
  const auto liveBefore = LiveRuleset();
  auto r = Do("POST", "/api/blocked", R"({"address":"2001:db8::9"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(IntentJSON(), before);
  EXPECT_EQ(store::AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM blocked_ip"))[0]), 0);
  EXPECT_EQ(LiveRuleset(), liveBefore);
}

TEST_F(EngineNft, RefusedRulesetLeavesDatabaseAndBoxAsTheyWere) {
  ASSERT_EQ(Do("POST", "/api/portforwards", Forward(8443, "192.168.1.10")).status, 201);
  const std::string before = IntentJSON();
  const auto liveBefore = LiveRuleset();
  // Only the update's check fails; the rollback's re-apply check then runs for real.
  runner.failChecks = 1;
  auto r = Do("PUT", "/api/portforwards/1", R"({"lan_host":"192.168.1.99"})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(ParseJSON(r.body)["error"],
            "The change did not apply \xe2\x80\x94 the resulting firewall ruleset was invalid and was rejected. Your "
            "configuration was rolled back; nothing changed. Check the addresses/ports you entered.");
  EXPECT_EQ(IntentJSON(), before);
  EXPECT_EQ(LiveRuleset(), liveBefore);
  EXPECT_EQ(st->GetMetaOr("config_version", ""), "3");  // wan, forward, then the rollback's pass

  // When the re-apply is refused as well, the reply must not claim that nothing changed.
  runner.failChecks = 2;
  // With 2, both the update's check and the rollback's check are refused. Since `nft -c` only
  // validates, the test expects the live ruleset to be unchanged.
  auto r2 = Do("PUT", "/api/portforwards/1", R"({"lan_host":"192.168.1.99"})");
  EXPECT_EQ(r2.status, 422);
  EXPECT_EQ(ParseJSON(r2.body)["error"].get<std::string>().find("nothing changed"), std::string::npos) << r2.body;
  EXPECT_EQ(IntentJSON(), before);
  const auto liveAfter = LiveRuleset();
  EXPECT_EQ(liveAfter.find("192.168.1.99"), std::string::npos);
  EXPECT_EQ(liveAfter, liveBefore);
}

// A raw socket lets the client close right after sending, without reading a reply. MSG_NOSIGNAL
// keeps a closed peer from raising SIGPIPE in the test process.
TEST_F(EngineNft, AClientThatHangsUpDoesNotCancelTheApply) {
  const auto versionBefore = st->GetMetaOr("config_version", "0");
  const std::string body = Forward(9443, "192.168.1.20");
  const std::string req = fmt::format(
      "POST /api/portforwards HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      cookie, body.size(), body);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(http->Port());
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ::close(fd);

  // The apply of the stored forward completes: the version moves and the box carries it.
  ASSERT_TRUE(brx::testing::Eventually([&] { return st->GetMetaOr("config_version", "0") != versionBefore; },
                                       std::chrono::seconds(60)));
  // Once the version has moved, both the stored intent and the namespace's ruleset must carry the
  // forward sent by the vanished client.
  const auto in = st->LoadIntent(Ctx());
  ASSERT_EQ(in.PortForwards.size(), 1u);
  EXPECT_EQ(in.PortForwards[0].LanHost, "192.168.1.20");
  EXPECT_NE(LiveRuleset().find("192.168.1.20"), std::string::npos);
}

}  // namespace
}  // namespace brx::api::testing
