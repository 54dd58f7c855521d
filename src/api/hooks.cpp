// Endpoints whose work is done by a part of the daemon through a hook of the Server. Each
// one answers the documented way while its hook is empty (a server without that part).
#include <utility>

#include <boost/beast/http.hpp>

#include "api/server.h"
#include "common/error.h"
#include "common/json.h"
#include "workers/fetchers.h"

namespace brx::api {

// Answers 200 with the "not wired" note both when no metrics source is set and when reading the
// dashboard throws, so this route never replies with an error status.
void Server::handleDashboard(Call& c) {
  Json note = Json::object();
  note["note"] = "metrics source not wired";
  if (!Metrics) return writeJSON(c.res, status::ok, note);
  try {
    writeJSON(c.res, status::ok, Metrics->Dashboard(c.ctx));
  } catch (const std::exception&) {
    writeJSON(c.res, status::ok, note);
  }
}

void Server::handlePairingOpen(Call& c) {
  if (!pairing_) return writeErr(c.res, status::service_unavailable, "pairing not wired");
  PairingService::Window w;
  try {
    // A window that fails to open is a 500 carrying the error's text, and no audit row is written
    // for it.
    w = pairing_->OpenWindow(c.ctx);
  } catch (const std::exception& e) {
    return writeErr(c.res, status::internal_server_error, e.what());
  }
  const auth::Session* s = sessionFrom(c);
  // Without a session the audit row carries an empty user name; the row is written only once the
  // window exists.
  audit(s ? s->Username : "", "vpn.pairing_open", clientIP(c), Json{{"expires", w.expires}});
  Json o = Json::object();
  o["code"] = w.code;
  o["fingerprint_hint"] = w.fingerprintHint;
  o["expires_utc"] = w.expires;
  writeJSON(c.res, status::ok, o);
}

void Server::handlePairingConnect(Call& c) {
  if (!pairing_) return writeErr(c.res, status::service_unavailable, "pairing not wired");
  std::string host, code;
  try {
    // A body that is not a JSON object, or a "host" or "code" that is not a string, answers 400;
    // an absent or null field stays "" and is passed to Connect as such.
    const Json body = ParseJSON(c.req.body());
    if (!body.is_object()) throw Error("not an object");
    if (body.contains("host") && !body["host"].is_null()) host = body["host"].get<std::string>();
    if (body.contains("code") && !body["code"].is_null()) code = body["code"].get<std::string>();
  } catch (const std::exception&) {
    return writeErr(c.res, status::bad_request, "bad request");
  }
  PairingService::Joined j;
  try {
    j = pairing_->Connect(c.ctx, host, code);
  } catch (const std::exception& e) {
    // Connect's failures are reported as 400 with their text, unlike the open's 500.
    return writeErr(c.res, status::bad_request, e.what());
  }
  const auth::Session* s = sessionFrom(c);
  audit(s ? s->Username : "", "vpn.pairing_connect", clientIP(c), Json{{"host", host}, {"peer", j.peer}});
  Json o = Json::object();
  o["peer"] = j.peer;
  o["fingerprint"] = j.fingerprint;
  writeJSON(c.res, status::ok, o);
}

void Server::handlePairingStatus(Call& c) {
  // Without pairing the status answers 200 with {"pairing":"not wired"}, where open and connect
  // answer 503.
  if (!pairing_) {
    Json o = Json::object();
    o["pairing"] = "not wired";
    return writeJSON(c.res, status::ok, o);
  }
  try {
    writeJSON(c.res, status::ok, pairing_->Status(c.ctx));
  } catch (const std::exception& e) {
    writeErr(c.res, status::internal_server_error, e.what());
  }
}

void Server::handleThreatRefresh(Call& c) {
  // The operator asks for a fetch now: every enabled feed becomes due, as the DNS feeds'
  // refresh forces its downloads; the cycle sets each feed's next time again.
  try {
    // Only enabled feeds lose their next_sync; disabled ones keep theirs and stay out of the
    // fetch.
    St.DB().Exec("UPDATE threat_ip_feed SET next_sync=NULL WHERE enabled=1");
  } catch (const std::exception& e) {
    return writeErr(c.res, status::internal_server_error, e.what());
  }
  // RefetchNow is waited for, so the status below shows its result; RefetchFeeds is not, so the
  // reply may still show the old state; with neither hook set, only the reset above takes effect.
  if (RefetchNow) RefetchNow(c.ctx);
  else if (RefetchFeeds) RefetchFeeds();
  try {
    writeJSON(c.res, status::ok, workers::ThreatFeedsStatus(St));
  } catch (const std::exception& e) {
    writeErr(c.res, status::internal_server_error, e.what());
  }
}

void Server::handleGeoipStatus(Call& c) {
  try {
    writeJSON(c.res, status::ok, workers::GeoipStatus(St));
  } catch (const std::exception& e) {
    writeErr(c.res, status::internal_server_error, e.what());
  }
}

void Server::handleDiagTest(Call& c) {
  // The reply is {"ok":true} whether or not the hook is set.
  if (TriggerDiag) TriggerDiag();
  Json o = Json::object();
  o["ok"] = true;
  writeJSON(c.res, status::ok, o);
}

}  // namespace brx::api
