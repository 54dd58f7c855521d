// The generic table engine over real HTTP on loopback, with a dry applier (and, for the
// gate's failures, a non-dry one whose `nft -c` a test decides).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "api/gate.h"
#include "auth/password.h"
#include "common/fsutil.h"
#include "api/routes.h"
#include "api/tables.h"
#include "fixture.h"

namespace brx::api::testing {
namespace {

// Fixture for the table tests: a signed-in server on loopback plus readers of the store and of the
// saved intent. The tests compare that intent before and after a refused request to show that
// nothing was stored.
class Engine : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // Every test here starts from a served, signed-in fixture; Admin calls in the tests rely on
    // it.
    ServeSignedIn();
  }
  // Dereferences the row without a check, which holds for the COUNT(*) queries it is given, since
  // those always return one row.
  int64_t Count(const std::string& sql, const store::SqlArgs& args = {}) {
    return store::AsInt((*st->DB().QueryRow(sql, args))[0]);
  }
  std::string Text(const std::string& sql, const store::SqlArgs& args = {}) {
    auto r = st->DB().QueryRow(sql, args);
    return r ? store::AsText((*r)[0]) : "<none>";
  }
  int64_t WanID() {
    auto r = Admin("POST", "/api/wanips", R"({"address":"203.0.113.5","prefix":29,"is_primary":1})");
    EXPECT_EQ(r.status, 201) << r.body;
    return ParseJSON(r.body)["id"].get<int64_t>();
  }
  // The whole stored intent as JSON. Two equal strings mean a refused request changed nothing the
  // applier reads.
  std::string IntentJSON() { return st->LoadIntent(Ctx()).JSON(); }
};

TEST_F(Engine, EveryGenericRouteIsServed) {
  // Only routes named crud… or singleton… are checked. rfind(prefix, 0) == 0 is a starts-with
  // test, so for example "crud.users" is kept and "login" is skipped.
  for (const auto& r : Routes()) {
    if (r.name.rfind("crud", 0) != 0 && r.name.rfind("singleton", 0) != 0) continue;
    std::string p = r.pattern;
    // Only the first {id} is filled. A pattern such as /api/portforwards/{id} is asked as
    // /api/portforwards/99, an id the test never created.
    if (auto i = p.find("{id}"); i != std::string::npos) p.replace(i, 4, "99");
    const std::string m(mgmt::http::to_string(r.method));
    // GET and DELETE go without a body; every other method sends an empty object. Refusals such as
    // 400 for missing fields are allowed, because only 501, 404 and 500 are ruled out.
    auto reply = Admin(m, p, m == "GET" || m == "DELETE" ? "" : "{}");
    EXPECT_NE(reply.status, 501) << m << " " << p;
    EXPECT_NE(reply.status, 404) << m << " " << p;
    EXPECT_NE(reply.status, 500) << m << " " << p << " " << reply.body;
  }
}

TEST_F(Engine, PortForwardCreateStoresWholeNumbersAsIntegersAndApplies) {
  const int64_t wan = WanID();
  auto r = Admin("POST", "/api/portforwards",
                fmt::format(R"({{"wan_ip_id":{},"proto":"tcp","wan_port":443,"lan_host":"192.168.1.10","lan_port":8443.0}})", wan));
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t id = ParseJSON(r.body)["id"].get<int64_t>();
  // wan_port went in as the number 443; these two lines pin both its text and the SQLite storage
  // type it ended up with.
  EXPECT_EQ(Text("SELECT wan_port FROM port_forward WHERE id=?", {id}), "443");
  EXPECT_EQ(Text("SELECT typeof(wan_port) FROM port_forward WHERE id=?", {id}), "text");
  EXPECT_EQ(Text("SELECT lan_port FROM port_forward WHERE id=?", {id}), "8443");
  EXPECT_EQ(Text("SELECT label FROM config_snapshot ORDER BY id DESC LIMIT 1"), "port_forward change");
  EXPECT_EQ(Text("SELECT action FROM audit_log ORDER BY id DESC LIMIT 1"), "port_forward.create");
  // The rendered ruleset of that dry apply carries the forward.
  std::ifstream f(tmp.File("data") + "/ruleset.nft.staged");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("192.168.1.10"), std::string::npos);

  // The "id":77 in the body does not renumber the row: the list below still shows the old id.
  EXPECT_EQ(Admin("PUT", "/api/portforwards/" + std::to_string(id), R"({"id":77,"lan_port":"9443"})").status, 200);
  EXPECT_EQ(Text("SELECT lan_port FROM port_forward WHERE id=?", {id}), "9443");
  // An update of an id with no row is answered with the plain ok reply, not with an error.
  EXPECT_EQ(Admin("PUT", "/api/portforwards/999", R"({"lan_port":"9443"})").body, "{\"ok\":true}\n");
  auto list = ParseJSON(Admin("GET", "/api/portforwards").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
}

// Forwards the ruleset would take but that can never work: a second forward of the same WAN
// address, protocol and ports (shadowed by the first), one to the box itself, and ranges of
// different sizes. Each is refused with its reason; nothing is stored or audited.
TEST_F(Engine, PortForwardsThatCannotWorkAreRefused) {
  const int64_t wan = WanID();
  // A second WAN address, so that a forward on a different address can share ports with the range
  // below.
  const int64_t wan2 = ParseJSON(Admin("POST", "/api/wanips", R"({"address":"203.0.113.6","prefix":29})").body)["id"].get<int64_t>();
  st->DB().Exec("INSERT OR REPLACE INTO lan_iface(id,address,prefix) VALUES(1,'192.168.1.1',24)");
  st->DB().Exec("INSERT INTO lan_subnet(address,prefix) VALUES('10.0.5.1',24)");
  auto forward = [&](const std::string& proto, const std::string& wanPort, const std::string& host,
                     const std::string& lanPort, int enabled = 1, int64_t wanID = 0) {
    return fmt::format(R"({{"wan_ip_id":{},"proto":"{}","wan_port":"{}","lan_host":"{}","lan_port":"{}","enabled":{}}})",
                       wanID ? wanID : wan, proto, wanPort, host, lanPort, enabled);
  };
  auto create = [&](const std::string& body) {
    auto r = Admin("POST", "/api/portforwards", body);
    EXPECT_EQ(r.status, 201) << body << " " << r.body;
    return r.status == 201 ? ParseJSON(r.body)["id"].get<int64_t>() : 0;
  };
  // The range forward that the overlap cases collide with. Its id goes into the expected message.
  const int64_t range = create(forward("tcp", "8000-8100", "192.168.1.10", "8000-8100"));
  create(forward("udp", "8000-8100", "192.168.1.10", "8000-8100"));      // another protocol
  // Same protocol and port as the range, but on wan2, so there is no overlap.
  create(forward("tcp", "8000", "192.168.1.12", "80", 1, wan2));          // another WAN address
  // 8101 is one past the end of 8000-8100, so it is allowed. The PUT cases below move it onto
  // 8100.
  const int64_t next = create(forward("tcp", "8101", "192.168.1.11", "80"));
  // tcp 8000 lies inside the range but is switched off, so it is stored. Switching it on is
  // refused below.
  const int64_t spare = create(forward("tcp", "8000", "192.168.1.12", "80", 0));  // switched off
  // Counted after the allowed creates, so each refused case must leave both counts exactly as they
  // are here.
  const int64_t rows = Count("SELECT COUNT(*) FROM port_forward");
  const int64_t audits = Count("SELECT COUNT(*) FROM audit_log");

  const std::string overlap =
      "External port \"8100\" (tcp) overlaps port forward " + std::to_string(range) +
      " (port \"8000-8100\") on the same WAN address: only one of them would ever get the traffic";
  struct Case {
    std::string method, path, body, error;
  };
  const std::string pf = "/api/portforwards";
  // The cases, top to bottom. 8100 is the range's last port. 7990-8000 shares port 8000. 8060-8050
  // is written high to low but still lies inside the range. 101 ports do not map onto 51. One port
  // does not map onto two. The last three creates target LAN, subnet and wan2 addresses of the box
  // itself.
  const std::vector<Case> cases = {
      {"POST", pf, forward("tcp", "8100", "192.168.1.11", "80"), overlap},
      {"POST", pf, forward("tcp", "7990-8000", "192.168.1.11", "7990-8000"), ""},
      {"POST", pf, forward("tcp", "8060-8050", "192.168.1.11", "8050-8060"), ""},
      {"POST", pf, forward("tcp", "20000-20100", "192.168.1.11", "20000-20050"),
       "External port \"20000-20100\" (101 ports) and internal port \"20000-20050\" (51 ports) differ in size: a "
       "range forwards onto a range of the same size"},
      {"POST", pf, forward("tcp", "9000", "192.168.1.11", "9000-9001"), ""},
      {"POST", pf, forward("tcp", "9000", "192.168.1.1", "22"),
       "Internal host \"192.168.1.1\" is this box's own address: forward to a host on the LAN"},
      {"POST", pf, forward("tcp", "9000", "10.0.5.1", "22"), ""},
      {"POST", pf, forward("udp", "9000", "203.0.113.6", "22"), ""},
      // Updates are checked as the row would be stored.
      {"PUT", pf + "/" + std::to_string(spare), R"({"enabled":1})", ""},
      {"PUT", pf + "/" + std::to_string(next), R"({"wan_port":"8100"})", overlap},
      {"PUT", pf + "/" + std::to_string(next), R"({"lan_port":"80-81"})", ""},
      {"PUT", pf + "/" + std::to_string(next), R"({"lan_host":"203.0.113.5"})", ""},
  };
  const std::string before = IntentJSON();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = Admin(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // value() gives "" when the reply has no error key, so a 400 without a reason fails the else
    // branch.
    const std::string err = ParseJSON(r.body).value("error", "");
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error);
    } else {
      EXPECT_FALSE(err.empty());
    }
  }
  // Same intent, rows and audit count: no refused case was half stored.
  EXPECT_EQ(IntentJSON(), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM port_forward"), rows);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), audits);

  // What stays allowed: a forward's own range again, a change that touches nothing checked,
  // switching a forward off, and ranges of the same size in either order.
  EXPECT_EQ(Admin("PUT", pf + "/" + std::to_string(range), R"({"wan_port":"8000-8100","lan_host":"192.168.1.20"})").status, 200);
  EXPECT_EQ(Admin("PUT", pf + "/" + std::to_string(spare), R"({"note":"kept for later"})").status, 200);
  // With the range switched off, the spare forward on port 8000 no longer overlaps, so enabling it
  // next succeeds.
  EXPECT_EQ(Admin("PUT", pf + "/" + std::to_string(range), R"({"enabled":0})").status, 200);
  EXPECT_EQ(Admin("PUT", pf + "/" + std::to_string(spare), R"({"enabled":1})").status, 200);
  // 30100-30000 and 40000-40100 are both 101 ports, so the order the ends are written in does not
  // matter.
  create(forward("tcp", "30100-30000", "192.168.1.13", "40000-40100"));
}

TEST_F(Engine, RefusedRequestsStoreAndAuditNothing) {
  const int64_t audits = Count("SELECT COUNT(*) FROM audit_log");
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // "[1]" and "null" are valid JSON but not objects, so both get "bad json". A null field and a
  // blank username count as missing. A body whose only field is id has nothing to set. false
  // counts as 0. The huge syn_rate is above the signed 64-bit range. A blank password sets
  // nothing. root is not a role.
  const std::vector<Case> cases = {
      {"POST", "/api/blocked", R"({"address":"2001:db8::9"})", 400,
       "\"2001:db8::9\" is an IPv6 address; this box's firewall takes IPv4 here"},
      {"POST", "/api/blocked", "[1]", 400, "bad json"},
      {"POST", "/api/blocked", "null", 400, "bad json"},
      {"POST", "/api/portforwards", R"({"lan_host":"1.2.3.4"})", 400, "A required field is missing: wan_ip_id"},
      {"POST", "/api/portforwards", R"({"wan_ip_id":1,"proto":"tcp","wan_port":"80","lan_host":null,"lan_port":"80"})",
       400, "A required field is missing: lan_host"},
      {"PUT", "/api/wanips/1", R"({"address":null})", 400, "A required field is missing: address"},
      {"PUT", "/api/users/1", R"({"username":" "})", 400, "A required field is missing: username"},
      {"PUT", "/api/system", R"({"id":5})", 400, "no valid columns"},
      {"POST", "/api/snapshots-list", "{}", 405, "resource is read-only"},
      {"DELETE", "/api/snapshots-list/1", "", 405, "resource is read-only"},
      {"PUT", "/api/attack", R"({"syn_rate":0})", 400,
       "SYN rate must be at least 1 per second (0 would leave the SYN flood meter out)"},
      {"PUT", "/api/attack", R"({"syn_rate":false})", 400,
       "SYN rate must be at least 1 per second (0 would leave the SYN flood meter out)"},
      {"PUT", "/api/attack", R"({"syn_rate":12117622963692007877})", 400, "syn_rate must be a whole number"},
      {"PUT", "/api/users/1", R"({"password":"   "})", 400, "no valid columns"},
      {"PUT", "/api/users/1", R"({"role":"root"})", 400, "Role must be admin or readonly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = Admin(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ParseJSON(r.body)["error"], c.error);
  }
  // The IPv6 address and the two non-object bodies all went to /api/blocked. None of them may
  // leave a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blocked_ip"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), audits);
}

// A change the database or the validation refuses stores nothing, and so leaves no audit
// row (which the syslog forwarder would send on) and no "audit:" line.
TEST_F(Engine, RefusedChangesLeaveNoAuditRow) {
  // Shared with the server, which outlives this body until the fixture's tear-down.
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  // A shared_ptr, because the server may still call the hook after this body's locals are gone.
  auto seen = std::make_shared<Lines>();
  hooks.Log = [seen](std::string_view l) {
    std::lock_guard lk(seen->mu);
    seen->all.emplace_back(l);
  };
  // The hook is set before Rewire, the same order every hook change in this file keeps.
  Rewire();
  const int64_t wan = WanID();
  const int64_t audits = Count("SELECT COUNT(*) FROM audit_log");
  const int64_t forwards = Count("SELECT COUNT(*) FROM port_forward");
  {
    std::lock_guard lk(seen->mu);
    // WanID's own successful create may have logged an audit line. Clearing here means only the
    // refused cases are checked.
    seen->all.clear();
  }
  const struct {
    std::string path, body, error;
  } cases[] = {
      {"/api/wanips", R"({"address":"203.0.113.5"})", "That entry already exists."},
      {"/api/portforwards",
       fmt::format(R"({{"wan_ip_id":{},"proto":"any","wan_port":"80","lan_host":"192.168.1.2","lan_port":"80"}})", wan),
       "Protocol must be tcp or udp"},
      {"/api/portforwards", R"({"wan_ip_id":42,"proto":"tcp","wan_port":"80","lan_host":"192.168.1.2","lan_port":"80"})",
       "That references something that does not exist (check the linked item)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = Admin("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ParseJSON(r.body)["error"], c.error);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), audits);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM port_forward"), forwards);
  std::lock_guard lk(seen->mu);
  // rfind(…, 0) is a starts-with test: no logged line may begin with "audit: ".
  for (const auto& l : seen->all) EXPECT_EQ(l.rfind("audit: ", 0), std::string::npos) << l;
}

TEST_F(Engine, UsersAreMaskedPreparedAndProtected) {
  // pw_hash and totp_enabled in the body are ignored. The hash comes from password, and two-factor
  // stays off, as the next two lines check.
  auto r = Admin("POST", "/api/users",
                R"({"username":"ops","password":"s3cret pass","role":"readonly","pw_hash":"x","totp_enabled":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t ops = ParseJSON(r.body)["id"].get<int64_t>();
  EXPECT_EQ(Text("SELECT totp_enabled FROM admin_user WHERE id=?", {ops}), "0");
  // The first 10 characters of the stored hash are the argon2id prefix, so the hash was made from
  // the password and not copied from the body.
  EXPECT_EQ(Text("SELECT substr(pw_hash,1,10) FROM admin_user WHERE id=?", {ops}), "$argon2id$");
  // The audit detail masks the hash as "(set)" and carries no plaintext password key.
  const auto detail = ParseJSON(Text("SELECT detail FROM audit_log WHERE action='admin_user.create'"));
  EXPECT_EQ(detail["pw_hash"], "(set)");
  EXPECT_FALSE(detail.contains("password"));
  // No apply for account changes.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM config_snapshot"), 0);

  auto list = ParseJSON(Admin("GET", "/api/users").body);
  // Two accounts: the fixture's signed-in admin and ops. The second entry shows the masked hash
  // and an emptied TOTP secret.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["pw_hash"], "(set)");
  EXPECT_EQ(list[1]["totp_secret"], "");

  // The only admin can neither go nor lose the role, by DELETE or PUT.
  EXPECT_EQ(Admin("DELETE", "/api/users/1").status, 409);
  auto demote = Admin("PUT", "/api/users/1", R"({"role":"readonly"})");
  EXPECT_EQ(demote.status, 409);
  EXPECT_EQ(ParseJSON(demote.body)["error"].get<std::string>().rfind("Cannot demote the last admin", 0), 0u);
  EXPECT_EQ(Text("SELECT role FROM admin_user WHERE id=1"), "admin");

  // A password change and a deletion end the account's sessions.
  const std::string opsCookie = SignIn("ops", "s3cret pass");
  EXPECT_EQ(As(opsCookie, "GET", "/api/me").status, 200);
  // A password change ends the sessions of ops, so its old cookie is refused afterwards while a
  // fresh sign-in works.
  EXPECT_EQ(Admin("PUT", "/api/users/" + std::to_string(ops), R"({"password":"new pass 2"})").status, 200);
  EXPECT_EQ(As(opsCookie, "GET", "/api/me").status, 401);
  const std::string again = SignIn("ops", "new pass 2");
  EXPECT_EQ(As(again, "GET", "/api/me").status, 200);
  EXPECT_EQ(Admin("DELETE", "/api/users/" + std::to_string(ops)).status, 200);
  EXPECT_EQ(As(again, "GET", "/api/me").status, 401);
}

// Every way the API gives an account a password holds to the same length rule, and a refusal
// stores nothing: no account, no changed hash, no ended session.
TEST_F(Engine, PasswordsKeepToTheOneRule) {
  const std::string rule(auth::kPasswordRule);
  const int64_t rootID = store::AsInt((*st->DB().QueryRow("SELECT id FROM admin_user WHERE username='root'"))[0]);
  const std::string rootHash = Text("SELECT pw_hash FROM admin_user WHERE id=?", {rootID});
  const std::string root = "/api/users/" + std::to_string(rootID);
  struct Case {
    std::string method, path, password;
  };
  // "abc" (3) and "seven77" (7) are too short and 1025 characters too long. Together with the 8-
  // and 1024-character successes below, these fix the allowed lengths.
  const Case refused[] = {
      {"POST", "/api/users", "abc"},
      {"POST", "/api/users", "seven77"},
      {"POST", "/api/users", std::string(1025, 'x')},
      {"PUT", root, "abc"},
      {"PUT", root, std::string(1025, 'x')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.password.size()));
    // Each body also carries username "ops". The check that root keeps its name shows a refused
    // PUT set no field at all.
    auto r = Admin(c.method, c.path, MarshalJSON(Json{{"username", "ops"}, {"password", c.password}}));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ParseJSON(r.body)["error"], rule);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM admin_user"), 1);
  EXPECT_EQ(Text("SELECT pw_hash FROM admin_user WHERE id=?", {rootID}), rootHash);
  EXPECT_EQ(Text("SELECT username FROM admin_user WHERE id=?", {rootID}), "root");
  // The admin's own session survived the refused password changes to its account.
  EXPECT_EQ(Admin("GET", "/api/me").status, 200);

  // The edges themselves are allowed.
  auto made = Admin("POST", "/api/users", MarshalJSON(Json{{"username", "ops"}, {"password", "eight888"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string ops = "/api/users/" + std::to_string(ParseJSON(made.body)["id"].get<int64_t>());
  const std::string longest(1024, 'y');
  EXPECT_EQ(Admin("PUT", ops, MarshalJSON(Json{{"password", longest}})).status, 200);
  EXPECT_EQ(Login("ops", longest).status, 200);
}

// The box must stay manageable: the last enabled listener can be neither switched off nor
// deleted, as the last admin cannot go.
TEST_F(Engine, TheLastEnabledListenerStays) {
  struct Case {
    const char* method;
    std::string path, body, error;
  };
  // Three spellings of off, each refused: 0, false alongside a port change, and the string "0".
  // Deletion is refused with its own message.
  auto refusals = [](const std::string& iface) {
    const std::string off = "Cannot switch off the last enabled management listener";
    return std::vector<Case>{
        {"PUT", "/api/mgmt/" + iface, R"({"enabled":0})", off},
        {"PUT", "/api/mgmt/" + iface, R"({"enabled":false,"port":4443})", off},
        {"PUT", "/api/mgmt/" + iface, R"({"enabled":"0"})", off},
        {"DELETE", "/api/mgmt/" + iface, "", "Cannot delete the last enabled management listener"},
    };
  };
  auto expectRefused = [&](const std::string& iface) {
    const int64_t snaps = Count("SELECT COUNT(*) FROM config_snapshot");
    for (const auto& c : refusals(iface)) {
      // c.method is a const char*, so " " + c.body is built as a std::string first. Adding two
      // pointers would not compile.
      SCOPED_TRACE(c.method + (" " + c.body));
      auto r = Admin(c.method, c.path, c.body);
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(ParseJSON(r.body)["error"].get<std::string>().rfind(c.error, 0), 0u) << r.body;
      // Checked after every case: exactly one enabled row for that listener remains.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM mgmt_listener WHERE iface=? AND enabled=1", {iface}), 1);
    }
    // No snapshot was taken, so none of the refusals reached an apply.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM config_snapshot"), snaps);
  };
  expectRefused("lan");
  // Other changes of the last listener stand.
  EXPECT_EQ(Admin("PUT", "/api/mgmt/lan", R"({"enabled":1,"port":4443})").status, 200);

  // With a second listener on, the first may go; then the second is the last. (The WAN
  // listener asks for an admin with two-factor auth first.)
  st->DB().Exec("UPDATE admin_user SET totp_enabled=1, totp_secret='JBFHX9CSUMMI2IFV' WHERE username='root'");
  EXPECT_EQ(Admin("PUT", "/api/mgmt/wan", R"({"enabled":1})").status, 200);
  // With WAN on, LAN may be switched off. From here on, WAN is the last enabled listener.
  EXPECT_EQ(Admin("PUT", "/api/mgmt/lan", R"({"enabled":0})").status, 200);
  expectRefused("wan");
  // A disabled listener may be deleted even while another is the last enabled one.
  EXPECT_EQ(Admin("DELETE", "/api/mgmt/lan").status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mgmt_listener"), 1);
}

TEST_F(Engine, SecretsSentBackAsSetStayStored) {
  const std::string priv = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
  const std::string pub = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  ASSERT_EQ(Admin("PUT", "/api/vpn/identity", fmt::format(R"({{"private_key":"{}","public_key":"{}"}})", priv, pub)).status, 200);
  // The private key comes back masked. The whole masked object is sent back with one changed
  // field.
  auto got = ParseJSON(Admin("GET", "/api/vpn/identity").body);
  EXPECT_EQ(got["private_key"], "(set)");
  got["listen_port"] = 51000;
  EXPECT_EQ(Admin("PUT", "/api/vpn/identity", MarshalJSON(got)).status, 200);
  // Sending "(set)" back leaves the stored key as it was, while the other field changes.
  EXPECT_EQ(Text("SELECT private_key FROM vpn_identity WHERE id=1"), priv);
  EXPECT_EQ(Text("SELECT listen_port FROM vpn_identity WHERE id=1"), "51000");
  EXPECT_EQ(ParseJSON(Text("SELECT detail FROM audit_log ORDER BY id DESC LIMIT 1"))["private_key"], "(set)");
}

TEST_F(Engine, BlockedDefaultsAndDnsClientCleanUp) {
  ASSERT_EQ(Admin("POST", "/api/blocked", R"({"address":"203.0.113.9"})").status, 201);
  EXPECT_EQ(Text("SELECT source FROM blocked_ip"), "manual");
  // created_utc gets a 20-character timestamp by default, the same length as the literal written
  // in ChangeUndo below.
  EXPECT_EQ(Text("SELECT length(created_utc) FROM blocked_ip"), "20");
  EXPECT_EQ(Text("SELECT label FROM config_snapshot ORDER BY id DESC LIMIT 1"), "manual block change");

  auto r = Admin("POST", "/api/dns/clients", R"({"name":"tablet","identifier":"192.168.1.50","identifier_type":"ip"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t cid = ParseJSON(r.body)["id"].get<int64_t>();
  // Rows hanging off the client are written straight to the database. Deleting the client through
  // the API must remove them.
  st->DB().Exec("INSERT INTO dns_blocked_service(service,client_id,enabled) VALUES('tiktok',?,1)", {cid});
  st->DB().Exec("INSERT INTO dns_client_category(client_id,category,enabled) VALUES(?,'ads',1)", {cid});
  EXPECT_EQ(Admin("DELETE", "/api/dns/clients/" + std::to_string(cid)).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_blocked_service WHERE client_id=?", {cid}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_client_category WHERE client_id=?", {cid}), 0);

  // The key column of a listener is never set by an update.
  EXPECT_EQ(Admin("PUT", "/api/mgmt/lan", R"({"iface":"wan","port":444})").status, 200);
  EXPECT_EQ(Text("SELECT port FROM mgmt_listener WHERE iface='lan'"), "444");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mgmt_listener WHERE iface='wan' AND port=444"), 0);
}

TEST_F(Engine, HooksFollowTheReason) {
  // Counters for the three hooks, checked after each change to see which reasons fire which hooks.
  int refetch = 0, kick = 0, filter = 0;
  WireRefetchFeeds([&] { ++refetch; });
  WireKickDNSFeeds([&] { ++kick; });
  WireApplyFilterConfig([&] { ++filter; });
  // The DNS config change fires each hook once.
  EXPECT_EQ(Admin("PUT", "/api/dns/config", R"({"safe_search":1})").status, 200);
  EXPECT_EQ(std::tie(refetch, kick, filter), std::make_tuple(1, 1, 1));
  EXPECT_EQ(Admin("POST", "/api/geoip/countries", R"({"cc":"DE","enabled":1})").status, 201);
  EXPECT_EQ(Admin("PUT", "/api/threat/rules/99", R"({"note":"x"})").status, 200);
  // A geoip country and a threat rule each refetch feeds (1 → 3) but do not kick.
  EXPECT_EQ(std::tie(refetch, kick), std::make_tuple(3, 1));
  EXPECT_EQ(Admin("POST", "/api/bandwidth", R"({"lan_ip":"192.168.1.20","up_kbit":500})").status, 201);
  // A bandwidth row fires neither hook.
  EXPECT_EQ(std::tie(refetch, kick), std::make_tuple(3, 1));
  // A blocking rule kicks the feed worker through the gate only; an allow rule once more.
  EXPECT_EQ(Admin("POST", "/api/dns/rules", R"({"kind":"allow","pattern":"ok.example.com"})").status, 201);
  // The allow rule adds two kicks, 1 → 3: one through the gate and one more.
  EXPECT_EQ(kick, 3);
  const int64_t snaps = Count("SELECT COUNT(*) FROM config_snapshot");
  EXPECT_EQ(Admin("PUT", "/api/integration", R"({"syslog_port":1514})").status, 200);
  EXPECT_EQ(Admin("PUT", "/api/logs/retention/traffic", R"({"retain_days":7})").status, 200);
  // Integration and retention settings are saved without an apply, so no snapshot is added.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM config_snapshot"), snaps);
}

// The nightly exports carry secrets: the directory follows the rule of the log relocation.
TEST_F(Engine, ExportPathRefusesSystemDirectories) {
  const std::string kept = Text("SELECT COALESCE(export_path,'') FROM integration_config WHERE id=1");
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // /mnt/../etc is refused as /etc, so ".." is resolved before the check. A relative path gets its
  // own message.
  const Case cases[] = {
      {"/etc/cron.d", 400, "export_path \"/etc/cron.d\" is a system directory"},
      {"/usr/lib/x", 400, "export_path \"/usr/lib/x\" is a system directory"},
      {"/var/lib", 400, "export_path \"/var/lib\" is a system directory"},
      {"/mnt/../etc", 400, "export_path \"/mnt/../etc\" is a system directory"},
      {"exports", 400, "export_path \"exports\" must be an absolute path (e.g. /mnt/exports)"},
  };
  for (const auto& c : cases) {
    auto r = Admin("PUT", "/api/integration", MarshalJSON(Json{{"export_enabled", 1}, {"export_path", c.path}}));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, MarshalJSON(Json{{"error", c.error}}) + "\n") << c.path;
  }
  // After all the refusals the stored path is still the one read at the start.
  EXPECT_EQ(Text("SELECT COALESCE(export_path,'') FROM integration_config WHERE id=1"), kept);
  EXPECT_EQ(Admin("PUT", "/api/integration", R"({"export_path":"/srv/exports"})").status, 200);
  EXPECT_EQ(Text("SELECT export_path FROM integration_config WHERE id=1"), "/srv/exports");
}

TEST_F(Engine, CapacityGuardRefusesEnablingPastTheCeiling) {
  // The RAM probe reports 525 MB, which the guard's message below turns into its domain ceiling.
  hooks.Caps.RAMProbe = [] { return int64_t{525}; };
  Rewire();
  st->DB().Exec("DELETE FROM dns_feed");
  st->DB().Exec("INSERT INTO dns_feed(id,name,category,url,enabled,rule_count) VALUES(1,'a','ads','https://a.example/',0,0)");
  st->DB().Exec("INSERT INTO dns_feed(id,name,category,url,enabled,rule_count) VALUES(2,'b','ads','https://b.example/',0,0)");
  // Two disabled feeds with no rule counts still go over the ceiling. The message gives both the
  // estimate and the limit.
  EXPECT_EQ(srv->Common().capacityGuard({1, 2}),
            "This selection needs ~240,000 domains / ~560 MB, but this box safely holds ~100,000 domains (525 MB RAM). "
            "Disable some feeds, or run it on a box with more RAM.");
  EXPECT_EQ(srv->Common().capacityGuard({}), "");
  st->DB().Exec("UPDATE dns_feed SET rule_count=125000 WHERE id=1");
  // 125,000 rules passes and 125,002 fails, so the ceiling sits between them.
  EXPECT_EQ(srv->Common().capacityGuard({1}), "");  // exactly the ceiling
  st->DB().Exec("UPDATE dns_feed SET rule_count=125002 WHERE id=1");
  EXPECT_NE(srv->Common().capacityGuard({1}), "");
  auto r = Admin("PUT", "/api/dns/feeds/1", R"({"enabled":true})");
  // Enabling over the ceiling is refused with 409, and the feed stays off.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Text("SELECT enabled FROM dns_feed WHERE id=1"), "0");
  st->DB().Exec("UPDATE dns_feed SET rule_count=1000 WHERE id=1");
  // The string "1" enables the feed once it is small enough.
  EXPECT_EQ(Admin("PUT", "/api/dns/feeds/1", R"({"enabled":"1"})").status, 200);
  st->SetMeta("dns_active_domains", "100001");
  // The meta count of active domains is one past 100,000. Feed 1 alone, though already on, is then
  // over.
  EXPECT_NE(srv->Common().capacityGuard({1}), "");  // already on, but loaded alone is over
}

// The gate with a non-dry applier whose ruleset check refuses a ruleset holding `poison`.
class Gate : public Engine {
 protected:
  // Real applies are made, with the fake nft below deciding the check.
  void SetUp() override {
    Engine::SetUp();
    app->DryRun = false;
    // The fake reads the ruleset file named as the last argument and fails only when that file
    // contains poison. An empty poison passes every ruleset.
    runner.On({"nft", "-c"}, [this](const exec::Cmd& cmd) {
      exec::Result r;
      std::ifstream f(cmd.argv.back());
      std::stringstream ss;
      ss << f.rdbuf();
      if (!poison.empty() && ss.str().find(poison) != std::string::npos) {
        r.status = 1;
        r.err = "Error: syntax error, unexpected junk";
      }
      return r;
    });
    // Log lines may arrive from server threads, so they are collected under mu.
    hooks.Log = [this](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
    };
    Rewire();
  }
  std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    for (const auto& row : st->DB().Query("SELECT label FROM config_snapshot ORDER BY id")) out.push_back(store::AsText(row[0]));
    return out;
  }
  std::string poison;
  std::mutex mu;
  std::vector<std::string> logs;
};

const char* kRolledBack =
    "The change did not apply \xe2\x80\x94 the resulting firewall ruleset was invalid and was rejected. Your configuration "
    "was rolled back; nothing changed. Check the addresses/ports you entered.";

TEST_F(Gate, RefusedForwardIsTakenBackAndTheOldConfigurationApplied) {
  const int64_t wan = WanID();
  const std::string before = IntentJSON();
  poison = "192.168.1.66";
  // The forward's host is the poison, so its apply fails and the change must be undone.
  auto r = Admin("POST", "/api/portforwards",
                fmt::format(R"({{"wan_ip_id":{},"proto":"tcp","wan_port":"443","lan_host":"192.168.1.66","lan_port":"443"}})", wan));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(ParseJSON(r.body)["error"], kRolledBack);
  EXPECT_EQ(IntentJSON(), before);
  // The newest snapshot is the rollback, labelled after the change it undid.
  EXPECT_EQ(Snapshots().back(), "rollback-after-failed-port_forward change");
  // The audit log records what is in force: the row went with the change.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action='port_forward.create'"), 0);
  std::lock_guard lk(mu);
  EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                         [](const std::string& l) { return l.rfind("mutation rejected (apply failed, intent rolled back): nft validate failed", 0) == 0; }),
            logs.end());
}

TEST_F(Gate, BlockListRowsAndCascadesAreTakenBackToo) {
  // The block list is outside the whole-intent save: left behind, it would fail every apply.
  poison = "203.0.113.77";
  // The blocked address is the poison, so the row must go again. The next line checks that the
  // table is empty.
  auto r = Admin("POST", "/api/blocked", R"({"address":"203.0.113.77"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(ParseJSON(r.body)["error"], kRolledBack);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blocked_ip"), 0);
  poison.clear();
  // A later block works, which shows that no rejected row stayed behind to fail this apply.
  EXPECT_EQ(Admin("POST", "/api/blocked", R"({"address":"203.0.113.78"})").status, 201);

  // Deleting a WAN address takes its forwards with it; a refused delete brings both back.
  const int64_t wan = WanID();
  ASSERT_EQ(Admin("POST", "/api/portforwards",
                 fmt::format(R"({{"wan_ip_id":{},"proto":"tcp","wan_port":"80","lan_host":"192.168.1.8","lan_port":"80"}})", wan))
                .status,
            201);
  const std::string before = IntentJSON();
  // Deleting the primary WAN address makes the ruleset masquerade, and the poison word fails it.
  poison = "masquerade";  // the ruleset without a primary WAN address masquerades
  auto del = Admin("DELETE", "/api/wanips/" + std::to_string(wan));
  EXPECT_EQ(del.status, 422) << del.body;
  EXPECT_EQ(IntentJSON(), before);
  // The forward taken by the delete is back.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM port_forward"), 1);
}

TEST_F(Gate, TheReplySaysWhatStateTheBoxIsInWhenTheUndoFails) {
  // Every check fails: the change is taken back, but the old configuration does not apply either.
  runner.On({"nft", "-c"}, exec::Result{1, 0, false, "", "Error: busy"});
  auto r = Admin("PUT", "/api/attack", R"({"syn_rate":77})");
  EXPECT_EQ(r.status, 422);
  const std::string err = ParseJSON(r.body)["error"];
  // With the undo failed, the reply must not claim that nothing changed, and must say that the
  // previous configuration failed as well.
  EXPECT_EQ(err.find("nothing changed"), std::string::npos) << err;
  EXPECT_NE(err.find("applying the previous configuration failed too"), std::string::npos) << err;
  EXPECT_NE(Text("SELECT syn_rate FROM attack_protection"), "77");
}

// A service step that fails (here the kernel settings file, whose directory cannot be
// made, as on a full /etc) does not undo a change the ruleset carries; the reply names it.
TEST_F(Gate, AServiceStepThatFailedIsNamedInTheReply) {
  // A file takes the place of the directory, so the sysctl.d directory beneath it cannot be made.
  fs::WriteFileAtomic(tmp.File("etc-full"), "", 0644);
  app->P.SysctlFile = tmp.File("etc-full/sysctl.d/99-brx.conf");
  auto r = Admin("PUT", "/api/system", R"({"ntp_server":"time.example"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = ParseJSON(r.body);
  EXPECT_EQ(body["ok"], true);
  // The change stands and the reply is ok, with the sysctl step and its error listed.
  ASSERT_EQ(body["failed_steps"].size(), 1u) << r.body;
  EXPECT_EQ(body["failed_steps"][0]["step"], "sysctl");
  EXPECT_EQ(body["failed_steps"][0]["error"].get<std::string>().rfind("sysctl write " + app->P.SysctlFile + " FAILED: ", 0), 0u)
      << r.body;
  EXPECT_EQ(Text("SELECT ntp_server FROM system_settings WHERE id=1"), "time.example");
  // Once the step works again the reply is the plain one.
  std::filesystem::remove(tmp.File("etc-full"));
  fs::MakeDirs(tmp.File("etc-full/sysctl.d"));
  r = Admin("PUT", "/api/system", R"({"ntp_server":"time2.example"})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
}

// Only nft refusing the ruleset is told as an invalid ruleset; a pass that failed around
// it (the staged file on a full disk, no descriptors left to start nft) says what failed.
TEST_F(Gate, AFailureBesideTheRulesetIsToldAsWhatItIs) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* cause;
  } cases[] = {
      {"the staged ruleset cannot be written",
       [&] {
         // As with sysctl, a file in place of the directory makes the staged ruleset unwritable.
         // The error must name ruleset.nft.staged.
         fs::WriteFileAtomic(tmp.File("data-full"), "", 0644);
         app->P.NftFile = tmp.File("data-full/ruleset.nft");
       },
       "ruleset.nft.staged"},
      {"nft cannot be started",
       [&] {
         // The fake nft throws instead of returning, as starting a process with no descriptors
         // left would.
         runner.On({"nft", "-c"}, [](const exec::Cmd&) -> exec::Result { throw Error("exec: \"nft\": Too many open files"); });
       },
       "Too many open files"},
  };
  const std::string nftFile = app->P.NftFile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path and the passing nft are reset before each fault, so the first case's broken path
    // does not carry into the second.
    app->P.NftFile = nftFile;
    runner.On({"nft", "-c"}, exec::Result{});
    c.fault();
    auto r = Admin("PUT", "/api/attack", R"({"syn_rate":77})");
    EXPECT_EQ(r.status, 422);
    const std::string err = ParseJSON(r.body)["error"];
    // Neither failure may be reported as an invalid ruleset. Each reply must name its own cause,
    // and the change is undone.
    EXPECT_EQ(err.find("ruleset was invalid"), std::string::npos) << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    EXPECT_NE(Text("SELECT syn_rate FROM attack_protection"), "77");
  }
}

// ChangeUndo on a bare store with no server: rows and meta keys are recorded before the writes and
// restored after commit.
TEST(ChangeUndo, RestoresRowsAddedRowsAndSettings) {
  brx::testing::TempDir tmp;
  auto st = store::Store::Open(tmp.File("intent.db"));
  st->SetMeta("ssh_password_login", "0");
  st->DB().Exec("INSERT INTO blocked_ip(address,source,created_utc) VALUES('198.51.100.1','manual','2026-01-01T00:00:00Z')");
  const std::string before = st->LoadIntent(Ctx()).JSON();
  ChangeUndo undo;
  st->WithTx(Ctx(), [&](store::Tx& tx) {
    undo.KeepRows(tx, "blocked_ip");
    undo.KeepMeta(tx, "ssh_password_login");
    // A key that was never set is kept as well. Restore must remove it rather than leave "x".
    undo.KeepMeta(tx, "never_set");
    // Each Keep call comes before the writes it covers, in the same transaction.
    tx.Exec("UPDATE blocked_ip SET address='198.51.100.2'");
    tx.Exec("INSERT INTO blocked_ip(address,source,created_utc) VALUES('198.51.100.3','manual','now')");
    tx.Exec(store::kMetaUpsertSQL, {std::string("ssh_password_login"), std::string("1")});
    tx.Exec(store::kMetaUpsertSQL, {std::string("never_set"), std::string("x")});
  });
  undo.Restore(*st, Ctx());
  // The changed row, the added row and both meta keys are all back to the state before the
  // transaction.
  EXPECT_EQ(st->LoadIntent(Ctx()).JSON(), before);
  EXPECT_EQ(st->GetMeta("ssh_password_login").value_or(""), "0");
  EXPECT_FALSE(st->GetMeta("never_set"));
}

}  // namespace
}  // namespace brx::api::testing
