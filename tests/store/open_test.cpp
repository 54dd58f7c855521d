/*
 * Exercises Store against real files in temporary directories: opening, schema creation and
 * seeding, reopening, file modes, read-only opens, migration of an older-shaped database and
 * transaction rollback. The StoreTest fixture tests work on the fixture's store `st` through its
 * Exec, Int and Text helpers, while the StoreOpen and StoreMigrate tests open their own stores on
 * TempDir paths. ModeOf and ErrorOf turn file permissions and thrown exceptions into plain values
 * to compare. One test forks children under a file-size limit so that a first open cut off
 * part-way can be inspected from the parent.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "fixture.h"
#include "store/snapshots.h"
#include "store/upkeep.h"
#include "store/migrate.h"
#include "store/schema.h"

namespace brx::store::testing {
namespace {

// Keeps only the permission bits, so the result compares directly with 0700 or 0600; a failed stat
// gives 0, which matches no expected mode.
mode_t ModeOf(const std::string& p) {
  struct stat sb{};
  if (::stat(p.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 0777;
}

// Returns the what() text of any std::exception that fn throws, or the marker "<no error>" when it
// returns normally; other exception types pass through.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST_F(StoreTest, FreshDatabaseHasSeedRowsAndCatalog) {
  EXPECT_EQ(st->SchemaVersion(), "2");
  EXPECT_EQ(st->SchemaVersionInt(), 2);
  // Each case pairs a table with the row count a fresh open must leave; tables seeded empty are
  // listed with 0 so unexpected seed rows would show up.
  struct Case {
    const char* table;
    int64_t rows;
  } cases[] = {{"attack_protection", 1}, {"dns_config", 1},   {"log_retention", 3},      {"mgmt_listener", 2},
               {"system_settings", 1},   {"shaping_config", 1}, {"integration_config", 1}, {"alert_rule", 5},
               {"dns_feed", 51},         {"threat_ip_feed", 2}, {"lan_iface", 0},         {"geoip_config", 0},
               {"vpn_identity", 0},      {"wan_ip", 0},         {"admin_user", 0}};
  for (const auto& c : cases) EXPECT_EQ(Int(std::string("SELECT COUNT(*) FROM ") + c.table), c.rows) << c.table;

  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE enabled=1"), 9);
  EXPECT_EQ(Text("SELECT group_concat(id) FROM (SELECT id FROM dns_feed WHERE enabled=1 ORDER BY id)"),
            "1,5,6,8,9,10,51,53,59");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE is_catalog=1 AND refresh_hours=1 AND sync_status='never'"), 51);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE id IN (3,33,34,35,36,37,39,40)"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE kind='domains'"), 9);
  // Counts rows where (id<=50) differs from (kind='adblock'); 0 means every id up to 50 is an
  // adblock feed and no higher id is.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE (id<=50) <> (kind='adblock')"), 0);
  // The base is bound as a parameter and joined to the pattern in SQL, so any url with another
  // prefix or path shape is counted.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE url NOT LIKE ? || '/kelvora/dns/feeds/%.txt'",
                {std::string(kDefaultFeedServiceBase)}),
            0);
  // 51 distinct urls over 51 rows means no two catalog feeds share a url.
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT url) FROM dns_feed"), 51);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM threat_ip_feed WHERE enabled=0 AND direction='outbound' AND is_catalog=1"), 2);
  EXPECT_EQ(Text("SELECT ntp_server FROM system_settings"), std::string(kDefaultNtpServer));
  EXPECT_EQ(Text("SELECT group_concat(iface||':'||enabled||':'||port||':'||force_2fa) FROM mgmt_listener"),
            "lan:1:443:0,wan:0:8443:1");
  {
    auto db = st->DB();
    EXPECT_TRUE(ColumnExists(db, "config_snapshot", "schema_version"));
    // ColumnExists is expected to match the name exactly as written, so a differently cased name
    // reads as absent.
    EXPECT_FALSE(ColumnExists(db, "config_snapshot", "Schema_Version"));
  }
  EXPECT_EQ(Text("PRAGMA journal_mode"), "wal");
  // foreign_keys is a per-connection SQLite setting, so reading 1 here shows the store turns it on
  // for the connection it hands out.
  EXPECT_EQ(Int("PRAGMA foreign_keys"), 1);
}

// Reopening re-runs the seeding: edits to seeded rows stay, and deleted seed rows come back with
// their seed values; the counts of 51 and 5 show the seeds were restored without duplicates.
TEST_F(StoreTest, ReopenKeepsRowsAndRestoresDeletedSeeds) {
  Exec("UPDATE dns_feed SET enabled=0 WHERE id=1");
  Exec("UPDATE mgmt_listener SET port=4443 WHERE iface='lan'");
  Exec("DELETE FROM mgmt_listener WHERE iface='wan'");
  Exec("DELETE FROM dns_feed WHERE id=12");
  Reopen();
  EXPECT_EQ(Int("SELECT enabled FROM dns_feed WHERE id=1"), 0);  // the operator's choice stays
  EXPECT_EQ(Int("SELECT port FROM mgmt_listener WHERE iface='lan'"), 4443);
  EXPECT_EQ(Text("SELECT enabled||':'||port||':'||force_2fa||':'||rate_limit FROM mgmt_listener WHERE iface='wan'"),
            "0:8443:1:5");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed"), 51);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM alert_rule"), 5);
}

TEST_F(StoreTest, ConstraintsAndForeignKeys) {
  Exec("INSERT INTO wan_ip(id,address) VALUES(1,'198.51.100.2')");
  Exec("INSERT INTO port_forward(id,wan_ip_id,proto,wan_port,lan_host,lan_port) VALUES(1,1,'tcp','80','10.0.0.2','80')");
  Exec("INSERT INTO vpn_peer(id,name,public_key,endpoint_host,remote_subnets,paired_utc) "
       "VALUES(1,'b','k','203.0.113.1','10.2.0.0/16','2026-01-01T00:00:00Z')");
  Exec("INSERT INTO vpn_acl(id,peer_id,direction,dst_ip,proto) VALUES(1,1,'inbound','10.0.0.2','tcp')");
  Exec("INSERT INTO vpn_pairing(id,code_hash,opened_utc,expires_utc,peer_id) VALUES(1,'h','a','b',1)");
  Exec("DELETE FROM wan_ip");
  Exec("DELETE FROM vpn_peer");
  // The test expects deleting the parents to remove the dependent port_forward and vpn_acl rows,
  // but only to null vpn_pairing's peer_id.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM port_forward"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM vpn_acl"), 0);
  EXPECT_EQ(Text("SELECT COALESCE(peer_id,'null') FROM vpn_pairing"), "null");
  EXPECT_NE(ErrorOf([&] {
              // The role value is refused by a CHECK on admin_user; the match is on SQLite's
              // message text.
              Exec("INSERT INTO admin_user(username,pw_hash,role,created_utc) VALUES('a','h','owner','t')");
            }).find("CHECK constraint failed"),
            std::string::npos);
}

// A fresh box: the database's own directory is made, owner-only; a path missing more than
// that fails and makes nothing.
TEST(StoreOpen, MissingParentDirectoryIsMadeOwnerOnly) {
  // TempDir gives this test its own directory, so the files it creates cannot clash with other
  // tests.
  brx::testing::TempDir dir;
  ::umask(022);
  // Under umask 022 a plain mkdir would give 0755, so expecting 0700 shows Open sets the directory
  // mode itself.
  Store::Open(dir.File("state/intent.db"))->SetMeta("k", "v");
  EXPECT_EQ(ModeOf(dir.File("state")), 0700u);
  EXPECT_EQ(Store::Open(dir.File("state/intent.db"))->GetMeta("k"), "v");

  auto err = ErrorOf([&] { Store::Open(dir.File("missing/deeper/intent.db")); });
  // rfind at position 0 is a prefix test: the failure must come from schema init, and no part of
  // the missing chain may be created.
  EXPECT_EQ(err.rfind("init schema: ", 0), 0u) << err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

// Opened read-only so counting cannot create or change the file it inspects.
int64_t TableCount(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type='table'").getInt64();
}

// A first open that stops part-way (the disk fills up, as it would under a kill) leaves no
// half-built schema behind: the next open finds nothing or everything.
TEST(StoreOpen, AFirstOpenThatFailsMidwayLeavesNoHalfBuiltSchema) {
  brx::testing::TempDir dir;
  // The table count of a complete first open, the only non-zero count a cut open may leave.
  const int64_t full = TableCount(Store::Open(dir.File("full.db"))->Path());
  // The limits are 12, 40 and 100 KiB (12 << 10 is 12288 bytes), each meant to stop the first open
  // at a different point.
  for (rlim_t limit : {rlim_t(12) << 10, rlim_t(40) << 10, rlim_t(100) << 10}) {
    SCOPED_TRACE(limit);
    const std::string path = dir.File("cut-" + std::to_string(limit) + ".db");
    // Forking confines the file-size limit to the child, so the parent can then read and reopen
    // the cut file normally.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes past the limit fail with EFBIG instead of ending the process.
      ::signal(SIGXFSZ, SIG_IGN);
      // Soft and hard limits are both set, so the child cannot raise its limit back.
      struct rlimit rl{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
      // Exit status 3 means Open threw and 0 that it returned; _exit leaves the child without
      // running the test framework's exit handlers or static destructors.
      try {
        Store::Open(path);
      } catch (const std::exception&) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the cut open succeeded";
    const int64_t tables = TableCount(path);
    // The cut file must hold either no tables or the full set.
    EXPECT_TRUE(tables == 0 || tables == full) << tables << " of " << full << " tables";
    // An open without the limit must finish the schema and seed the full feed catalog.
    auto st = Store::Open(path);
    EXPECT_EQ(TableCount(path), full);
    EXPECT_EQ(st->LoadIntent(Ctx()).DNSFeeds.size(), 51u);
  }
}

TEST(StoreOpen, ReadOnlyOnMissingFileFailsAndCreatesNothing) {
  brx::testing::TempDir dir;
  auto err = ErrorOf([&] { Store::OpenReadOnly(dir.File("none.db")); });
  EXPECT_NE(err, "<no error>");
  // A read-only open of a missing path must throw and leave no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.File("none.db")));
}

TEST(StoreOpen, ReadOnlyReadsAndRefusesWrites) {
  brx::testing::TempDir dir;
  Store::Open(dir.File("a.db"))->SetMeta("product_name", "X");
  auto ro = Store::OpenReadOnly(dir.File("a.db"));
  EXPECT_TRUE(ro->ReadOnly());
  EXPECT_EQ(ro->GetMeta("product_name"), "X");
  EXPECT_EQ(ro->LoadIntent(Ctx()).DNSFeeds.size(), 51u);
  // Reads work through the read-only store, and SetMeta is expected to throw Error.
  EXPECT_THROW(ro->SetMeta("product_name", "Y"), Error);
}

TEST(StoreOpen, FilesAreOwnerOnly) {
  brx::testing::TempDir dir;
  ::umask(022);
  // Under umask 022 new files would be 0644, so 0600 shows the store sets the mode itself; the
  // SetMeta write makes sure the -wal and -shm files exist to be checked.
  auto st = Store::Open(dir.File("intent.db"));
  st->SetMeta("k", "v");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = dir.File(std::string("intent.db") + suffix);
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_EQ(ModeOf(p), 0600u) << p;
  }
}

TEST(StoreOpen, PathIsAPlainFileNameNeverAURI) {
  brx::testing::TempDir dir;
  // Characters such as '?', '#' and '%' and a "file:" prefix must stay part of an ordinary file
  // name and never be read as URI parameters.
  for (std::string name : {"odd?mode=ro#x%41.db", "file:intent.db"}) {
    // The "file:" name is passed exactly as given, relative; the other name gets the temp
    // directory's path.
    std::string path = name.rfind("file:", 0) == 0 ? name : dir.File(name);
    // A relative "file:" name is opened relative to the working directory.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
      auto st = Store::Open(path);
      st->SetMeta("k", "v");
      EXPECT_EQ(st->Path(), path);
    }
    // Restored so later tests run in the original working directory.
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;
    EXPECT_EQ(Store::OpenReadOnly(dir.File(name))->GetMeta("k"), "v");
  }
  // A file named "odd" would mean the name was cut at '?'.
  EXPECT_FALSE(std::filesystem::exists(dir.File("odd")));
}

// An intent database the way early versions of the program left it.
void BuildOldShapeDatabase(const std::string& path) {
  // Schema version 1, no feed tables, system_settings and lan_subnet without later columns, and
  // config_snapshot without a schema_version column.
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(R"(
    CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO schema_meta VALUES ('schema_version','1'), ('dns_upstream_mode','AdGuard'),
                                   ('dns_upstream_url','AdGuardHome:53');
    CREATE TABLE system_settings (
      id INTEGER PRIMARY KEY CHECK (id = 1), ipv6_mode TEXT NOT NULL DEFAULT 'block',
      nat_reflection INTEGER NOT NULL DEFAULT 1, dns_block_resp TEXT NOT NULL DEFAULT 'nxdomain',
      ntp_server TEXT NOT NULL DEFAULT 'old.pool', patch_mode TEXT NOT NULL DEFAULT 'manual',
      mss_clamp INTEGER NOT NULL DEFAULT 0, commit_confirm_minutes INTEGER NOT NULL DEFAULT 5,
      panic_mode INTEGER NOT NULL DEFAULT 0, watchdog INTEGER NOT NULL DEFAULT 1);
    INSERT INTO system_settings (id, ntp_server) VALUES (1, 'ntp.old.example');
    CREATE TABLE lan_subnet (id INTEGER PRIMARY KEY, address TEXT NOT NULL UNIQUE,
      prefix INTEGER NOT NULL DEFAULT 24, is_primary INTEGER NOT NULL DEFAULT 0,
      dhcp_enabled INTEGER NOT NULL DEFAULT 0, dhcp_start TEXT, dhcp_end TEXT, dns_client_id INTEGER,
      enabled INTEGER NOT NULL DEFAULT 1, note TEXT);
    INSERT INTO lan_subnet (id, address) VALUES (1, '192.168.30.1');
    CREATE TABLE config_snapshot (id INTEGER PRIMARY KEY, created_utc TEXT NOT NULL, label TEXT,
      intent_json TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'apply', confirmed INTEGER NOT NULL DEFAULT 1);
    INSERT INTO config_snapshot (id, created_utc, intent_json) VALUES
      (1, 't', '{"wan_ips": null}'), (2, 't', '{"dns_feeds": null}');
  )");
}

TEST(StoreMigrate, OldShapeDatabaseGainsColumnsTablesAndVersions) {
  brx::testing::TempDir dir;
  BuildOldShapeDatabase(dir.File("old.db"));
  auto st = Store::Open(dir.File("old.db"));
  auto db = st->DB();
  auto one = [&](const std::string& sql) { return AsText((*db.QueryRow(sql))[0]); };
  EXPECT_EQ(one("SELECT dns_refresh_hours||':'||conntrack_max||':'||ntp_server FROM system_settings"),
            "24:262144:ntp.old.example");
  EXPECT_EQ(one("SELECT dns_deny FROM lan_subnet WHERE id=1"), "0");
  // The snapshots are stamped after the start; until then each reads as its text shows.
  EXPECT_EQ(one("SELECT group_concat(id||'='||COALESCE(schema_version,'-')) FROM config_snapshot"), "1=-,2=-");
  // Unstamped snapshots are expected to read as versions 1 and 2 from their intent text.
  EXPECT_EQ(ReadSnapshot(db, 1)->SchemaVersion, 1);
  EXPECT_EQ(ReadSnapshot(db, 2)->SchemaVersion, 2);
  // Only snapshot 2 reads as version 2, so the query with 3 finds it, and the one with 2 finds
  // nothing, returned as 0.
  EXPECT_EQ(NewestConfirmedSnapshotBefore(db, 3, 2), 2);
  EXPECT_EQ(NewestConfirmedSnapshotBefore(db, 2, 2), 0);
  // RunUpkeep writes the versions into the column, which the open alone left NULL.
  RunUpkeep(Ctx(), *st, DiscardLog(), nullptr);
  EXPECT_EQ(one("SELECT group_concat(id||'='||schema_version) FROM config_snapshot"), "1=1,2=2");
  EXPECT_EQ(one("SELECT value FROM schema_meta WHERE key='schema_version'"), "2");
  EXPECT_EQ(one("SELECT value FROM schema_meta WHERE key='dns_upstream_url'"), "127.0.0.1:5353");
  EXPECT_EQ(one("SELECT value FROM schema_meta WHERE key='dns_upstream_mode'"), "recursive");
  EXPECT_EQ(one("SELECT COUNT(*) FROM dns_feed"), "51");
  EXPECT_EQ(one("SELECT COUNT(*) FROM geoip_cidr"), "0");
}

// An explicit version is kept even though the text has a key that reads as 2, and the empty object
// is stamped as 1.
TEST(StoreMigrate, VersionedSnapshotsKeepTheirVersion) {
  brx::testing::TempDir dir;
  {
    auto st = Store::Open(dir.File("a.db"));
    st->DB().Exec("INSERT INTO config_snapshot(id,created_utc,intent_json,schema_version) VALUES(1,'t',?,1)",
                  {std::string("{\"dns_feeds\": null}")});
    st->DB().Exec("INSERT INTO config_snapshot(id,created_utc,intent_json) VALUES(2,'t','{}')");
  }
  auto st = Store::Open(dir.File("a.db"));
  RunUpkeep(Ctx(), *st, DiscardLog(), nullptr);
  auto row = st->DB().QueryRow("SELECT group_concat(id||'='||schema_version) FROM config_snapshot");
  EXPECT_EQ(AsText((*row)[0]), "1=1,2=1");
}

TEST(StoreMigrate, NewerDatabaseIsRefusedAndLeftAlone) {
  brx::testing::TempDir dir;
  {
    auto st = Store::Open(dir.File("a.db"));
    st->SetMeta("schema_version", "3");
    // The added column gives the file a schema this program does not know, beyond the raised
    // version number.
    st->DB().Exec("ALTER TABLE wan_ip ADD COLUMN future TEXT");
  }
  auto err = ErrorOf([&] { Store::Open(dir.File("a.db")); });
  // Open must refuse, with this exact message, rather than migrate down; a read-only open still
  // reports the stored version.
  EXPECT_EQ(err, "stamp schema version: database schema version 3 is newer than this program's 2");
  auto ro = Store::OpenReadOnly(dir.File("a.db"));
  EXPECT_EQ(ro->SchemaVersion(), "3");
  EXPECT_EQ(ro->SchemaVersionInt(), 3);
}

// The test expects a url to be rewritten only when it names the local engine; the mode becomes
// recursive only when the url was rewritten or absent and the mode names the engine in any case,
// so custom, remote urls and other modes keep their values.
TEST(StoreMigrate, UpstreamRewriteTouchesOnlyEngineInternalValues) {
  struct Case {
    const char* url;
    const char* mode;
    const char* want_url;
    const char* want_mode;
  } cases[] = {
      {"adguard", "adguard", "127.0.0.1:5353", "recursive"},
      {"AdGuardHome:53", "ADGUARD", "127.0.0.1:5353", "recursive"},
      {"http://adguard-home:3000/dns-query", "custom", "127.0.0.1:5353", "custom"},
      {"https://dns.adguard-dns.com/dns-query", "custom", "https://dns.adguard-dns.com/dns-query", "custom"},
      {"tls://dns.AdGuard.com", "adguard", "tls://dns.AdGuard.com", "adguard"},
      {"1.1.1.1:53", "google", "1.1.1.1:53", "google"},
      {nullptr, "adguard", nullptr, "recursive"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so every case starts from a newly seeded database.
    brx::testing::TempDir dir;
    {
      auto st = Store::Open(dir.File("a.db"));
      if (c.url) st->SetMeta("dns_upstream_url", c.url);
      st->SetMeta("dns_upstream_mode", c.mode);
    }
    // The rewrite happens on this second open.
    auto st = Store::Open(dir.File("a.db"));
    EXPECT_EQ(st->GetMeta("dns_upstream_url"), c.want_url ? std::optional<std::string>(c.want_url) : std::nullopt)
        << (c.url ? c.url : "(none)");
    EXPECT_EQ(st->GetMeta("dns_upstream_mode"), c.want_mode) << (c.url ? c.url : "(none)");
  }
}

TEST_F(StoreTest, WithTxRollsBackAndRethrowsTheSameError) {
  // A type distinct from Error, so EXPECT_THROW with Boom shows WithTx rethrows the original
  // exception instead of wrapping it.
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(st->WithTx(Ctx(),
                          [](Tx& tx) {
                            tx.Exec("INSERT INTO never_block(id,cidr) VALUES(1,'10.0.0.0/8')");
                            throw Boom("stop here");
                          }),
               Boom);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM never_block"), 0);
  // A failing statement rolls back the statements before it as well.
  auto err = ErrorOf([&] {
    // The second insert breaks the unique cidr, and the first insert must be rolled back along
    // with it.
    st->WithTx(Ctx(), [](Tx& tx) {
      tx.Exec("INSERT INTO never_block(id,cidr) VALUES(1,'10.0.0.0/8')");
      tx.Exec("INSERT INTO never_block(id,cidr) VALUES(2,'10.0.0.0/8')");
    });
  });
  EXPECT_NE(err.find("UNIQUE constraint failed: never_block.cidr"), std::string::npos) << err;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM never_block"), 0);
  // The same insert now succeeds, showing the failed transaction left neither a row nor an open
  // transaction.
  st->WithTx(Ctx(), [](Tx& tx) { tx.Exec("INSERT INTO never_block(id,cidr) VALUES(1,'10.0.0.0/8')"); });
  EXPECT_EQ(Int("SELECT COUNT(*) FROM never_block"), 1);

  std::stop_source stop;
  stop.request_stop();
  // With stop already requested, WithTx is expected to throw Error even for an empty body.
  EXPECT_THROW(st->WithTx(Ctx(stop.get_token()), [](Tx&) {}), Error);
}

TEST_F(StoreTest, SettingsUpsertAndRead) {
  EXPECT_EQ(st->GetMeta("block_page_text"), std::nullopt);
  EXPECT_EQ(st->GetMetaOr("block_page_text", "dflt"), "dflt");
  st->SetMeta("block_page_text", "first");
  st->SetMeta("block_page_text", "second");
  EXPECT_EQ(st->GetMeta("block_page_text"), "second");
  // Without the schema_version row, SchemaVersion gives nullopt and SchemaVersionInt gives 0.
  Exec("DELETE FROM schema_meta WHERE key='schema_version'");
  EXPECT_EQ(st->SchemaVersion(), std::nullopt);
  EXPECT_EQ(st->SchemaVersionInt(), 0);
}

}  // namespace
}  // namespace brx::store::testing
