// The management API served on an ephemeral loopback port inside a benchmark's process,
// with curl as its signed-in client: replies land in a file, so none is ever held by the
// process whose time and memory are measured.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "apply/applier.h"
#include "auth/password.h"
#include "common/exec.h"
#include "mgmt/http_server.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace brx::bench {

class LoopbackAPI {
 public:
  // Serves st through app, with an admin account of the benchmark's own; curl keeps its
  // cookies and the last reply in dir.
  LoopbackAPI(store::Store& st, apply::Applier& app, const testing::TempDir& dir)
      : srv_(st, app), http_(loopback(), srv_.Handler()), dir_(dir) {
    http_.Start();
    st.DB().Exec("INSERT INTO admin_user (username,pw_hash,role,created_utc) VALUES ('bench',?,'admin',?)",
                 {auth::HashPassword("bench-pw"), store::nowUTC()});
    base_ = "http://127.0.0.1:" + std::to_string(http_.Port());
  }
  ~LoopbackAPI() { http_.Shutdown(std::chrono::milliseconds(0)); }
  LoopbackAPI(const LoopbackAPI&) = delete;
  LoopbackAPI& operator=(const LoopbackAPI&) = delete;

  // False, with curl's answer on standard error, when the sign-in is refused.
  bool SignIn() {
    const std::string login = Curl({"-H", "Content-Type: application/json", "--data",
                                    R"({"username":"bench","password":"bench-pw"})", base_ + "/api/login"});
    if (login.rfind("200", 0) == 0) return true;
    fmt::print(stderr, "login: {}\n", login);
    return false;
  }
  // curl with the session's cookies and args; "status size", the reply in ReplyFile().
  std::string Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-b", dir_.File("cookies"), "-c", dir_.File("cookies"), "-o",
                                     ReplyFile(), "-w", "%{http_code} %{size_download}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_.Run(Ctx(), argv).out;
  }
  const std::string& Base() const { return base_; }
  std::string ReplyFile() const { return dir_.File("reply"); }

 private:
  static mgmt::ServerOptions loopback() {
    mgmt::ServerOptions o;
    o.host = "127.0.0.1";
    return o;
  }

  api::Server srv_;
  mgmt::HttpServer http_;
  const testing::TempDir& dir_;
  exec::RealRunner run_;
  std::string base_;
};

}  // namespace brx::bench
