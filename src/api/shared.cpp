#include "api/shared.h"

#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "api/tables.h"
#include "common/error.h"

namespace brx::api {

Shared::Shared(store::Store& st, apply::Applier& app, LogFn log, GateHooks gate)
    : St(st), App(app), Log(std::move(log)), gate_(std::move(gate)) {}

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

Json Shared::rowsToMaps(const std::string& sql, const store::SqlArgs& args) {
  Json out = Json::array();
  try {
    auto conn = St.DB();
    SQLite::Statement q(conn.Raw(), sql);
    int i = 1;
    for (const auto& a : args) {
      if (std::holds_alternative<int64_t>(a)) q.bind(i, std::get<int64_t>(a));
      else if (std::holds_alternative<std::string>(a)) q.bind(i, std::get<std::string>(a));
      else q.bind(i);
      ++i;
    }
    while (q.executeStep()) {
      out.push_back(RowJSON(q, 0));
    }
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
  return out;
}

}  // namespace brx::api
