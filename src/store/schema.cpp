#include "store/schema.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "common/error.h"
#include "store/tables.h"

// Literal pieces shared by the texts below; checked against the public constants.
#define BRX_FEED_BASE "https://feeds.kelvora.example"
// Adjacent string literals join at compile time into one single-quoted SQL literal: quote, base,
// the DNS feed path, slug, ".txt", quote. For example, BRX_DNS_FEED("nocoin") gives
// '<base>/…/dns/feeds/nocoin.txt'. The slug must be a string literal, not a variable.
#define BRX_DNS_FEED(slug) "'" BRX_FEED_BASE "/kelvora/dns/feeds/" slug ".txt'"
// Same as the DNS form, but under the threat feed path, and the caller supplies the whole file
// name with its extension, so nothing is appended.
#define BRX_THREAT_FEED(file) "'" BRX_FEED_BASE "/feeds/" file "'"

namespace brx::store {

// The macro and the header constant spell the base twice; if only one of them changes, the build
// fails here instead of the seeded URLs drifting from the base the feed worker replaces.
static_assert(kDefaultFeedServiceBase == BRX_FEED_BASE);

namespace {

// Written ahead of the first table: the connection pragmas and the version stamp.
constexpr std::string_view kSchemaHead = R"SQL(-- brx intent database: the operator's whole configuration intent.
-- Safe to run on every start: it only adds missing tables, indexes and seed rows.
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS schema_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO schema_meta (key, value) VALUES ('schema_version', '2');

)SQL";

// The audit log, which no description covers: the store's audit functions own its rows.
constexpr std::string_view kSchemaTail = R"SQL(CREATE TABLE IF NOT EXISTS audit_log (
  id       INTEGER PRIMARY KEY,
  ts_utc   TEXT NOT NULL,
  username TEXT NOT NULL,
  action   TEXT NOT NULL,
  detail   TEXT,
  src_ip   TEXT
);
)SQL";

// The described tables in the order databases were first made with, each with the
// statements that follow its CREATE TABLE (seed rows, indexes). A table described later
// needs no place here: it follows these in the order of its description.
struct SchemaTable {
  // Looked up with FindTable; a name with no description makes BuildSchemaSQL throw.
  std::string_view table;
  // Appended verbatim after the table's CREATE and its ";\n"; each piece carries its own ";\n"
  // terminators. Empty for most tables.
  std::string_view after = {};
};
// This order, together with each after text, fixes the bytes SchemaSQL returns. Reordering entries
// or editing a seed piece changes the text. The seeds give single-row tables their id 1 row, and
// give the listed tables their default rows.
constexpr SchemaTable kSchemaTables[] = {
    {"wan_ip"},
    {"lan_iface"},
    {"lan_subnet"},
    {"port_forward"},
    {"geoip_config"},
    {"geoip_country"},
    {"attack_protection", "INSERT OR IGNORE INTO attack_protection (id) VALUES (1);\n"},
    {"blocked_ip"},
    {"never_block"},
    {"dns_config", "INSERT OR IGNORE INTO dns_config (id) VALUES (1);\n"},
    {"dns_feed"},
    {"dns_rule", "CREATE INDEX IF NOT EXISTS idx_dns_rule_pattern ON dns_rule(pattern);\n"},
    {"dns_blocked_service"},
    {"dns_client"},
    {"dns_client_category"},
    {"threat_ip_feed"},
    {"threat_ip_rule"},
    {"log_retention",
     "INSERT OR IGNORE INTO log_retention (stream, retain_days, size_cap_mb) VALUES\n"
     "  ('traffic', 30, 512), ('dns', 14, 512), ('audit', 365, 128);\n"},
    {"admin_user"},
    {"mgmt_listener",
     "INSERT OR IGNORE INTO mgmt_listener (iface, enabled, port, force_2fa, rate_limit) VALUES\n"
     "  ('lan', 1, 443, 0, 5), ('wan', 0, 8443, 1, 5);\n"},
    {"system_settings", "INSERT OR IGNORE INTO system_settings (id) VALUES (1);\n"},
    {"vpn_identity"},
    {"vpn_peer"},
    {"vpn_pairing"},
    {"vpn_acl"},
    {"shaping_config", "INSERT OR IGNORE INTO shaping_config (id) VALUES (1);\n"},
    {"bandwidth_limit"},
    {"config_snapshot"},
    {"integration_config", "INSERT OR IGNORE INTO integration_config (id) VALUES (1);\n"},
    {"alert_target"},
    {"alert_rule",
     "INSERT OR IGNORE INTO alert_rule (event, enabled) VALUES\n"
     "  ('autoblock_spike', 0), ('wan_down', 0), ('disk_high', 0), ('cert_expiry', 0), ('login_failures', 0);\n"},
};
// Throws when a listed table has no description, so a misspelt entry fails on the first call
// instead of leaving a table out.
std::string BuildSchemaSQL() {
  std::string out(kSchemaHead);
  // Each block ends with one blank line. With an empty after, the block is "CREATE …;\n\n". With a
  // seed piece, it is "CREATE …;\nINSERT …;\n\n".
  const auto add = [&out](const TableDesc& t, std::string_view after) {
    out += t.CreateSQL();
    out += ";\n";
    out += after;
    out += "\n";
  };
  // First pass: the fixed list, in its own order.
  for (const auto& part : kSchemaTables) {
    const TableDesc* t = FindTable(part.table);
    // Raised inside the static initialisation in SchemaSQL, so the caller of SchemaSQL sees it.
    if (!t) throw Error("schema: no description of table " + std::string(part.table));
    add(*t, part.after);
  }
  // Second pass: tables the list does not name, in the order EveryTable gives. The none_of scan
  // ensures a listed table is never added twice.
  for (const TableDesc* t : EveryTable()) {
    const auto placed = [t](const SchemaTable& part) { return part.table == t->name; };
    // Tables appended here get no seed or index text.
    if (std::none_of(std::begin(kSchemaTables), std::end(kSchemaTables), placed)) add(*t, {});
  }
  // audit_log has no description, so it is written literally after every described table.
  out += kSchemaTail;
  return out;
}

}  // namespace

// Thread-safe one-time build, by the C++ rule for function-local statics. If BuildSchemaSQL
// throws, the static stays uninitialised and the next call tries the build again.
const std::string& SchemaSQL() {
  // Every caller gets a reference to the same string, which lives until program exit.
  static const std::string text = BuildSchemaSQL();
  return text;
}

// snapshot_piece keeps each distinct text piece once. refs counts how many snapshot lists name the
// piece, and hash is indexed so a piece can be found by content. snapshot_packed maps a snapshot
// id to its encoded list of piece ids.
const std::string_view snapshotPiecesSQL = R"SQL(-- The older snapshots' texts, each distinct piece once.
CREATE TABLE IF NOT EXISTS snapshot_piece (
  id   INTEGER PRIMARY KEY,
  hash INTEGER NOT NULL,
  refs INTEGER NOT NULL DEFAULT 0,
  body BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_snapshot_piece_hash ON snapshot_piece(hash);

CREATE TABLE IF NOT EXISTS snapshot_packed (
  snapshot_id INTEGER PRIMARY KEY,
  pieces      BLOB NOT NULL
);
)SQL";

// Run-time tables. geoip_cidr is keyed on (cc, cidr) and threat_ip_cidr on (feed_id, cidr), so the
// same prefix given twice under one country or feed stays one row; the INSERT OR IGNORE in the
// GeoIP cache save relies on that. metric_sample rows start at granularity 'raw'.
const std::string_view internalSQL = R"SQL(-- Caches and run-time data; never part of the intent or a snapshot.
CREATE TABLE IF NOT EXISTS metric_sample (
  id          INTEGER PRIMARY KEY,
  ts_utc      TEXT NOT NULL,
  rx_bytes    INTEGER NOT NULL DEFAULT 0,
  tx_bytes    INTEGER NOT NULL DEFAULT 0,
  conntrack   INTEGER NOT NULL DEFAULT 0,
  autoblocks  INTEGER NOT NULL DEFAULT 0,
  syn_drops   INTEGER NOT NULL DEFAULT 0,
  granularity TEXT NOT NULL DEFAULT 'raw'
);
CREATE INDEX IF NOT EXISTS ix_metric_ts ON metric_sample(ts_utc);

CREATE TABLE IF NOT EXISTS geoip_cidr (
  cc   TEXT NOT NULL,
  cidr TEXT NOT NULL,
  PRIMARY KEY (cc, cidr)
);

CREATE TABLE IF NOT EXISTS threat_ip_cidr (
  feed_id INTEGER NOT NULL,
  cidr    TEXT NOT NULL,
  PRIMARY KEY (feed_id, cidr)
);

CREATE TABLE IF NOT EXISTS alert_event (
  id      INTEGER PRIMARY KEY,
  ts_utc  TEXT NOT NULL,
  event   TEXT NOT NULL,
  detail  TEXT,
  target  TEXT,
  status  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_alert_event_ts ON alert_event(ts_utc);
)SQL";

// Rows are keyed by explicit ids, and the ids have gaps (3, 33 to 37, 39, 40 are absent). With
// INSERT OR IGNORE, an existing row with a seeded id keeps its enabled flag and every other
// column. There are 51 DNS rows and 2 threat rows, matching the header counts. A doubled '' inside
// a name is an SQL-escaped apostrophe. The last value of each row is the initial enabled flag. The
// whole-intent save runs this text after every save.
const std::string_view catalogSeedSQL =
    "INSERT OR IGNORE INTO dns_feed (id,name,description,category,url,kind,is_catalog,enabled) VALUES\n"
    "(1,'EasyList','ads feed','ads'," BRX_DNS_FEED("easylist") ",'adblock',1,1),\n"
    "(2,'AdGuard Base Filter','ads feed','ads'," BRX_DNS_FEED("adguard-base") ",'adblock',1,0),\n"
    "(4,'Peter Lowe''s Ad Server List','ads feed','ads'," BRX_DNS_FEED("peter-lowe-adservers") ",'adblock',1,0),\n"
    "(5,'EasyPrivacy','tracking feed','tracking'," BRX_DNS_FEED("easyprivacy") ",'adblock',1,1),\n"
    "(6,'AdGuard Tracking Protection','tracking feed','tracking'," BRX_DNS_FEED("adguard-tracking") ",'adblock',1,1),\n"
    "(7,'Fanboy''s Enhanced Tracking List','tracking feed','tracking'," BRX_DNS_FEED("fanboy-enhanced-tracking") ",'adblock',1,0),\n"
    "(8,'URLhaus Malicious URL Blocklist','malware feed','malware'," BRX_DNS_FEED("urlhaus-filter") ",'adblock',1,1),\n"
    "(9,'Phishing Army Blocklist','malware feed','malware'," BRX_DNS_FEED("phishing-army") ",'adblock',1,1),\n"
    "(10,'Malicious Domains Blocklist','malware feed','malware'," BRX_DNS_FEED("malicious-domains") ",'adblock',1,1),\n"
    "(11,'Scam Blocklist','malware feed','malware'," BRX_DNS_FEED("scam-blocklist") ",'adblock',1,0),\n"
    "(12,'NSFW Filter','adult feed','adult'," BRX_DNS_FEED("nsfw-filter") ",'adblock',1,0),\n"
    "(13,'Pornography Hosts','adult feed','adult'," BRX_DNS_FEED("pornography-hosts") ",'adblock',1,0),\n"
    "(14,'Adult Content Extension','adult feed','adult'," BRX_DNS_FEED("adult-extension") ",'adblock',1,0),\n"
    "(15,'Gambling Hosts','gambling feed','gambling'," BRX_DNS_FEED("gambling-hosts") ",'adblock',1,0),\n"
    "(16,'Online Casino Blocklist','gambling feed','gambling'," BRX_DNS_FEED("online-casino") ",'adblock',1,0),\n"
    "(17,'Betting and Lottery Sites','gambling feed','gambling'," BRX_DNS_FEED("betting-lottery") ",'adblock',1,0),\n"
    "(18,'Facebook Domains','social feed','social'," BRX_DNS_FEED("social-facebook") ",'adblock',1,0),\n"
    "(19,'TikTok Domains','social feed','social'," BRX_DNS_FEED("social-tiktok") ",'adblock',1,0),\n"
    "(20,'X (Twitter) Domains','social feed','social'," BRX_DNS_FEED("social-twitter") ",'adblock',1,0),\n"
    "(21,'Instagram Domains','social feed','social'," BRX_DNS_FEED("social-instagram") ",'adblock',1,0),\n"
    "(22,'Fanboy''s Annoyance List','annoyances feed','annoyances'," BRX_DNS_FEED("fanboy-annoyance") ",'adblock',1,0),\n"
    "(23,'EasyList Cookie List','annoyances feed','annoyances'," BRX_DNS_FEED("easylist-cookie") ",'adblock',1,0),\n"
    "(24,'AdGuard Annoyances Filter','annoyances feed','annoyances'," BRX_DNS_FEED("adguard-annoyances") ",'adblock',1,0),\n"
    "(25,'AI Chatbot Services','ai feed','ai'," BRX_DNS_FEED("ai-chatbots") ",'adblock',1,0),\n"
    "(26,'AI Image Generators','ai feed','ai'," BRX_DNS_FEED("ai-image-generators") ",'adblock',1,0),\n"
    "(27,'Spam404 Blocklist','malware feed','malware'," BRX_DNS_FEED("spam404") ",'adblock',1,0),\n"
    "(28,'Hacked Malware Sites','malware feed','malware'," BRX_DNS_FEED("hacked-malware-sites") ",'adblock',1,0),\n"
    "(29,'Stalkerware Indicators','malware feed','malware'," BRX_DNS_FEED("stalkerware-indicators") ",'adblock',1,0),\n"
    "(30,'Anti-Malware List','malware feed','malware'," BRX_DNS_FEED("anti-malware") ",'adblock',1,0),\n"
    "(31,'NoCoin Filter List','cryptomining feed','cryptomining'," BRX_DNS_FEED("nocoin") ",'adblock',1,0),\n"
    "(32,'CoinBlocker Domains','cryptomining feed','cryptomining'," BRX_DNS_FEED("coinblocker") ",'adblock',1,0),\n"
    "(38,'Windows and Office Telemetry','Operating-system and office-suite telemetry endpoints; optional, may disturb managed business networks','telemetry'," BRX_DNS_FEED("os-office-telemetry") ",'adblock',1,0),\n"
    "(41,'Fanboy''s Social Blocking List','annoyances feed','annoyances'," BRX_DNS_FEED("fanboy-social") ",'adblock',1,0),\n"
    "(42,'Mobile App Banners','annoyances feed','annoyances'," BRX_DNS_FEED("mobile-app-banners") ",'adblock',1,0),\n"
    "(43,'Snapchat Domains','social feed','social'," BRX_DNS_FEED("social-snapchat") ",'adblock',1,0),\n"
    "(44,'Reddit Domains','social feed','social'," BRX_DNS_FEED("social-reddit") ",'adblock',1,0),\n"
    "(45,'Family Safe Filter','parental/family feed','parental'," BRX_DNS_FEED("family-safe") ",'adblock',1,0),\n"
    "(46,'EasyList Germany','regional feed','regional'," BRX_DNS_FEED("easylist-germany") ",'adblock',1,0),\n"
    "(47,'IndianList','regional feed','regional'," BRX_DNS_FEED("indianlist") ",'adblock',1,0),\n"
    "(48,'Disconnect Tracking Protection','tracking feed','tracking'," BRX_DNS_FEED("disconnect-tracking") ",'adblock',1,0),\n"
    "(49,'AI Assistant Endpoints','ai feed','ai'," BRX_DNS_FEED("ai-assistants") ",'adblock',1,0),\n"
    "(50,'Kids Safe Browsing','parental/family feed','parental'," BRX_DNS_FEED("kids-safe") ",'adblock',1,0),\n"
    "(51,'URLhaus Malware Domains','Domains currently serving malware, from the URLhaus project; CC0','malware'," BRX_DNS_FEED("urlhaus-domains") ",'domains',1,1),\n"
    "(52,'Unified Hosts Domains','Unified ad and malware domains from several curated hosts lists; MIT licence','ads'," BRX_DNS_FEED("unified-hosts") ",'domains',1,0),\n"
    "(53,'OISD Small','Small curated ad and tracker domain list with few false positives; free for personal and business use','ads'," BRX_DNS_FEED("oisd-small") ",'domains',1,1),\n"
    "(54,'Phishing Database Active Domains','Phishing domains confirmed active in the last day; MIT licence','malware'," BRX_DNS_FEED("phishing-database-active") ",'domains',1,0),\n"
    "(55,'NSFW Domains','Adult content domains, wildcard-free form; GPL-3.0','adult'," BRX_DNS_FEED("nsfw-domains") ",'domains',1,0),\n"
    "(56,'Dating and Chat Sites','Dating and anonymous chat domains unsuitable for children; GPL-3.0','parental'," BRX_DNS_FEED("dating-chat") ",'domains',1,0),\n"
    "(57,'Smart TV Tracking','Smart-TV vendor tracking and telemetry domains; MIT licence','iot'," BRX_DNS_FEED("smart-tv") ",'domains',1,0),\n"
    "(58,'IoT Vendor Beacons','Cloud beacons of cameras, plugs and hubs; CC BY-SA 4.0','iot'," BRX_DNS_FEED("iot-beacons") ",'domains',1,0),\n"
    "(59,'Multi Light','Light multi-purpose ad, tracker and malware domain list; GPL-3.0','ads'," BRX_DNS_FEED("multi-light") ",'domains',1,1);\n"
    "INSERT OR IGNORE INTO threat_ip_feed (id,name,description,url,category,direction,is_catalog,enabled) VALUES\n"
    "(1,'Botnet C2 IP Blocklist','Addresses of active botnet command-and-control servers',"
    BRX_THREAT_FEED("botnet-c2-ipblocklist.txt") ",'malware','outbound',1,0),\n"
    "(2,'Aggregated Malicious IPs (level 3)','Addresses reported by several threat sources, mid-level threshold',"
    BRX_THREAT_FEED("aggregated-ips-level3.txt") ",'malware','outbound',1,0);\n";

}  // namespace brx::store
