// What the apply pass needs from AdGuard Home's control interface: the credential that
// goes into its rendered configuration, and authenticated, cancellable HTTP calls on the
// loopback API. The daemon and the commands plug in the real client; tests a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ctx.h"
#include "render/agh.h"

namespace brx::apply {

struct HTTPReply {
  long status = 0;
  std::string body;
};

class AGHControl {
 public:
  virtual ~AGHControl() = default;
  // User and password hash written into AdGuardHome.yaml; throws brx::Error.
  virtual render::AGHAuth ConfigAuth(const Ctx& ctx) = 0;
  // One request to path (e.g. "/control/clients") under ctx and the time-out. A body of
  // nullopt sends no body (GET); POST/PUT bodies are JSON. Throws brx::Error on a
  // transport failure (connect, time-out, cancel); any HTTP status is a reply.
  virtual HTTPReply Request(const Ctx& ctx, std::string_view method, std::string_view path,
                            const std::optional<std::string>& json_body, std::chrono::milliseconds timeout) = 0;
};

}  // namespace brx::apply

