// The whole-intent save, the restores built on it, and the GeoIP prefix cache.
#include <initializer_list>

#include "common/error.h"
#include "store/schema.h"
#include "store/store.h"

namespace brx::store {

namespace {

// "INSERT INTO t(<key>,c...) VALUES(...) ON CONFLICT(<key>) DO UPDATE SET c=excluded.c,...".
// With key "id" and no bound key the row id is the literal 1 (the single-row tables).
std::string UpsertSQL(std::string_view table, std::string_view key, bool bind_key,
                      std::initializer_list<const char*> cols) {
  std::string names(key), values = bind_key ? "?" : "1", sets;
  for (const char* c : cols) {
    names += ",";
    names += c;
    values += ",?";
    if (!sets.empty()) sets += ",";
    sets += std::string(c) + "=excluded." + c;
  }
  return std::string("INSERT INTO ") + std::string(table) + "(" + names + ") VALUES(" + values + ") ON CONFLICT(" +
         std::string(key) + ") DO UPDATE SET " + sets;
}

void UpsertRow1(Tx& tx, std::string_view table, std::initializer_list<const char*> cols, const SqlArgs& args) {
  tx.Exec(UpsertSQL(table, "id", false, cols), args);
}

void DeleteAll(Tx& tx, std::initializer_list<const char*> tables) {
  for (const char* t : tables) tx.Exec(std::string("DELETE FROM ") + t);
}

std::string OrNow(const std::string& t, const std::string& now) { return t.empty() ? now : t; }

void SaveDNS(Tx& tx, const Intent& in, const std::string& now) {
  DeleteAll(tx, {"dns_feed", "dns_rule", "dns_blocked_service", "dns_client", "dns_client_category", "threat_ip_feed",
                 "threat_ip_rule", "lan_subnet"});
  const auto& c = in.DNSConfig;
  UpsertRow1(tx, "dns_config",
             {"block_response", "custom_block_ip", "safe_search", "safe_browsing", "parental", "cache_size_mb",
              "rate_limit_qps", "query_log", "query_log_anon", "default_refresh_hours"},
             {defstr(c.BlockResponse, "nxdomain"), nullIf(c.CustomBlockIP), c.SafeSearch, c.SafeBrowsing, c.Parental,
              defint(c.CacheSizeMB, 64), c.RateLimitQPS, c.QueryLog, c.QueryLogAnon, defint(c.DefaultRefreshHours, 1)});
  for (const auto& f : in.DNSFeeds)
    tx.Exec("INSERT INTO dns_feed(id,name,description,category,url,kind,is_catalog,enabled,refresh_hours,last_sync,"
            "next_sync,sync_status,last_error,rule_count) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {f.ID, f.Name, nullIf(f.Description), f.Category, f.URL, defstr(f.Kind, "adblock"), f.IsCatalog, f.Enabled,
             defint(f.RefreshHours, 1), nullIf(f.LastSync), nullIf(f.NextSync), defstr(f.SyncStatus, "never"),
             nullIf(f.LastError), f.RuleCount});
  for (const auto& r : in.DNSRules)
    tx.Exec("INSERT INTO dns_rule(id,kind,match_type,pattern,client_id,enabled,hits,note,created_utc) "
            "VALUES(?,?,?,?,?,?,?,?,?)",
            {r.ID, r.Kind, defstr(r.MatchType, "exact"), r.Pattern, nullIfZero(r.ClientID), r.Enabled, r.Hits,
             nullIf(r.Note), OrNow(r.CreatedUTC, now)});
  for (const auto& s : in.DNSBlockedServices)
    tx.Exec("INSERT INTO dns_blocked_service(service,client_id,enabled) VALUES(?,?,?)",
            {s.Service, nullIfZero(s.ClientID), s.Enabled});
  for (const auto& cl : in.DNSClients)
    tx.Exec("INSERT INTO dns_client(id,name,identifier,identifier_type,use_global,safe_search,safe_browsing,parental,"
            "enabled) VALUES(?,?,?,?,?,?,?,?,?)",
            {cl.ID, cl.Name, cl.Identifier, cl.IdentifierType, cl.UseGlobal, cl.SafeSearch, cl.SafeBrowsing,
             cl.Parental, cl.Enabled});
  for (const auto& cc : in.DNSClientCategories)
    tx.Exec("INSERT INTO dns_client_category(client_id,category,enabled) VALUES(?,?,?)",
            {cc.ClientID, cc.Category, cc.Enabled});
  tx.Exec("DELETE FROM dns_blocked_service WHERE client_id IS NOT NULL AND client_id NOT IN (SELECT id FROM dns_client)");
  tx.Exec("DELETE FROM dns_client_category WHERE client_id NOT IN (SELECT id FROM dns_client)");
  for (const auto& f : in.ThreatIPFeeds)
    tx.Exec("INSERT INTO threat_ip_feed(id,name,description,url,category,direction,is_catalog,enabled,refresh_hours,"
            "last_sync,next_sync,sync_status,last_error,cidr_count) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {f.ID, f.Name, nullIf(f.Description), f.URL, f.Category, defstr(f.Direction, "outbound"), f.IsCatalog,
             f.Enabled, defint(f.RefreshHours, 1), nullIf(f.LastSync), nullIf(f.NextSync),
             defstr(f.SyncStatus, "never"), nullIf(f.LastError), f.CIDRCount});
  for (const auto& r : in.ThreatIPRules)
    tx.Exec("INSERT INTO threat_ip_rule(id,kind,cidr,direction,enabled,note,created_utc) VALUES(?,?,?,?,?,?,?)",
            {r.ID, r.Kind, r.CIDR, defstr(r.Direction, "outbound"), r.Enabled, nullIf(r.Note),
             OrNow(r.CreatedUTC, now)});
  for (const auto& s : in.LanSubnets)
    tx.Exec("INSERT INTO lan_subnet(id,address,prefix,is_primary,dhcp_enabled,dhcp_start,dhcp_end,dns_client_id,"
            "dns_deny,enabled,note) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
            {s.ID, s.Address, defint(s.Prefix, 24), s.IsPrimary, s.DHCPEnabled, nullIf(s.DHCPStart),
             nullIf(s.DHCPEnd), nullIfZero(s.DNSClientID), s.DNSDeny, s.Enabled, nullIf(s.Note)});
  // No save may leave the box without its built-in feeds (an old snapshot has none).
  tx.ExecScript(catalogSeedSQL);
}

void SaveIntentTx(Tx& tx, const Intent& in) {
  const std::string now = nowUTC();
  DeleteAll(tx, {"wan_ip", "port_forward", "geoip_country", "never_block", "vpn_peer", "vpn_acl", "bandwidth_limit",
                 "alert_target"});
  for (const auto& w : in.WanIPs)
    tx.Exec("INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(?,?,?,?,?)",
            {w.ID, w.Address, w.Prefix, nullIf(w.Gateway), w.IsPrimary});
  if (!in.Lan.Address.empty()) UpsertRow1(tx, "lan_iface", {"address", "prefix"}, {in.Lan.Address, in.Lan.Prefix});
  for (const auto& p : in.PortForwards)
    tx.Exec("INSERT INTO port_forward(id,wan_ip_id,proto,wan_port,lan_host,lan_port,snat_consistent,enabled,note) "
            "VALUES(?,?,?,?,?,?,?,?,?)",
            {p.ID, p.WanIPID, p.Proto, p.WanPort, p.LanHost, p.LanPort, p.SnatConsistent, p.Enabled, nullIf(p.Note)});
  for (const auto& m : in.MgmtListeners)
    tx.Exec(UpsertSQL("mgmt_listener", "iface", true, {"enabled", "port", "force_2fa", "rate_limit"}),
            {m.Iface, m.Enabled, m.Port, m.Force2FA, m.RateLimit});
  UpsertRow1(tx, "geoip_config", {"enabled", "mode", "direction"}, {in.Geoip.Enabled, in.Geoip.Mode, in.Geoip.Direction});
  for (const auto& g : in.GeoipCountries)
    tx.Exec("INSERT INTO geoip_country(cc,enabled) VALUES(?,?)", {g.CC, g.Enabled});
  const auto& a = in.Attack;
  UpsertRow1(tx, "attack_protection",
             {"enabled", "syn_cookies", "syn_rate", "newconn_rate", "udp_rate", "auto_block_minutes"},
             {a.Enabled, a.SynCookies, a.SynRate, a.NewconnRate, a.UDPRate, a.AutoBlockMinutes});
  for (const auto& n : in.NeverBlocks)
    tx.Exec("INSERT INTO never_block(id,cidr,note) VALUES(?,?,?)", {n.ID, n.CIDR, nullIf(n.Note)});
  SaveDNS(tx, in, now);
  const auto& s = in.System;
  UpsertRow1(tx, "system_settings",
             {"ipv6_mode", "nat_reflection", "dns_block_resp", "ntp_server", "patch_mode", "mss_clamp",
              "commit_confirm_minutes", "panic_mode", "watchdog", "dns_refresh_hours", "conntrack_max"},
             {s.IPv6Mode, s.NatReflection, s.DNSBlockResp, s.NtpServer, s.PatchMode, s.MssClamp,
              s.CommitConfirmMinutes, s.PanicMode, s.Watchdog, s.DNSRefreshHours < 1 ? int64_t(24) : s.DNSRefreshHours,
              s.ConntrackMax < 1 ? int64_t(262144) : s.ConntrackMax});
  const auto& v = in.VPNIdentity;
  if (!v.PublicKey.empty())
    UpsertRow1(tx, "vpn_identity", {"private_key", "public_key", "listen_port", "enabled", "topology", "is_hub"},
               {v.PrivateKey, v.PublicKey, v.ListenPort, v.Enabled, v.Topology, v.IsHub});
  for (const auto& p : in.VPNPeers)
    tx.Exec("INSERT INTO vpn_peer(id,name,public_key,endpoint_host,endpoint_port,remote_subnets,keepalive,acl_enabled,"
            "enabled,paired_utc,last_handshake) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
            {p.ID, p.Name, p.PublicKey, p.EndpointHost, p.EndpointPort, p.RemoteSubnets, p.Keepalive, p.AclEnabled,
             p.Enabled, p.PairedUTC, nullIf(p.LastHandshake)});
  for (const auto& c : in.VPNACLs)
    tx.Exec("INSERT INTO vpn_acl(id,peer_id,direction,src_cidr,dst_ip,proto,dst_port,enabled,note) "
            "VALUES(?,?,?,?,?,?,?,?,?)",
            {c.ID, c.PeerID, c.Direction, nullIf(c.SrcCIDR), c.DstIP, c.Proto, nullIf(c.DstPort), c.Enabled,
             nullIf(c.Note)});
  const auto& sh = in.Shaping;
  UpsertRow1(tx, "shaping_config", {"enabled", "fairness", "wan_up_kbit", "wan_down_kbit", "shape_tunnel"},
             {sh.Enabled, sh.Fairness, nullIfZero(sh.WanUpKbit), nullIfZero(sh.WanDownKbit), sh.ShapeTunnel});
  for (const auto& b : in.BandwidthLimits)
    tx.Exec("INSERT INTO bandwidth_limit(id,lan_ip,up_kbit,down_kbit,enabled,note) VALUES(?,?,?,?,?,?)",
            {b.ID, b.LanIP, nullIfZero(b.UpKbit), nullIfZero(b.DownKbit), b.Enabled, nullIf(b.Note)});
  for (const auto& t : in.AlertTargets)
    tx.Exec("INSERT INTO alert_target(id,kind,address,enabled) VALUES(?,?,?,?)", {t.ID, t.Kind, t.Address, t.Enabled});
  for (const auto& r : in.AlertRules) tx.Exec(UpsertSQL("alert_rule", "event", true, {"enabled"}), {r.Event, r.Enabled});
  const auto& ig = in.Integration;
  UpsertRow1(tx, "integration_config",
             {"syslog_enabled", "syslog_host", "syslog_port", "snmp_enabled", "snmp_community", "export_enabled",
              "export_path", "export_keep"},
             {ig.SyslogEnabled, nullIf(ig.SyslogHost), ig.SyslogPort, ig.SnmpEnabled, nullIf(ig.SnmpCommunity),
              ig.ExportEnabled, nullIf(ig.ExportPath), ig.ExportKeep});
  for (const auto& l : in.LogRetention)
    tx.Exec(UpsertSQL("log_retention", "stream", true, {"retain_days", "size_cap_mb"}),
            {l.Stream, l.RetainDays, l.SizeCapMB});
}

// Administrators named by a backup; an existing name keeps its id and creation time.
void RestoreAdminsTx(Tx& tx, const std::vector<AdminUser>& admins) {
  for (const auto& u : admins) {
    if (u.Username.empty() || u.PwHash.empty()) continue;
    tx.Exec("INSERT INTO admin_user(username,pw_hash,totp_secret,totp_enabled,role,created_utc) VALUES(?,?,?,?,?,?) "
            "ON CONFLICT(username) DO UPDATE SET pw_hash=excluded.pw_hash,totp_secret=excluded.totp_secret,"
            "totp_enabled=excluded.totp_enabled,role=excluded.role",
            {u.Username, u.PwHash, nullIf(u.TotpSecret), u.TotpEnabled, u.Role, u.CreatedUTC});
  }
}

}  // namespace

void Store::SaveIntent(const Ctx& ctx, const Intent& in) {
  WithTx(ctx, [&](Tx& tx) { SaveIntentTx(tx, in); });
}

void Store::RestoreFromJSON(const Ctx& ctx, std::string_view json) {
  Intent in = Intent::FromJSON(json);
  SaveIntent(ctx, in);
}

void Store::RestoreBackupFromJSON(const Ctx& ctx, std::string_view json) {
  Intent in = Intent::FromJSON(json);
  // One transaction: a backup whose administrators do not fit leaves the box as it was,
  // rather than with the backup's intent and the old accounts.
  WithTx(ctx, [&](Tx& tx) {
    SaveIntentTx(tx, in);
    RestoreAdminsTx(tx, in.AdminUsers);
  });
}

std::map<std::string, std::vector<std::string>> Store::GeoipCIDRCache(const Ctx& ctx) {
  if (ctx.Cancelled()) throw Error("context canceled");
  if (ctx.Expired()) throw Error("context deadline exceeded");
  std::map<std::string, std::vector<std::string>> out;
  auto db = DB();
  for (const auto& row : db.Query("SELECT cc,cidr FROM geoip_cidr ORDER BY cc,cidr"))
    out[AsText(row[0])].push_back(AsText(row[1]));
  return out;
}

void Store::SaveGeoipCIDRCache(const Ctx& ctx, const std::map<std::string, std::vector<std::string>>& cache) {
  if (cache.empty()) return;
  WithTx(ctx, [&](Tx& tx) {
    for (const auto& [cc, cidrs] : cache) {
      tx.Exec("DELETE FROM geoip_cidr WHERE cc=?", {cc});
      for (const auto& c : cidrs) tx.Exec("INSERT OR IGNORE INTO geoip_cidr(cc,cidr) VALUES(?,?)", {cc, c});
    }
  });
}

}  // namespace brx::store
