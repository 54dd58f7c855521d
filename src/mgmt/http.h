// The HTTP types shared by the management server and the handlers it serves.
#pragma once

#include <utility>  // before Boost under g++ 12 in C++20

#include <boost/beast/http.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/ctx.h"

namespace brx::mgmt {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

// The request target (path and query) as a standard view.
inline std::string_view Target(const RequestHeader& h) {
  auto t = h.target();
  return std::string_view(t.data(), t.size());
}

// Who sent a request and over what.
struct Peer {
  std::string address;  // the remote address as text, IPv4-mapped IPv6 already unwrapped
  unsigned short port = 0;
  bool tls = false;
};

// What a management server serves. BodyLimit runs on the I/O thread right after the header
// arrived, so a body over the limit is refused before it is read (it must not block: no
// database); Serve runs on a worker thread and may block (an apply can take over a minute).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::size_t BodyLimit(const RequestHeader& h) const = 0;
  // The reply to a body over its limit, built on the I/O thread; the connection closes after it.
  virtual void OverLimit(const RequestHeader& h, Response& res) const;
  // ctx is cancelled when the server shuts down.
  virtual void Serve(const Ctx& ctx, const Request& req, const Peer& peer, Response& res) = 0;
};

// The server's own 413: {"error":"request body too large"}.
void TooLargeReply(Response& res);

}  // namespace brx::mgmt
