// The API over a real management server on loopback: a store and an applier in a temporary
// directory (with a recording runner), the Server, and an HttpServer serving its handler.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/server.h"
#include "apply/applier.h"
#include "common/exec.h"
#include "mgmt/http_server.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/tempdir.h"

namespace brx::api::testing {

using brx::testing::Fetch;
using brx::testing::HttpCall;
using brx::testing::HttpReply;

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    st = store::Store::Open(tmp.File("intent.db"));
    app = std::make_unique<apply::Applier>(*st, apply::pathsFor(tmp.File("data")), runner);
    srv = std::make_unique<Server>(*st, *app);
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
    http = std::make_unique<mgmt::HttpServer>(opts, srv->Handler());
    http->Start();
  }
  HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "",
               std::map<std::string, std::string> headers = {}) {
    HttpCall c;
    c.method = method;
    c.target = target;
    c.body = body;
    c.headers = std::move(headers);
    c.tls = http->TLS();
    return Fetch(http->Port(), c);
  }

  brx::testing::TempDir tmp;
  exec::FakeRunner runner;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<apply::Applier> app;
  std::unique_ptr<Server> srv;
  std::unique_ptr<mgmt::HttpServer> http;
};

}  // namespace brx::api::testing
