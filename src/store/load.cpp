// The whole-intent load: every intent table in one read transaction.
#include <set>

#include "common/error.h"
#include "common/strings.h"
#include "store/rows.h"
#include "store/store.h"

namespace brx::store {

namespace {

constexpr const char* kDefaultUpstream = "127.0.0.1:5353";

std::optional<std::string> MetaValue(SqlRunner& db, const char* key) {
  try {
    auto row = db.QueryRow("SELECT value FROM schema_meta WHERE key=?", {std::string(key)});
    if (row) return AsText((*row)[0]);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// One read transaction around the load, so a save that commits meanwhile (from this
// process or another) is seen entirely or not at all. Inside a caller's transaction the
// load simply reads within it.
class ReadTx {
 public:
  explicit ReadTx(SqlRunner& db) : db_(db), own_(!db.InTransaction()) {
    if (own_) db_.ExecScript("BEGIN");
  }
  ~ReadTx() {
    if (own_ && db_.InTransaction()) db_.Raw().tryExec("ROLLBACK");
  }
  void Commit() {
    if (own_) db_.ExecScript("COMMIT");
  }

 private:
  SqlRunner& db_;
  bool own_;
};

void LoadDNS(SqlRunner& db, Intent& in) {
  ScanOne(db,
          "SELECT id,block_response,COALESCE(custom_block_ip,''),safe_search,safe_browsing,parental,cache_size_mb,"
          "rate_limit_qps,query_log,query_log_anon,default_refresh_hours FROM dns_config WHERE id=1",
          in.DNSConfig);
  auto upstream = MetaValue(db, "dns_upstream_url");
  in.DNSConfig.UpstreamURL = (upstream && !TrimSpace(*upstream).empty()) ? *upstream : kDefaultUpstream;
  if (auto hybrid = MetaValue(db, "dns_hybrid_blocks")) {
    std::string_view rest = *hybrid;
    while (true) {
      auto nl = rest.find('\n');
      auto piece = TrimSpace(rest.substr(0, nl));
      if (!piece.empty()) in.HybridBlocks.emplace_back(piece);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  in.DNSFeeds = ScanListLenient<DNSFeed>(
      db,
      "SELECT id,name,COALESCE(description,''),category,url,kind,is_catalog,enabled,refresh_hours,"
      "COALESCE(last_sync,''),COALESCE(next_sync,''),sync_status,COALESCE(last_error,''),rule_count "
      "FROM dns_feed ORDER BY id");
  in.DNSRules = ScanListLenient<DNSRule>(
      db,
      "SELECT id,kind,match_type,pattern,COALESCE(client_id,0),enabled,hits,COALESCE(note,''),created_utc "
      "FROM dns_rule ORDER BY id");
  in.DNSBlockedServices = ScanListLenient<DNSBlockedService>(
      db, "SELECT service,COALESCE(client_id,0),enabled FROM dns_blocked_service ORDER BY service");
  in.DNSClients = ScanListLenient<DNSClient>(
      db,
      "SELECT id,name,identifier,identifier_type,use_global,safe_search,safe_browsing,parental,enabled "
      "FROM dns_client ORDER BY id");
  // A fixed order, so two snapshots of one intent are byte for byte the same.
  in.DNSClientCategories = ScanListLenient<DNSClientCategory>(
      db, "SELECT client_id,category,enabled FROM dns_client_category ORDER BY client_id,category");
  in.ThreatIPFeeds = ScanListLenient<ThreatIPFeed>(
      db,
      "SELECT id,name,COALESCE(description,''),url,category,direction,is_catalog,enabled,refresh_hours,"
      "COALESCE(last_sync,''),COALESCE(next_sync,''),sync_status,COALESCE(last_error,''),cidr_count "
      "FROM threat_ip_feed ORDER BY id");
  in.ThreatIPRules = ScanListLenient<ThreatIPRule>(
      db, "SELECT id,kind,cidr,direction,enabled,COALESCE(note,''),created_utc FROM threat_ip_rule ORDER BY id");
  in.LanSubnets = ScanListLenient<LanSubnet>(
      db,
      "SELECT id,address,prefix,is_primary,dhcp_enabled,COALESCE(dhcp_start,''),COALESCE(dhcp_end,''),"
      "COALESCE(dns_client_id,0),COALESCE(dns_deny,0),enabled,COALESCE(note,'') FROM lan_subnet ORDER BY id");

  int64_t enabled_out_feeds = 0;
  try {
    if (auto row = db.QueryRow(
            "SELECT COUNT(*) FROM threat_ip_feed WHERE enabled=1 AND direction IN ('outbound','both')"))
      enabled_out_feeds = AsInt((*row)[0]);
  } catch (const std::exception&) {
  }

  std::set<std::string, std::less<>> seen;
  auto take = [&](std::string_view raw) {
    auto c = TrimSpace(raw);
    if (c.empty() || c.find(':') != std::string_view::npos || seen.count(c)) return;
    seen.emplace(c);
    in.ThreatOutCIDRs.emplace_back(c);
  };
  try {
    for (const auto& row :
         db.Query("SELECT c.cidr FROM threat_ip_cidr c JOIN threat_ip_feed f ON f.id=c.feed_id "
                  "WHERE f.enabled=1 AND f.direction IN ('outbound','both')")) {
      take(AsText(row[0]));
    }
  } catch (const std::exception&) {
  }
  int64_t block_rules = 0;
  for (const auto& r : in.ThreatIPRules) {
    if (r.Enabled != 1) continue;
    if (r.Kind == "block" && (r.Direction == "outbound" || r.Direction == "both")) {
      ++block_rules;
      take(r.CIDR);
    }
  }
  in.ThreatEnabled = enabled_out_feeds > 0 || block_rules > 0;
}

}  // namespace

Intent Store::LoadIntent(const Ctx& ctx) {
  if (ctx.Cancelled()) throw Error("context canceled");
  if (ctx.Expired()) throw Error("context deadline exceeded");
  auto db = DB();
  ReadTx rtx(db);
  Intent in;
  in.WanIPs = ScanList<WanIP>(db, "SELECT id,address,prefix,COALESCE(gateway,''),is_primary FROM wan_ip ORDER BY id");
  ScanOne(db, "SELECT id,address,prefix FROM lan_iface WHERE id=1", in.Lan);
  in.PortForwards = ScanList<PortForward>(
      db,
      "SELECT id,wan_ip_id,proto,wan_port,lan_host,lan_port,snat_consistent,enabled,COALESCE(note,'') "
      "FROM port_forward ORDER BY id");
  ScanOne(db, "SELECT id,enabled,mode,direction FROM geoip_config WHERE id=1", in.Geoip);
  if (in.Geoip.ID == 0) in.Geoip = GeoipConfig{1, 0, "allow", "inbound"};
  in.GeoipCountries = ScanList<GeoipCountry>(db, "SELECT cc,enabled FROM geoip_country ORDER BY cc");
  for (const auto& row : db.Query("SELECT g.cidr FROM geoip_cidr g JOIN geoip_country c ON c.cc=g.cc "
                                  "WHERE c.enabled=1 ORDER BY g.cidr"))
    in.GeoipCIDRs.push_back(AsText(row[0]));
  in.BlockPageEnabled = MetaValue(db, "block_page_enabled") == std::optional<std::string>("1");
  in.SSHPasswordLogin = MetaValue(db, "ssh_password_login") != std::optional<std::string>("0");
  try {
    auto row = db.QueryRow("SELECT COUNT(*) > 0 FROM vpn_pairing WHERE state='open' AND expires_utc > ?", {nowUTC()});
    in.PairingWindowOpen = row && AsInt((*row)[0]) != 0;
  } catch (const std::exception&) {
    in.PairingWindowOpen = false;
  }
  ScanOne(db,
          "SELECT id,enabled,syn_cookies,syn_rate,newconn_rate,udp_rate,auto_block_minutes "
          "FROM attack_protection WHERE id=1",
          in.Attack);
  in.BlockedIPs = ScanList<BlockedIP>(
      db,
      "SELECT id,address,source,COALESCE(reason,''),hits,created_utc,COALESCE(expires_utc,'') "
      "FROM blocked_ip ORDER BY id");
  in.NeverBlocks = ScanList<NeverBlock>(db, "SELECT id,cidr,COALESCE(note,'') FROM never_block ORDER BY id");
  LoadDNS(db, in);
  in.LogRetention =
      ScanList<LogRetention>(db, "SELECT stream,retain_days,size_cap_mb FROM log_retention ORDER BY stream");
  in.AdminUsers = ScanList<AdminUser>(
      db,
      "SELECT id,username,pw_hash,COALESCE(totp_secret,''),totp_enabled,role,created_utc "
      "FROM admin_user ORDER BY id");
  in.MgmtListeners = ScanList<MgmtListener>(
      db, "SELECT iface,enabled,port,force_2fa,rate_limit FROM mgmt_listener ORDER BY iface");
  ScanOne(db,
          "SELECT id,ipv6_mode,nat_reflection,dns_block_resp,ntp_server,patch_mode,mss_clamp,"
          "commit_confirm_minutes,panic_mode,watchdog,COALESCE(dns_refresh_hours,24),"
          "COALESCE(conntrack_max,262144) FROM system_settings WHERE id=1",
          in.System);
  ScanOne(db, "SELECT id,private_key,public_key,listen_port,enabled,topology,is_hub FROM vpn_identity WHERE id=1",
          in.VPNIdentity);
  in.VPNPeers = ScanList<VPNPeer>(
      db,
      "SELECT id,name,public_key,endpoint_host,endpoint_port,remote_subnets,keepalive,acl_enabled,enabled,"
      "paired_utc,COALESCE(last_handshake,'') FROM vpn_peer ORDER BY id");
  in.VPNACLs = ScanList<VPNACL>(
      db,
      "SELECT id,peer_id,direction,COALESCE(src_cidr,''),dst_ip,proto,COALESCE(dst_port,''),enabled,"
      "COALESCE(note,'') FROM vpn_acl ORDER BY id");
  ScanOne(db, "SELECT id,enabled,fairness,wan_up_kbit,wan_down_kbit,shape_tunnel FROM shaping_config WHERE id=1",
          in.Shaping);
  in.BandwidthLimits = ScanList<BandwidthLimit>(
      db, "SELECT id,lan_ip,up_kbit,down_kbit,enabled,COALESCE(note,'') FROM bandwidth_limit ORDER BY id");
  ScanOne(db,
          "SELECT id,syslog_enabled,COALESCE(syslog_host,''),syslog_port,snmp_enabled,COALESCE(snmp_community,''),"
          "export_enabled,COALESCE(export_path,''),export_keep FROM integration_config WHERE id=1",
          in.Integration);
  in.AlertTargets = ScanList<AlertTarget>(db, "SELECT id,kind,address,enabled FROM alert_target ORDER BY id");
  in.AlertRules = ScanList<AlertRule>(db, "SELECT event,enabled FROM alert_rule ORDER BY event");
  rtx.Commit();
  return in;
}

}  // namespace brx::store
