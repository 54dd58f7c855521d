#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>
#include <set>

#include "fixture.h"
#include "store/schema.h"
#include "store/tables.h"

namespace brx::store::testing {
namespace {

// Tables of the schema that are neither intent nor served by the table engine.
const std::set<std::string> kUndescribed = {"schema_meta", "audit_log",      "metric_sample",  "geoip_cidr",
                                            "threat_ip_cidr", "alert_event", "snapshot_piece", "snapshot_packed"};

TEST_F(StoreTest, EveryDescriptionMatchesTheFreshSchema) {
  auto db = st->DB();
  for (const auto& t : AllTables()) {
    SCOPED_TRACE(std::string(t.name));
    auto info = db.Query("PRAGMA table_info(" + std::string(t.name) + ")");
    ASSERT_EQ(info.size(), t.columns.size());
    int pk_columns = 0;
    for (const auto& c : t.columns) pk_columns += c.pk > 0;
    for (size_t i = 0; i < info.size(); ++i) {
      const auto& c = t.columns[i];
      const auto& row = info[i];  // cid, name, type, notnull, dflt_value, pk
      SCOPED_TRACE(std::string(c.name));
      EXPECT_EQ(AsText(row[1]), c.name);
      EXPECT_EQ(AsText(row[2]), c.SQLType());
      // SQLite reports a lone PRIMARY KEY column as nullable; here it never holds NULL.
      const bool lone_key = c.pk == 1 && pk_columns == 1;
      EXPECT_EQ(AsInt(row[3]) == 1, c.not_null && !lone_key);
      if (lone_key) {
        EXPECT_TRUE(c.not_null);
      }
      if (c.default_sql.empty()) {
        EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(row[4])) << AsText(row[4]);
      } else {
        EXPECT_EQ(AsText(row[4]), c.default_sql);
        EXPECT_EQ(std::holds_alternative<std::string>(c.DefaultValue()), c.type == ColumnType::Text);
      }
      EXPECT_EQ(AsInt(row[5]), c.pk);
      // Intent tables carry one record field per column; the others have no record.
      EXPECT_EQ(c.get != nullptr, t.InIntent());
      EXPECT_EQ(c.set != nullptr, t.InIntent());
    }
    if (!t.key.empty()) {
      const auto* key = t.Column(t.key);
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(key->pk, 1);
      EXPECT_EQ(pk_columns, 1);
    }
    if (t.single_row) {
      EXPECT_EQ(t.key, "id");
    }
    EXPECT_EQ(FindTable(t.name), &t);
  }
}

// The values a column takes are described once: the stored schema's CHECK of each column
// is the one its description gives, and no column of the schema limits its values
// without its description saying so (validation refuses from the description).
TEST_F(StoreTest, EveryColumnsChoicesAreTheSchemasCheck) {
  auto db = st->DB();
  for (const auto& t : AllTables()) {
    SCOPED_TRACE(std::string(t.name));
    auto row = db.QueryRow("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {std::string(t.name)});
    ASSERT_TRUE(row);
    const std::string sql = AsText((*row)[0]);
    for (const auto& c : t.columns) {
      SCOPED_TRACE(std::string(c.name));
      // The column's own definition: from its name at the start of a line to the line's end.
      const std::string start = "\n  " + std::string(c.name) + " ";
      const auto at = sql.find(start);
      if (at == std::string::npos) {  // a column a migration appended, on the line of the one before
        EXPECT_TRUE(c.choices.empty()) << sql;
        continue;
      }
      const std::string line = sql.substr(at + 1, sql.find('\n', at + 1) - at - 1);
      const bool checked = line.find("CHECK (" + std::string(c.name) + " IN (") != std::string::npos;
      EXPECT_EQ(checked, !c.choices.empty()) << line;
      if (!c.choices.empty()) {
        EXPECT_NE(line.find(c.CheckSQL()), std::string::npos) << line << " / " << c.CheckSQL();
      }
    }
  }
}

// The schema text as databases were made with before it came from the descriptions.
const std::string kMadeWithText = BRX_SOURCE_DIR "/tests/fixtures/store/schema-v2.sql";

std::string StoredSchema(Store& st) {
  std::string out;
  for (const auto& r : st.DB().Query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"))
    out += AsText(r[0]) + " " + AsText(r[1]) + " " + AsText(r[2]) + "\n" + AsText(r[3]) + "\n";
  return out;
}

TEST(Tables, TheGeneratedSchemaIsTheTextDatabasesWereMadeWith) {
  const std::string made_with = brx::testing::FileText(kMadeWithText);
  ASSERT_FALSE(made_with.empty()) << kMadeWithText;
  EXPECT_EQ(SchemaSQL(), made_with);
}

// A database that the earlier text made opens, migrates, and then stores the very schema a
// fresh database has, with the same seed rows.
TEST_F(StoreTest, ADatabaseMadeWithTheEarlierTextEndsWithTheFreshSchema) {
  const std::string old_path = dir.File("made-before.db");
  {
    SQLite::Database db(old_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(brx::testing::FileText(kMadeWithText));
    db.exec("INSERT INTO wan_ip (id, address) VALUES (1, '198.51.100.2')");
    db.exec(
        "INSERT INTO port_forward (wan_ip_id, proto, wan_port, lan_host, lan_port) VALUES (1, 'tcp', '1', 'h', '2')");
  }
  auto old = Store::Open(old_path);
  EXPECT_EQ(StoredSchema(*old), StoredSchema(*st));
  auto rows = [](Store& s, const std::string& sql) {
    std::string out;
    for (const auto& r : s.DB().Query(sql))
      for (const auto& v : r) out += AsText(v) + "|";
    return out;
  };
  for (const auto& t : AllTables()) {
    if (t.name == "wan_ip" || t.name == "port_forward") continue;
    const std::string all = "SELECT * FROM " + std::string(t.name) + " ORDER BY 1";
    EXPECT_EQ(rows(*old, all), rows(*st, all)) << t.name;
  }
  EXPECT_EQ(rows(*old, "SELECT address, prefix, is_primary FROM wan_ip"), "198.51.100.2|29|0|");
  EXPECT_EQ(rows(*old, "SELECT proto, wan_port, snat_consistent, enabled FROM port_forward"), "tcp|1|0|1|");
}

TEST(Tables, ColumnDefinitions) {
  const struct {
    std::string_view table, column, sql;
  } cases[] = {
      {"wan_ip", "id", "INTEGER PRIMARY KEY"},
      {"lan_iface", "id", "INTEGER PRIMARY KEY CHECK (id = 1)"},
      {"log_retention", "stream", "TEXT PRIMARY KEY CHECK (stream IN ('traffic','dns','audit'))"},
      {"geoip_config", "mode", "TEXT NOT NULL DEFAULT 'allow' CHECK (mode IN ('allow','block'))"},
      {"port_forward", "wan_ip_id", "INTEGER NOT NULL REFERENCES wan_ip(id) ON DELETE CASCADE"},
      {"vpn_pairing", "peer_id", "INTEGER REFERENCES vpn_peer(id) ON DELETE SET NULL"},
      {"admin_user", "username", "TEXT NOT NULL UNIQUE"},
      {"dns_blocked_service", "client_id", "INTEGER"},
      {"system_settings", "conntrack_max", "INTEGER NOT NULL DEFAULT 262144"},
  };
  for (const auto& c : cases) {
    const auto* t = FindTable(c.table);
    ASSERT_NE(t, nullptr) << c.table;
    ASSERT_NE(t->Column(c.column), nullptr) << c.column;
    EXPECT_EQ(t->ColumnSQL(*t->Column(c.column)), c.sql) << c.table << "." << c.column;
  }
}

TEST(Tables, ChoicesSentences) {
  const struct {
    std::string_view table, column, sentence;
  } cases[] = {
      {"port_forward", "proto", "Protocol must be tcp or udp"},
      {"vpn_acl", "proto", "Protocol must be tcp, udp, or any"},
      {"dns_rule", "match_type", "Match type must be exact, wildcard, regex, or adblock"},
      {"mgmt_listener", "iface", "Interface must be lan or wan"},
  };
  for (const auto& c : cases) {
    const auto* col = FindTable(c.table)->Column(c.column);
    ASSERT_NE(col, nullptr) << c.table << "." << c.column;
    EXPECT_EQ(col->ChoicesSentence(), c.sentence);
  }
}

TEST_F(StoreTest, EveryTableOfTheSchemaIsDescribedOrKnownOutside) {
  auto db = st->DB();
  int intent_tables = 0;
  for (const auto& row : db.Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    std::string name = AsText(row[0]);
    EXPECT_TRUE(FindTable(name) != nullptr || kUndescribed.count(name)) << name;
  }
  for (const auto& t : AllTables()) intent_tables += t.InIntent();
  EXPECT_EQ(intent_tables, 29);
  EXPECT_EQ(FindTable("no_such_table"), nullptr);
  EXPECT_EQ(FindTable("wan_ip")->Column("no_such_column"), nullptr);
}

// The console's option lists read src/store/choices.json; it is the descriptions' own
// values. On a change, the text to check in is left as choices.json.expected beside the test.
TEST(Tables, TheChoicesFileIsTheDescriptions) {
  const std::string file = BRX_SOURCE_DIR "/src/store/choices.json";
  if (brx::testing::FileText(file) != ChoicesJSON()) {
    std::ofstream("choices.json.expected") << ChoicesJSON();
    ADD_FAILURE() << file << " is not the descriptions' choices; the text it should hold is in choices.json.expected";
  }
  const Json choices = ParseJSON(ChoicesJSON());
  EXPECT_EQ(choices["port_forward"]["proto"]["choices"], Json::array({"tcp", "udp"}));
  EXPECT_EQ(choices["vpn_acl"]["proto"]["choices"], Json::array({"tcp", "udp", "any"}));
  EXPECT_EQ(choices["dns_rule"]["match_type"]["default"], "exact");
  EXPECT_FALSE(choices["port_forward"]["proto"].contains("default"));
  EXPECT_FALSE(choices.contains("config_snapshot"));
}

TEST(Tables, SecretColumns) {
  for (const char* c : {"pw_hash", "totp_secret", "private_key", "code_hash", "snmp_community"})
    EXPECT_TRUE(IsSecretColumn(c)) << c;
  for (const char* c : {"public_key", "username", "address", "note", ""}) EXPECT_FALSE(IsSecretColumn(c)) << c;
}

}  // namespace
}  // namespace brx::store::testing
