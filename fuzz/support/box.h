// The API server the API targets drive, made once per process: an intent database in a
// temporary directory, a dry applier on the recording runner (nothing of this machine
// changes), and a Server whose handlers a target calls directly.
#pragma once

#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "api/reply.h"
#include "api/server.h"
#include "apply/applier.h"
#include "common/ctx.h"
#include "common/exec.h"
#include "common/json.h"
#include "mgmt/http.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace brx::fuzzing {

// An invariant broke: say which and stop, so libFuzzer keeps the input.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Box {
  Box() {
    st = store::Store::Open(tmp.File("intent.db"));
    auto paths = apply::pathsFor(tmp.File("data"));
    paths.TimesyncdConf = tmp.File("timesyncd.conf");
    paths.AptConfDir = tmp.File("apt.conf.d");
    paths.SSHDropIn = tmp.File("sshd-dropin.conf");
    paths.AGHDataDir = tmp.File("agh");
    app = std::make_unique<apply::Applier>(*st, paths, runner);
    app->DryRun = true;
    Make({});
  }
  // The server again with these hooks (its lines dropped unless the hooks log them).
  void Make(api::Hooks hooks) {
    if (!hooks.Log) hooks.Log = [](std::string_view) {};
    srv = std::make_unique<api::Server>(*st, *app, std::move(hooks));
  }

  brx::testing::TempDir tmp;
  exec::FakeRunner runner;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<apply::Applier> app;
  std::unique_ptr<api::Server> srv;
};

// One request to one handler, as the router hands it over (guards passed).
struct Exchange {
  Exchange(mgmt::http::verb method, std::string_view target, std::string body = {}) {
    req.method(method);
    req.target(std::string(target));
    req.version(11);
    req.body() = std::move(body);
    req.prepare_payload();
    peer.address = "192.0.2.10";
  }
  api::Call Call(std::string id = {}) { return api::Call{ctx, req, peer, res, std::move(id), session}; }

  Ctx ctx;
  mgmt::Request req;
  mgmt::Peer peer;
  mgmt::Response res;
  std::optional<auth::Session> session = auth::Session{"fuzz", "admin", 4102444800};
};

// Runs a handler as the router does: a failure becomes the error reply its kind stands for.
template <class F>
void Handle(mgmt::Response& res, F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    api::writeError(res, e);
  }
}

// A reply's body as JSON; aborts when it is not.
inline Json ReplyJSON(const mgmt::Response& res) {
  try {
    return ParseJSON(res.body());
  } catch (const std::exception& e) {
    Fail("reply is not JSON", res.body());
  }
}

// No header value of a reply may hold a line break (the reply would split).
inline void CheckHeaders(const mgmt::Response& res) {
  for (const auto& f : res) {
    const std::string_view v(f.value().data(), f.value().size());
    if (v.find_first_of("\r\n") != std::string_view::npos) Fail("header value with a line break", v);
  }
}

// An error reply: {"error": non-empty text}.
inline void CheckErrorReply(const mgmt::Response& res) {
  const Json j = ReplyJSON(res);
  if (!j.is_object() || j.size() != 1 || !j.contains("error") || !j["error"].is_string() ||
      j["error"].get_ref<const std::string&>().empty())
    Fail("error reply without its text", res.body());
}

}  // namespace brx::fuzzing
