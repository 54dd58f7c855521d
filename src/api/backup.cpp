// The backup file: its wire form, and the checks an upload passes before anything of it is
// written.
#include "api/backup.h"

#include <utility>

#include <algorithm>

#include <fmt/format.h>

#include "api/dns_control_area.h"
#include "api/tables.h"
#include "api/validate.h"
#include "common/displaytext.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "store/meta.h"
#include "store/tables.h"
#include "workers/alerts.h"

namespace brx::api {

namespace {

constexpr const char* kBadBackup = "bad backup file";

[[noreturn]] void badBackup(const std::string& why = "") {
  throw Error(why.empty() ? std::string(kBadBackup) : std::string(kBadBackup) + ": " + why, ErrorKind::BadInput);
}

bool twoLetters(std::string_view s) {
  return s.size() == 2 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); });
}

GeoipCache parseGeoipCache(const Json& v) {
  GeoipCache out;
  if (v.is_null()) return out;
  if (!v.is_object()) badBackup("geoip_cidr_cache must be an object of country codes");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!twoLetters(it.key())) badBackup(fmt::format("geoip_cidr_cache: {} is not a country code", Quote(it.key())));
    if (!it->is_array() && !it->is_null()) badBackup(fmt::format("geoip_cidr_cache: {} must be a list", it.key()));
    auto& list = out[it.key()];
    if (it->is_null()) continue;
    for (const auto& cidr : *it) {
      if (!cidr.is_string()) badBackup(fmt::format("geoip_cidr_cache: {} holds a value that is not text", it.key()));
      const auto& text = cidr.get_ref<const std::string&>();
      if (!net::ParsePrefix4(text) && !net::IsIPv6AddrOrPrefix(text))
        badBackup(fmt::format("geoip_cidr_cache: {} is not a CIDR", Quote(text)));
      list.push_back(text);
    }
  }
  return out;
}

// The operator settings of a file: text values by key; keys that are not operator settings
// are passed over. The upstream and the schedule list are read by the forwarder and the
// schedule worker as they are, so they are checked as their own endpoints check them.
store::OperatorSettings parseSettings(const Json& v) {
  if (!v.is_object()) badBackup("settings must be an object");
  store::OperatorSettings out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!store::IsOperatorSetting(it.key())) continue;
    if (!it->is_string()) badBackup(fmt::format("settings: {} must be text", it.key()));
    std::string value = it->get<std::string>();
    if (it.key() == "dns_upstream_url") {
      try {
        value = ValidUpstream(value);
      } catch (const std::exception& e) {
        badBackup(fmt::format("settings: dns_upstream_url: {}", e.what()));
      }
    } else if (it.key() == "dns_schedules") {
      const Json list = Json::parse(value, nullptr, false);
      if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const Json& s) { return s.is_object(); }))
        badBackup("settings: dns_schedules must be a JSON array of schedules");
    }
    out.emplace(it.key(), std::move(value));
  }
  return out;
}

// The rows a box kept beside its intent: each of a table whose rows are kept so, as wide as
// the table, of plain values (they are bound as they are, never read into the intent).
store::UnreadRows parseUnread(const Json& v) {
  if (!v.is_object()) badBackup("unreadable_rows must be an object of tables");
  store::UnreadRows out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const store::TableDesc* t = store::FindTable(it.key());
    if (!t || t->save != store::SaveMode::Refill || !t->lenient_load || !it->is_array())
      badBackup(fmt::format("unreadable_rows: {} is not a table of kept rows", Quote(it.key())));
    auto& rows = out[it.key()];
    for (const auto& row : *it) {
      if (!row.is_array() || row.size() != t->columns.size())
        badBackup(fmt::format("unreadable_rows: a {} row must hold {} values", it.key(), t->columns.size()));
      store::SqlRow values;
      for (const auto& x : row) {
        if (x.is_number_integer()) values.emplace_back(x.get<int64_t>());
        else if (x.is_string()) values.emplace_back(x.get<std::string>());
        else if (x.is_null()) values.emplace_back(nullptr);
        else badBackup(fmt::format("unreadable_rows: a {} row holds a value that is not text, a whole number or null", it.key()));
      }
      rows.push_back(std::move(values));
    }
  }
  return out;
}

// The tables a restore writes: the whole-intent save's, the accounts named in the file and
// its manual blocks.
bool restoreWrites(const store::TableDesc& t) {
  return t.InIntent() && (t.save != store::SaveMode::Untouched || t.name == "admin_user" || t.name == "blocked_ip");
}

bool emptyValue(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_number_integer() && v.get<int64_t>() == 0);
}

// A record of the JSON form as the whole-intent save stores it: empty optional members as
// NULL (left out), empty members with a default as that default. Nothing when the save
// skips the record (a single row without its identifying text).
std::optional<Json> storedRow(const store::TableDesc& t, const Json& row) {
  if (!t.save_only_with.empty() && emptyValue(row.value(std::string(t.save_only_with), Json()))) return std::nullopt;
  Json out = Json::object();
  for (auto it = row.begin(); it != row.end(); ++it) {
    const auto* c = t.Column(it.key());
    if (!c) continue;
    const Json& v = *it;
    const bool belowOne = v.is_number_integer() && v.get<int64_t>() < 1;
    if (c->Nullable() && emptyValue(v)) continue;
    if ((c->save == store::SaveRule::EmptyTakesDefault && emptyValue(v)) ||
        (c->save == store::SaveRule::BelowOneTakesDefault && belowOne)) {
      const store::SqlValue d = c->DefaultValue();
      if (const auto* n = std::get_if<int64_t>(&d))
        out[it.key()] = *n;
      else if (const auto* s = std::get_if<std::string>(&d))
        out[it.key()] = *s;
      continue;
    }
    out[it.key()] = v;
  }
  return out;
}

// Every row the restore would write, as it would be stored, through the engine's checks.
void checkRows(const store::Intent& in) {
  const Json form = in.ToJSONValue();
  for (const auto& t : store::AllTables()) {
    if (!restoreWrites(t)) continue;
    const auto it = form.find(std::string(t.member));
    if (it == form.end() || it->is_null()) continue;
    const auto check = [&](const Json& record, const std::string& where) {
      const auto row = storedRow(t, record);
      if (!row) return;
      std::optional<std::string> msg = t.single_row ? std::nullopt : checkRequired(t.name, *row);
      if (!msg && t.name == "alert_target") {
        // A target's address is a URL or a mail address, as its own endpoint checks it.
        try {
          workers::CheckAlertTarget(row->value("kind", ""), row->value("address", ""));
        } catch (const std::exception& e) {
          msg = e.what();
        }
      } else if (!msg) {
        msg = validateRow(t.name, *row);
      }
      if (msg) badBackup(fmt::format("{}: {}", where, *msg));
    };
    if (it->is_array()) {
      for (size_t i = 0; i < it->size(); ++i) {
        // Of the block list only the manual rows are restored; the mirror owns the others.
        if (t.name == "blocked_ip" && (*it)[i].value("source", "") != "manual") continue;
        check((*it)[i], fmt::format("{} row {}", t.member, i + 1));
      }
    } else {
      check(*it, std::string(t.member));
    }
  }
}

// The reason of a restore's apply: one that arms commit-confirm when the backup changes
// what a risky change through the tables would change.
}  // namespace

ImportReason ImportReasonOf(const store::Intent& before, const store::Intent& after) {
  const Json a = before.ToJSONValue(), b = after.ToJSONValue();
  for (const auto& t : store::AllTables()) {
    if (!t.InIntent() || t.save == store::SaveMode::Untouched) continue;
    const Resource* res = ResourceOfTable(t.name);
    if (!res || !res->reason.Has(Effect::Risky)) continue;
    const std::string m(t.member);
    if (a.value(m, Json()) != b.value(m, Json())) return {fmt::format("backup import ({})", res->reason.text), true};
  }
  // The accounts decide who can still sign in: a change of them is tried under the window
  // too, and the revert takes it back with the rest.
  if (a.value("admin_users", Json()) != b.value("admin_users", Json())) return {"backup import (accounts)", true};
  return {"backup import"};
}

std::optional<int64_t> ParseRowID(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return n;
}

Json BackupObject(const std::string& exportedUTC, const std::optional<GeoipCache>& cache, const Json& intent,
                  const std::string& schemaVersion, const store::OperatorSettings& settings,
                  const store::UnreadRows& unread) {
  Json o = Json::object();
  o["exported_utc"] = exportedUTC;
  if (cache) {
    Json m = Json::object();
    for (const auto& [cc, cidrs] : *cache) m[cc] = cidrs;
    o["geoip_cidr_cache"] = std::move(m);
  } else {
    o["geoip_cidr_cache"] = nullptr;
  }
  o["intent"] = intent;
  o["schema_version"] = schemaVersion;
  Json set = Json::object();
  for (const auto& [key, value] : settings) set[key] = value;
  o["settings"] = std::move(set);
  if (!unread.empty()) {
    Json kept = Json::object();
    for (const auto& [table, rows] : unread) {
      Json list = Json::array();
      for (const auto& row : rows) {
        Json values = Json::array();
        for (const auto& v : row) values.push_back(StoredJSON(v));
        list.push_back(std::move(values));
      }
      kept[table] = std::move(list);
    }
    o["unreadable_rows"] = std::move(kept);
  }
  return o;
}

BackupFile ParseBackup(std::string_view body, int64_t boxSchemaVersion, const std::string& boxSchemaText) {
  Json file;
  try {
    file = ParseJSON(body);
  } catch (const std::exception&) {
    badBackup();
  }
  if (!file.is_object()) badBackup();
  BackupFile out;
  if (auto v = file.find("schema_version"); v != file.end() && !v->is_null()) {
    if (!v->is_string()) badBackup();
    out.schemaVersion = v->get<std::string>();
  }
  if (!out.schemaVersion.empty()) {
    const auto fileVersion = ParseRowID(TrimSpace(out.schemaVersion));
    if (!fileVersion) badBackup(fmt::format("schema_version {} is not a whole number", Quote(out.schemaVersion)));
    if (*fileVersion > boxSchemaVersion)
      throw Error(fmt::format("backup schema_version {} newer than this box ({})", out.schemaVersion, boxSchemaText),
                  ErrorKind::BadInput);
  }

  // A file without an intent object would empty every table: never a backup.
  const auto in = file.find("intent");
  if (in == file.end() || !in->is_object() || in->empty()) badBackup("intent must be an object");
  out.intentJSON = MarshalJSON(*in);
  try {
    out.intent = store::Intent::FromJSON(out.intentJSON);
  } catch (const std::exception& e) {
    badBackup(e.what());
  }
  checkRows(out.intent);
  if (auto g = file.find("geoip_cidr_cache"); g != file.end()) out.geoipCache = parseGeoipCache(*g);
  if (auto set = file.find("settings"); set != file.end() && !set->is_null()) out.settings = parseSettings(*set);
  if (auto kept = file.find("unreadable_rows"); kept != file.end() && !kept->is_null()) out.unread = parseUnread(*kept);
  return out;
}

}  // namespace brx::api
