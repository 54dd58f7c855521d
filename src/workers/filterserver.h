// A read-only static file server over one directory on a loopback address: files by their
// relative path, directories as listings. AdGuard Home and operators read the compiled
// blocklist and the feed cache through it. It runs on the management HTTP server, with its
// deadlines and connection caps.
#pragma once

#include <memory>
#include <string>

#include "common/log.h"

namespace brx::mgmt {
class HttpServer;
}

namespace brx::workers {

class FilterServer {
 public:
  explicit FilterServer(std::string dir);
  ~FilterServer();  // stops serving
  FilterServer(const FilterServer&) = delete;
  FilterServer& operator=(const FilterServer&) = delete;

  // Binds host:port (port 0: any free one) and serves in the background; throws
  // brx::Error when the bind fails. Returns the bound port.
  int Start(const std::string& host, int port);
  void Stop();

 private:
  std::string dir_;
  std::unique_ptr<mgmt::HttpServer> srv_;
};

}  // namespace brx::workers
