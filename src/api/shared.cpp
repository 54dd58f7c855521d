#include "api/shared.h"

#include <utility>

#include "common/error.h"

namespace brx::api {

Shared::Shared(store::Store& st, apply::Applier& app, LogFn log, Capabilities caps)
    : St(st), App(app), Log(std::move(log)), Caps(std::move(caps)) {}

std::string Shared::clientIP(const Call& c) {
  std::string_view a = c.peer.address;
  // An IPv4 client of a dual-stack socket is the IPv4 address, as everywhere else it is logged.
  if (a.substr(0, 7) == "::ffff:" && a.find('.') != std::string_view::npos) a.remove_prefix(7);
  return std::string(a);
}

std::string Shared::getMeta(std::string_view key, std::string_view def) {
  try {
    auto v = St.GetMeta(key);
    if (v && !v->empty()) return *v;
  } catch (const std::exception&) {
  }
  return std::string(def);
}

void Shared::setMeta(std::string_view key, std::string_view value) {
  try {
    St.SetMeta(key, value);
  } catch (const std::exception&) {
    // Callers go on without the value stored.
  }
}

}  // namespace brx::api
