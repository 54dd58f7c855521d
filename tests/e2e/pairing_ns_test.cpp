// Two real `brx serve` daemons, each in its own mount and network namespace with its own
// database and data directory, their WAN sides joined by one veth pair. Operators sign in
// over HTTPS with curl and pair the boxes through the pairing endpoints.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "support/eventually.h"
#include "support/skip.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "support/wg_setconf.h"

namespace {

using namespace std::chrono_literals;
using brx::Ctx;
using brx::Json;

// Demo database as seeded, without the GeoIP allow list (its country list is never fetched
// here, so it would shut the WAN) and with this box's addresses.
std::string BoxSQL(const std::string& wan1, const std::string& wan2, const std::string& lan) {
  return "UPDATE geoip_config SET enabled=0;"
         "UPDATE wan_ip SET address='" + wan1 + "', gateway=NULL WHERE id=1;"
         "UPDATE wan_ip SET address='" + wan2 + "' WHERE id=2;"
         "UPDATE lan_iface SET address='" + lan + "1', prefix=24;"
         "UPDATE port_forward SET lan_host='" + lan + "20' WHERE id=1;"
         "UPDATE port_forward SET lan_host='" + lan + "30' WHERE id=2;"
         "UPDATE never_block SET cidr='" + lan + "0/24';";
}

// The status is 0 when curl itself fails. The body holds the parsed JSON, or the raw reply text as
// a JSON string when it does not parse.
struct Reply {
  int status = 0;
  Json body;
};

// One daemon's sandbox, run by the pairing script under unshare. Its temp dir holds the script
// output, the daemon log, the database, the cookie jar, the last reply and the ready markers that
// the test and the script exchange.
class Box {
 public:
  Box(std::string name, std::string sql) : name_(std::move(name)), sql_(std::move(sql)) {}
  // Sends SIGTERM and polls for up to 15 seconds. It then falls back to SIGKILL and a blocking
  // wait, so the child is always reaped.
  ~Box() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      if (!brx::testing::Eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 15s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  // The seed SQL is passed to the script as an argument. A failed spawn fails the test and returns
  // from Start only.
  void Start() {
    const std::string script = BRX_SOURCE_DIR "/tests/e2e/pairing_ns.sh";
    pid_ = brx::testing::SpawnLogged(
        {"unshare", "-m", "-n", "--propagation", "private", "sh", script, BRX_BINARY, tmp_.path(), sql_},
        tmp_.File("script.out"));
    ASSERT_GT(pid_, 0);
  }
  // Also true once the child has exited, so the wait in SetUp ends early; SetUp then checks Exited
  // itself.
  bool SandboxReady() { return brx::fs::ReadFile(tmp_.File("sandbox-ready")).has_value() || Exited(); }
  void LinkReady() { brx::fs::WriteFileAtomic(tmp_.File("link-ready"), "", 0600); }
  // Reaps the child at most once. Afterwards pid_ is -1, so later calls return true and the
  // destructor sends no signal.
  bool Exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  pid_t Pid() const { return pid_; }
  // These nsenter options name the unshare child's namespaces through /proc. They only mean
  // something while that child runs.
  std::string NetNS() const { return "--net=/proc/" + std::to_string(pid_) + "/ns/net"; }
  std::string MountNS() const { return "--mount=/proc/" + std::to_string(pid_) + "/ns/mnt"; }

  Reply Http(const std::string& method, const std::string& path, const std::string& body = "") {
    // The same file is both the cookie source and the cookie jar, so the session from SignIn
    // carries over to every later call.
    std::vector<std::string> cmd = {"nsenter", NetNS(), "curl", "-sk", "--max-time", "90", "-o", tmp_.File("reply"),
                                    "-w", "%{http_code}", "-b", tmp_.File("jar"), "-c", tmp_.File("jar"), "-X", method};
    // An empty body sends neither a Content-Type header nor any data.
    if (!body.empty()) {
      for (const char* a : {"-H", "Content-Type: application/json", "--data-binary"}) cmd.push_back(a);
      cmd.push_back(body);
    }
    cmd.push_back("https://127.0.0.1:443" + path);
    auto r = brx::exec::RealRunner().Run(Ctx().WithTimeout(120s), cmd);
    Reply out;
    out.status = r.Ok() ? std::atoi(r.out.c_str()) : 0;
    std::string text = brx::fs::ReadFile(tmp_.File("reply")).value_or("");
    try {
      out.body = brx::ParseJSON(text);
    } catch (const std::exception&) {
      out.body = text;
    }
    return out;
  }
  // True only on 200. The session cookie lands in the jar for the calls that follow.
  bool SignIn() {
    return Http("POST", "/api/login", R"({"username":"admin","password":"pairing-e2e-password"})").status == 200;
  }
  // The status once no apply of the coordinator is pending and the last one that ended was
  // for the reason given.
  Json SettledStatus(const std::string& reason) {
    // A missing apply_pending counts as pending. On a timeout only an EXPECT fails, and the last
    // status seen is returned so the caller's checks still run.
    Json st;
    EXPECT_TRUE(brx::testing::Eventually(
        [&] {
          st = Http("GET", "/api/vpn/pairing/status").body;
          if (!st.is_object() || st.value("apply_pending", true)) return false;
          return st["last_apply"].is_object() && st["last_apply"].value("reason", "") == reason;
        },
        120s))
        << "box " << name_ << " never settled (" << reason << "): " << st.dump();
    return st;
  }

  // Reads the box's intent.db straight from the temp dir. Trailing newlines are cut, so a single
  // value compares as plain text such as "1".
  std::string Sql(const std::string& query) {
    auto r = brx::exec::RealRunner().Run(Ctx().WithTimeout(30s), {"sqlite3", tmp_.File("intent.db"), query});
    EXPECT_TRUE(r.Ok()) << query << "\n" << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // /etc/wireguard exists only in the box's mount namespace. The file is copied into the temp dir
  // so that WgSetConf can read it from outside.
  std::string WgConfFile() {
    auto r = brx::exec::RealRunner().Run(Ctx(), {"nsenter", MountNS(), "cat", "/etc/wireguard/wg0.conf"});
    EXPECT_TRUE(r.Ok()) << r.err;
    brx::fs::WriteFileAtomic(tmp_.File("wg0.conf"), r.out, 0600);
    return tmp_.File("wg0.conf");
  }
  std::string Log() { return brx::fs::ReadFile(tmp_.File("serve.err")).value_or(""); }
  std::string Output() {
    std::string s = "=== box " + name_ + "\n";
    for (const char* f : {"script.out", "serve.err"})
      s += std::string("--- ") + f + "\n" + brx::fs::ReadFile(tmp_.File(f)).value_or("(missing)\n");
    return s;
  }

 private:
  std::string name_, sql_;
  brx::testing::TempDir tmp_;
  pid_t pid_ = -1;
};

// A's first WAN address, as BoxSQL seeds it; B connects to this host.
constexpr const char* kWanA = "203.0.113.10";

class PairingTwoDaemons : public ::testing::Test {
 protected:
  // The skips run before Start, so a skipped test leaves both pids at -1 and the destructors do
  // nothing.
  void SetUp() override {
    if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for unshare -m -n";
    brx::exec::RealRunner run;
    if (!run.Run(Ctx(), {"unshare", "-m", "-n", "true"}).Ok()) BRX_SKIP(kPrerequisite) << "unshare -m -n is not permitted here";
    if (!run.Run(Ctx(), {"sh", "-c",
                         "command -v nft && command -v ip && command -v nsenter && command -v curl && "
                         "command -v sqlite3 && command -v wg && command -v wireguard-go"})
             .Ok())
      BRX_SKIP(kPrerequisite) << "nft, ip, nsenter, curl, sqlite3, wg or wireguard-go is missing";

    a.Start();
    b.Start();
    ASSERT_TRUE(brx::testing::Eventually([&] { return a.SandboxReady() && b.SandboxReady(); }, 120s))
        << Output();
    // Needed because SandboxReady also turns true when a box's script has died.
    ASSERT_FALSE(a.Exited() || b.Exited()) << Output();
    // One veth pair, one end in each box, both named wan0.
    auto link = run.Run(Ctx(), {"nsenter", a.NetNS(), "ip", "link", "add", "wan0", "type", "veth", "peer", "name",
                                "wan0", "netns", std::to_string(b.Pid())});
    ASSERT_TRUE(link.Ok()) << link.Describe() << link.err;
    // Only after the veth exists is each box told that its WAN link is there.
    a.LinkReady();
    b.LinkReady();
    // Sign-in is retried for up to 180 seconds while the daemon comes up. A box that exits ends
    // the wait and fails the assertion.
    for (Box* box : {&a, &b})
      ASSERT_TRUE(brx::testing::Eventually([&] { return box->SignIn() || box->Exited(); }, 180s) && !box->Exited())
          << "no sign-in\n" << Output();
  }

  // Opens a window on A once its apply admitted the pairing port; returns the code.
  std::string Open() {
    // The code is returned only once A's apply for the open window has settled. It is "" if the
    // reply lacks one.
    Reply r = a.Http("POST", "/api/vpn/pairing/open", "{}");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    Json st = a.SettledStatus("vpn pairing window open");
    EXPECT_TRUE(st.value("window_open", false)) << st.dump();
    return r.body.value("code", "");
  }
  // B is always the initiator, connecting to A's WAN address with the given code.
  Reply Connect(const std::string& code) {
    Json body = Json::object();
    body["host"] = kWanA;
    body["code"] = code;
    return b.Http("POST", "/api/vpn/pairing/connect", body.dump());
  }
  // Always differs from code in its first character. For example, code "AB12" with c 'A' gives
  // "ZB12".
  static std::string Wrong(const std::string& code, char c) {
    std::string w = code;
    w[0] = w[0] == c ? 'Z' : c;
    return w;
  }
  // A peer of some third site, added by the operator through the table API.
  void AddOtherSite(Box& box, const std::string& subnets) {
    // An enabled peer with no endpoint. Its subnets decide which box finds the collision.
    Json peer = {{"name", "site-old"},       {"public_key", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
                 {"endpoint_host", ""},      {"endpoint_port", 51820},
                 {"remote_subnets", subnets}, {"keepalive", 25},
                 {"acl_enabled", 0},          {"enabled", 1},
                 {"paired_utc", "2026-12-01T00:00:00Z"}};
    Reply r = box.Http("POST", "/api/vpn/peers", peer.dump());
    ASSERT_EQ(r.status / 100, 2) << r.body.dump() << Output();
  }
  std::string Output() { return a.Output() + b.Output(); }
  int Peers(Box& box) { return std::atoi(box.Sql("SELECT COUNT(*) FROM vpn_peer").c_str()); }

  Box a{"A", BoxSQL(kWanA, "203.0.113.11", "10.10.0.")};
  Box b{"B", BoxSQL("203.0.113.20", "203.0.113.21", "10.20.0.")};
};

TEST_F(PairingTwoDaemons, RefusalsStoreNothingThenThePairingCompletesOnBothSides) {
  // A subnet collision found by the responder: A already routes B's LAN to another site.
  AddOtherSite(a, "10.20.0.0/16");
  std::string code = Open();
  Reply r = Connect(code);
  EXPECT_EQ(a.SettledStatus("vpn pairing window closed").value("window_open", true), false)
      << "a refused pairing closes the window";
  EXPECT_EQ(r.status, 400) << r.body.dump();
  EXPECT_NE(r.body.value("error", "").find("subnet collision refused: advertised subnet 10.20.0.0/24 overlaps existing "
                                           "peer subnet 10.20.0.0/16"),
            std::string::npos)
      << r.body.dump();
  // After the refusal A holds only site-old, and B holds nothing.
  EXPECT_EQ(Peers(a), 1);
  EXPECT_EQ(Peers(b), 0);
  EXPECT_EQ(a.Sql("SELECT state FROM vpn_pairing ORDER BY id DESC LIMIT 1"), "aborted");
  // Removes site-old, whose id is the table's only one, so the later right-code pairing meets no
  // collision.
  ASSERT_EQ(a.Http("DELETE", "/api/vpn/peers/" + a.Sql("SELECT id FROM vpn_peer")).status / 100, 2) << Output();

  // A wrong code: B hears the handshake error, nobody stores anything, one attempt counts.
  code = Open();
  r = Connect(Wrong(code, 'A'));
  EXPECT_EQ(r.status, 400) << r.body.dump();
  EXPECT_EQ(r.body.value("error", "").rfind("pairing failed (wrong code or closed window): ", 0), 0u) << r.body.dump();
  EXPECT_EQ(Peers(a) + Peers(b), 0);
  // A wrong code keeps the window open and counts one attempt.
  EXPECT_EQ(a.Sql("SELECT state || ' ' || attempts FROM vpn_pairing ORDER BY id DESC LIMIT 1"), "open 1");
  // The code does not appear in plain text inside the stored hash.
  EXPECT_EQ(a.Sql("SELECT COUNT(*) FROM vpn_pairing WHERE code_hash LIKE '%" + code + "%'"), "0");

  // The right code through the same window.
  r = Connect(code);
  // The same window that took the wrong code still accepts the right one.
  ASSERT_EQ(r.status, 200) << r.body.dump() << Output();
  EXPECT_EQ(r.body.value("peer", ""), "site-203-0-113-10");
  const std::string fp = r.body.value("fingerprint", "");
  EXPECT_EQ(fp.size(), 39u) << fp;
  EXPECT_EQ(a.Sql("SELECT name || ' ' || endpoint_host || ':' || endpoint_port || ' ' || remote_subnets FROM vpn_peer"),
            "site-203-0-113-20 203.0.113.20:51820 10.20.0.0/24");
  EXPECT_EQ(b.Sql("SELECT name || ' ' || endpoint_host || ':' || endpoint_port || ' ' || remote_subnets FROM vpn_peer"),
            "site-203-0-113-10 203.0.113.10:51820 10.10.0.0/24");
  EXPECT_EQ(a.Sql("SELECT state FROM vpn_pairing ORDER BY id DESC LIMIT 1"), "consumed");

  // Both sides applied; the status tells the outcome and both tunnels are files wg accepts.
  for (Box* box : {&a, &b}) {
    // A's last apply closed its window, while B's applied the new peer.
    Json st = box->SettledStatus(box == &a ? "vpn pairing window closed" : "vpn peer paired");
    EXPECT_FALSE(st.value("window_open", true)) << st.dump();
    ASSERT_TRUE(st["peers"].is_array() && st["peers"].size() == 1) << st.dump();
    EXPECT_EQ(st["peers"][0].value("fingerprint", ""), fp);
    EXPECT_TRUE(st["last_apply"].is_object() && st["last_apply"].value("ok", false)) << st.dump() << Output();
    EXPECT_EQ(box->Sql("SELECT enabled FROM vpn_identity"), "1");
    Box& other = box == &a ? b : a;
    // wg must accept the generated file before its fields are compared.
    auto set = brx::testing::WgSetConf(box->WgConfFile());
    ASSERT_TRUE(set.Ok()) << set.Describe() << set.out << set.err;
    EXPECT_NE(set.out.find("PublicKey = " + other.Sql("SELECT public_key FROM vpn_identity")), std::string::npos)
        << set.out;
    EXPECT_NE(set.out.find(box == &a ? "Endpoint = 203.0.113.20:51820" : "Endpoint = 203.0.113.10:51820"),
              std::string::npos)
        << set.out;
    EXPECT_NE(set.out.find(box == &a ? "AllowedIPs = 10.20.0.0/24" : "AllowedIPs = 10.10.0.0/24"), std::string::npos)
        << set.out;
  }
  // The audit trail names the peer, never the code.
  EXPECT_EQ(b.Sql("SELECT COUNT(*) FROM audit_log WHERE action='vpn.pairing_connect'"), "1");
  for (Box* box : {&a, &b}) {
    // The code must appear in neither the audit details nor either daemon's log.
    EXPECT_EQ(box->Sql("SELECT COUNT(*) FROM audit_log WHERE detail LIKE '%" + code + "%'"), "0");
    EXPECT_EQ(box->Log().find(code), std::string::npos) << "the code reached the log";
  }
  EXPECT_NE(a.Log().find("[pairing] peer site-203-0-113-20 written (responder side), fingerprint " + fp),
            std::string::npos)
      << a.Log();
  EXPECT_NE(b.Log().find("[pairing] peer site-203-0-113-10 written (initiator side), fingerprint " + fp),
            std::string::npos)
      << b.Log();
}

TEST_F(PairingTwoDaemons, FiveWrongCodesLockTheWindow) {
  const std::string code = Open();
  for (int i = 0; i < 5; ++i) {
    Reply r = Connect(Wrong(code, static_cast<char>('A' + i)));
    EXPECT_EQ(r.status, 400) << r.body.dump();
    EXPECT_EQ(r.body.value("error", "").rfind("pairing failed (wrong code or closed window): ", 0), 0u)
        << r.body.dump();
  }
  // This test opens one window only, so vpn_pairing holds a single row.
  EXPECT_EQ(a.Sql("SELECT state || ' ' || attempts FROM vpn_pairing"), "aborted 5");
  EXPECT_FALSE(a.SettledStatus("vpn pairing window closed").value("window_open", true));
  // Locked out: even the right code no longer reaches a listener.
  Reply r = Connect(code);
  EXPECT_EQ(r.status, 400) << r.body.dump();
  EXPECT_EQ(Peers(a) + Peers(b), 0);
}

TEST_F(PairingTwoDaemons, ACollisionFoundByTheInitiatorIsRefusedOnBothSides) {
  // B already routes A's LAN to another site: B refuses after reading A's answer, and A,
  // told so, stores nothing and closes its window.
  AddOtherSite(b, "10.10.0.0/16");
  // B refuses only after reading A's answer, so A's window was used. A stores nothing, and B keeps
  // only site-old.
  Reply r = Connect(Open());
  EXPECT_EQ(r.status, 400) << r.body.dump();
  EXPECT_EQ(r.body.value("error", "").rfind("subnet collision refused: advertised subnet 10.10.0.0/24 overlaps "
                                            "existing peer subnet 10.10.0.0/16",
                                            0),
            0u)
      << r.body.dump();
  EXPECT_EQ(Peers(a), 0);
  EXPECT_EQ(Peers(b), 1);
  EXPECT_FALSE(a.SettledStatus("vpn pairing window closed").value("window_open", true));
  EXPECT_EQ(a.Sql("SELECT state FROM vpn_pairing ORDER BY id DESC LIMIT 1"), "aborted");
}

}  // namespace
