// The API as the daemon starts it: the Server made with its hooks, the console, a self-signed
// TLS pair on first start, and the management listeners with their reconcile loop.
#pragma once

#include <memory>
#include <string>

#include "api/server.h"
#include "mgmt/listeners.h"

namespace brx::api {

class Management {
 public:
  // hooks.Log gets the Server's lines ("[api]"); daemonLog the listener lines, untagged.
  Management(store::Store& st, apply::Applier& app, Hooks hooks, LogFn daemonLog, mgmt::ListenerOptions opts = {});
  ~Management();

  Server& API() { return *server_; }

  // Installs the console, runs the first listener pass (which makes the TLS pair when none exists)
  // (its failure is logged as "api start error: ...") and starts the 5 s loop either way.
  void Start(const Ctx& ctx);
  // Marks the API as stopping (changes are refused from then on), shuts every management
  // server down with the stop grace and waits for the loop.
  void Stop();

  mgmt::Listeners& Listeners() { return *listeners_; }

 private:
  LogFn daemonLog_;
  std::string dataDir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<mgmt::Listeners> listeners_;
};

}  // namespace brx::api
