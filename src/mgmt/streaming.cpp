#include "mgmt/connection.h"

namespace brx::mgmt {

// The header of head, then the file's bytes in pieces (none for HEAD).
template <class Stream>
void Conn<Stream>::writeFile(const Response& head, beast::file f) {
  beast::error_code ec;
  if (head_) {
    auto r = std::make_shared<http::response<http::empty_body>>();
    r->base() = head.base();
    r->keep_alive(keepAlive_);
    const auto n = f.size(ec);
    r->content_length(ec ? 0 : n);
    return send(std::move(r));
  }
  auto r = std::make_shared<http::response<http::file_body>>();
  r->base() = head.base();
  r->body().reset(std::move(f), ec);
  if (ec) {
    keepAlive_ = false;
    return replyPlain(http::status::internal_server_error, "500 Internal Server Error\n");
  }
  r->keep_alive(keepAlive_);
  r->prepare_payload();
  send(std::move(r));
}

// The header, the text the reply holds, then each piece its source makes on a worker,
// made only once the one before it is sent.
template <class Stream>
void Conn<Stream>::writeStream(Response head, Response::BodySource source) {
  chunked_ = head.version() >= 11;
  if (!chunked_) keepAlive_ = false;  // the end of the body is the end of the connection
  auto r = std::make_shared<http::response<http::empty_body>>();
  r->base() = head.base();
  r->keep_alive(keepAlive_);
  r->erase(http::field::content_length);
  if (chunked_) r->chunked(true);
  auto piece = std::make_shared<std::string>(std::move(head.body()));
  auto src = std::make_shared<Response::BodySource>(std::move(source));
  auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*r);
  repliedAt_ = HttpServer::Impl::Clock::now();
  lowest().expires_after(srv_->opts.writeTimeout);
  http::async_write_header(*stream_, *sr, [self = this->shared_from_this(), r, sr, piece, src](const beast::error_code& ec, std::size_t) {
    if (ec) return self->endStream(ec);
    if (self->head_) return self->endStream({});
    self->sendPiece(piece, src, true);
  });
}

// Sends piece (an empty one is skipped: it would read as the last chunk), then has the
// source make the next while more are to come.
template <class Stream>
void Conn<Stream>::sendPiece(std::shared_ptr<std::string> piece, std::shared_ptr<Response::BodySource> src, bool more) {
  auto then = [self = this->shared_from_this(), piece, src, more](const beast::error_code& ec, std::size_t) {
    if (ec) return self->endStream(ec);
    if (!more) return self->lastChunk();
    piece->clear();
    self->srv_->quick.Post([self, piece, src] {
      bool next = false, failed = false;
      try {
        next = (*src)(*piece);
      } catch (const std::exception&) {
        failed = true;
      }
      asio::post(self->executor_, [self, piece, src, next, failed] {
        if (failed) return self->endStream(asio::error::operation_aborted);
        self->sendPiece(piece, src, next);
      });
    });
  };
  lowest().expires_after(srv_->opts.writeTimeout);
  if (piece->empty()) return asio::post(executor_, [then] { then({}, 0); });
  if (chunked_) asio::async_write(*stream_, http::make_chunk(asio::buffer(*piece)), then);
  else asio::async_write(*stream_, asio::buffer(*piece), then);
}

template <class Stream>
void Conn<Stream>::lastChunk() {
  if (!chunked_) return endStream({});
  lowest().expires_after(srv_->opts.writeTimeout);
  asio::async_write(*stream_, http::make_chunk_last(),
                    [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) { self->endStream(ec); });
}

// A stream that failed part way is cut off without a goodbye, so its end never looks like a whole reply.
template <class Stream>
void Conn<Stream>::endStream(const beast::error_code& ec) {
  busy_ = false;
  if (ec) return abort();
  if (!keepAlive_) return close();
  first_ = false;
  readNext();
}

template class Conn<beast::tcp_stream>;
template class Conn<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace brx::mgmt
