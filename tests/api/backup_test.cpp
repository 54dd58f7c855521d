// Snapshot and backup endpoints over real HTTP against the API server on loopback, on the
// demo intent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/backup.h"
#include "signed_in.h"
#include "store/demo.h"
#include "store/fixture.h"
#include "common/timefmt.h"
#include "store/audit.h"
#include "support/eventually.h"
#include "store/meta.h"
#include "store/tables.h"

namespace brx::api::testing {
namespace {

using ::testing::HasSubstr;

// Seeds the demo intent and turns the commit-confirm window off, so an import applies without
// waiting for a confirm. It also adds two GeoIP rows so the exported cache has content.
class Backup : public SignedInApi {
 protected:
  void Prepare() override {
    store::SeedDemo(*st, Ctx());
    st->DB().Exec("UPDATE system_settings SET commit_confirm_minutes=0 WHERE id=1");
    st->DB().Exec("INSERT INTO geoip_cidr (cc,cidr) VALUES ('DE','10.9.0.0/16'),('IN','10.1.0.0/16')");
  }
  // Everything a restore may write: the intent, the accounts and the GeoIP cache.
  std::string Stored() {
    // Concatenates the intent JSON, each account's id, name, hash and role, and the GeoIP rows,
    // each in a fixed order. Two states of the store then compare as plain strings.
    std::string out = st->LoadIntent(Ctx()).JSON();
    for (const auto& r : st->DB().Query("SELECT id,username,pw_hash,role FROM admin_user ORDER BY id"))
      out += "\n" + store::AsText(r[0]) + " " + store::AsText(r[1]) + " " + store::AsText(r[2]) + " " + store::AsText(r[3]);
    for (const auto& r : st->DB().Query("SELECT cc,cidr FROM geoip_cidr ORDER BY cc,cidr"))
      out += "\n" + store::AsText(r[0]) + " " + store::AsText(r[1]);
    return out;
  }
  Json Exported() {
    auto r = Admin("GET", "/api/backup/export");
    EXPECT_EQ(r.status, 200) << r.body;
    return ParseJSON(r.body);
  }
};

// Ids run from 1 to 150. The newest hundred are ids 150 down to 51. Id 150 was inserted at i=149,
// which is odd, so it is labelled "n149". Id 149 came from i=148 and has a NULL label, listed as
// "".
TEST_F(Backup, ListIsTheNewestHundredAndStatusCountsAll) {
  for (int i = 0; i < 150; ++i)
    st->DB().Exec(
        "INSERT INTO config_snapshot (created_utc,label,intent_json,kind,confirmed,schema_version) "
        "VALUES ('2026-01-01T00:00:00Z',?,'{}','nightly',1,2)",
        {i % 2 ? store::SqlValue("n" + std::to_string(i)) : store::SqlValue(nullptr)});
  st->DB().Exec("UPDATE integration_config SET export_enabled=1, export_path='/srv/exports', export_keep=9 WHERE id=1");
  st->SetMeta("export_last_run_utc", "2026-02-01T03:00:00Z");
  st->SetMeta("export_last_status", "ok");
  st->SetMeta("maint_last_run_utc", "2026-02-01T02:55:00Z");

  auto r = As(viewer, "GET", "/api/snapshots");
  ASSERT_EQ(r.status, 200);
  auto rows = ParseJSON(r.body);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[0]["id"], 150);
  EXPECT_EQ(rows[99]["id"], 51);
  // A listed row carries only id, label, kind, confirmed and creation time, not the stored intent
  // or schema version.
  EXPECT_EQ(MarshalJSON(rows[0]),
            R"({"confirmed":1,"created_utc":"2026-01-01T00:00:00Z","id":150,"kind":"nightly","label":"n149"})");
  EXPECT_EQ(rows[1]["label"], "");

  r = As(viewer, "GET", "/api/backup/status");
  ASSERT_EQ(r.status, 200);
  // snapshot_count counts all 150 rows, while the list stops at 100.
  EXPECT_EQ(r.body,
            R"({"export_enabled":1,"export_keep":9,"export_path":"/srv/exports","last_run_utc":"2026-02-01T03:00:00Z",)"
            R"("last_status":"ok","maintenance_last_run_utc":"2026-02-01T02:55:00Z","snapshot_count":150})"
            "\n");
}

// A label is trimmed. A blank label, an empty body or a body that is not JSON all fall back to
// "manual snapshot".
TEST_F(Backup, ManualSnapshotIsConfirmedAndAppliesNothing) {
  struct Case {
    std::string body, label;
  };
  const std::vector<Case> cases = {
      {R"({"label":"   "})", "manual snapshot"},
      {"", "manual snapshot"},
      {"not json", "manual snapshot"},
      {R"({"label":"  before the move "})", "before the move"},
  };
  EXPECT_EQ(As(viewer, "POST", "/api/snapshots", R"({"label":"x"})").status, 403);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Admin("POST", "/api/snapshots", c.body);
    ASSERT_EQ(r.status, 201) << r.body;
    auto j = ParseJSON(r.body);
    EXPECT_EQ(j["label"], c.label);
    auto row = st->DB().QueryRow("SELECT label,kind,confirmed,schema_version,intent_json FROM config_snapshot WHERE id=?",
                                 {j["id"].get<int64_t>()});
    ASSERT_TRUE(row);
    EXPECT_EQ(store::AsText((*row)[0]), c.label);
    EXPECT_EQ(store::AsText((*row)[1]), "manual");
    EXPECT_EQ(store::AsInt((*row)[2]), 1);
    EXPECT_EQ(store::AsInt((*row)[3]), store::kCurrentSchemaVersion);
    EXPECT_EQ(store::AsText((*row)[4]), st->LoadIntent(Ctx()).JSON());
  }
  // A snapshot only records. No apply snapshot is written and the runner saw no command.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM config_snapshot WHERE kind='apply'"), 0);
  EXPECT_TRUE(runner.Calls().empty());
  // The last snapshot's audit detail holds the trimmed label.
  EXPECT_EQ(Text("SELECT detail FROM audit_log WHERE action='config.snapshot' ORDER BY id DESC LIMIT 1"),
            R"({"label":"before the move"})");
}

// Both "42" and "042" reach snapshot 42. The download name uses the parsed number, so "042" still
// yields snapshot-42.json.
TEST_F(Backup, SnapshotDownloadIsTheStoredTextUnderItsParsedId) {
  st->DB().Exec(
      "INSERT INTO config_snapshot (id,created_utc,label,intent_json,kind,confirmed,schema_version) "
      "VALUES (42,'2026-01-01T00:00:00Z','x',?,'apply',1,2)",
      {std::string("{\n  \"wan_ips\": null\n}")});
  for (const std::string path : {"42", "042"}) {
    SCOPED_TRACE(path);
    auto r = Admin("GET", "/api/snapshots/" + path + "/export");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\n  \"wan_ips\": null\n}");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=snapshot-42.json");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  // An id past the table, non-digits, an encoded quote and semicolon, a negative number, and an
  // encoded CR LF followed by a header line all get the same 404 body. None of this text reaches a
  // header.
  for (const std::string path : {"99999", "abc", "42%22%3B%20x", "-1", "42%0d%0aSet-Cookie:%20a=b"}) {
    SCOPED_TRACE(path);
    auto r = Admin("GET", "/api/snapshots/" + path + "/export");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"snapshot not found\"}\n");
  }
  EXPECT_EQ(As(viewer, "GET", "/api/snapshots/42/export").status, 403);
}

TEST_F(Backup, ExportCarriesTheWholeConfigurationToAdminsOnly) {
  EXPECT_EQ(As(viewer, "GET", "/api/backup/export").status, 403);
  auto r = Admin("GET", "/api/backup/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=corvane-backup.json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body.back(), '\n');
  auto j = ParseJSON(r.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // ElementsAre also checks the order in which the parsed object yields its members.
  EXPECT_THAT(keys, ::testing::ElementsAre("exported_utc", "geoip_cidr_cache", "intent", "schema_version", "settings"));
  EXPECT_EQ(j["schema_version"], std::to_string(store::kCurrentSchemaVersion));
  EXPECT_EQ(MarshalJSON(j["geoip_cidr_cache"]), R"({"DE":["10.9.0.0/16"],"IN":["10.1.0.0/16"]})");
  EXPECT_EQ(j["intent"], st->LoadIntent(Ctx()).ToJSONValue());
  // The accounts travel with their hashes: a restore must be able to sign them in.
  bool hashed = false;
  for (const auto& u : j["intent"]["admin_users"])
    if (u["username"] == "root") hashed = u["pw_hash"].get<std::string>().rfind("$argon2id$", 0) == 0;
  EXPECT_TRUE(hashed);
}

TEST_F(Backup, ImportRoundTripsTheIntentAccountsAndCache) {
  // The file and the state to restore are both taken before the four edits below. The edits touch
  // an intent table, a DNS setting, an account's role and the cache.
  const Json file = Exported();
  const std::string before = Stored();
  EXPECT_EQ(As(viewer, "POST", "/api/backup/import", MarshalJSON(file)).status, 403);
  // Changes the import must take back.
  st->DB().Exec("DELETE FROM port_forward");
  st->DB().Exec("UPDATE dns_config SET safe_search=1 - safe_search WHERE id=1");
  st->DB().Exec("UPDATE admin_user SET role='admin' WHERE username='viewer'");
  st->DB().Exec("DELETE FROM geoip_cidr WHERE cc='DE'");
  ASSERT_NE(Stored(), before);

  int refetches = 0;
  // The counter shows the import asks for one feed refetch.
  WireRefetchFeeds([&] { ++refetches; });
  auto r = Admin("POST", "/api/backup/import", MarshalJSON(file));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"imported\":true}\n");
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(refetches, 1);
  EXPECT_EQ(Text("SELECT detail FROM audit_log WHERE action='backup.import'"),
            "{\"schema_version\":\"" + std::to_string(store::kCurrentSchemaVersion) + "\"}");

  // The same file again changes nothing, and its cache null or missing leaves the cache.
  Json noCache = file;
  noCache["geoip_cidr_cache"] = nullptr;
  st->DB().Exec("INSERT INTO geoip_cidr (cc,cidr) VALUES ('FR','10.7.0.0/16')");
  const std::string withFR = Stored();
  ASSERT_EQ(Admin("POST", "/api/backup/import", MarshalJSON(noCache)).status, 200);
  noCache.erase("geoip_cidr_cache");
  ASSERT_EQ(Admin("POST", "/api/backup/import", MarshalJSON(noCache)).status, 200);
  EXPECT_EQ(Stored(), withFR);
}

// The versions are compared as numbers. "10" on box "9" is refused even though "10" sorts before
// "9" as text. An older file ("1" on "2"), an absent member and an empty string are accepted. A
// JSON number is refused: the member must be text.
TEST_F(Backup, SchemaVersionCheck) {
  struct Case {
    Json fileVersion;  // null: no member
    std::string boxVersion;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"10", "9", 400, "backup schema_version 10 newer than this box (9)"},
      {"10", "10", 200, ""},
      {"10", "11", 200, ""},
      {"1", "2", 200, ""},
      {nullptr, "2", 200, ""},
      {"", "2", 200, ""},
      {"ten", "2", 400, "bad backup file: schema_version \"ten\" is not a whole number"},
      {10, "2", 400, "bad backup file"},
  };
  // The file is exported once. Only the box's stored version changes between cases.
  const Json base = Exported();
  for (const auto& c : cases) {
    SCOPED_TRACE(MarshalJSON(c.fileVersion) + " on " + c.boxVersion);
    st->SetMeta("schema_version", c.boxVersion);
    Json file = base;
    if (c.fileVersion.is_null()) file.erase("schema_version");
    else file["schema_version"] = c.fileVersion;
    auto r = Admin("POST", "/api/backup/import", MarshalJSON(file));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ParseJSON(r.body)["error"], c.error);
    }
  }
}

TEST_F(Backup, ABadFileIsRefusedWithNothingWritten) {
  const Json good = Exported();
  struct Case {
    std::string name;
    std::function<std::string()> body;
    std::string error;
  };
  // Each case gets a builder that copies the good file and applies its edit when called. Every
  // body therefore starts from the unedited export.
  auto edited = [&](const std::function<void(Json&)>& edit) {
    return [&good, edit] {
      Json f = good;
      edit(f);
      return MarshalJSON(f);
    };
  };
  const std::vector<Case> cases = {
      {"not json", [] { return std::string("{\"intent\":"); }, "bad backup file"},
      {"a list", [] { return std::string("[]"); }, "bad backup file"},
      {"no intent", edited([](Json& f) { f.erase("intent"); }), "bad backup file: intent must be an object"},
      {"null intent", edited([](Json& f) { f["intent"] = nullptr; }), "bad backup file: intent must be an object"},
      {"empty intent", edited([](Json& f) { f["intent"] = Json::object(); }), "bad backup file: intent must be an object"},
      {"mistyped field", edited([](Json& f) { f["intent"]["system"]["commit_confirm_minutes"] = "five"; }),
       "bad backup file: json: cannot unmarshal string into field system.commit_confirm_minutes of type int64"},
      {"bad port", edited([](Json& f) { f["intent"]["port_forwards"][0]["lan_port"] = "99999"; }),
       "bad backup file: port_forwards row 1: lan_port \"99999\" must be a port 1\xe2\x80\x93" "65535 (or a range like "
       "20000-20100)"},
      {"missing port", edited([](Json& f) { f["intent"]["port_forwards"][0]["wan_port"] = ""; }),
       "bad backup file: port_forwards row 1: A required field is missing: wan_port"},
      {"line break in a name",
       edited([](Json& f) { f["intent"]["mgmt_listeners"][0]["iface"] = "lan\n}\ntable inet x {"; }),
       "bad backup file: mgmt_listeners row 1: iface must not contain control characters (line breaks, tabs and the like)"},
      {"ipv6 block", edited([](Json& f) { f["intent"]["never_blocks"] = Json::array({{{"cidr", "2001:db8::/32"}}}); }),
       "bad backup file: never_blocks row 1: \"2001:db8::/32\" is an IPv6 address; this box's firewall takes IPv4 here"},
      {"bad country", edited([](Json& f) { f["geoip_cidr_cache"] = {{"DEU", Json::array({"10.0.0.0/8"})}}; }),
       "bad backup file: geoip_cidr_cache: \"DEU\" is not a country code"},
      {"bad cidr", edited([](Json& f) { f["geoip_cidr_cache"] = {{"DE", Json::array({"10.0.0.0/8; flush ruleset"})}}; }),
       "bad backup file: geoip_cidr_cache: \"10.0.0.0/8; flush ruleset\" is not a CIDR"},
      {"cache not an object", edited([](Json& f) { f["geoip_cidr_cache"] = Json::array(); }),
       "bad backup file: geoip_cidr_cache must be an object of country codes"},
  };
  // The port edits below index row 0, so the export must hold a port-forward list.
  ASSERT_TRUE(good["intent"]["port_forwards"].is_array());
  st->DB().Exec("DELETE FROM port_forward");  // so a restore would show
  const std::string before = Stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Admin("POST", "/api/backup/import", c.body());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ParseJSON(r.body).value("error", ""), c.error);
    // After every refused case the intent, accounts and cache are unchanged.
    EXPECT_EQ(Stored(), before);
  }
  // No audit row and no command: a refused file is turned away before any write or apply.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE action='backup.import'"), 0);
  EXPECT_TRUE(runner.Calls().empty());
}

// The file adds an extra admin account and a new DE prefix, so a partial restore would show in
// Stored.
TEST_F(Backup, AFailedApplyPutsThePreviousConfigurationBack) {
  Json file = Exported();
  file["intent"]["admin_users"].push_back(
      {{"username", "intruder"}, {"pw_hash", "$argon2id$v=19$m=1024,t=2,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo"}, {"role", "admin"}});
  file["geoip_cidr_cache"]["DE"] = Json::array({"10.66.0.0/16"});
  st->DB().Exec("DELETE FROM port_forward");
  const std::string before = Stored();

  // The first check refuses the backup's ruleset; the previous one passes again.
  auto checks = std::make_shared<std::atomic<int>>(0);
  // The counter is shared so the test can read it after the runner's stored callback has run. The
  // first check, on the imported ruleset, fails. The second, on the restored one, passes, which
  // makes two in all.
  runner.On({"nft", "-c"}, [checks](const exec::Cmd&) {
    exec::Result res;
    if (++*checks == 1) {
      res.status = 1;
      res.err = "Error: syntax error\n";
    }
    return res;
  });
  auto r = Admin("POST", "/api/backup/import", MarshalJSON(file));
  EXPECT_EQ(r.status, 422) << r.body;
  const std::string msg = ParseJSON(r.body).value("error", "");
  EXPECT_THAT(msg, HasSubstr("The backup was not imported"));
  EXPECT_THAT(msg, HasSubstr("The previous configuration was restored."));
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(*checks, 2);
  // The reason names the rollback and the kind of change that differed.
  EXPECT_EQ(LastReason(), "rollback-after-failed-backup import (port_forward change)");
}

// The box and the file both set a five-minute window. Whether the import must be confirmed depends
// only on what it changes.
TEST_F(Backup, ARiskyImportArmsCommitConfirm) {
  Json file = Exported();
  file["intent"]["system"]["commit_confirm_minutes"] = 5;
  // Only a DNS setting differs: nothing to confirm.
  file["intent"]["dns_config"]["safe_search"] = 1 - file["intent"]["dns_config"]["safe_search"].get<int64_t>();
  st->DB().Exec("UPDATE system_settings SET commit_confirm_minutes=5 WHERE id=1");
  auto r = Admin("POST", "/api/backup/import", MarshalJSON(file));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LastReason(), "backup import");
  EXPECT_EQ(Admin("GET", "/api/pending-confirm").body, "{\"pending\":false,\"snapshot\":0}\n");

  // A port forward differs: the import waits for the operator like any risky change.
  st->DB().Exec("DELETE FROM port_forward");
  // Deleting the port forwards first means this import restores them, which counts as a risky
  // change.
  r = Admin("POST", "/api/backup/import", MarshalJSON(file));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LastReason(), "backup import (port_forward change)");
  auto pending = ParseJSON(Admin("GET", "/api/pending-confirm").body);
  EXPECT_EQ(pending["pending"], true);
  // The pending confirm points at the newest snapshot.
  EXPECT_EQ(pending["snapshot"], Int("SELECT MAX(id) FROM config_snapshot"));
}

// The block made before the export returns. The later manual block, which the file does not hold,
// is gone after the import.
TEST_F(Backup, ManualBlocksComeBackWithTheBackup) {
  ASSERT_EQ(Admin("POST", "/api/blocked", R"({"address":"198.51.100.7"})").status, 201);
  const Json file = Exported();
  st->DB().Exec("DELETE FROM blocked_ip");
  st->DB().Exec("INSERT INTO blocked_ip(address,source,created_utc) VALUES('203.0.113.5','manual','t')");
  ASSERT_EQ(Admin("POST", "/api/backup/import", MarshalJSON(file)).status, 200);
  EXPECT_EQ(Text("SELECT group_concat(address||':'||source) FROM blocked_ip"), "198.51.100.7:manual");

  // A bad manual block in a file is refused before anything is written.
  Json bad = file;
  bad["intent"]["blocked_ips"][0]["address"] = "not an address";
  auto r = Admin("POST", "/api/backup/import", MarshalJSON(bad));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_THAT(ParseJSON(r.body).value("error", ""), HasSubstr("bad backup file: blocked_ips row 1"));
  EXPECT_EQ(Text("SELECT group_concat(address) FROM blocked_ip"), "198.51.100.7");
}

// Operator settings travel in the file. The pause end and the logs directory belong to the box and
// are neither exported nor overwritten.
TEST_F(Backup, SettingsTravelAsTheOperatorMadeThem) {
  ASSERT_EQ(Admin("PUT", "/api/ssh", R"({"password_login":false})").status, 200);
  st->SetMeta("mgmt_hostnames", "fw.example.net");
  st->SetMeta("protection_paused_until", "2030-01-01T00:00:00Z");
  st->SetMeta("logs_dir", "/srv/logs");
  const Json file = Exported();
  // Only the two operator settings set so far are in the file. The pause and the logs directory
  // are left out.
  EXPECT_EQ(MarshalJSON(file["settings"]), R"({"mgmt_hostnames":"fw.example.net","ssh_password_login":"0"})");

  st->SetMeta("ssh_password_login", "1");
  st->SetMeta("product_name", "Not in the file");
  st->SetMeta("protection_paused_until", "2031-01-01T00:00:00Z");
  int filterConfigs = 0;
  WireApplyFilterConfig([&] { ++filterConfigs; });
  ASSERT_EQ(Admin("POST", "/api/backup/import", MarshalJSON(file)).status, 200);
  EXPECT_EQ(st->GetMeta("ssh_password_login"), "0");
  EXPECT_EQ(st->GetMeta("mgmt_hostnames"), "fw.example.net");
  // A setting absent from the file's settings is removed on import, not kept.
  EXPECT_EQ(st->GetMeta("product_name"), std::nullopt);
  // What belongs to this box stays.
  EXPECT_EQ(st->GetMeta("protection_paused_until"), "2031-01-01T00:00:00Z");
  EXPECT_EQ(st->GetMeta("logs_dir"), "/srv/logs");
  // The import re-applies the filter configuration once.
  EXPECT_EQ(filterConfigs, 1);
  // The drop-in the restored switch renders forbids passwords again.
  EXPECT_THAT(brx::testing::FileText(app->P.SSHDropIn), HasSubstr("PasswordAuthentication no"));

  // An older file without settings keeps the box's.
  Json old = file;
  // With the whole settings member gone, the box's settings stay, including one the file would
  // otherwise have cleared.
  old.erase("settings");
  st->SetMeta("product_name", "Mine");
  ASSERT_EQ(Admin("POST", "/api/backup/import", MarshalJSON(old)).status, 200);
  EXPECT_EQ(st->GetMeta("product_name"), "Mine");

  struct Case {
    std::string name;
    Json settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an object", Json::array(), "bad backup file: settings must be an object"},
      {"a number", {{"product_name", 5}}, "bad backup file: settings: product_name must be text"},
      {"a URL upstream", {{"dns_upstream_url", "https://dns.example/q"}},
       "bad backup file: settings: dns_upstream_url: upstream must be plain DNS as host:port (IPv6 in brackets) "
       "or DNS over TLS as tls://address[:port][#name]; https:// is not a scheme the box speaks"},
      {"schedules not a list", {{"dns_schedules", "{\"a\":1}"}},
       "bad backup file: settings: dns_schedules must be a JSON array of schedules"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json f = file;
    f["settings"] = c.settings;
    auto r = Admin("POST", "/api/backup/import", MarshalJSON(f));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ParseJSON(r.body).value("error", ""), c.error);
    // Each bad settings value is refused before any setting is written, so the box's name is
    // unchanged.
    EXPECT_EQ(st->GetMeta("product_name"), "Mine");
  }
}

// A box with its own value in every intent table and every operator setting is exported
// and imported on a fresh box: the two boxes then hold the same intent, settings and
// rendered files. Only the identity differs: the key pair, and the id and creation time
// of the account the fresh box already had.
class WholeBox : public SignedInApi {
 protected:
  // The key pair the fresh box's own start made.
  const std::string kFreshPrivate = "ZnJlc2gtcHJpdmF0ZS1rZXktb2YtMzItYnl0ZXMhISE=";
  const std::string kFreshPublic = "ZnJlc2gtcHVibGljLWtleS1vZi0zMi1ieXRlcyEhISE=";

  // Starts from the sample intent and gives every operator setting a test value. The ASSERT fails
  // when a setting key exists without a value in this map.
  void Prepare() override {
    store::Intent in = store::testing::SampleIntent();
    // No confirm window, so the applies in the test finish at once.
    in.System.CommitConfirmMinutes = 0;
    // As the API would have stored them.
    in.NeverBlocks[1].CIDR = "203.0.113.7/32";
    in.VPNIdentity.PrivateKey = "Ym21ZQUiqSFnzxT9PI0tMScdp9NuTqEnYgo1DDXeJPQ=";
    in.VPNIdentity.PublicKey = "Ym94LWEtcHVibGljLWtleS1vZi0zMi1ieXRlcyEhISE=";
    in.VPNPeers[0].PublicKey = "cGVlci1wdWJsaWMta2V5LW9mLTMyLWJ5dGVzISEhISE=";
    in.Integration.SyslogHost = "192.0.2.50";
    st->SaveIntent(Ctx(), in);
    // Signed in without a second factor: no listener on the WAN, none that forces one.
    st->DB().Exec("UPDATE mgmt_listener SET force_2fa=0, enabled=(iface='lan')");
    st->DB().Exec("INSERT INTO geoip_cidr (cc,cidr) VALUES ('IN','10.1.0.0/16')");
    const std::map<std::string_view, std::string> values = {
        {"block_page_enabled", "1"},
        {"block_page_preset", "school"},
        {"block_page_text", "Ask the office"},
        {"diag_telemetry", "0"},
        {"dns_schedules", R"([{"days":[1,2],"end":"06:00","feed_id":1,"start":"22:00"}])"},
        {"dns_upstream_mode", "quad9"},
        {"dns_upstream_url", "9.9.9.9:53"},
        {"mgmt_hostnames", "fw.example.net"},
        {"product_name", "Edge Box"},
        {"snapshot_keep", "40"},
        {"snapshot_keep_days", "9"},
    };
    for (const auto key : store::kOperatorSettingKeys) {
      if (key == "ssh_password_login") continue;  // set through the API below
      ASSERT_TRUE(values.count(key)) << key << " has no test value";
      st->SetMeta(key, values.at(key));
    }
  }

  // The box's own WireGuard key pair, which no restore moves.
  std::pair<std::string, std::string> KeyPair() {
    return {Text("SELECT private_key FROM vpn_identity"), Text("SELECT public_key FROM vpn_identity")};
  }
  // The operator's intent, the identity left out.
  Json Intent() {
    // Blanks the key pair and drops each account's id and creation time. These differ between
    // boxes by design.
    Json j = st->LoadIntent(Ctx()).ToJSONValue();
    j["vpn_identity"]["private_key"] = "";
    j["vpn_identity"]["public_key"] = "";
    for (auto& u : j["admin_users"]) {
      u.erase("id");
      u.erase("created_utc");
    }
    return j;
  }
  Json Settings() {
    auto db = st->DB();
    Json o = Json::object();
    for (const auto& [k, v] : store::ReadOperatorSettings(db)) o[k] = v;
    return o;
  }
  // Every file the box's apply wrote, by its name under the box's prefix, the box's own
  // keys written as <key>.
  std::map<std::string, std::string> Rendered(const std::string& prefix) {
    // Keeps only the files an apply writes: the data tree, the SSH drop-in, the time-sync config
    // and the apt drop-ins. Lines from the two boxes are made comparable before they are stored
    // under names without the prefix.
    const auto [priv, pub] = KeyPair();
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.File(""))) {
      if (!e.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(e.path(), tmp.File("")).string();
      if (!rel.starts_with(prefix + "data/") && rel != prefix + "sshd-dropin.conf" &&
          rel != prefix + "timesyncd.conf" && !rel.starts_with(prefix + "apt.conf.d/"))
        continue;
      // The session key is the box's own; the kept ruleset's record says when it loaded.
      if (e.path().filename() == "session.key") continue;
      std::string text = brx::testing::FileText(e.path().string());
      // `"loaded_utc":"` is 14 characters, so the search from at+14 finds the value's closing
      // quote. The +1 erases that quote with the member.
      if (const size_t at = text.find("\"loaded_utc\":\""); at != std::string::npos)
        text.erase(at, text.find('"', at + 14) + 1 - at);
      for (const auto& key : {priv, pub})
        for (size_t at; !key.empty() && (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), "<key>");
      out[rel.substr(prefix.size())] = text;
    }
    return out;
  }
  // This fixture made again as a fresh box beside the first one, root signed in; the
  // start has made its own key pair, as a box's first start does.
  void BecomeFreshBox() {
    // The HTTP listener is shut down before the objects it serves are released. Then the old box's
    // store is closed.
    http->Shutdown(std::chrono::milliseconds(0));
    http.reset();
    srv.reset();
    app.reset();
    st.reset();
    // The fresh box's paths carry the "fresh-" prefix, which Rendered strips for the comparison.
    OpenBox("fresh-");
    app->DryRun = false;
    // The fresh box's own key pair is stored before it serves, as a first start would leave it.
    st->DB().Exec("INSERT INTO vpn_identity(id,private_key,public_key) VALUES(1,?,?)", {kFreshPrivate, kFreshPublic});
    Serve();
    AddUser("root", "pw-root-1234");
    admin = SignIn("root", "pw-root-1234");
  }
};

TEST_F(WholeBox, ARestoreGivesBackTheWholeBoxButItsIdentity) {
  ASSERT_EQ(Admin("POST", "/api/blocked", R"({"address":"198.51.100.7"})").status, 201);
  ASSERT_EQ(Admin("PUT", "/api/ssh", R"({"password_login":false})").status, 200);
  // Renders every file before the export, so the fresh box's rendered set has a full original to
  // match.
  ASSERT_NO_THROW(app->ApplyInternal(Ctx(), "rendered for the comparison"));
  auto r = Admin("GET", "/api/backup/export");
  ASSERT_EQ(r.status, 200);
  const std::string file = r.body;
  const Json intent = Intent(), settings = Settings();
  const auto rendered = Rendered("");
  const auto ownKeys = KeyPair();
  ASSERT_FALSE(rendered.empty());

  BecomeFreshBox();
  // Every table and every setting holds something of its own, or the comparison proves little.
  const Json fresh = Intent();
  // Every intent table must differ from what a fresh box holds, and every setting must be present.
  // Otherwise matching after the import proves nothing.
  for (const auto& t : store::AllTables()) {
    if (!t.InIntent()) continue;
    const std::string m(t.member);
    EXPECT_NE(intent.value(m, Json()), fresh.value(m, Json())) << t.name << " is as a fresh box has it";
  }
  for (const auto key : store::kOperatorSettingKeys)
    EXPECT_TRUE(settings.contains(std::string(key))) << key << " was left at its default";

  r = Admin("POST", "/api/backup/import", file);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Intent(), intent);
  EXPECT_EQ(Settings(), settings);
  // Rendered files match even though the key pairs differ, because each side masks its own keys as
  // <key>.
  EXPECT_EQ(Rendered("fresh-"), rendered);
  // The import keeps the fresh box's key pair and does not take the exported one.
  EXPECT_EQ(KeyPair(), (std::pair<std::string, std::string>{kFreshPrivate, kFreshPublic}));
  EXPECT_NE(KeyPair(), ownKeys);
}

// Only plain digits pass, and leading zeros are allowed. The 19-digit value is below the int64
// maximum yet is refused, while eighteen nines pass. The limit lies in the digit count, not in
// overflow.
TEST(BackupHelpers, ParseRowID) {
  EXPECT_EQ(ParseRowID("42"), 42);
  EXPECT_EQ(ParseRowID("0042"), 42);
  EXPECT_EQ(ParseRowID("999999999999999999"), 999999999999999999);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1e3", "0x10", "1234567890123456789"})
    EXPECT_EQ(ParseRowID(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace brx::api::testing

namespace brx::api::testing {
namespace {

// An import made on a box without the window, onto one with it, that takes the owner's
// password, the SSH switch and the box name with it: it waits for a confirm under the box's
// own window, and the revert puts back every table, setting, account and GeoIP prefix it
// wrote, says so in the trail (and so in the syslog copy), and the owner signs in again.
TEST_F(Backup, AnUnconfirmedImportIsTakenBackWhole) {
  // The box's window is 5 minutes, and each minute lasts 200 ms here, so the revert comes after
  // about a second.
  st->DB().Exec("UPDATE system_settings SET commit_confirm_minutes=5 WHERE id=1");
  app->ConfirmMinute = std::chrono::milliseconds(200);
  st->SetMeta("product_name", "Home box");
  st->SetMeta("ssh_password_login", "1");
  ASSERT_TRUE(app->Apply(Ctx(), "dns change").Confirmed);  // the baseline a revert goes back to
  const std::string before = Stored();
  // The operator settings as the box holds them before the import, for comparison after the
  // revert.
  const auto settingsBefore = [&] {
    auto db = st->DB();
    return store::ReadOperatorSettings(db);
  }();

  Json file = Exported();
  // The file asks for no window, but the box's own five-minute window governs the import.
  file["intent"]["system"]["commit_confirm_minutes"] = 0;
  file["settings"] = Json{{"product_name", "Other box"}, {"ssh_password_login", "0"}};
  file["geoip_cidr_cache"] = Json{{"DE", Json::array({"10.8.0.0/16"})}};
  // The root account gets the viewer's hash, so after the import root signs in with the viewer's
  // password.
  const std::string viewerHash = Text("SELECT pw_hash FROM admin_user WHERE username='viewer'");
  for (auto& u : file["intent"]["admin_users"])
    if (u["username"] == "root") u["pw_hash"] = viewerHash;
  // The highest audit id before the import marks where the import's and the revert's rows begin.
  const int64_t auditBefore = Int("SELECT MAX(id) FROM audit_log");

  auto r = Admin("POST", "/api/backup/import", MarshalJSON(file));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LastReason(), "backup import (accounts)");
  // The file's password is the one that signs the owner in now.
  EXPECT_EQ(Login("root", "pw-root-1234").status, 401);
  admin = SignIn("root", "pw-view-1234");
  auto pending = ParseJSON(Admin("GET", "/api/pending-confirm").body);
  ASSERT_EQ(pending["pending"], true) << "the box's window guards the import, not the file's";
  EXPECT_EQ(st->GetMeta("product_name").value_or(""), "Other box");

  const int64_t snap = pending["snapshot"].get<int64_t>();
  // The box's window runs out (its minutes are short here).
  ASSERT_TRUE(brx::testing::Eventually([&] { return Int("SELECT COUNT(*) FROM audit_log WHERE action='config.auto_revert'") == 1; },
                                       std::chrono::seconds(60)));

  // The revert restores the intent, accounts, cache and settings to the state confirmed before the
  // import.
  EXPECT_EQ(Stored(), before);
  {
    auto db = st->DB();
    EXPECT_EQ(store::ReadOperatorSettings(db), settingsBefore);
  }
  EXPECT_EQ(Login("root", "pw-root-1234").status, 200);
  // The revert's own row, after the import's, which stays.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE action='backup.import'"), 1);
  const Json detail = ParseJSON(Text("SELECT detail FROM audit_log WHERE action='config.auto_revert'"));
  EXPECT_EQ(detail["reverted_snapshot"], snap);
  EXPECT_EQ(detail["reason"], "backup import (accounts)");
  EXPECT_EQ(detail["restored_snapshot"], Int("SELECT MAX(id) FROM config_snapshot WHERE label='dns change'"));
  EXPECT_EQ(detail["why"], "not confirmed within the commit-confirm window");
  // Sign-in rows are skipped. What remains is the import by root and the revert by "system", in
  // that order.
  std::vector<std::string> forwarded;
  for (const auto& e : store::AuditEntriesAfter(*st, auditBefore, 100))
    if (e.Action.rfind("auth.", 0) != 0) forwarded.push_back(e.Username + " " + e.Action);
  EXPECT_EQ(forwarded, (std::vector<std::string>{"root backup.import", "system config.auto_revert"}));
}

}  // namespace
}  // namespace brx::api::testing

namespace brx::api::testing {
namespace {

// A DNS row whose value cannot be read is not in the intent, so the file carries it beside
// it, and an import puts it back as it was stored.
TEST_F(Backup, ARowTheIntentCannotHoldTravelsWithTheFile) {
  // The hits column holds text where a number is expected, so the row cannot be loaded into the
  // intent. The export carries it raw, one array per row, under unreadable_rows.
  st->DB().Exec(
      "INSERT INTO dns_rule(id,kind,match_type,pattern,client_id,enabled,hits,note,created_utc) "
      "VALUES (77,'block','exact','bad.example',NULL,1,'many',NULL,'2026-01-01T00:00:00Z')");
  Json file = Exported();
  ASSERT_TRUE(file.contains("unreadable_rows")) << file.dump();
  EXPECT_EQ(file["unreadable_rows"]["dns_rule"],
            ParseJSON(R"([[77,"block","exact","bad.example",null,1,"many",null,"2026-01-01T00:00:00Z"]])"));
  st->DB().Exec("DELETE FROM dns_rule WHERE id=77");
  auto r = Admin("POST", "/api/backup/import", MarshalJSON(file));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Text("SELECT hits FROM dns_rule WHERE id=77"), "many");

  // Only a table whose rows are kept so, as wide as the table.
  file["unreadable_rows"] = Json{{"admin_user", Json::array({Json::array({1})})}};
  EXPECT_EQ(Admin("POST", "/api/backup/import", MarshalJSON(file)).status, 400);
  file["unreadable_rows"] = Json{{"dns_rule", Json::array({Json::array({1, "block"})})}};
  EXPECT_EQ(Admin("POST", "/api/backup/import", MarshalJSON(file)).status, 400);
}

}  // namespace
}  // namespace brx::api::testing
