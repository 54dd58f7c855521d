#include "common/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "support/loopback_server.h"
#include "support/stream_peer.h"

using namespace std::chrono_literals;

namespace brx::http {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = srv_.Http();
    h.Get("/hello", [](const brx::testing::Request&, brx::testing::Response& res) {
      res.status = 201;
      res.set_header("X-Test", "a");
      res.set_header("X-Multi", "1");
      res.set_header("X-Multi", "2");
      res.set_content("hi there", "text/plain");
    });
    auto echo = [](const brx::testing::Request& req, brx::testing::Response& res) {
      res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" +
                          req.get_header_value("X-Custom") + "|" + req.body,
                      "text/plain");
    };
    h.Post("/echo", echo);
    h.Put("/echo", echo);
    h.Delete("/echo", echo);
    h.Patch("/echo", echo);
    // /hop/N redirects N times before it answers.
    h.Get(R"(/hop/(\d+))", [](const brx::testing::Request& req, brx::testing::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("landed", "text/plain");
        return;
      }
      res.set_redirect("/hop/" + std::to_string(n - 1));
    });
    h.Get("/to-file",
          [](const brx::testing::Request&, brx::testing::Response& res) { res.set_redirect("file:///etc/passwd"); });
    h.Get("/big", [](const brx::testing::Request&, brx::testing::Response& res) {
      res.set_content(std::string(1000, 'x'), "text/plain");
    });
    srv_.Start();
  }

  // The streamed replies come from the stream peer, the rest from the server.
  std::string URL(const std::string& path) const {
    return path == "/big-chunked" || path == "/slow" ? stream_.URL(path) : srv_.URL(path);
  }

  testing::LoopbackServer srv_;
  // The same body as /big without a length, so only the running count can stop it; and a
  // few bytes every 50 ms for ten seconds.
  testing::StreamPeer stream_{[this](const std::string& target, const testing::StreamPeer::Send& send) {
    if (!send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
              "Connection: close\r\n\r\n"))
      return;
    if (target == "/big-chunked") {
      for (int i = 0; i < 10; ++i)
        if (!send("64\r\n" + std::string(100, 'y') + "\r\n")) return;
    } else if (target == "/slow") {
      for (int i = 0; i < 200 && !stream_.Stopping(); ++i) {
        if (!send("5\r\ntick\n\r\n")) return;
        std::this_thread::sleep_for(50ms);
      }
    }
    send("0\r\n\r\n");
  }};
};

TEST_F(HttpClientTest, StatusBodyAndHeaders) {
  Response r = Get(Ctx(), srv_.URL("/hello"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.StatusLine(), "201 Created");
  EXPECT_EQ(r.body, "hi there");
  EXPECT_EQ(r.headers.Get("x-test"), "a");
  EXPECT_EQ(r.headers.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(r.headers.Values("x-multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(r.headers.Get("x-absent"));
  EXPECT_FALSE(r.truncated);

  Response p = Post(Ctx(), srv_.URL("/echo"), R"({"a":1})", "application/json");
  EXPECT_EQ(p.body, R"(POST|application/json||{"a":1})");

  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    Request req;
    req.method = method;
    req.url = srv_.URL("/echo");
    req.headers.Add("X-Custom", "v");
    req.headers.Add("Content-Type", "application/json");
    req.body = "null";
    EXPECT_EQ(Do(Ctx(), req).body, std::string(method) + "|application/json|v|null");
  }
  Response missing = Get(Ctx(), srv_.URL("/nope"));
  EXPECT_EQ(missing.status, 404);
}

TEST_F(HttpClientTest, RedirectsAreCapped) {
  Response ok = Get(Ctx(), srv_.URL("/hop/10"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "landed");
  EXPECT_EQ(ok.url, srv_.URL("/hop/0"));

  try {
    Get(Ctx(), srv_.URL("/hop/11"));
    FAIL() << "eleven redirects were followed";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "GET " + srv_.URL("/hop/11") + ": stopped after 10 redirects");
  }

  Request stay;
  stay.url = srv_.URL("/hop/3");
  stay.follow_redirects = false;
  Response r = Do(Ctx(), stay);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.Get("location"), "/hop/2");
}

TEST_F(HttpClientTest, OnlyHttpAndHttps) {
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    try {
      Get(Ctx(), url);
      FAIL() << url << " was fetched";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("protocol not allowed"), std::string::npos) << e.what();
    }
  }
  try {
    Get(Ctx(), srv_.URL("/to-file"));
    FAIL() << "redirect to file:// was followed";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("protocol not allowed"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClientTest, BodyCap) {
  for (const char* path : {"/big", "/big-chunked"}) {
    Request req;
    req.url = URL(path);
    req.max_body = 1000;
    EXPECT_EQ(Do(Ctx(), req).body.size(), 1000u) << path;

    req.max_body = 999;
    try {
      Do(Ctx(), req);
      FAIL() << path << ": body past the cap was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "GET " + URL(path) + ": response body exceeds 999 bytes");
    }

    req.max_body = 250;
    req.truncate_body = true;
    Response cut = Do(Ctx(), req);
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body.size(), 250u) << path;
    EXPECT_TRUE(cut.truncated);
  }
}

TEST_F(HttpClientTest, CancelMidDownload) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  try {
    Get(Ctx(stop.get_token()), URL("/slow"));
    ADD_FAILURE() << "cancelled download succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "GET " + URL("/slow") + ": cancelled");
  }
  canceller.join();
  // The stream runs for ten seconds; the cancellation has to end it long before.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  std::stop_source already;
  already.request_stop();
  EXPECT_THROW(Get(Ctx(already.get_token()), srv_.URL("/hello")), Error);
}

TEST_F(HttpClientTest, TimeoutsAndDeadlines) {
  try {
    Get(Ctx(), URL("/slow"), 300ms);
    FAIL() << "slow download did not time out";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "GET " + URL("/slow") + ": timed out after 300ms");
  }
  try {
    Get(Ctx().WithTimeout(300ms), URL("/slow"), 30s);
    FAIL() << "slow download outlived its context";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "GET " + URL("/slow") + ": context deadline exceeded");
  }
}

TEST_F(HttpClientTest, TransportErrorsAndBadRequests) {
  int port = srv_.Port();
  srv_.Stop();
  EXPECT_THROW(Get(Ctx(), "http://127.0.0.1:" + std::to_string(port) + "/"), Error);

  // Credentials in a URL never reach an error message.
  try {
    Get(Ctx(), "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }

  Request bad;
  bad.url = "http://127.0.0.1:1/";
  bad.headers.Add("X-A", "v\r\nX-Injected: 1");
  EXPECT_THROW(Do(Ctx(), bad), Error);
  bad.headers.Clear();
  bad.method = "GET /x HTTP/1.1\r\n";
  EXPECT_THROW(Do(Ctx(), bad), Error);
}

TEST_F(HttpClientTest, ConcurrentRequests) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (Get(Ctx(), srv_.URL("/hello")).body == "hi there") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace brx::http
