// The management listeners: one HTTP(S) server per enabled mgmt_listener port, kept in line
// with the intent every few seconds. TLS comes from <data>/tls/cert.pem and key.pem; without
// a pair that loads the LAN listener speaks plain HTTP and the WAN listener stays closed,
// so no password ever crosses the WAN in clear. While the box's own pair cannot be made (a
// full disk at the first start), every pass tries again, the plain LAN listener refuses
// sign-ins saying why, and once the pair is there it is started again with TLS.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/log.h"
#include "common/loop.h"
#include "mgmt/http_server.h"
#include "store/store.h"

namespace brx::mgmt {

struct ListenerOptions {
  std::string dataDir;  // holds tls/cert.pem and tls/key.pem
  LogFn log;            // the daemon's own lines
  std::chrono::milliseconds period = std::chrono::seconds(5);
  std::chrono::milliseconds grace = std::chrono::seconds(3);  // a port no longer wanted
  // At the daemon's stop, for every server at once: requests in flight finish and are
  // answered (an import of a large rule list takes a while). With the time a cancelled
  // handler has to answer (ServerOptions::cancelledReplyTime) it stays inside the unit's
  // stop time (TimeoutStopSec=30).
  std::chrono::milliseconds stopGrace = std::chrono::seconds(15);
  // Makes the box's own TLS pair when neither half is there (throws why it could not);
  // none: a missing pair means plain HTTP.
  std::function<void()> makePair;
  ServerOptions server;  // the template of every server (host, time-outs); port and TLS are set per pass
};

class Listeners {
 public:
  Listeners(store::Store& st, std::shared_ptr<Handler> handler, ListenerOptions opts);
  ~Listeners();  // Shutdown()

  // One pass: stops servers whose port is no longer wanted and starts the missing ones.
  // Throws the intent load error; nothing changes then.
  void Reconcile(const Ctx& ctx);
  // The first pass, then the loop every period whatever the first pass did (a failed pass
  // is logged and tried again at the next tick). At cancellation every server is shut down.
  void Start(const Ctx& ctx);
  // Shuts every server down, all at once, with the stop grace.
  void Shutdown();
  // Ends the loop (which shuts the servers down) and waits for it.
  void Stop();

  // Ports served now, and whether each speaks TLS.
  std::map<int, bool> Running() const;

 private:
  struct Desired {
    std::string iface;
  };

  store::Store& st_;
  std::shared_ptr<Handler> handler_;
  ListenerOptions opts_;
  mutable std::mutex mu_;
  std::map<int, std::unique_ptr<HttpServer>> running_;
  std::map<int, std::string> awaitingTLS_;  // plain servers that refuse sign-ins until the pair is made: their interface
  std::string lastPairError_;
  std::map<int, std::string> lastRefusal_;  // port -> the last line logged for it, so a retry every pass logs once
  std::unique_ptr<Loop> loop_;
};

}  // namespace brx::mgmt
