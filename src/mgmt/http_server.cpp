#include "mgmt/http_server.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/error.h"

namespace brx::mgmt {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// The accept queue asked for. A burst of more connections than it holds makes the kernel drop
// the SYNs that find it full, and each such client, a fresh one too, retries only a second
// later. The kernel caps it at net.core.somaxconn, which the box's sysctl file raises to this.
constexpr int kListenBacklog = 16384;

}  // namespace

void Handler::OverLimit(const RequestHeader&, Response& res) const { TooLargeReply(res); }

std::string DecodePath(std::string_view s) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void TooLargeReply(Response& res) {
  res.result(http::status::payload_too_large);
  res.set(http::field::content_type, "application/json");
  res.body() = "{\"error\":\"request body too large\"}\n";
}

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the connection unless a request is being served (that one closes after its reply).
  virtual void CloseIfIdle() = 0;
  // Closes the connection at once, without a TLS goodbye, unless it has begun a request
  // since it was picked to make room.
  virtual void Evict() = 0;
};

struct HttpServer::Impl {
  Impl(ServerOptions o, std::shared_ptr<Handler> h)
      : opts(std::move(o)), handler(std::move(h)), acceptor(listenIoc), quick(std::max(1, opts.quickWorkers)),
        slow(std::max(1, opts.slowWorkers)) {}
  ~Impl() {
    for (const auto& [id, c] : silent) ::close(c.fd);
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  ServerOptions opts;
  std::shared_ptr<Handler> handler;
  std::stop_source stop;  // cancels the handlers' contexts once the grace has run out

  using Clock = std::chrono::steady_clock;
  // What a connection waits for. A silent one (not a byte since it was accepted or since its
  // last reply) makes room before one that is part way through a handshake or a header.
  enum class Wait { None, Silent, Heard };
  using WaitKey = std::tuple<bool, Clock::time_point, uint64_t>;  // heard, since, id
  // One client address: its connections, and those of them the cap may close.
  struct Addr {
    std::size_t count = 0;
    std::set<WaitKey> waiting;  // the first to go first
  };
  struct Slot {
    std::weak_ptr<ConnBase> conn;
    Addr* addr = nullptr;
    Wait wait = Wait::Silent;
    Clock::time_point since;  // when it began waiting
    bool evicting = false;    // picked to make room, not closed yet
    bool held = true;         // by the accept thread, without a conn yet
    WaitKey key(uint64_t id) const { return {wait == Wait::Heard, since, id}; }
  };
  // At the cap the address that holds the most connections gives one up (its first to go),
  // so that a client with one connection is not closed for a crowd of others; between
  // addresses that hold as many, the connection that would go first anyway.
  using RankKey = std::pair<std::size_t, WaitKey>;  // (largest count first, its first to go)
  static RankKey rankOf(const Addr& a) { return {std::numeric_limits<std::size_t>::max() - a.count, *a.waiting.begin()}; }
  // Changes a's count or waiting set and keeps its place in ranked.
  template <class F>
  void rerank(Addr& a, F change) {
    if (!a.waiting.empty()) ranked.erase(rankOf(a));
    change();
    if (!a.waiting.empty()) ranked.insert(rankOf(a));
  }
  void stopWaiting(uint64_t id, Slot& slot) {
    if (slot.wait == Wait::None) return;
    rerank(*slot.addr, [&] { slot.addr->waiting.erase(slot.key(id)); });
    slot.wait = Wait::None;
    --waitingCount;
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, Addr> addrs;  // its nodes stay put: slots point at them
  std::set<RankKey> ranked;  // the addresses with a connection the cap may close
  std::size_t waitingCount = 0;
  std::size_t total = 0;
  std::size_t evicting = 0;  // counted in total until they are gone
  uint64_t nextID = 0;
  std::unordered_map<uint64_t, Slot> conns;
  std::atomic<bool> closing{false};
  bool shutdownDone = false;

  asio::io_context ioc;
  // Keeps the I/O threads up while a reply is still on a worker and nothing else is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // The listener's own context, never run: the accept thread waits on the listener itself,
  // and a listener in the I/O threads' epoll set would wake one of them for every connection.
  asio::io_context listenIoc;
  tcp::acceptor acceptor;
  unsigned short boundPort = 0;
  tcp listenProtocol = tcp::v4();
  asio::thread_pool quick;
  asio::thread_pool slow;
  std::vector<std::thread> threads;
  std::thread acceptThread;

  // The accept thread drains the accept queue and holds the connections that have not sent
  // a byte yet on its own epoll set, so a burst of silent ones (and closing them to make
  // room) costs it two system calls each and queues no work in front of the I/O threads; a
  // connection that speaks (or hangs up) moves over to them with its deadline.
  struct Silent {
    int fd;
    Peer peer;
    Clock::time_point deadline;
  };
  int epollFd = -1;
  int wakeFd = -1;  // Shutdown's knock
  std::unordered_map<uint64_t, Silent> silent;  // the accept thread's
  // Each in deadline order: one for the normal first-byte deadline, one for the crowded one.
  std::deque<std::pair<Clock::time_point, uint64_t>> deadlines[2];
  std::optional<Clock::time_point> acceptPausedUntil;  // out of descriptors
  static constexpr uint64_t kListenerEvent = ~uint64_t{0}, kWakeEvent = kListenerEvent - 1;
  static constexpr int kAcceptBatch = 256;

  void acceptLoop();
  void acceptQueued();
  void onAccept(int fd, const tcp::endpoint& remote);
  void expireSilent(Clock::time_point now);
  void closeSilent(uint64_t id);
  void handOver(uint64_t id);
  // Closing a socket sends its goodbye, which costs more than accepting one: the accept
  // thread gathers the descriptors it closes and the I/O threads close them, a batch each
  // turn (when the I/O loop is gone, the batch still closes them as it ends).
  struct FdBatch {
    std::vector<int> fds;
    ~FdBatch() {
      for (int fd : fds) ::close(fd);
    }
  };
  std::shared_ptr<FdBatch> toClose;  // the accept thread's
  void flushCloses() {
    if (toClose) asio::post(ioc, [batch = std::move(toClose)]() mutable { batch.reset(); });
  }

  // Registers a connection from addr, waiting from now: its id, or 0 when a cap refuses it.
  // At the cap on all connections the ones to go first are picked to make room and handed
  // back in victims (or heldVictims, the accept thread's own), to be evicted once the lock
  // is released.
  uint64_t admit(const std::string& addr, std::vector<std::shared_ptr<ConnBase>>& victims, std::vector<uint64_t>& heldVictims) {
    std::lock_guard lk(mu);
    if (closing) return 0;
    if (auto it = addrs.find(addr); it != addrs.end() && it->second.count >= opts.maxConnsPerAddress) return 0;
    while (total - evicting >= opts.maxConns) {
      if (ranked.empty()) return 0;
      const uint64_t victim = std::get<2>(ranked.begin()->second);
      auto& slot = conns.at(victim);
      stopWaiting(victim, slot);
      slot.evicting = true;
      ++evicting;
      // One already on its way out releases its slot by itself.
      if (slot.held) heldVictims.push_back(victim);
      else if (auto c = slot.conn.lock()) victims.push_back(std::move(c));
    }
    const uint64_t id = ++nextID;
    Addr& a = addrs[addr];
    Slot& slot = conns[id];
    slot.addr = &a;
    slot.since = Clock::now();
    rerank(a, [&] {
      ++a.count;
      a.waiting.insert(slot.key(id));
    });
    ++waitingCount;
    ++total;
    return id;
  }
  // False once the server is closing: the shutdown has already closed what it found, so the
  // caller drops the connection instead of starting it.
  bool attach(uint64_t id, std::weak_ptr<ConnBase> c) {
    std::lock_guard lk(mu);
    if (closing) return false;
    if (auto it = conns.find(id); it != conns.end()) {
      it->second.conn = std::move(c);
      it->second.held = false;
    }
    return true;
  }
  // A connection waits for a first byte, has heard one, or has a whole header.
  // since: when the wait began, if earlier than now (a reply's last bytes may reach the
  // client before its write completes here).
  void setWaiting(uint64_t id, Wait w, std::optional<Clock::time_point> since = std::nullopt) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end() || it->second.evicting) return;
    auto& slot = it->second;
    // A silent connection that begins to speak keeps its place among the heard ones.
    const bool restart = w == Wait::Silent || slot.wait == Wait::None;
    stopWaiting(id, slot);
    if (restart) slot.since = since.value_or(Clock::now());
    if (w == Wait::None) return;
    slot.wait = w;
    rerank(*slot.addr, [&] { slot.addr->waiting.insert(slot.key(id)); });
    ++waitingCount;
  }
  // A connection picked to make room had begun a request by then and stays.
  void spare(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end() || !it->second.evicting) return;
    it->second.evicting = false;
    --evicting;
  }
  void release(const std::string& addr, uint64_t id) {
    std::lock_guard lk(mu);
    auto c = conns.find(id);
    if (c == conns.end()) return;
    auto& slot = c->second;
    Addr& a = *slot.addr;
    stopWaiting(id, slot);
    if (slot.evicting) --evicting;
    rerank(a, [&] { --a.count; });
    if (a.count == 0) addrs.erase(addr);
    conns.erase(c);
    --total;
    cv.notify_all();
  }
  // The deadline for a first byte: normal, or the crowded one near the cap.
  std::chrono::milliseconds firstByteTimeout(std::chrono::milliseconds normal) const {
    std::lock_guard lk(mu);
    if (total * 4 < opts.maxConns * 3) return normal;
    return std::min(normal, opts.crowdedFirstByteTimeout);
  }
};

namespace {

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

  ~Conn() override { srv_->release(peer_.address, id_); }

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

  // An idle connection has a read pending (its first bytes, a handshake or a header): a TLS
  // goodbye would be a second read beside it, so the socket is closed outright, which ends
  // the pending read.
  void CloseIfIdle() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (!self->busy_) self->abort();
    });
  }

  const asio::any_io_executor& Executor() const { return executor_; }

  void Evict() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (!self->waiting_) return self->srv_->spare(self->id_);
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
    if (srv_->closing) return close();
    waiting_ = true;
    srv_->setWaiting(id_, HttpServer::Impl::Wait::Silent, repliedAt_);
    if (buffer_.size() > 0) {
      heard();
      return readHeader();
    }
    lowest().expires_after(srv_->firstByteTimeout(srv_->opts.idleTimeout));
    stream_->async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](const beast::error_code& ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->heard();
                              self->readHeader();
                            });
  }

  void heard() { srv_->setWaiting(id_, HttpServer::Impl::Wait::Heard); }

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
    waiting_ = false;
    srv_->setWaiting(id_, HttpServer::Impl::Wait::None);
    // A request without a body (most GETs) has no limit to decide.
    if (parser_->is_done()) return dispatch();
    const auto& h = parser_->get().base();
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

  void readBody() {
    lowest().expires_after(srv_->opts.bodyTimeout);
    http::async_read(*stream_, buffer_, *parser_, [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
      if (ec == http::error::body_limit) return self->tooLarge();
      if (ec) return self->close();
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
    busy_ = true;
    keepAlive_ = parser_->get().keep_alive();
    head_ = parser_->get().method() == http::verb::head;
    if (srv_->handler->AnswersAtOnce(parser_->get().base())) {
      const Request req = parser_->release();
      return write(serve(req));
    }
    auto req = std::make_shared<Request>(parser_->release());
    const bool quick = req->method() == http::verb::get || req->method() == http::verb::head;
    auto& pool = quick ? srv_->quick : srv_->slow;
    asio::post(pool, [self = this->shared_from_this(), req] {
      auto res = self->serve(*req);
      asio::post(self->executor_, [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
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

  // The header of head, then the file's bytes in pieces (none for HEAD).
  void writeFile(const Response& head, beast::file f) {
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
  void writeStream(Response head, Response::BodySource source) {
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
  void sendPiece(std::shared_ptr<std::string> piece, std::shared_ptr<Response::BodySource> src, bool more) {
    auto then = [self = this->shared_from_this(), piece, src, more](const beast::error_code& ec, std::size_t) {
      if (ec) return self->endStream(ec);
      if (!more) return self->lastChunk();
      piece->clear();
      asio::post(self->srv_->quick, [self, piece, src] {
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

  void lastChunk() {
    if (!chunked_) return endStream({});
    lowest().expires_after(srv_->opts.writeTimeout);
    asio::async_write(*stream_, http::make_chunk_last(),
                      [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) { self->endStream(ec); });
  }

  // A stream that failed part way is cut off without a goodbye, so its end never looks like a whole reply.
  void endStream(const beast::error_code& ec) {
    busy_ = false;
    if (ec) return abort();
    if (!keepAlive_) return close();
    first_ = false;
    readNext();
  }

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
  bool keepAlive_ = true;
  bool head_ = false;
  bool chunked_ = false;  // the reply being streamed is sent in chunks
  bool first_ = true;
  bool closed_ = false;
};

}  // namespace

void HttpServer::Impl::acceptLoop() {
  std::vector<epoll_event> events(kAcceptBatch);
  while (true) {
    auto now = Clock::now();
    std::optional<Clock::time_point> next = acceptPausedUntil;
    for (auto& q : deadlines)
      if (!q.empty() && (!next || q.front().first < *next)) next = q.front().first;
    int timeout = -1;
    if (next) timeout = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
    const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), timeout);
    bool stop = n < 0 && errno != EINTR;
    for (int i = 0; i < n; ++i) {
      const uint64_t what = events[static_cast<std::size_t>(i)].data.u64;
      if (what == kListenerEvent) {
        acceptQueued();
      } else if (what == kWakeEvent) {
        stop = true;
      } else {
        handOver(what);
      }
    }
    if (stop) {
      // Shutdown: no more connections, and the silent ones are closed now.
      beast::error_code ignored;
      acceptor.close(ignored);
      std::vector<uint64_t> ids;
      for (const auto& [id, c] : silent) ids.push_back(id);
      for (uint64_t id : ids) closeSilent(id);
      flushCloses();
      return;
    }
    now = Clock::now();
    if (acceptPausedUntil && *acceptPausedUntil <= now) {
      acceptPausedUntil.reset();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerEvent;
      ::epoll_ctl(epollFd, EPOLL_CTL_MOD, acceptor.native_handle(), &ev);
    }
    expireSilent(now);
    flushCloses();
  }
}

// Takes what the accept queue holds, a batch at a time so that silent connections that
// begin to speak are handed over in between.
void HttpServer::Impl::acceptQueued() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors: pause briefly instead of spinning.
      acceptPausedUntil = Clock::now() + std::chrono::milliseconds(50);
      epoll_event ev{};
      ev.data.u64 = kListenerEvent;
      ::epoll_ctl(epollFd, EPOLL_CTL_MOD, acceptor.native_handle(), &ev);
      return;
    }
    tcp::endpoint remote;
    if (len > remote.capacity()) {
      ::close(fd);
      continue;
    }
    std::memcpy(remote.data(), &sa, len);
    remote.resize(len);
    onAccept(fd, remote);
  }
}

void HttpServer::Impl::onAccept(int fd, const tcp::endpoint& remote) {
  Peer peer{addressText(remote.address()), remote.port(), opts.tls != nullptr};
  std::vector<std::shared_ptr<ConnBase>> victims;
  std::vector<uint64_t> heldVictims;
  const uint64_t id = admit(peer.address, victims, heldVictims);
  for (auto& v : victims) v->Evict();
  for (uint64_t v : heldVictims) closeSilent(v);
  if (id == 0) {
    ::close(fd);
    return;
  }
  const auto normal = opts.tls ? opts.handshakeTimeout : opts.headerTimeout;
  const auto timeout = firstByteTimeout(normal);
  const auto deadline = Clock::now() + timeout;
  epoll_event ev{};
  // Once: the first event hands it over, and one closed to make room stays quiet until
  // the I/O threads have closed its descriptor.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    release(peer.address, id);
    return;
  }
  silent.emplace(id, Silent{fd, std::move(peer), deadline});
  deadlines[timeout == normal ? 0 : 1].emplace_back(deadline, id);
}

void HttpServer::Impl::expireSilent(Clock::time_point now) {
  for (auto& q : deadlines) {
    while (!q.empty() && q.front().first <= now) {
      closeSilent(q.front().second);
      q.pop_front();
    }
  }
}

// Closes a silent connection (one already gone is skipped) and frees its slot.
void HttpServer::Impl::closeSilent(uint64_t id) {
  auto it = silent.find(id);
  if (it == silent.end()) return;
  if (!toClose) toClose = std::make_shared<FdBatch>();
  toClose->fds.push_back(it->second.fd);  // its end leaves the epoll set with it
  const std::string addr = std::move(it->second.peer.address);
  silent.erase(it);
  release(addr, id);
}

// A silent connection has bytes to read (or its peer hung up): it becomes a connection of
// the I/O threads, its deadline unchanged.
void HttpServer::Impl::handOver(uint64_t id) {
  auto it = silent.find(id);
  if (it == silent.end()) return;
  Silent c = std::move(it->second);
  silent.erase(it);
  ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
  beast::error_code ec;
  tcp::socket sock(asio::make_strand(ioc));
  sock.assign(listenProtocol, c.fd, ec);
  if (ec) {
    ::close(c.fd);
    release(c.peer.address, id);
    return;
  }
  const auto start = [&](auto conn) {
    if (attach(id, conn)) asio::post(conn->Executor(), [conn, deadline = c.deadline] { conn->Start(deadline); });
  };
  if (opts.tls)
    start(std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(this, std::move(sock), std::move(c.peer), id));
  else
    start(std::make_shared<Conn<beast::tcp_stream>>(this, std::move(sock), std::move(c.peer), id));
}

HttpServer::HttpServer(ServerOptions opts, std::shared_ptr<Handler> handler)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

HttpServer::~HttpServer() { Shutdown(std::chrono::milliseconds(0)); }

void HttpServer::Start() {
  auto& a = impl_->acceptor;
  const auto fail = [&](const beast::error_code& ec) {
    beast::error_code ignored;
    a.close(ignored);
    throw Error(fmt::format("listen tcp :{}: {}", impl_->opts.port, ec.message()), ErrorKind::Unavailable);
  };
  beast::error_code ec;
  auto addr = asio::ip::make_address(impl_->opts.host, ec);
  if (ec) throw Error(fmt::format("listen tcp {}: bad address", impl_->opts.host), ErrorKind::BadInput);
  tcp::endpoint ep(addr, impl_->opts.port);
  a.open(ep.protocol(), ec);
  if (ec && addr.is_v6() && addr.to_v6().is_unspecified()) {
    // A box without IPv6 still serves every IPv4 address.
    ep = tcp::endpoint(asio::ip::address_v4::any(), impl_->opts.port);
    ec.clear();
    a.open(ep.protocol(), ec);
  }
  if (ec) fail(ec);
  if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) fail(ec);
  // Small replies go out at once instead of waiting behind an unacknowledged segment (a TLS
  // session ticket) for the peer's delayed acknowledgement; accepted sockets inherit it.
  a.set_option(tcp::no_delay(true), ec);
  if (ec) fail(ec);
  a.listen(kListenBacklog, ec);
  if (ec) fail(ec);
  // The accept loop takes queued connections without waiting (see acceptQueued()).
  a.non_blocking(true, ec);
  if (ec) fail(ec);
  impl_->boundPort = a.local_endpoint().port();
  impl_->listenProtocol = ep.protocol();
  auto& s = *impl_;
  s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event lev{}, wev{};
  lev.events = wev.events = EPOLLIN;
  lev.data.u64 = Impl::kListenerEvent;
  wev.data.u64 = Impl::kWakeEvent;
  if (s.epollFd < 0 || s.wakeFd < 0 || ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, a.native_handle(), &lev) != 0 ||
      ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.wakeFd, &wev) != 0)
    fail(beast::error_code(errno, boost::system::system_category()));
  s.acceptThread = std::thread([this] { impl_->acceptLoop(); });
  for (int i = 0; i < std::max(1, impl_->opts.ioThreads); ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lk(s.mu);
    if (s.shutdownDone) return;
    s.shutdownDone = true;
    s.closing = true;
    for (auto& [id, slot] : s.conns)
      if (auto c = slot.conn.lock()) live.push_back(std::move(c));
  }
  if (s.acceptThread.joinable()) {
    const uint64_t one = 1;
    if (::write(s.wakeFd, &one, sizeof one) < 0) {
      // The counter cannot overflow from a single knock; nothing to do.
    }
  } else {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  }
  for (auto& c : live) c->CloseIfIdle();
  live.clear();
  {
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, grace, [&] { return s.total == 0; });
  }
  s.stop.request_stop();
  s.work.reset();
  if (s.acceptThread.joinable()) s.acceptThread.join();
  s.ioc.stop();
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
  s.threads.clear();
  s.quick.join();
  s.slow.join();
}

unsigned short HttpServer::Port() const { return impl_->boundPort; }
bool HttpServer::TLS() const { return impl_->opts.tls != nullptr; }
std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->total;
}

std::size_t HttpServer::WaitingConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->waitingCount;
}

std::shared_ptr<asio::ssl::context> LoadTLS(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  try {
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->use_certificate_chain_file(certFile);
    ctx->use_private_key_file(keyFile, asio::ssl::context::pem);
  } catch (const std::exception& e) {
    throw Error(fmt::format("tls: load key pair: {}", e.what()), ErrorKind::IO);
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) throw Error("tls: private key does not match certificate", ErrorKind::BadInput);
  return ctx;
}

}  // namespace brx::mgmt
