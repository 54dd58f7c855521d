#include "store/schema.h"

// Literal pieces shared by the texts below; checked against the public constants.
#define BRX_FEED_BASE "https://feeds.kelvora.example"
#define BRX_NTP_DEFAULT "pool.ntp.org"
#define BRX_DNS_FEED(slug) "'" BRX_FEED_BASE "/kelvora/dns/feeds/" slug ".txt'"
#define BRX_THREAT_FEED(file) "'" BRX_FEED_BASE "/feeds/" file "'"

namespace brx::store {

static_assert(kDefaultFeedServiceBase == BRX_FEED_BASE);
static_assert(kDefaultNtpServer == BRX_NTP_DEFAULT);

const std::string_view schemaSQL = R"SQL(-- brx intent database: the operator's whole configuration intent.
-- Safe to run on every start: it only adds missing tables, indexes and seed rows.
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS schema_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO schema_meta (key, value) VALUES ('schema_version', '2');

CREATE TABLE IF NOT EXISTS wan_ip (
  id         INTEGER PRIMARY KEY,
  address    TEXT NOT NULL UNIQUE,
  prefix     INTEGER NOT NULL DEFAULT 29,
  gateway    TEXT,
  is_primary INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS lan_iface (
  id      INTEGER PRIMARY KEY CHECK (id = 1),
  address TEXT NOT NULL,
  prefix  INTEGER NOT NULL DEFAULT 24
);

CREATE TABLE IF NOT EXISTS lan_subnet (
  id            INTEGER PRIMARY KEY,
  address       TEXT NOT NULL UNIQUE,
  prefix        INTEGER NOT NULL DEFAULT 24,
  is_primary    INTEGER NOT NULL DEFAULT 0,
  dhcp_enabled  INTEGER NOT NULL DEFAULT 0,
  dhcp_start    TEXT,
  dhcp_end      TEXT,
  dns_client_id INTEGER,
  dns_deny      INTEGER NOT NULL DEFAULT 0,
  enabled       INTEGER NOT NULL DEFAULT 1,
  note          TEXT
);

CREATE TABLE IF NOT EXISTS port_forward (
  id              INTEGER PRIMARY KEY,
  wan_ip_id       INTEGER NOT NULL REFERENCES wan_ip(id) ON DELETE CASCADE,
  proto           TEXT NOT NULL CHECK (proto IN ('tcp','udp')),
  wan_port        TEXT NOT NULL,
  lan_host        TEXT NOT NULL,
  lan_port        TEXT NOT NULL,
  snat_consistent INTEGER NOT NULL DEFAULT 0,
  enabled         INTEGER NOT NULL DEFAULT 1,
  note            TEXT
);

CREATE TABLE IF NOT EXISTS geoip_config (
  id        INTEGER PRIMARY KEY CHECK (id = 1),
  enabled   INTEGER NOT NULL DEFAULT 0,
  mode      TEXT NOT NULL DEFAULT 'allow' CHECK (mode IN ('allow','block')),
  direction TEXT NOT NULL DEFAULT 'inbound' CHECK (direction IN ('inbound','both'))
);

CREATE TABLE IF NOT EXISTS geoip_country (
  cc      TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS attack_protection (
  id                 INTEGER PRIMARY KEY CHECK (id = 1),
  enabled            INTEGER NOT NULL DEFAULT 1,
  syn_cookies        INTEGER NOT NULL DEFAULT 1,
  syn_rate           INTEGER NOT NULL DEFAULT 50,
  newconn_rate       INTEGER NOT NULL DEFAULT 100,
  udp_rate           INTEGER NOT NULL DEFAULT 200,
  auto_block_minutes INTEGER NOT NULL DEFAULT 60
);
INSERT OR IGNORE INTO attack_protection (id) VALUES (1);

CREATE TABLE IF NOT EXISTS blocked_ip (
  id          INTEGER PRIMARY KEY,
  address     TEXT NOT NULL UNIQUE,
  source      TEXT NOT NULL CHECK (source IN ('auto','manual')),
  reason      TEXT,
  hits        INTEGER NOT NULL DEFAULT 0,
  created_utc TEXT NOT NULL,
  expires_utc TEXT
);

CREATE TABLE IF NOT EXISTS never_block (
  id   INTEGER PRIMARY KEY,
  cidr TEXT NOT NULL UNIQUE,
  note TEXT
);

CREATE TABLE IF NOT EXISTS dns_config (
  id                    INTEGER PRIMARY KEY CHECK (id = 1),
  block_response        TEXT NOT NULL DEFAULT 'nxdomain' CHECK (block_response IN ('nxdomain','refused','zero_ip','custom_ip')),
  custom_block_ip       TEXT,
  safe_search           INTEGER NOT NULL DEFAULT 0,
  safe_browsing         INTEGER NOT NULL DEFAULT 0,
  parental              INTEGER NOT NULL DEFAULT 0,
  cache_size_mb         INTEGER NOT NULL DEFAULT 64,
  rate_limit_qps        INTEGER NOT NULL DEFAULT 0,
  query_log             INTEGER NOT NULL DEFAULT 1,
  query_log_anon        INTEGER NOT NULL DEFAULT 0,
  default_refresh_hours INTEGER NOT NULL DEFAULT 1
);
INSERT OR IGNORE INTO dns_config (id) VALUES (1);

CREATE TABLE IF NOT EXISTS dns_feed (
  id            INTEGER PRIMARY KEY,
  name          TEXT NOT NULL,
  description   TEXT,
  category      TEXT NOT NULL,
  url           TEXT NOT NULL,
  kind          TEXT NOT NULL DEFAULT 'adblock' CHECK (kind IN ('adblock','hosts','domains','plain')),
  is_catalog    INTEGER NOT NULL DEFAULT 0,
  enabled       INTEGER NOT NULL DEFAULT 0,
  refresh_hours INTEGER NOT NULL DEFAULT 1,
  last_sync     TEXT,
  next_sync     TEXT,
  sync_status   TEXT NOT NULL DEFAULT 'never' CHECK (sync_status IN ('never','ok','fetching','error','stale')),
  last_error    TEXT,
  rule_count    INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS dns_rule (
  id          INTEGER PRIMARY KEY,
  kind        TEXT NOT NULL CHECK (kind IN ('allow','block')),
  match_type  TEXT NOT NULL DEFAULT 'exact' CHECK (match_type IN ('exact','wildcard','regex','adblock')),
  pattern     TEXT NOT NULL,
  client_id   INTEGER,
  enabled     INTEGER NOT NULL DEFAULT 1,
  hits        INTEGER NOT NULL DEFAULT 0,
  note        TEXT,
  created_utc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dns_rule_pattern ON dns_rule(pattern);

CREATE TABLE IF NOT EXISTS dns_blocked_service (
  service   TEXT NOT NULL,
  client_id INTEGER,
  enabled   INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (service, client_id)
);

CREATE TABLE IF NOT EXISTS dns_client (
  id              INTEGER PRIMARY KEY,
  name            TEXT NOT NULL,
  identifier      TEXT NOT NULL UNIQUE,
  identifier_type TEXT NOT NULL CHECK (identifier_type IN ('ip','cidr','mac')),
  use_global      INTEGER NOT NULL DEFAULT 1,
  safe_search     INTEGER NOT NULL DEFAULT 0,
  safe_browsing   INTEGER NOT NULL DEFAULT 0,
  parental        INTEGER NOT NULL DEFAULT 0,
  enabled         INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS dns_client_category (
  client_id INTEGER NOT NULL,
  category  TEXT NOT NULL,
  enabled   INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (client_id, category)
);

CREATE TABLE IF NOT EXISTS threat_ip_feed (
  id            INTEGER PRIMARY KEY,
  name          TEXT NOT NULL,
  description   TEXT,
  url           TEXT NOT NULL,
  category      TEXT NOT NULL,
  direction     TEXT NOT NULL DEFAULT 'outbound' CHECK (direction IN ('outbound','inbound','both')),
  is_catalog    INTEGER NOT NULL DEFAULT 0,
  enabled       INTEGER NOT NULL DEFAULT 0,
  refresh_hours INTEGER NOT NULL DEFAULT 1,
  last_sync     TEXT,
  next_sync     TEXT,
  sync_status   TEXT NOT NULL DEFAULT 'never' CHECK (sync_status IN ('never','ok','fetching','error','stale')),
  last_error    TEXT,
  cidr_count    INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS threat_ip_rule (
  id          INTEGER PRIMARY KEY,
  kind        TEXT NOT NULL CHECK (kind IN ('allow','block')),
  cidr        TEXT NOT NULL UNIQUE,
  direction   TEXT NOT NULL DEFAULT 'outbound' CHECK (direction IN ('outbound','inbound','both')),
  enabled     INTEGER NOT NULL DEFAULT 1,
  note        TEXT,
  created_utc TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS log_retention (
  stream      TEXT PRIMARY KEY CHECK (stream IN ('traffic','dns','audit')),
  retain_days INTEGER NOT NULL DEFAULT 30,
  size_cap_mb INTEGER NOT NULL DEFAULT 512
);
INSERT OR IGNORE INTO log_retention (stream, retain_days, size_cap_mb) VALUES
  ('traffic', 30, 512), ('dns', 14, 512), ('audit', 365, 128);

CREATE TABLE IF NOT EXISTS admin_user (
  id           INTEGER PRIMARY KEY,
  username     TEXT NOT NULL UNIQUE,
  pw_hash      TEXT NOT NULL,
  totp_secret  TEXT,
  totp_enabled INTEGER NOT NULL DEFAULT 0,
  role         TEXT NOT NULL DEFAULT 'admin' CHECK (role IN ('admin','readonly')),
  created_utc  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS mgmt_listener (
  iface      TEXT PRIMARY KEY CHECK (iface IN ('lan','wan')),
  enabled    INTEGER NOT NULL,
  port       INTEGER NOT NULL,
  force_2fa  INTEGER NOT NULL DEFAULT 0,
  rate_limit INTEGER NOT NULL DEFAULT 5
);
INSERT OR IGNORE INTO mgmt_listener (iface, enabled, port, force_2fa, rate_limit) VALUES
  ('lan', 1, 443, 0, 5), ('wan', 0, 8443, 1, 5);

CREATE TABLE IF NOT EXISTS system_settings (
  id                     INTEGER PRIMARY KEY CHECK (id = 1),
  ipv6_mode              TEXT NOT NULL DEFAULT 'block' CHECK (ipv6_mode IN ('block','filter')),
  nat_reflection         INTEGER NOT NULL DEFAULT 1,
  dns_block_resp         TEXT NOT NULL DEFAULT 'nxdomain' CHECK (dns_block_resp IN ('nxdomain','sinkhole')),
  ntp_server             TEXT NOT NULL DEFAULT ')SQL" BRX_NTP_DEFAULT R"SQL(',
  patch_mode             TEXT NOT NULL DEFAULT 'manual' CHECK (patch_mode IN ('manual','auto')),
  mss_clamp              INTEGER NOT NULL DEFAULT 0,
  commit_confirm_minutes INTEGER NOT NULL DEFAULT 5,
  panic_mode             INTEGER NOT NULL DEFAULT 0,
  watchdog               INTEGER NOT NULL DEFAULT 1,
  dns_refresh_hours      INTEGER NOT NULL DEFAULT 24,
  conntrack_max          INTEGER NOT NULL DEFAULT 262144
);
INSERT OR IGNORE INTO system_settings (id) VALUES (1);

CREATE TABLE IF NOT EXISTS vpn_identity (
  id          INTEGER PRIMARY KEY CHECK (id = 1),
  private_key TEXT NOT NULL,
  public_key  TEXT NOT NULL,
  listen_port INTEGER NOT NULL DEFAULT 51820,
  enabled     INTEGER NOT NULL DEFAULT 0,
  topology    TEXT NOT NULL DEFAULT 'hub_spoke' CHECK (topology IN ('hub_spoke','mesh')),
  is_hub      INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS vpn_peer (
  id             INTEGER PRIMARY KEY,
  name           TEXT NOT NULL UNIQUE,
  public_key     TEXT NOT NULL UNIQUE,
  endpoint_host  TEXT NOT NULL,
  endpoint_port  INTEGER NOT NULL DEFAULT 51820,
  remote_subnets TEXT NOT NULL,
  keepalive      INTEGER NOT NULL DEFAULT 25,
  acl_enabled    INTEGER NOT NULL DEFAULT 0,
  enabled        INTEGER NOT NULL DEFAULT 1,
  paired_utc     TEXT NOT NULL,
  last_handshake TEXT
);

CREATE TABLE IF NOT EXISTS vpn_pairing (
  id          INTEGER PRIMARY KEY,
  code_hash   TEXT NOT NULL,
  opened_utc  TEXT NOT NULL,
  expires_utc TEXT NOT NULL,
  state       TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open','consumed','expired','aborted')),
  peer_id     INTEGER REFERENCES vpn_peer(id) ON DELETE SET NULL,
  attempts    INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS vpn_acl (
  id        INTEGER PRIMARY KEY,
  peer_id   INTEGER NOT NULL REFERENCES vpn_peer(id) ON DELETE CASCADE,
  direction TEXT NOT NULL CHECK (direction IN ('inbound','outbound')),
  src_cidr  TEXT,
  dst_ip    TEXT NOT NULL,
  proto     TEXT NOT NULL CHECK (proto IN ('tcp','udp','any')),
  dst_port  TEXT,
  enabled   INTEGER NOT NULL DEFAULT 1,
  note      TEXT
);

CREATE TABLE IF NOT EXISTS shaping_config (
  id            INTEGER PRIMARY KEY CHECK (id = 1),
  enabled       INTEGER NOT NULL DEFAULT 0,
  fairness      INTEGER NOT NULL DEFAULT 1,
  wan_up_kbit   INTEGER,
  wan_down_kbit INTEGER,
  shape_tunnel  INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO shaping_config (id) VALUES (1);

CREATE TABLE IF NOT EXISTS bandwidth_limit (
  id        INTEGER PRIMARY KEY,
  lan_ip    TEXT NOT NULL UNIQUE,
  up_kbit   INTEGER,
  down_kbit INTEGER,
  enabled   INTEGER NOT NULL DEFAULT 1,
  note      TEXT
);

CREATE TABLE IF NOT EXISTS config_snapshot (
  id          INTEGER PRIMARY KEY,
  created_utc TEXT NOT NULL,
  label       TEXT,
  intent_json TEXT NOT NULL,
  kind        TEXT NOT NULL DEFAULT 'apply' CHECK (kind IN ('apply','nightly','manual')),
  confirmed   INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS integration_config (
  id             INTEGER PRIMARY KEY CHECK (id = 1),
  syslog_enabled INTEGER NOT NULL DEFAULT 0,
  syslog_host    TEXT,
  syslog_port    INTEGER NOT NULL DEFAULT 514,
  snmp_enabled   INTEGER NOT NULL DEFAULT 0,
  snmp_community TEXT,
  export_enabled INTEGER NOT NULL DEFAULT 0,
  export_path    TEXT,
  export_keep    INTEGER NOT NULL DEFAULT 14
);
INSERT OR IGNORE INTO integration_config (id) VALUES (1);

CREATE TABLE IF NOT EXISTS alert_target (
  id      INTEGER PRIMARY KEY,
  kind    TEXT NOT NULL CHECK (kind IN ('webhook','email')),
  address TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS alert_rule (
  event   TEXT PRIMARY KEY CHECK (event IN ('autoblock_spike','wan_down','disk_high','cert_expiry','login_failures')),
  enabled INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO alert_rule (event, enabled) VALUES
  ('autoblock_spike', 0), ('wan_down', 0), ('disk_high', 0), ('cert_expiry', 0), ('login_failures', 0);

CREATE TABLE IF NOT EXISTS audit_log (
  id       INTEGER PRIMARY KEY,
  ts_utc   TEXT NOT NULL,
  username TEXT NOT NULL,
  action   TEXT NOT NULL,
  detail   TEXT,
  src_ip   TEXT
);
)SQL";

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
