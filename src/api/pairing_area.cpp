// Pairing through the daemon's coordinator; without one the routes answer "not wired".
#include <utility>

#include <boost/beast/http.hpp>

#include "api/area.h"
#include "api/pairing_area.h"
#include "api/reply.h"
#include "common/error.h"
#include "common/json.h"

namespace brx::api {

// The pairing hooks are moved out of the deps, so d.hooks.Pairing is left moved-from. Because
// hooks_ is const, whether a service is present stays fixed for the life of the area.
PairingArea::PairingArea(AreaDeps& d) : sh_(d.sh), hooks_(std::move(d.hooks.Pairing)) {}

// Opening a window and connecting need Admin and carry audit action names. Status needs only a
// session and has no audit name.
std::vector<Route> PairingArea::Rows() {
  using V = mgmt::http::verb;
  constexpr auto S = Guard::Session;
  constexpr auto A = Guard::Admin;
  return {
      {V::post, "/api/vpn/pairing/open", A, "handlePairingOpen", On<&PairingArea::handlePairingOpen>, "vpn.pairing_open"},
      {V::post, "/api/vpn/pairing/connect", A, "handlePairingConnect", On<&PairingArea::handlePairingConnect>,
       "vpn.pairing_connect"},
      {V::get, "/api/vpn/pairing/status", S, "handlePairingStatus", On<&PairingArea::handlePairingStatus>},
  };
}

void PairingArea::handlePairingOpen(Call& c) {
  // This check comes before the change machinery runs, so an unwired daemon answers 503
  // (Unavailable) without locking or auditing.
  if (!hooks_.Service) throw Error("pairing not wired", ErrorKind::Unavailable);
  PairingService::Window w;
  // w is filled inside the action and read afterwards by detailAfter and by the reply. Both
  // lambdas capture it by reference and run within this call.
  sh_.change(c, {.applying = Applying::Action([&] {
                   try {
                     w = hooks_.Service->OpenWindow(c.ctx);
                   } catch (const std::exception& e) {
                     // A failure from the service is rewrapped as brx::Error that keeps only its
                     // message.
                     throw Error(e.what());
                   }
                 }),
                 .detailAfter = [&] { return Json{{"expires", w.expires}}; }});
  Json o = Json::object();
  o["code"] = w.code;
  o["fingerprint_hint"] = w.fingerprintHint;
  o["expires_utc"] = w.expires;
  writeJSON(c.res, status::ok, o);
}

void PairingArea::handlePairingConnect(Call& c) {
  if (!hooks_.Service) throw Error("pairing not wired", ErrorKind::Unavailable);
  std::string host, code;
  // A body that is not JSON, not an object, or has a non-string host or code (get<std::string>
  // throws) collapses into one 400 "bad request". An absent or null member leaves an empty string,
  // which is handed to Connect as it is.
  try {
    const Json body = ParseJSON(c.req.body());
    if (!body.is_object()) throw Error("not an object");
    if (body.contains("host") && !body["host"].is_null()) host = body["host"].get<std::string>();
    if (body.contains("code") && !body["code"].is_null()) code = body["code"].get<std::string>();
  } catch (const std::exception&) {
    throw Error("bad request", ErrorKind::BadInput);
  }
  PairingService::Joined j;
  // It stores the peer and applies, so it holds the lock like every change.
  sh_.change(c, {.applying = Applying::Action([&] {
                   try {
                     j = hooks_.Service->Connect(c.ctx, host, code);
                   } catch (const std::exception& e) {
                     // Connect failures answer as BadInput (400), since they follow from the host
                     // and code that were sent.
                     throw Error(e.what(), ErrorKind::BadInput);
                   }
                 }),
                 .detailAfter = [&] { return Json{{"host", host}, {"peer", j.peer}}; }});
  Json o = Json::object();
  o["peer"] = j.peer;
  o["fingerprint"] = j.fingerprint;
  writeJSON(c.res, status::ok, o);
}

void PairingArea::handlePairingStatus(Call& c) {
  // Without a service the status route still answers 200 with a marker object, unlike the two
  // writes, which answer 503.
  if (!hooks_.Service) {
    Json o = Json::object();
    o["pairing"] = "not wired";
    return writeJSON(c.res, status::ok, o);
  }
  try {
    writeJSON(c.res, status::ok, hooks_.Service->Status(c.ctx));
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace brx::api
