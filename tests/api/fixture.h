// The API over a real management server on loopback: a store and an applier in a temporary
// directory (with a recording runner), the Server made with the fixture's hooks, and an
// HttpServer serving its handler.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/server.h"
#include "api/shared.h"
#include "apply/applier.h"
#include "common/error.h"
#include "common/exec.h"
#include "mgmt/http_server.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/tempdir.h"

namespace brx::api::testing {

using brx::testing::Fetch;
using brx::testing::HttpCall;
using brx::testing::HttpReply;

// What tests reach of the change path: the mutation lock, held to show what waits for it.
struct ChangeRoadProbe {
  static std::unique_lock<std::mutex> LockChanges(Shared& sh) { return sh.lockMutation(); }
};

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override { OpenBox(""); }
  // The store, the applier and the server of one box, its files named with prefix (a test
  // of two boxes makes the second one over the first).
  void OpenBox(const std::string& prefix) {
    st = store::Store::Open(tmp.File(prefix + "intent.db"));
    // A dry applier with every system location in the temporary directory: the table
    // routes apply, and nothing of this machine may change.
    auto paths = apply::pathsFor(tmp.File(prefix + "data"));
    paths.TimesyncdConf = tmp.File(prefix + "timesyncd.conf");
    paths.AptConfDir = tmp.File(prefix + "apt.conf.d");
    paths.SSHDropIn = tmp.File(prefix + "sshd-dropin.conf");
    paths.AGHDataDir = tmp.File(prefix + "agh");
    app = std::make_unique<apply::Applier>(*st, paths, runner);
    app->DryRun = true;
    srv = std::make_unique<Server>(*st, *app, hooks);
  }
  void TearDown() override {
    if (http) http->Shutdown(std::chrono::milliseconds(0));
    http.reset();
    srv.reset();
    app.reset();
  }
  // Starts serving (plain HTTP unless a TLS context is given).
  void Serve(std::shared_ptr<boost::asio::ssl::context> tls = nullptr, mgmt::ServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    opts.tls = std::move(tls);
    served = opts;
    http = std::make_unique<mgmt::HttpServer>(opts, srv->Handler());
    http->Start();
  }
  // Makes the server again with the hooks as they are now (serving again when it served);
  // sessions stay valid, as the key and the revocations live in the data directory.
  void Rewire() {
    const bool serving = http != nullptr;
    if (serving) http->Shutdown(std::chrono::milliseconds(0));
    http.reset();
    srv = std::make_unique<Server>(*st, *app, hooks);
    if (serving) Serve(served.tls, served);
  }
  // The hooks several areas share, wired to all of them as the daemon does.
  void WireRefetchFeeds(std::function<void()> f) {
    hooks.Caps.RefetchFeeds = std::move(f);
    Rewire();
  }
  void WireKickDNSFeeds(std::function<void()> f) {
    hooks.Caps.KickDNSFeeds = std::move(f);
    Rewire();
  }
  void WireApplyFilterConfig(std::function<void()> f) {
    hooks.Caps.ApplyFilterConfig = std::move(f);
    Rewire();
  }
  HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "",
               std::map<std::string, std::string> headers = {}, const std::string& from = "") {
    HttpCall c;
    c.method = method;
    c.target = target;
    c.body = body;
    // As the console sends a body; a test that means another type names it.
    if (!body.empty() && !headers.count("Content-Type")) headers["Content-Type"] = "application/json";
    c.headers = std::move(headers);
    c.tls = http->TLS();
    c.bindAddress = from;
    return Fetch(http->Port(), c);
  }
  // A request carrying a session cookie ("brx_session=...").
  HttpReply As(const std::string& cookie, const std::string& method, const std::string& target,
               const std::string& body = "") {
    return Do(method, target, body, {{"Cookie", cookie}});
  }

  // An account whose hash the reference argon2 tool made (1 MiB, so tests stay quick; the
  // verifier reads the parameters from the hash).
  void AddUser(const std::string& name, const std::string& password, const std::string& role = "admin",
               const std::string& totpSecret = "", int totpEnabled = 0) {
    exec::RealRunner real;
    auto r = real.Run(Ctx(), exec::Cmd{{"argon2", "brxtestsalt0001", "-id", "-t", "2", "-m", "10", "-p", "4", "-e"}, password});
    ASSERT_TRUE(r.Ok()) << r.err;
    std::string hash = r.out;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    st->DB().Exec(
        "INSERT INTO admin_user (username,pw_hash,totp_secret,totp_enabled,role,created_utc) VALUES (?,?,?,?,?,?)",
        {name, hash, totpSecret.empty() ? store::SqlValue(nullptr) : store::SqlValue(totpSecret),
         static_cast<int64_t>(totpEnabled), role, store::nowUTC()});
  }
  HttpReply Login(const std::string& user, const std::string& pw, const std::string& totp = "",
                  const std::string& from = "") {
    Json body = Json::object();
    body["username"] = user;
    body["password"] = pw;
    if (!totp.empty()) body["totp"] = totp;
    return Do("POST", "/api/login", MarshalJSON(body), {{"Content-Type", "application/json"}}, from);
  }
  // "brx_session=<token>" from a login reply's Set-Cookie.
  static std::string CookieOf(const HttpReply& r) {
    auto h = r.Header("Set-Cookie");
    return h.substr(0, h.find(';'));
  }
  // "brx_device=<token>" from a login reply, empty when it set none.
  static std::string DeviceCookieOf(const HttpReply& r) {
    for (const auto& h : r.All("Set-Cookie"))
      if (h.rfind("brx_device=", 0) == 0) return h.substr(0, h.find(';'));
    return "";
  }
  // A sign-in from a browser that carries cookie ("brx_device=...").
  HttpReply LoginWith(const std::string& cookie, const std::string& user, const std::string& pw,
                      const std::string& from = "") {
    return Do("POST", "/api/login", MarshalJSON(Json{{"username", user}, {"password", pw}}),
              {{"Content-Type", "application/json"}, {"Cookie", cookie}}, from);
  }
  std::string SignIn(const std::string& user, const std::string& pw) {
    auto r = Login(user, pw);
    EXPECT_EQ(r.status, 200) << r.body;
    return CookieOf(r);
  }
  // Serving, with the admin account "root" signed in (its cookie in admin).
  void ServeSignedIn() {
    Serve();
    AddUser("root", "root-pw");
    admin = SignIn("root", "root-pw");
  }
  // A request of the signed-in admin.
  HttpReply Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return As(admin, method, path, body);
  }
  std::string admin;

  brx::testing::TempDir tmp;
  exec::FakeRunner runner;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<apply::Applier> app;
  Hooks hooks;
  std::unique_ptr<Server> srv;
  std::unique_ptr<mgmt::HttpServer> http;
  mgmt::ServerOptions served;
};

}  // namespace brx::api::testing
