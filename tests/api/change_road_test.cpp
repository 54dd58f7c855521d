// The change path as the only road: no area of the API stores a change beside it (a scan of
// the sources), a change its apply takes back leaves no audit row, the syslog copy sends a
// change only once it is in force, a failed action leaves no row, and long work beside the
// intent holds no other change.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "signed_in.h"
#include "store/audit.h"
#include "workers/syslog.h"

namespace brx::api::testing {
namespace {

using ::testing::HasSubstr;

// ---- what an area can reach ---------------------------------------------------------

template <class S>
concept TakesTheLock = requires(S& s) { s.lockMutation(); };
template <class S>
concept AppliesItself = requires(S& s, const ApplyReason& r, const ChangeUndo& u) { s.applyChecked(r, u); };
template <class S>
concept WritesRows = requires(S& s, store::Tx& tx, const Call& c) { s.audit(tx, c, Json()); };
template <class S>
concept WritesSettings = requires(S& s) { s.setMeta("key", "value"); };
template <class S>
concept StoresChanges = requires(S& s, const Call& c, StoredChange ch) { s.change(c, std::move(ch)); };

static_assert(!TakesTheLock<Shared>);
static_assert(!AppliesItself<Shared>);
static_assert(!WritesRows<Shared>);
static_assert(!WritesSettings<Shared>);
static_assert(StoresChanges<Shared>);

// ---- the scan --------------------------------------------------------------------------

// What only the change path may do: open a transaction, take the mutation lock, write an
// audit row, upsert a setting outside a change's transaction, restore a whole intent, or
// run an apply of its own (a rollback is an action, and runs inside Applying::Action).
struct SideRoad {
  const char* what;
  std::regex pattern;
};
const std::vector<SideRoad>& SideRoads() {
  static const std::vector<SideRoad> roads = {
      {"a transaction of its own", std::regex(R"(\bWithTx\s*\()")},
      {"the mutation lock", std::regex(R"(\blockMutation\s*\(|\bmutationMu_\b)")},
      {"an audit row", std::regex(R"(\b(AppendAudit|RecordAudit|auditLogged)\s*\(|\bsh_?\.audit\s*\((?!\s*SignInKey))")},
      {"a settings upsert", std::regex(R"(\.\s*(SetMeta|setMeta)\s*\(|\bkMetaUpsertSQL\b)")},
      {"a whole-intent restore", std::regex(R"(\b(SaveIntent|RestoreFromJSON|RestoreBackupFromJSON)\s*\()")},
      {"an apply of its own", std::regex(R"(\b(App|app_)\s*\.\s*Apply\s*\(|\bapplyChecked\s*\()")},
  };
  return roads;
}

// Lines of one source that take a side road, as "line: what"; comments are left out.
std::vector<std::string> SideRoadsIn(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (auto c = line.find("//"); c != std::string::npos) line.erase(c);
    for (const auto& road : SideRoads())
      if (std::regex_search(line, road.pattern)) found.push_back(std::to_string(n) + ": " + road.what);
  }
  return found;
}

// The one apply that stores nothing: the operator's "apply now".
bool Allowed(const std::string& file, const std::string& line) {
  return file == "operations_area.cpp" && line.find(R"(App.Apply(Ctx(), "manual apply via API"))") != std::string::npos;
}

TEST(ChangeRoad, NoAreaStoresAChangeBesideIt) {
  const std::filesystem::path dir = std::filesystem::path(BRX_SOURCE_DIR) / "src" / "api";
  int scanned = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    // The road itself and its undo.
    if (name == "shared.cpp" || name == "shared.h" || name == "gate.cpp" || name == "gate.h") continue;
    std::ifstream f(entry.path());
    std::stringstream ss;
    ss << f.rdbuf();
    ++scanned;
    std::istringstream lines(ss.str());
    std::string line;
    std::vector<std::string> found;
    for (int n = 1; std::getline(lines, line); ++n) {
      if (Allowed(name, line)) continue;
      for (const auto& hit : SideRoadsIn(line)) found.push_back(std::to_string(n) + hit.substr(hit.find(':')));
    }
    EXPECT_THAT(found, ::testing::IsEmpty()) << name;
  }
  EXPECT_GT(scanned, 20);
}

// Each way around the road, as the handlers once wrote it, is found; the road is not.
TEST(ChangeRoad, TheSearchFindsTheSideRoads) {
  const struct {
    const char* code;
    const char* what;
  } sides[] = {
      {"St.WithTx(c.ctx, [&](store::Tx& tx) {", "a transaction of its own"},
      {"auto lock = sh_.lockMutation();", "the mutation lock"},
      {"sh_.audit(c, detail);", "an audit row"},
      {"sh_.audit(tx, c, nullptr);", "an audit row"},
      {"sh_.auditLogged(c);", "an audit row"},
      {"store::RecordAudit(Ctx(), St, e);", "an audit row"},
      {"st.SetMeta(\"product_name\", name);", "a settings upsert"},
      {"sh_.setMeta(\"protection_paused_until\", untilText);", "a settings upsert"},
      {"St.RestoreBackupFromJSON(detached, file.intentJSON, file.geoipCache);", "a whole-intent restore"},
      {"St.SaveIntent(Ctx(), before);", "a whole-intent restore"},
      {"App.Apply(Ctx(), \"panic switch\");", "an apply of its own"},
      {"sh_.App.Apply(Ctx(), reason);", "an apply of its own"},
      {"if (auto err = sh_.applyChecked(kDNSChange, &undo))", "an apply of its own"},
  };
  for (const auto& s : sides) {
    SCOPED_TRACE(s.code);
    EXPECT_THAT(SideRoadsIn(s.code), ::testing::ElementsAre(std::string("1: ") + s.what));
  }
  for (const char* road : {
           "sh_.change(c, {.detail = detail, .applying = reasons::kPanic, .write = [&](store::Tx& tx, ChangeUndo& undo) {",
           "store::WriteMeta(tx, \"protection_paused_until\", untilText);",
           "sh_.audit(SignInKey{}, username, \"auth.login\", ip, detail);",
           "// a comment may say St.WithTx( and sh_.audit(c, x);",
       }) {
    SCOPED_TRACE(road);
    EXPECT_THAT(SideRoadsIn(road), ::testing::IsEmpty());
  }
}

// ---- over HTTP -------------------------------------------------------------------------

const char* kRolledBack =
    "The change did not apply \xe2\x80\x94 the resulting firewall ruleset was invalid and was rejected. Your configuration "
    "was rolled back; nothing changed. Check the addresses/ports you entered.";

// A UDP socket on loopback that a forwarder sends to.
class UDPSink {
 public:
  UDPSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UDPSink() { ::close(fd_); }
  int Port() const { return port_; }
  // The next datagram, waited for up to timeout; "" when none came.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ChangeRoadApi : public SignedInApi {
 protected:
  void Prepare() override {
    hooks.Log = [this](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
    };
    hooks.Caps.RefreshDNSFeeds = [this](const Ctx&) {
      if (refresh) refresh();
    };
    Rewire();
  }
  // The next check of a ruleset fails when failNext is set (the re-apply of the previous
  // configuration then passes); duringApply runs once, in the next check.
  void WireCheck() {
    runner.On({"nft", "-c"}, [this](const exec::Cmd&) {
      if (auto f = std::exchange(duringApply, nullptr)) f();
      exec::Result r;
      if (failNext.exchange(false)) {
        r.status = 1;
        r.err = "Error: syntax error, unexpected junk";
      }
      return r;
    });
  }
  int64_t Rows(const std::string& action) {
    return Int("SELECT COUNT(*) FROM audit_log WHERE action=?", {action});
  }
  bool Logged(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  std::function<void()> duringApply, refresh;
  std::atomic<bool> failNext = false;
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST_F(ChangeRoadApi, AChangeItsApplyTakesBackLeavesNoAuditRow) {
  WireCheck();
  ASSERT_EQ(Admin("POST", "/api/wanips", R"({"address":"203.0.113.5","prefix":29,"is_primary":1})").status, 201);
  ASSERT_EQ(Admin("POST", "/api/portforwards",
                  R"({"wan_ip_id":1,"proto":"tcp","wan_port":"443","lan_host":"192.168.1.10","lan_port":"443","note":"first"})")
                .status,
            201);
  ASSERT_EQ(Admin("PUT", "/api/ssh", R"({"password_login":true})").status, 200);
  const struct {
    const char* method;
    const char* path;
    const char* body;
    const char* action;
    const char* stored;  // the value the change touches
    const char* before;
  } cases[] = {
      {"PUT", "/api/portforwards/1", R"({"note":"rollback-test"})", "port_forward.update",
       "SELECT note FROM port_forward WHERE id=1", "first"},
      {"POST", "/api/panic", R"({"on":true})", "panic.set", "SELECT panic_mode FROM system_settings WHERE id=1", "0"},
      {"PUT", "/api/ssh", R"({"password_login":false})", "ssh.password_login",
       "SELECT value FROM schema_meta WHERE key='ssh_password_login'", "1"},
      {"POST", "/api/blocked", R"({"address":"203.0.113.77"})", "blocked_ip.create", "SELECT COUNT(*) FROM blocked_ip",
       "0"},
  };
  int64_t heldID = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    const int64_t rowsBefore = Rows(k.action);
    // While the apply runs, the row is stored with the change but neither listed nor sent
    // to syslog: a reader sees only what is in force.
    bool seen = false, forwardable = true, listed = true;
    duringApply = [&] {
      const auto row = st->DB().QueryRow("SELECT MAX(id) FROM audit_log WHERE action=?", {std::string(k.action)});
      const int64_t id = row ? store::AsInt((*row)[0]) : 0;
      heldID = std::max(heldID, id);
      seen = Rows(k.action) == rowsBefore + 1;
      forwardable = false;
      for (const auto& e : store::AuditEntriesAfter(*st, 0, 100000)) forwardable = forwardable || e.ID == id;
      listed = false;
      for (const auto& e : store::NewestAuditEntries(*st, 100)) listed = listed || e.ID == id;
    };
    failNext = true;
    auto r = Admin(k.method, k.path, k.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(ParseJSON(r.body)["error"], kRolledBack);
    EXPECT_EQ(Text(k.stored), k.before);
    EXPECT_EQ(Rows(k.action), rowsBefore);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(forwardable);
    EXPECT_FALSE(listed);
  }
  // The id of a row taken back is never given again.
  ASSERT_EQ(Admin("PUT", "/api/settings/telemetry", R"({"enabled":false})").status, 200);
  EXPECT_GT(Int("SELECT MAX(id) FROM audit_log"), heldID);
  // The change that stays is logged; none of the taken-back ones were.
  EXPECT_TRUE(Logged("audit: root ssh.password_login"));
  EXPECT_FALSE(Logged("audit: root panic.set"));
  EXPECT_FALSE(Logged("audit: root port_forward.update"));
  EXPECT_FALSE(Logged("audit: root blocked_ip.create"));
}

TEST_F(ChangeRoadApi, TheSyslogCopySendsAChangeOnlyOnceItIsInForce) {
  WireCheck();
  UDPSink sink;
  st->DB().Exec("UPDATE integration_config SET syslog_enabled=1, syslog_host='127.0.0.1', syslog_port=? WHERE id=1",
                {int64_t{sink.Port()}});
  workers::Syslog forwarder(*st, nullptr);
  const Ctx ctx;

  // While the apply runs, a pass sends nothing of the change.
  int64_t lastDuring = -1;
  duringApply = [&] {
    forwarder.Tick(ctx);
    lastDuring = forwarder.LastID();
  };
  const int64_t start = forwarder.LastID();
  ASSERT_EQ(Admin("PUT", "/api/ssh", R"({"password_login":false})").status, 200);
  duringApply = nullptr;
  EXPECT_EQ(lastDuring, start);
  forwarder.Tick(ctx);
  EXPECT_THAT(sink.Next(std::chrono::seconds(30)), HasSubstr("action=ssh.password_login"));

  // One taken back never goes; the next change is the next datagram.
  failNext = true;
  EXPECT_EQ(Admin("POST", "/api/panic", R"({"on":true})").status, 422);
  forwarder.Tick(ctx);
  ASSERT_EQ(Admin("PUT", "/api/settings/telemetry", R"({"enabled":false})").status, 200);
  forwarder.Tick(ctx);
  EXPECT_THAT(sink.Next(std::chrono::seconds(30)), HasSubstr("action=settings.telemetry"));
}

TEST_F(ChangeRoadApi, AFailedActionWritesNoRow) {
  hooks.Logs.Relocate = [](const std::string&) -> int64_t { throw Error("disk full", ErrorKind::Internal); };
  Rewire();
  refresh = [] { throw Error("feed server unreachable", ErrorKind::Upstream); };
  const struct {
    const char* path;
    const char* body;
    const char* action;
  } cases[] = {
      {"/api/rollback/999", "", "config.rollback"},
      {"/api/dns/feeds/refresh", "", "dns.feeds.refresh_all"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = Admin("POST", k.path, k.body);
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_EQ(Rows(k.action), 0);
    EXPECT_FALSE(Logged(std::string("audit: root ") + k.action));
  }
  // Moving the logs, run beside the lock, fails the same way.
  const int64_t rows = Int("SELECT COUNT(*) FROM audit_log");
  auto r = Admin("PUT", "/api/settings/logs-storage", R"({"path":")" + tmp.File("elsewhere") + R"("})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_THAT(r.body, HasSubstr("relocate failed: disk full"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log"), rows);
}

TEST_F(ChangeRoadApi, LongWorkBesideTheIntentHoldsNoOtherChange) {
  WireCheck();
  ASSERT_EQ(Admin("POST", "/api/wanips", R"({"address":"203.0.113.5","prefix":29,"is_primary":1})").status, 201);
  ASSERT_EQ(Admin("POST", "/api/portforwards",
                  R"({"wan_ip_id":1,"proto":"tcp","wan_port":"443","lan_host":"192.168.1.10","lan_port":"443"})")
                .status,
            201);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  refresh = [&, released] {
    entered.set_value();
    released.wait();
  };
  auto refreshing = std::async(std::launch::async, [this] { return Admin("POST", "/api/dns/feeds/refresh"); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The refresh is held in its download; a change of the intent goes on.
  auto put = std::async(std::launch::async, [this] { return Admin("PUT", "/api/portforwards/1", R"({"note":"during"})"); });
  const bool answered = put.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "the change waited for the refresh";
  EXPECT_EQ(put.get().status, 200);
  EXPECT_EQ(refreshing.get().status, 200);
  // The refresh's row follows the change's.
  EXPECT_LT(Int("SELECT id FROM audit_log WHERE action='port_forward.update'"),
            Int("SELECT id FROM audit_log WHERE action='dns.feeds.refresh_all'"));
}

}  // namespace
}  // namespace brx::api::testing
