// An HTTP(S) server for the life of one test, on the daemon's own server (mgmt::HttpServer):
// an ephemeral loopback port unless told otherwise. Register routes on Http() (a method and a
// regular expression the whole path must match) before Start(). Slow handlers should watch
// Stopping() so the server can shut down promptly. Replies go out whole; a reply written
// piece by piece comes from support/stream_peer.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mgmt/http_server.h"

namespace brx::testing {

// What a handler sees of a request: the path percent-decoded, the query's parameters decoded,
// the groups of the route's pattern, the headers by case-insensitive name.
struct Request {
  std::string method;
  std::string path;
  std::string target;  // path and query string as sent
  std::string body;
  std::multimap<std::string, std::string> params;
  std::vector<std::string> matches;  // [0] the whole path, then the pattern's groups
  std::vector<std::pair<std::string, std::string>> headers;

  bool has_header(std::string_view name) const { return find(name) != nullptr; }
  std::string get_header_value(std::string_view name) const {
    const std::string* v = find(name);
    return v ? *v : std::string();
  }
  bool has_param(const std::string& key) const { return params.count(key) > 0; }
  std::string get_param_value(const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  }

 private:
  const std::string* find(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return &v;
    return nullptr;
  }
};

// What a handler fills in. A status left at -1 answers 200.
struct Response {
  int status = -1;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void set_content(std::string text, std::string type) {
    body = std::move(text);
    set_header("Content-Type", std::move(type));
  }
  void set_redirect(std::string url, int code = 302) {
    set_header("Location", std::move(url));
    status = code;
  }
};

using Handler = std::function<void(const Request&, Response&)>;

// The route table: the first route whose method matches and whose pattern matches the whole
// path answers; none answers 404.
class Routes {
 public:
  void Get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h)); }
  void Post(const std::string& pattern, Handler h) { add("POST", pattern, std::move(h)); }
  void Put(const std::string& pattern, Handler h) { add("PUT", pattern, std::move(h)); }
  void Delete(const std::string& pattern, Handler h) { add("DELETE", pattern, std::move(h)); }
  void Patch(const std::string& pattern, Handler h) { add("PATCH", pattern, std::move(h)); }

  // The handler for a request, its pattern's groups in req.matches; empty when none fits.
  Handler Find(Request& req) const {
    std::lock_guard lk(mu_);
    for (const auto& r : routes_) {
      std::smatch m;
      if (r.method != req.method || !std::regex_match(req.path, m, r.pattern)) continue;
      req.matches.assign(m.begin(), m.end());
      return r.handler;
    }
    return nullptr;
  }

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  void add(std::string method, const std::string& pattern, Handler h) {
    std::lock_guard lk(mu_);
    routes_.push_back({std::move(method), std::regex(pattern), std::move(h)});
  }
  mutable std::mutex mu_;
  std::vector<Route> routes_;
};

// Percent-decoding of a query component, '+' as a space.
inline std::string DecodeQueryPart(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return mgmt::PercentDecode(plus);
}

inline std::multimap<std::string, std::string> ParseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    const std::string_view part = q.substr(0, q.find('&'));
    q.remove_prefix(std::min(q.size(), part.size() + 1));
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    out.emplace(DecodeQueryPart(part.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : DecodeQueryPart(part.substr(eq + 1)));
  }
  return out;
}

class LoopbackServer {
 public:
  // host "::" listens on every address (IPv4 too); tls null serves plain HTTP.
  explicit LoopbackServer(std::string host = "127.0.0.1", std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : host_(std::move(host)), tls_(std::move(tls)) {}
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  Routes& Http() { return routes_; }

  // Listening once it returns; throws when the port cannot be had.
  void Start() {
    mgmt::ServerOptions opts;
    opts.host = host_;
    opts.tls = tls_;
    opts.maxConnsPerAddress = std::numeric_limits<std::size_t>::max();
    // Handlers that hold a request (a download kept hanging) must not starve the others.
    opts.quickWorkers = 8;
    opts.slowWorkers = 8;
    srv_ = std::make_unique<mgmt::HttpServer>(std::move(opts), std::make_shared<Adapter>(routes_));
    srv_->Start();
    port_ = srv_->Port();
  }

  void Stop() {
    stopping_ = true;
    if (srv_) srv_->Shutdown(std::chrono::milliseconds(0));
    srv_.reset();
  }

  bool Stopping() const { return stopping_; }
  int Port() const { return port_; }
  std::string Base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return Base() + path; }

 private:
  class Adapter : public mgmt::Handler {
   public:
    explicit Adapter(const Routes& routes) : routes_(routes) {}
    std::size_t BodyLimit(const mgmt::RequestHeader&) const override { return 64u << 20; }
    void Serve(const Ctx&, const mgmt::Request& in, const mgmt::Peer&, mgmt::Response& out) override {
      namespace http = mgmt::http;
      Request req;
      req.method = std::string(in.method_string());
      req.target = std::string(mgmt::Target(in));
      const size_t q = req.target.find('?');
      req.path = mgmt::PercentDecode(std::string_view(req.target).substr(0, q));
      if (q != std::string::npos) req.params = ParseQuery(std::string_view(req.target).substr(q + 1));
      req.body = in.body();
      for (const auto& f : in) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      Response res;
      if (testing::Handler h = routes_.Find(req)) {
        h(req, res);
      } else {
        res.status = 404;
      }
      const int status = res.status == -1 ? 200 : res.status;
      out.result(static_cast<unsigned>(status));
      for (const auto& [k, v] : res.headers) out.insert(k, v);
      // A reply of these statuses has no body, whatever the handler wrote.
      if (status >= 200 && status != 204 && status != 304) out.body() = std::move(res.body);
    }

   private:
    const Routes& routes_;
  };

  std::string host_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  Routes routes_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<mgmt::HttpServer> srv_;
  int port_ = 0;
};

}  // namespace brx::testing
