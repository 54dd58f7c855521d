#include "api/management.h"

#include <utility>

#include <fmt/format.h>

#include "auth/selfsigned.h"
#include "mgmt/console.h"

namespace brx::api {

Management::Management(store::Store& st, apply::Applier& app, Hooks hooks, LogFn daemonLog,
                       mgmt::ListenerOptions opts)
    : daemonLog_(daemonLog ? std::move(daemonLog) : DiscardLog()), dataDir_(app.P.Dir) {
  server_ = std::make_unique<Server>(st, app, std::move(hooks));
  if (opts.dataDir.empty()) opts.dataDir = dataDir_;
  if (!opts.log) opts.log = daemonLog_;
  // Tried on every listener pass, so a pair that could not be written at the first start
  // (a full disk) is made once there is room, and the listeners move to TLS.
  if (!opts.makePair)
    opts.makePair = [dir = dataDir_, log = daemonLog_] {
      if (auth::EnsureSelfSignedCert(dir) == auth::CertOutcome::kCreated)
        log(fmt::format("created a self-signed TLS certificate in {}/tls", dir));
    };
  listeners_ = std::make_unique<mgmt::Listeners>(st, server_->Handler(), std::move(opts));
}

Management::~Management() { Stop(); }

void Management::Start(const Ctx& ctx) {
  if (auto ui = mgmt::ConsoleHandler(mgmt::EmbeddedConsole())) server_->SetUI(std::move(*ui));
  try {
    listeners_->Start(ctx);
  } catch (const std::exception& e) {
    daemonLog_(fmt::format("api start error: {}", e.what()));
  }
}

void Management::Stop() {
  // Before the grace: a change still waiting for the mutation lock is refused, not begun.
  server_->Common().MarkStopping();
  if (listeners_) listeners_->Stop();
}

}  // namespace brx::api
