// The forwarder's DNS-over-TLS client: per I/O thread a few TLS connections to the upstream,
// kept open and reused, each carrying many queries at once with answers in any order, the
// certificate checked against the CA bundle and the upstream's name. A failure is kept for
// health to say; nothing ever goes to the resolver in plain DNS instead. Included by the
// forwarder's parts only.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dnsfilter/message.h"
#include "dnsfilter/server.h"
#include "dnsfilter/upstream_tls.h"

namespace brx::dnsfilter {

// What the box last learned of its encrypted upstream, shared by every thread.
class TlsHealth {
 public:
  TlsHealth();
  void Ok();
  void Failed(std::string why);
  // state ("connecting", "ok", "failing"), the last failure while failing, and since when.
  void Into(Server::UpstreamStatus& out) const;

 private:
  mutable std::mutex mu_;
  std::string state_ = "connecting";
  std::string error_;
  std::chrono::system_clock::time_point since_;
};

// One tls:// upstream as configured: where it is, the TLS settings every connection to it
// shares (none when the CA bundle cannot be read) and its health. Made once per configuration.
struct TlsUpstream {
  TlsTarget target;
  asio::ip::tcp::endpoint endpoint;
  std::optional<asio::ssl::context> ctx;
  std::string ctx_error;  // why there is no ctx
  TlsHealth health;

  static std::shared_ptr<TlsUpstream> Make(TlsTarget t, const std::string& ca_file);
  // "9.9.9.9:853 (dns.quad9.net)", for the words of a failure.
  std::string Where() const;
};

class TlsConnection;

// One thread's connections to one TLS upstream; everything runs on that thread's loop.
class TlsPool : public std::enable_shared_from_this<TlsPool> {
 public:
  // With an empty error the answer, its ID that of the query.
  using Done = std::function<void(std::string_view error, Bytes answer)>;

  TlsPool(asio::io_context& io, std::shared_ptr<TlsUpstream> up);
  ~TlsPool();
  TlsPool(const TlsPool&) = delete;
  TlsPool& operator=(const TlsPool&) = delete;

  const TlsUpstream& Upstream() const { return *up_; }

  // Sends query (at least a header long) on a connection, opening one when none has room;
  // done runs once, later, unless Cancel comes first. Returns the ticket for Cancel.
  uint64_t Submit(ByteView query, Done done);
  void Cancel(uint64_t ticket);
  // Opens a connection ahead of the first query, so health knows early and the first query
  // finds the handshake done.
  void Warm();

  // Connections at most, and queries one carries before another is opened.
  static constexpr size_t kMaxConnections = 4;
  static constexpr size_t kQueriesPerConnection = 100;

 private:
  friend class TlsConnection;
  struct Entry {
    Bytes query;  // with its own ID
    Done done;
    std::shared_ptr<TlsConnection> conn;
    uint16_t wire_id = 0;
    bool retried = false;
  };

  std::shared_ptr<TlsConnection> Pick();
  void Place(uint64_t ticket, Entry& e);
  // From a connection: an answer for the query it sent under wire_id.
  void Answered(TlsConnection& c, uint64_t ticket, Bytes answer);
  // From a connection that ended: its queries go to another one once when it had been
  // working (a resolver closes idle connections), else fail with why.
  void Lost(TlsConnection& c, std::vector<uint64_t> tickets, const std::string& why, bool was_up);

  asio::io_context& io_;
  std::shared_ptr<TlsUpstream> up_;
  std::vector<std::shared_ptr<TlsConnection>> conns_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t next_ticket_ = 0;
};

}  // namespace brx::dnsfilter
