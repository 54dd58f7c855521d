// The backup import (schema_version, the intent, the accounts, the GeoIP cache) through its
// handler on a box with the demo intent: a file is refused whole, and the database is then
// exactly as before, or imported whole, and the box then holds what the file says.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

#include "api/areas.h"
#include "api/backup.h"
#include "api/shared.h"
#include "store/demo.h"
#include "store/intent.h"
#include "store/rows.h"
#include "store/tables.h"
#include "support/box.h"

using namespace brx;
using fuzzing::Fail;
namespace http = mgmt::http;

namespace {

// Everything an import may write.
struct Dump {
  std::string intent, admins, geoip;
  bool operator==(const Dump&) const = default;
};

// Every row of one table, as JSON, read straight from the database.
std::string tableRows(fuzzing::Box& b, const char* sql) {
  Json out = Json::array();
  auto db = b.st->DB();
  SQLite::Statement q(db.Raw(), sql);
  while (q.executeStep()) out.push_back(store::RowJSON(q, 0));
  return MarshalJSON(out);
}

Dump dump(fuzzing::Box& b) {
  Dump d;
  d.intent = b.st->LoadIntent(Ctx()).JSON();
  d.admins = tableRows(b, "SELECT * FROM admin_user ORDER BY id");
  d.geoip = tableRows(b, "SELECT * FROM geoip_cidr ORDER BY rowid");
  return d;
}

struct World {
  World() {
    store::SeedDemo(*box.st, Ctx());
    box.st->SaveGeoipCIDRCache(Ctx(), {{"DE", {"192.0.2.0/24", "198.51.100.0/24"}}});
    base = MarshalJSON(api::BackupObject("2026-01-01T00:00:00Z", box.st->GeoipCIDRCache(Ctx()),
                                         box.st->LoadIntent(Ctx()).ToJSONValue(), box.st->SchemaVersion().value_or(""),
                                         store::OperatorSettings{{"product_name", "Edge"}}));
    mirror = store::Store::Open(box.tmp.File("mirror.db"));
    // BRX_FUZZ_SEED=<dir> writes this backup there, the seed of this corpus and of the
    // intent reader's.
    if (const char* dir = std::getenv("BRX_FUZZ_SEED")) {
      std::ofstream(std::string(dir) + "/demo_backup.json") << base;
      std::ofstream(std::string(dir) + "/demo_intent.json") << box.st->LoadIntent(Ctx()).JSON();
    }
  }
  int import(const std::string& body) {
    fuzzing::Exchange ex(http::verb::post, "/api/import", body);
    auto c = ex.Call();
    fuzzing::Handle(ex.res, [&] { box.srv->Area<api::OperationsArea>().handleImport(c); });
    fuzzing::CheckHeaders(ex.res);
    if (ex.res.result_int() != 200) fuzzing::CheckErrorReply(ex.res);
    return ex.res.result_int();
  }
  fuzzing::Box box;
  std::string base;
  std::unique_ptr<store::Store> mirror;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::optional<api::BackupFile> file;
  try {
    file = api::ParseBackup(body, w.box.st->SchemaVersionInt(), w.box.st->SchemaVersion().value_or(""));
  } catch (const Error& e) {
    if (e.Kind() != ErrorKind::BadInput || std::string_view(e.what()).empty()) Fail("refusal of another kind", e.what());
  }
  const Dump before = dump(w.box);
  const int status = w.import(body);
  if (status != 200) {
    if (!file && status != 400) Fail("an unreadable file did not get 400", std::to_string(status));
    if (!(dump(w.box) == before)) Fail("a refused import changed the database", std::to_string(status));
    return 0;
  }
  if (!file) Fail("an import of a file the checks refuse");

  // Whole: the box's intent is the file's as a fresh restore stores it, and every country
  // the file lists holds exactly the file's prefixes.
  w.mirror->RestoreBackupFromJSON(Ctx(), file->intentJSON, file->geoipCache);
  const Json got = w.box.st->LoadIntent(Ctx()).ToJSONValue(), exp = w.mirror->LoadIntent(Ctx()).ToJSONValue();
  for (const auto& t : store::AllTables()) {
    // what a restore writes; tables it leaves alone differ between the two databases
    if (!t.InIntent() || t.save == store::SaveMode::Untouched) continue;
    const std::string m(t.member);
    if (got.value(m, Json()) != exp.value(m, Json()))
      Fail("the intent was not imported whole", m + "\n" + MarshalJSON(got.value(m, Json())) + "\n" + MarshalJSON(exp.value(m, Json())));
  }
  // Accounts are upserted by name: each one the file names holds the file's columns (its id
  // and creation time stay the box's), the others stay as they were.
  const auto accounts = [](const Json& intent) {
    std::map<std::string, Json> out;
    for (Json a : intent.value("admin_users", Json::array())) {
      a.erase("id");
      a.erase("created_utc");
      out[a.value("username", "")] = a;
    }
    return out;
  };
  const auto gotAccounts = accounts(got), expAccounts = accounts(exp);
  for (const auto& u : file->intent.AdminUsers) {
    if (u.Username.empty() || u.PwHash.empty()) continue;
    auto g = gotAccounts.find(u.Username), e = expAccounts.find(u.Username);
    if (g == gotAccounts.end() || e == expAccounts.end() || g->second != e->second)
      Fail("an account was not imported whole", u.Username);
  }
  const auto cache = w.box.st->GeoipCIDRCache(Ctx());
  const auto want = w.mirror->GeoipCIDRCache(Ctx());
  for (const auto& [cc, cidrs] : file->geoipCache) {
    auto got = cache.find(cc), exp = want.find(cc);
    if ((got == cache.end()) != (exp == want.end()) || (got != cache.end() && got->second != exp->second))
      Fail("a country's prefixes were not imported whole", cc);
  }

  // The box's own backup takes it back.
  if (w.import(w.base) != 200) Fail("the base backup did not import");
  return 0;
}
