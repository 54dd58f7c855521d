// The block-page server: answers every request on TCP port 80, whatever its method, path or
// Host, with the block page built from the current settings. It always runs; the ruleset
// admits LAN clients to the port only while the block page is on.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/ctx.h"
#include "common/log.h"
#include "mgmt/http.h"
#include "mgmt/http_server.h"
#include "store/store.h"

namespace brx::blockpage {

inline constexpr const char* kContentSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'";
inline constexpr std::chrono::seconds kShutdownGrace{2};

// The page for one request: reads block_page_preset, block_page_text and product_name
// (unreadable settings read as empty).
class Handler : public mgmt::Handler {
 public:
  explicit Handler(store::Store& st) : st_(st) {}
  std::size_t BodyLimit(const mgmt::RequestHeader&) const override;
  void Serve(const Ctx& ctx, const mgmt::Request& req, const mgmt::Peer& peer, mgmt::Response& res) override;

 private:
  std::string meta(const char* key);
  store::Store& st_;
};

// Header, body and write deadlines, small limits and the two security headers on every
// reply, the server's own error replies included.
mgmt::ServerOptions Options(std::string host = "::", unsigned short port = 80);

// Starts serving and logs "serving on :80 (LAN-gated)"; when the port cannot be had it logs
// "tcp/80 listen: <error> (block page unavailable)" and returns null (no retry).
std::unique_ptr<mgmt::HttpServer> Start(store::Store& st, const LogFn& log, mgmt::ServerOptions opts = Options());

}  // namespace brx::blockpage
