// The alert worker on a real store in a temporary directory: rules against real rows,
// webhooks against a loopback HTTP server, e-mail through a recording stand-in sendmail,
// df answered by a fake runner, the link state read from a directory shaped like sysfs,
// certificates made here with OpenSSL.
#include "workers/alerts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/error.h"
#include "common/fsutil.h"
#include "support/loopback_server.h"
#include "support/recording_sendmail.h"
#include "support/tempdir.h"

namespace brx::workers {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

SysTime WholeSeconds(SysTime t) { return std::chrono::time_point_cast<seconds>(t); }

// A PEM certificate whose validity ends at notAfter.
std::string MakeCertPEM(SysTime notAfter) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  const std::time_t end = std::chrono::system_clock::to_time_t(notAfter);
  ASN1_TIME_set(X509_getm_notBefore(x), end - 400 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(x), end);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("brx"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// A TCP port on loopback that takes connections into its backlog and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent server: bind failed");
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it.
std::string ClosedPortURL() {
  SilentServer s;
  const std::string url = s.URL();
  return url;  // the listener closes when s goes
}

// Programs inside the test's directory (the stand-in sendmail) run for real; df is
// answered by the fake.
class TestRunner : public exec::Runner {
 public:
  explicit TestRunner(std::string realPrefix) : realPrefix_(std::move(realPrefix)) {}
  using Runner::Run;
  exec::Result Run(const Ctx& ctx, const exec::Cmd& cmd) override {
    if (!cmd.argv.empty() && cmd.argv[0].rfind(realPrefix_, 0) == 0) return real_.Run(ctx, cmd);
    return Fake.Run(ctx, cmd);
  }
  exec::FakeRunner Fake;

 private:
  std::string realPrefix_;
  exec::RealRunner real_;
};

struct EventRow {
  std::string event, detail, target, status;
};

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = store::Store::Open(dir_.File("intent.db"));
    fs::MakeDirs(dir_.File("logs"));
    alerts_ = std::make_unique<Alerts>(*st_, runnerAll_, [this](std::string_view l) { logs_.emplace_back(l); },
                                       dir_.path(), [this] { return logsDir_; });
    alerts_->Now = [this] { return now_; };
    alerts_->SendmailPath = sendmail_.Path();
    // Quiet defaults: the link up, the disks nearly empty.
    alerts_->SysClassNet = dir_.File("net");
    fs::MakeDirs(dir_.File("net/wan0"));
    std::ofstream(dir_.File("net/wan0/operstate")) << "up\n";
    runner_.On({"df"}, exec::Result{0, 0, false, "Use%\n 12%\n", ""});
  }

  void Enable(const std::string& event) {
    st_->DB().Exec("UPDATE alert_rule SET enabled=1 WHERE event=?", {event});
  }
  void AddTarget(const std::string& kind, const std::string& address, int enabled = 1) {
    st_->DB().Exec("INSERT INTO alert_target (kind,address,enabled) VALUES (?,?,?)",
                   {kind, address, int64_t{enabled}});
  }
  void AddAutoBlocks(int n, SysTime created, const char* source = "auto") {
    for (int i = 0; i < n; ++i)
      st_->DB().Exec("INSERT INTO blocked_ip (address,source,reason,created_utc) VALUES (?,?,'syn-flood',?)",
                     {"192.0.2." + std::to_string(nextHost_++), std::string(source), FormatRFC3339(created)});
  }
  std::vector<EventRow> Events() {
    std::vector<EventRow> out;
    for (const auto& r : st_->DB().Query("SELECT event,detail,target,status FROM alert_event ORDER BY id"))
      out.push_back({store::AsText(r[0]), store::AsText(r[1]), store::AsText(r[2]), store::AsText(r[3])});
    return out;
  }
  bool Logged(std::string_view part) const {
    for (const auto& l : logs_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  TestRunner runnerAll_{dir_.path() + "/"};
  exec::FakeRunner& runner_ = runnerAll_.Fake;
  testing::RecordingSendmail sendmail_{dir_.path()};
  std::vector<std::string> logs_;
  std::string logsDir_ = dir_.File("logs");
  SysTime now_ = WholeSeconds(std::chrono::system_clock::now());
  int nextHost_ = 1;
  std::unique_ptr<Alerts> alerts_;
};

TEST_F(AlertsTest, CountRulesFireAboveFourInTheLastFiveMinutes) {
  Enable("autoblock_spike");
  AddAutoBlocks(4, now_ - minutes(1));
  AddAutoBlocks(3, now_ - minutes(6));            // too old
  AddAutoBlocks(2, now_ - minutes(1), "manual");  // not auto
  alerts_->Detect(Ctx());
  EXPECT_TRUE(Events().empty());

  AddAutoBlocks(1, now_ - seconds(10));
  alerts_->Detect(Ctx());
  const auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "autoblock_spike");
  EXPECT_EQ(ev[0].detail, R"({"count_5m":5})");
  EXPECT_EQ(ev[0].target, "(no targets configured)");
  EXPECT_EQ(ev[0].status, "no-targets");
}

TEST_F(AlertsTest, FailedLoginsFire) {
  Enable("login_failures");
  for (int i = 0; i < 5; ++i)
    st_->DB().Exec("INSERT INTO audit_log (ts_utc,username,action,detail,src_ip) VALUES (?,?,?,?,?)",
                   {FormatRFC3339(now_ - minutes(2)), "root", "auth.login_failed", "null", "198.51.100.7"});
  st_->DB().Exec("INSERT INTO audit_log (ts_utc,username,action) VALUES (?,'admin','auth.login')",
                 {FormatRFC3339(now_)});
  alerts_->Detect(Ctx());
  const auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "login_failures");
  EXPECT_EQ(ev[0].detail, R"({"count_5m":5})");
}

TEST_F(AlertsTest, DisabledRulesAreNotEvaluated) {
  AddAutoBlocks(9, now_ - minutes(1));
  alerts_->Detect(Ctx());
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(AlertsTest, ConditionThatStaysTrueFiresOncePerFiveMinutes) {
  Enable("autoblock_spike");
  AddAutoBlocks(5, now_);
  const SysTime start = now_;
  struct Step {
    std::chrono::seconds at;
    size_t rows;
  } steps[] = {{seconds(0), 1}, {seconds(30), 1}, {seconds(299), 1}, {seconds(300), 2}, {seconds(330), 2}};
  for (const auto& s : steps) {
    now_ = start + s.at;
    // Keep the blocks inside the moving five-minute window.
    st_->DB().Exec("UPDATE blocked_ip SET created_utc=?", {FormatRFC3339(now_)});
    alerts_->Detect(Ctx());
    EXPECT_EQ(Events().size(), s.rows) << "at +" << s.at.count() << "s";
  }
}

TEST_F(AlertsTest, DiskRuleWatchesTheLogStoreAndDataDirectories) {
  Enable("disk_high");
  const std::string logs = dir_.File("logs");
  runner_.On({"df", "--output=pcent", "--", logs}, exec::Result{0, 0, false, "Use%\n 93%\n", ""});
  alerts_->Detect(Ctx());
  EXPECT_EQ(runner_.CallLines(), (std::vector<std::string>{"df --output=pcent -- " + logs,
                                                           "df --output=pcent -- " + dir_.path()}));
  const auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "disk_high");
  EXPECT_EQ(ev[0].detail, R"({"path":")" + logs + R"(","pct":93})");

  // The data directory at 90 fires as well once the hold is over; a failing df counts 0.
  runner_.On({"df", "--output=pcent", "--", logs}, exec::Result{1, 0, false, "", "df: no such file\n"});
  runner_.On({"df", "--output=pcent", "--", dir_.path()}, exec::Result{0, 0, false, "Use%\n 90%\n", ""});
  now_ += minutes(5);
  alerts_->Detect(Ctx());
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].detail, R"({"path":")" + dir_.path() + R"(","pct":90})");
}

TEST_F(AlertsTest, DiskPathsFollowTheLogStoreAndSkipDuplicates) {
  EXPECT_EQ(alerts_->DiskPaths(), (std::vector<std::string>{dir_.File("logs"), dir_.path()}));
  logsDir_ = "/mnt/logs";  // after a relocation
  EXPECT_EQ(alerts_->DiskPaths(), (std::vector<std::string>{"/mnt/logs", dir_.path()}));
  logsDir_ = dir_.path();
  EXPECT_EQ(alerts_->DiskPaths(), (std::vector<std::string>{dir_.path()}));
  Alerts noLogs(*st_, runner_, nullptr, dir_.path(), nullptr);
  EXPECT_EQ(noLogs.DiskPaths(), (std::vector<std::string>{dir_.path()}));
}

TEST(ParseDfPercent, FirstLineThatReads) {
  struct Case {
    const char* out;
    int want;
  } cases[] = {
      {"Use%\n 91%\n", 91}, {"Use%\n  7%\n", 7}, {"Use%\n100 %\n", 100}, {"", 0}, {"Use%\n-\n", 0},
      {"df: /x: No such file or directory\n", 0}, {"Use%\n 12%\n 99%\n", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDfPercent(c.out), c.want) << c.out;
}

// The link state is read from a sysfs-shaped directory of the test; the interface is the
// one the WanIface function names (the daemon's found by MAC), "wan0" when it names none.
TEST_F(AlertsTest, WanDownWhenTheLinkIsNotUp) {
  Enable("wan_down");
  std::string wan;
  alerts_->WanIface = [&wan] { return wan; };
  struct Case {
    std::string iface;     // what WanIface answers
    const char* operstate; // nullptr: the interface does not exist
    bool fires;
    std::string detail;
  } cases[] = {
      {"", "up\n", false, ""},
      {"", "down\n", true, R"({"iface":"wan0"})"},
      {"enp3s0", "up\n", false, ""},
      {"enp3s0", "unknown\n", true, R"({"iface":"enp3s0"})"},
      {"enp3s0", "lowerlayerdown\n", true, R"({"iface":"enp3s0"})"},
      {"enp3s0", nullptr, true, R"({"iface":"enp3s0"})"},  // a missing interface is not up
      {"", nullptr, true, R"({"iface":"wan0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface + " " + (c.operstate ? c.operstate : "<missing>"));
    std::filesystem::remove_all(dir_.File("net"));
    wan = c.iface;
    if (c.operstate) {
      const std::string dev = dir_.File("net/" + (c.iface.empty() ? std::string("wan0") : c.iface));
      fs::MakeDirs(dev);
      std::ofstream(dev + "/operstate") << c.operstate;
    }
    st_->DB().Exec("DELETE FROM alert_event");
    now_ += minutes(5);
    alerts_->Detect(Ctx());
    const auto ev = Events();
    ASSERT_EQ(ev.size(), c.fires ? 1u : 0u);
    if (c.fires) {
      EXPECT_EQ(ev[0].detail, c.detail);
    }
  }
}

TEST(CertDaysLeft, WholeDaysTowardZero) {
  const SysTime now = WholeSeconds(std::chrono::system_clock::now());
  struct Case {
    SysTime notAfter;
    int64_t want;
  } cases[] = {
      {now + hours(21 * 24 + 23), 21}, {now + hours(22 * 24), 22}, {now + hours(23), 0},
      {now - hours(23), 0},            {now - hours(49), -2},
  };
  for (const auto& c : cases) EXPECT_EQ(CertDaysLeft(MakeCertPEM(c.notAfter), now), c.want);

  EXPECT_FALSE(CertDaysLeft("", now));
  EXPECT_FALSE(CertDaysLeft("not a certificate", now));
  EXPECT_FALSE(CertDaysLeft("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", now));
  EXPECT_FALSE(CertDaysLeft("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", now));
}

TEST_F(AlertsTest, CertificateExpiryFiresAtTwentyOneDays) {
  Enable("cert_expiry");
  EXPECT_EQ(alerts_->CertPath, dir_.File("tls/cert.pem"));
  alerts_->Detect(Ctx());  // no certificate: no answer, no firing
  EXPECT_TRUE(Events().empty());

  fs::MakeDirs(dir_.File("tls"));
  fs::WriteFileAtomic(alerts_->CertPath, MakeCertPEM(now_ + hours(22 * 24 + 1)));
  alerts_->Detect(Ctx());
  EXPECT_TRUE(Events().empty());

  fs::WriteFileAtomic(alerts_->CertPath, MakeCertPEM(now_ + hours(21 * 24 + 23)));
  alerts_->Detect(Ctx());
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].detail, R"({"days_left":21})");
}

// Webhooks against a real HTTP server on loopback.
class WebhookTest : public AlertsTest {
 protected:
  void SetUp() override {
    AlertsTest::SetUp();
    server_.Http().Post(R"(/status/(\d+))", [this](const brx::testing::Request& req, brx::testing::Response& res) {
      ++hits_;
      body_ = req.body;
      contentType_ = req.get_header_value("Content-Type");
      res.status = std::stoi(req.matches[1]);
      if (res.status == 302) res.set_header("Location", "/status/200");
      res.set_content("{}", "application/json");
    });
    server_.Start();
  }
  testing::LoopbackServer server_;
  std::atomic<int> hits_{0};
  std::string body_, contentType_;
};

TEST_F(WebhookTest, OnlyTwoHundredsAreDelivered) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {{200, "delivered"}, {204, "delivered"}, {302, "failed"}, {404, "failed"}, {500, "failed"}};
  for (const auto& c : cases) {
    st_->DB().Exec("DELETE FROM alert_target");
    st_->DB().Exec("DELETE FROM alert_event");
    const std::string url = server_.URL("/status/" + std::to_string(c.status));
    AddTarget("webhook", url);
    const int before = hits_;
    alerts_->FireTest(Ctx(), "");
    EXPECT_EQ(hits_, before + 1) << c.status;
    const auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].event, "test");
    EXPECT_EQ(ev[0].detail, R"({"test":true})");
    EXPECT_EQ(ev[0].target, "webhook " + url);
    EXPECT_EQ(ev[0].status, c.want) << c.status;
  }
  EXPECT_EQ(contentType_, "application/json");
  EXPECT_EQ(body_, R"({"detail":{"test":true},"event":"test","ts":")" + FormatRFC3339(now_) + R"("})");
  EXPECT_TRUE(Logged("alert webhook to http://127.0.0.1:" + std::to_string(server_.Port()) + "/... failed: HTTP 500"));
}

TEST_F(WebhookTest, UnreachableOrSilentReceiversFailWithinTheTimeout) {
  SilentServer silent;
  const std::string closed = ClosedPortURL();
  AddTarget("webhook", silent.URL());
  AddTarget("webhook", closed);
  AddTarget("webhook", "ftp://127.0.0.1/hook");
  AddTarget("webhook", "http:///nohost");
  alerts_->WebhookTimeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  alerts_->FireTest(Ctx(), "test");
  // Bounded by the client's time-out, not by the silent peer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  const auto ev = Events();
  ASSERT_EQ(ev.size(), 4u);
  for (const auto& e : ev) EXPECT_EQ(e.status, "failed") << e.target;
  EXPECT_EQ(ev[2].target, "webhook ftp://127.0.0.1/hook");
}

TEST_F(WebhookTest, LogLinesKeepTheTokenOfAWebhookURLOut) {
  const std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(server_.Port()) + "/status/200?token=abc";
  AddTarget("webhook", url);
  alerts_->FireTest(Ctx(), "test");
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].status, "delivered");
  EXPECT_TRUE(Logged("alert fired: test -> webhook http://127.0.0.1:" + std::to_string(server_.Port()) + "/..."));
  for (const auto& l : logs_) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    EXPECT_EQ(l.find("token"), std::string::npos) << l;
  }
}

TEST_F(WebhookTest, OneFiringReachesEveryEnabledTargetInOrder) {
  const std::string url = server_.URL("/status/200");
  AddTarget("webhook", url);
  AddTarget("email", "ops@example.com");
  AddTarget("email", "off@example.com", 0);
  alerts_->FireTest(Ctx(), "test");
  const auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, "webhook " + url);
  EXPECT_EQ(ev[1].target, "email ops@example.com");
  EXPECT_EQ(ev[0].status, "delivered");
  EXPECT_EQ(ev[1].status, "delivered");
}

TEST_F(AlertsTest, EmailGoesToSendmailWithTheRecipientAfterDoubleDash) {
  AddTarget("email", "ops@example.com");
  alerts_->FireTest(Ctx(), "test");
  ASSERT_TRUE(sendmail_.Ran());
  EXPECT_EQ(sendmail_.Argv(), (std::vector<std::string>{"-i", "--", "ops@example.com"}));
  EXPECT_EQ(sendmail_.Stdin(),
            "To: ops@example.com\r\nSubject: [corvane] alert: test\r\nContent-Type: application/json\r\n\r\n"
            R"({"detail":{"test":true},"event":"test","ts":")" +
                FormatRFC3339(now_) + "\"}\r\n");
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].status, "delivered");
  EXPECT_TRUE(Logged("alert fired: test -> email ops@example.com"));
}

TEST_F(AlertsTest, FailingOrMissingMailProgramIsAFailedDelivery) {
  AddTarget("email", "ops@example.com");
  testing::RecordingSendmail failing(dir_.path(), 75);
  alerts_->SendmailPath = failing.Path();
  alerts_->FireTest(Ctx(), "test");
  EXPECT_TRUE(failing.Ran());
  EXPECT_TRUE(Logged("alert email to ops@example.com skipped: " + failing.Path() +
                     ": exit status 75: stand-in refused the message"));

  alerts_->SendmailPath = dir_.File("no-such-sendmail");
  alerts_->FireTest(Ctx(), "test");
  const auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].status, "failed");
  EXPECT_EQ(ev[1].status, "failed");
}

TEST_F(AlertsTest, HeaderInjectionInTheAddressIsRefused) {
  const char* bad[] = {
      "ops@example.com\r\nBcc: victim@example.net",
      "ops@example.com\nBcc: victim@example.net",
      "-oQ/tmp/x@example.com",
      "ops@example.com victim@example.net",
      "ops",
      "ops@",
      "ops@exa mple.com",
  };
  for (const char* a : bad) AddTarget("email", a);
  alerts_->FireTest(Ctx(), "test");
  EXPECT_FALSE(sendmail_.Ran());
  const auto ev = Events();
  ASSERT_EQ(ev.size(), std::size(bad));
  for (const auto& e : ev) EXPECT_EQ(e.status, "failed") << e.target;
  // The log never carries a raw line break from an address.
  for (const auto& l : logs_) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
}

TEST_F(AlertsTest, HeaderInjectionInTheTestEventIsRefused) {
  AddTarget("email", "ops@example.com");
  const std::vector<std::string> events = {"test\r\nBcc: victim@example.net", "test\nX: y", std::string(65, 'a')};
  for (const auto& event : events) {
    try {
      alerts_->FireTest(Ctx(), event);
      ADD_FAILURE() << "accepted " << event;
    } catch (const Error& e) {
      EXPECT_EQ(e.Kind(), ErrorKind::BadInput);
    }
  }
  EXPECT_FALSE(sendmail_.Ran());
  EXPECT_TRUE(Events().empty());
  EXPECT_THROW(AlertEmailMessage("ops@example.com", "x\r\nBcc: v@example.net", "{}"), Error);
  EXPECT_THROW(AlertEmailMessage("ops@example.com\r\nBcc: v@example.net", "x", "{}"), Error);
}

TEST_F(AlertsTest, TestFiringIgnoresTheHoldAndThenCountsForIt) {
  Enable("disk_high");
  runner_.On({"df"}, exec::Result{0, 0, false, "Use%\n 95%\n", ""});
  alerts_->Detect(Ctx());
  alerts_->FireTest(Ctx(), "disk_high");  // inside the hold of the real firing
  EXPECT_EQ(Events().size(), 2u);
  now_ += minutes(4);
  alerts_->Detect(Ctx());  // held back by the test firing
  EXPECT_EQ(Events().size(), 2u);
  now_ += minutes(1);
  alerts_->Detect(Ctx());
  EXPECT_EQ(Events().size(), 3u);
}

TEST(CheckAlertTarget, MessagesOfTheTargetsEndpoint) {
  struct Case {
    const char* kind;
    const char* address;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"webhook", "https://hooks.example.com/x", nullptr},
      {"webhook", "HTTP://10.0.0.5:8080/alert", nullptr},
      {"email", " ops@example.com ", nullptr},
      {"sms", "123", "Target kind must be webhook or email"},
      {"email", "  ", "Target address is required"},
      {"webhook", "ftp://example.com/x", "A webhook target must be an http(s) URL"},
      {"webhook", "httpx://example.com/x", "A webhook target must be an http(s) URL"},
      {"webhook", "https://", "A webhook target must be an http(s) URL"},
      {"webhook", "https://example.com/a b", "A webhook target must be an http(s) URL"},
      {"email", "ops@example.com\r\nBcc: x@example.net", "An e-mail target must be a plain address (name@domain)"},
      {"email", "-f@example.com", "An e-mail target must be a plain address (name@domain)"},
  };
  for (const auto& c : cases) {
    try {
      CheckAlertTarget(c.kind, c.address);
      EXPECT_EQ(c.error, nullptr) << c.address;
    } catch (const Error& e) {
      ASSERT_NE(c.error, nullptr) << c.address << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.Kind(), ErrorKind::BadInput);
    }
  }
}

TEST_F(AlertsTest, OverviewAndHistoryForTheAPI) {
  AddTarget("webhook", "https://hooks.example.com/x");
  AddTarget("email", "ops@example.com", 0);
  for (int i = 0; i < 205; ++i)
    st_->DB().Exec("INSERT INTO alert_event (ts_utc,event,detail,target,status) VALUES (?,?,?,?,?)",
                   {FormatRFC3339(now_ + seconds(i)), i % 2 ? "wan_down" : "disk_high", nullptr, nullptr,
                    "no-targets"});
  const Json o = AlertsOverview(*st_);
  ASSERT_EQ(o["rules"].size(), 5u);
  EXPECT_EQ(o["rules"][0]["event"], "autoblock_spike");
  EXPECT_EQ(o["rules"][0]["last_fired"], "");
  EXPECT_EQ(o["rules"][2]["event"], "disk_high");
  EXPECT_EQ(o["rules"][2]["last_fired"], FormatRFC3339(now_ + seconds(204)));
  EXPECT_EQ(o["rules"][4]["event"], "wan_down");
  EXPECT_EQ(o["rules"][4]["last_fired"], FormatRFC3339(now_ + seconds(203)));
  EXPECT_EQ(MarshalJSON(o["targets"]),
            R"([{"id":1,"kind":"webhook","address":"https://hooks.example.com/x","enabled":1},)"
            R"({"id":2,"kind":"email","address":"ops@example.com","enabled":0}])");

  const Json h = AlertHistory(*st_);
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h[0]["id"], 205);
  EXPECT_EQ(h[199]["id"], 6);
  EXPECT_EQ(h[0]["detail"], "");
  EXPECT_EQ(h[0]["target"], "");
  EXPECT_EQ(MarshalJSON(AlertHistory(*store::Store::Open(dir_.File("empty.db")))), "[]");
}

}  // namespace
}  // namespace brx::workers
