// One connection of a management server, as a state machine on its strand: the first bytes
// (and a TLS handshake) under the accept deadline, a header under its own, the body under a
// floor rate and a deadline, the request on a worker (or at once), the reply, then the next
// request of a kept-alive connection or the close.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "mgmt/framing.h"
#include "mgmt/server_impl.h"

namespace brx::mgmt {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  // A TLS connection gets its TLS state (the library's session and two record buffers,
  // about 40 KiB) only once its first bytes arrive, so a burst of silent connections costs
  // the server little more than their sockets.
  Conn(HttpServer::Impl* srv, tcp::socket sock, Peer peer, uint64_t id)
      : srv_(srv), executor_(sock.get_executor()), raw_(std::move(sock)), peer_(std::move(peer)), id_(id) {
    if constexpr (!kTLS) {
      stream_.emplace(std::move(*raw_));
      raw_.reset();
    }
  }

  ~Conn() override { srv_->ledger.Release(peer_.address, id_); }

  // One deadline from the accept to the end of the TLS handshake or the first header, shorter
  // while the server is crowded; a kept-alive connection's next header gets the header one.
  void Start(HttpServer::Impl::Clock::time_point deadline) {
    lowest().expires_at(deadline);
    lowest().async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](const beast::error_code& ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->heard();
      if constexpr (kTLS) {
        self->stream_.emplace(std::move(*self->raw_), *self->srv_->opts.tls);
        self->raw_.reset();
        self->stream_->async_handshake(asio::ssl::stream_base::server, self->buffer_.data(),
                                      [self](const beast::error_code& hec, std::size_t used) {
                                        if (hec) return self->close();
                                        self->buffer_.consume(used);
                                        self->readHeader(true);
                                      });
      } else {
        self->readHeader(false);
      }
    });
  }

  // Only a kept-alive connection waiting for the first byte of its next request is idle; one
  // whose bytes have begun to arrive (a handshake, a header) goes on. The idle one's read is
  // cancelled, not its socket closed: a read that has taken bytes already, its handler not
  // yet run, still hands them over and its request is served.
  void CloseIfIdle() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->idleRead_ && !self->bytesArrived()) self->lowest().cancel();
    });
  }

  const asio::any_io_executor& Executor() const { return executor_; }

  void Evict() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (!self->waiting_) return self->srv_->ledger.Spare(self->id_);
      self->abort();
    });
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;
  using Parser = http::request_parser<http::string_body>;

  beast::tcp_stream& lowest() { return stream_ ? beast::get_lowest_layer(*stream_) : *raw_; }

  // Between requests of a kept-alive connection: wait for the first byte under the idle
  // deadline, then give the header its own short deadline.
  void readNext() {
    // A stop lets a request that has begun to arrive finish (its reply says the connection closes).
    if (srv_->closing && !bytesArrived()) return close();
    waiting_ = true;
    srv_->ledger.SetWaiting(id_, HttpServer::Impl::Wait::Silent, repliedAt_);
    if (buffer_.size() > 0) {
      heard();
      return readHeader();
    }
    lowest().expires_after(srv_->firstByteTimeout(srv_->opts.idleTimeout));
    idleRead_ = true;
    stream_->async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](const beast::error_code& ec, std::size_t n) {
                              self->idleRead_ = false;
                              // Cancelled by the stop: a TLS goodbye would wait on the peer.
                              if (ec == asio::error::operation_aborted && !self->closed_) return self->abort();
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->heard();
                              self->readHeader();
                            });
  }

  void heard() { srv_->ledger.SetWaiting(id_, HttpServer::Impl::Wait::Heard); }

  // Bytes of a next request read already or waiting on the socket.
  bool bytesArrived() { return buffer_.size() > 0 || BytesArrived(lowest().socket().native_handle()); }

  // restartDeadline: false while the deadline of the first bytes still runs.
  void readHeader(bool restartDeadline = true) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.headerLimit));
    // The route's limit is set once the header is known; until then nothing is refused for
    // its announced length.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (restartDeadline) lowest().expires_after(srv_->opts.headerTimeout);
    http::async_read_header(*stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(const beast::error_code& ec) {
    if (ec) {
      if (ec == http::error::header_limit) return replyPlain(http::status::request_header_fields_too_large, "request header too large\n");
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return close();
      return replyPlain(http::status::bad_request, "400 Bad Request\n");
    }
    const auto& h = parser_->get().base();
    if (auto refusal = CheckFraming(h)) return replyPlain(refusal->status, std::move(refusal->text));
    // A request without a body (most GETs) has no limit to decide.
    if (parser_->is_done()) return dispatch();
    // A body from a client that has not signed in may still make room at the cap, as if
    // the connection waited: a crowd of slow bodies cannot keep a fresh client out.
    if (srv_->handler->SignedIn(h)) stopWaiting();
    else srv_->ledger.SetWaiting(id_, HttpServer::Impl::Wait::Heard);
    const std::size_t limit = srv_->handler->BodyLimit(h);
    if (auto cl = parser_->content_length(); cl && *cl > limit) return tooLarge();
    parser_->body_limit(limit);
    if (beast::iequals(h[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      lowest().expires_after(srv_->opts.writeTimeout);
      return http::async_write(*stream_, *cont,
                               [self = this->shared_from_this(), cont](const beast::error_code& wec, std::size_t) {
                                 if (wec) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  void stopWaiting() {
    if (!waiting_) return;
    waiting_ = false;
    srv_->ledger.SetWaiting(id_, HttpServer::Impl::Wait::None);
  }

  // The body has its own deadline and must keep up a floor rate: after the first
  // bodyRateGrace, every bodyMinRate bytes buy one more second, so a trickle ends soon.
  void readBody() {
    bodyStart_ = HttpServer::Impl::Clock::now();
    readBodyPiece();
  }

  void readBodyPiece() {
    const auto& o = srv_->opts;
    const auto received = parser_->get().body().size();
    const auto earned = o.bodyMinRate == 0 ? o.bodyTimeout : std::chrono::milliseconds(static_cast<int64_t>(received * 1000 / o.bodyMinRate));
    lowest().expires_at(bodyStart_ + std::min(o.bodyTimeout, o.bodyRateGrace + earned));
    http::async_read_some(*stream_, buffer_, *parser_, [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
      if (ec == http::error::body_limit) return self->tooLarge();
      if (ec) return self->close();
      if (!self->parser_->is_done()) return self->readBodyPiece();
      self->dispatch();
    });
  }

  void tooLarge() {
    Response res{http::status::payload_too_large, 11};
    srv_->handler->OverLimit(parser_->get().base(), res);
    // The rest of the body is never read, so the connection cannot carry another request.
    keepAlive_ = false;
    head_ = false;
    write(std::move(res));
  }

  void replyPlain(http::status st, std::string body, const char* type = "text/plain; charset=utf-8") {
    Response res{st, 11};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    keepAlive_ = false;
    head_ = false;
    write(std::move(res));
  }

  void dispatch() {
    stopWaiting();
    busy_ = true;
    keepAlive_ = parser_->get().keep_alive();
    head_ = parser_->get().method() == http::verb::head;
    if (srv_->handler->AnswersAtOnce(parser_->get().base())) {
      const Request req = parser_->release();
      return write(serve(req));
    }
    auto& pool = srv_->poolFor(srv_->handler->LaneOf(parser_->get().base()), parser_->get().method());
    auto req = std::make_shared<Request>(parser_->release());
    pool.Post(
        [self = this->shared_from_this(), req] {
          auto res = self->serve(*req);
          asio::post(self->executor_, [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
        },
        [self = this->shared_from_this(), version = req->version()] {
          asio::post(self->executor_, [self, version] {
            Response res{http::status::service_unavailable, version};
            ShuttingDownReply(res);
            self->write(std::move(res));
          });
        });
  }

  Response serve(const Request& req) {
    Response res{http::status::ok, req.version()};
    try {
      srv_->handler->Serve(Ctx(srv_->stop.get_token()), req, peer_, res);
    } catch (const std::exception&) {
      res = Response{http::status::internal_server_error, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"error\":\"internal error\"}\n";
    }
    return res;
  }

  void write(Response res) {
    if (srv_->closing) keepAlive_ = false;
    for (const auto& [name, value] : srv_->opts.replyHeaders)
      if (res.find(name) == res.end()) res.set(name, value);
    if (auto file = res.TakeFile()) return writeFile(res, std::move(*file));
    if (auto source = res.TakeStream()) return writeStream(std::move(res), std::move(source));
    auto r = std::make_shared<Response::Base>(std::move(res));
    r->keep_alive(keepAlive_);
    // These statuses carry no body; framing one would throw on the I/O thread.
    if (const unsigned code = r->result_int(); code / 100 == 1 || code == 204 || code == 304) r->body().clear();
    const auto n = r->body().size();
    r->prepare_payload();
    if (head_) {
      r->body().clear();
      r->content_length(n);
    }
    send(std::move(r));
  }

  // The streamed replies (streaming.cpp).
  // The header of head, then the file's bytes in pieces (none for HEAD).
  void writeFile(const Response& head, beast::file f);
  // The header, the text the reply holds, then each piece its source makes on a worker,
  // made only once the one before it is sent.
  void writeStream(Response head, Response::BodySource source);
  // Sends piece (an empty one is skipped: it would read as the last chunk), then has the
  // source make the next while more are to come.
  void sendPiece(std::shared_ptr<std::string> piece, std::shared_ptr<Response::BodySource> src, bool more);
  void lastChunk();
  // A stream that failed part way is cut off without a goodbye, so its end never looks like a whole reply.
  void endStream(const beast::error_code& ec);

  template <class Message>
  void send(std::shared_ptr<Message> r) {
    repliedAt_ = HttpServer::Impl::Clock::now();
    lowest().expires_after(srv_->opts.writeTimeout);
    http::async_write(*stream_, *r, [self = this->shared_from_this(), r](const beast::error_code& ec, std::size_t) {
      self->busy_ = false;
      if (ec || !self->keepAlive_) return self->close();
      self->first_ = false;
      self->readNext();
    });
  }

  void abort() {
    closed_ = true;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if constexpr (kTLS) {
      if (stream_) {
        lowest().expires_after(std::chrono::seconds(2));
        stream_->async_shutdown([self = this->shared_from_this()](const beast::error_code&) {
          beast::error_code ignored;
          self->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
          self->lowest().close();
        });
        return;
      }
    }
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().close();
  }

  HttpServer::Impl* srv_;
  asio::any_io_executor executor_;  // the connection's strand
  std::optional<beast::tcp_stream> raw_;  // until stream_ is made
  std::optional<Stream> stream_;
  Peer peer_;
  uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool busy_ = false;
  std::optional<HttpServer::Impl::Clock::time_point> repliedAt_;  // the last reply's start
  bool waiting_ = true;  // as the server's slot has it, on this strand
  bool idleRead_ = false;  // waiting for the first byte of a kept-alive connection's next request
  HttpServer::Impl::Clock::time_point bodyStart_;
  bool keepAlive_ = true;
  bool head_ = false;
  bool chunked_ = false;  // the reply being streamed is sent in chunks
  bool first_ = true;
  bool closed_ = false;
};


extern template class Conn<beast::tcp_stream>;
extern template class Conn<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace brx::mgmt
