// The HTTP types shared by the management server and the handlers it serves.
#pragma once

#include <utility>  // before Boost under g++ 12 in C++20

#include <boost/beast/core/file.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/ctx.h"

namespace brx::mgmt {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using RequestHeader = http::request_header<>;

// A reply: a header and a text body, or instead of the text an open file that the server
// streams after the header (a compiled blocklist is far larger than a reply should hold), or
// a text that a source goes on making piece by piece while it is sent (a listing of every row).
class Response : public http::response<http::string_body> {
 public:
  using Base = http::response<http::string_body>;
  using Base::Base;
  // The body becomes the whole of f from its start; Content-Length is its size then.
  void SendFile(boost::beast::file f) { file_ = std::make_shared<boost::beast::file>(std::move(f)); }
  // The file to stream, if any; the server takes it.
  std::shared_ptr<boost::beast::file> TakeFile() { return std::move(file_); }

  // Appends the next piece of the body to out; false once that was the last one. It runs on
  // a worker thread (it may read the database) and only after the piece before it was sent,
  // so one piece is all the reply ever holds. A throw cuts the connection short, so the client
  // sees a reply without its end and never takes a part for the whole.
  using BodySource = std::function<bool(std::string& out)>;
  // The body becomes the text body() holds now, then what next makes. It is sent chunked
  // (to an HTTP/1.0 client: unframed, and the connection closes after it).
  void SendStream(BodySource next) { stream_ = std::move(next); }
  BodySource TakeStream() { return std::move(stream_); }

 private:
  std::shared_ptr<boost::beast::file> file_;
  BodySource stream_;
};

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
  // Set when the server must take no password (it should speak TLS but cannot yet): why.
  // The server's own text, alive as long as the request.
  const std::string* signInRefusal = nullptr;
  int fd = -1;  // the connection's socket, open while its request is served

  // Whether the client has hung up (or the connection broke) while its request waits:
  // asked without blocking, so a handler can drop work nobody will read.
  bool Left() const;
};

// The worker pool a request is served on. Default: GET and HEAD on the quick pool, every
// other method on the slow one. SignIn: password checks, which cost a second of CPU each and
// must never hold up a change. LongRead: reads that take long, kept off the quick pool so
// they hold up no other read.
enum class Lane { Default, SignIn, LongRead };

// What a management server serves. BodyLimit runs on the I/O thread right after the header
// arrived, so a body over the limit is refused before it is read (it must not block: no
// database); Serve runs on a worker thread and may block (an apply can take over a minute),
// unless AnswersAtOnce says the request cannot.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::size_t BodyLimit(const RequestHeader& h) const = 0;
  // The reply to a body over its limit, built on the I/O thread; the connection closes after it.
  virtual void OverLimit(const RequestHeader& h, Response& res) const;
  // Whether Serve answers this request without waiting on anything (no lock a slow change
  // holds, no peer): then it runs on the I/O thread, without the hop to a worker and back.
  virtual bool AnswersAtOnce(const RequestHeader&) const { return false; }
  // The pool Serve runs on for this request (asked on the I/O thread: it must not block).
  virtual Lane LaneOf(const RequestHeader&) const { return Lane::Default; }
  // Whether the request comes from a signed-in client, asked on the I/O thread before a
  // body is read (it must not block): such a body is never cut short to make room at the cap.
  virtual bool SignedIn(const RequestHeader&) const { return false; }
  // ctx is cancelled when the server shuts down.
  virtual void Serve(const Ctx& ctx, const Request& req, const Peer& peer, Response& res) = 0;
};

// Percent-decoding of a path, a path segment or a query member: "+" is a space only with
// plusIsSpace (a query's form encoding) and stays as it is in paths.
std::string PercentDecode(std::string_view s, bool plusIsSpace = false);

// The server's own 413: {"error":"request body too large"}.
void TooLargeReply(Response& res);

// When a client refused during a stop may try again, in seconds: about the time the box
// takes to be back.
inline constexpr const char* kShutdownRetryAfter = "10";
// A request refused because the server is stopping: 503 {"error":"shutting down"} with
// Retry-After.
void ShuttingDownReply(Response& res);

}  // namespace brx::mgmt
