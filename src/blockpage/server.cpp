/*
 * Serves the block page for every request. Handler reads three settings through meta, which turns
 * a store failure into an empty value, and Render builds the reply. Options sets short timeouts
 * and small pools, and Start builds and starts the server, returning null when it fails.
 */
#include "blockpage/server.h"

#include <fmt/format.h>

#include "blockpage/page.h"
#include "common/strings.h"

namespace brx::blockpage {

namespace http = mgmt::http;

std::size_t Handler::BodyLimit(const mgmt::RequestHeader&) const { return 8 * 1024; }

// Any exception from the store reads as empty, so the page still renders with its defaults.
std::string Handler::meta(const char* key) {
  try {
    return st_.GetMeta(key).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

void Handler::Serve(const Ctx&, const mgmt::Request&, const mgmt::Peer&, mgmt::Response& res) {
  std::string preset(TrimSpace(meta("block_page_preset")));
  if (preset.empty()) preset = kDefaultPreset;
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  // With no-store a browser cannot reuse an earlier page, so a changed setting shows on the next
  // request.
  res.set(http::field::cache_control, "no-store");
  res.body() = Render(preset, meta("block_page_text"), meta("product_name"));
}

mgmt::ServerOptions Options(std::string host, unsigned short port) {
  mgmt::ServerOptions o;
  o.host = std::move(host);
  o.port = port;
  o.headerTimeout = std::chrono::seconds(5);
  o.bodyTimeout = std::chrono::seconds(5);
  o.writeTimeout = std::chrono::seconds(10);
  o.idleTimeout = std::chrono::seconds(15);
  o.headerLimit = 8 * 1024;
  o.maxConnsPerAddress = 32;
  o.maxConns = 512;
  o.ioThreads = 1;
  o.quickWorkers = 2;
  o.slowWorkers = 2;
  o.signInWorkers = o.longReadWorkers = 0;
  o.replyHeaders = {{"Content-Security-Policy", kContentSecurityPolicy}, {"X-Content-Type-Options", "nosniff"}};
  return o;
}

std::unique_ptr<mgmt::HttpServer> Start(store::Store& st, const LogFn& log, mgmt::ServerOptions opts) {
  // The port is read before opts is moved into the server, so the failure log can still name it.
  const auto port = opts.port;
  auto srv = std::make_unique<mgmt::HttpServer>(std::move(opts), std::make_shared<Handler>(st));
  try {
    srv->Start();
  } catch (const std::exception& e) {
    log(fmt::format("tcp/{} listen: {} (block page unavailable)", port, e.what()));
    return nullptr;
  }
  log(fmt::format("serving on :{} (LAN-gated)", srv->Port()));
  return srv;
}

}  // namespace brx::blockpage
