// A small blocking HTTP(S) client over Beast for tests that talk to a server on loopback.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace brx::testing {

struct HttpReply {
  int status = 0;
  std::string body;
  boost::beast::http::fields headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : std::string(it->value());
  }
  // Every value of a repeated header (Set-Cookie).
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [it, end] = headers.equal_range(name); it != end; ++it) out.emplace_back(it->value());
    return out;
  }
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::map<std::string, std::string> headers;
  bool tls = false;
  std::string host = "127.0.0.1";
  std::string bindAddress;  // a loopback source address other than 127.0.0.1
  std::chrono::seconds timeout{20};
};

// Each call opens its own connection, sends one request and reads one reply, so nothing carries
// over between calls. The one deadline set before connect covers the connect, the TLS handshake,
// the write and the read together. Any error is thrown.
inline HttpReply Fetch(unsigned short port, const HttpCall& c) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context ioc;
  beast::tcp_stream tcp(ioc);
  tcp.socket().open(asio::ip::tcp::v4());
  // Binding port 0 on the chosen address lets the kernel pick the source port. This is why the
  // socket is opened before connect.
  if (!c.bindAddress.empty()) tcp.socket().bind({asio::ip::make_address(c.bindAddress), 0});
  tcp.expires_after(c.timeout);
  tcp.connect(asio::ip::tcp::endpoint(asio::ip::make_address(c.host), port));

  http::request<http::string_body> req{http::string_to_verb(c.method), c.target, 11};
  req.set(http::field::host, c.host);
  for (const auto& [k, v] : c.headers) req.set(k, v);
  // A POST or PUT with an empty body still gets Content-Length: 0.
  if (!c.body.empty() || c.method == "POST" || c.method == "PUT") {
    req.body() = c.body;
    req.prepare_payload();
  }
  req.keep_alive(false);
  HttpReply out;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // Raises the parser's default limit so large test bodies are read whole.
  p.body_limit(64 * 1024 * 1024);
  // A HEAD reply announces a length but sends no body, so the parser must not wait for one.
  if (c.method == "HEAD") p.skip(true);
  if (c.tls) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // Accepts any server certificate, such as a test server's self-signed one.
    ctx.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream&> s(tcp, ctx);
    s.handshake(asio::ssl::stream_base::client);
    http::write(s, req);
    http::read(s, buf, p);
  } else {
    http::write(tcp, req);
    http::read(tcp, buf, p);
  }
  auto res = p.release();
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  out.headers = res.base();
  return out;
}

}  // namespace brx::testing
