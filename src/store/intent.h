// The whole configuration intent in memory: one member per intent table, plus run-time
// members worked out at load time that never reach the JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "store/fields.h"

namespace brx::store {

// Every record carries one field per column of its table, in column order; NULL reads as
// "" or 0.
struct WanIP {
  int64_t ID = 0;
  std::string Address;
  int64_t Prefix = 0;
  std::string Gateway;
  int64_t IsPrimary = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &WanIP::ID), F("address", &WanIP::Address), F("prefix", &WanIP::Prefix), F("gateway", &WanIP::Gateway), F("is_primary", &WanIP::IsPrimary)); }
  friend bool operator==(const WanIP&, const WanIP&) = default;
};

struct LanIface {
  int64_t ID = 0;
  std::string Address;
  int64_t Prefix = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &LanIface::ID), F("address", &LanIface::Address), F("prefix", &LanIface::Prefix)); }
  friend bool operator==(const LanIface&, const LanIface&) = default;
};

struct PortForward {
  int64_t ID = 0;
  int64_t WanIPID = 0;
  std::string Proto;
  std::string WanPort;
  std::string LanHost;
  std::string LanPort;
  int64_t SnatConsistent = 0;
  int64_t Enabled = 0;
  std::string Note;

  static constexpr auto Fields() { return std::make_tuple(F("id", &PortForward::ID), F("wan_ip_id", &PortForward::WanIPID), F("proto", &PortForward::Proto), F("wan_port", &PortForward::WanPort), F("lan_host", &PortForward::LanHost), F("lan_port", &PortForward::LanPort), F("snat_consistent", &PortForward::SnatConsistent), F("enabled", &PortForward::Enabled), F("note", &PortForward::Note)); }
  friend bool operator==(const PortForward&, const PortForward&) = default;
};

struct GeoipConfig {
  int64_t ID = 0;
  int64_t Enabled = 0;
  std::string Mode;
  std::string Direction;

  static constexpr auto Fields() { return std::make_tuple(F("id", &GeoipConfig::ID), F("enabled", &GeoipConfig::Enabled), F("mode", &GeoipConfig::Mode), F("direction", &GeoipConfig::Direction)); }
  friend bool operator==(const GeoipConfig&, const GeoipConfig&) = default;
};

struct GeoipCountry {
  std::string CC;
  int64_t Enabled = 0;

  static constexpr auto Fields() { return std::make_tuple(F("cc", &GeoipCountry::CC), F("enabled", &GeoipCountry::Enabled)); }
  friend bool operator==(const GeoipCountry&, const GeoipCountry&) = default;
};

struct AttackProtection {
  int64_t ID = 0;
  int64_t Enabled = 0;
  int64_t SynCookies = 0;
  int64_t SynRate = 0;
  int64_t NewconnRate = 0;
  int64_t UDPRate = 0;
  int64_t AutoBlockMinutes = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &AttackProtection::ID), F("enabled", &AttackProtection::Enabled), F("syn_cookies", &AttackProtection::SynCookies), F("syn_rate", &AttackProtection::SynRate), F("newconn_rate", &AttackProtection::NewconnRate), F("udp_rate", &AttackProtection::UDPRate), F("auto_block_minutes", &AttackProtection::AutoBlockMinutes)); }
  friend bool operator==(const AttackProtection&, const AttackProtection&) = default;
};

struct BlockedIP {
  int64_t ID = 0;
  std::string Address;
  std::string Source;
  std::string Reason;
  int64_t Hits = 0;
  std::string CreatedUTC;
  std::string ExpiresUTC;

  static constexpr auto Fields() { return std::make_tuple(F("id", &BlockedIP::ID), F("address", &BlockedIP::Address), F("source", &BlockedIP::Source), F("reason", &BlockedIP::Reason), F("hits", &BlockedIP::Hits), F("created_utc", &BlockedIP::CreatedUTC), F("expires_utc", &BlockedIP::ExpiresUTC)); }
  friend bool operator==(const BlockedIP&, const BlockedIP&) = default;
};

struct NeverBlock {
  int64_t ID = 0;
  std::string CIDR;
  std::string Note;

  static constexpr auto Fields() { return std::make_tuple(F("id", &NeverBlock::ID), F("cidr", &NeverBlock::CIDR), F("note", &NeverBlock::Note)); }
  friend bool operator==(const NeverBlock&, const NeverBlock&) = default;
};

struct DNSConfig {
  int64_t ID = 0;
  std::string BlockResponse;
  std::string CustomBlockIP;
  int64_t SafeSearch = 0;
  int64_t SafeBrowsing = 0;
  int64_t Parental = 0;
  int64_t CacheSizeMB = 0;
  int64_t RateLimitQPS = 0;
  int64_t QueryLog = 0;
  int64_t QueryLogAnon = 0;
  int64_t DefaultRefreshHours = 0;
  std::string UpstreamURL;  // run time: the forwarder's upstream, never in the JSON form

  static constexpr auto Fields() { return std::make_tuple(F("id", &DNSConfig::ID), F("block_response", &DNSConfig::BlockResponse), F("custom_block_ip", &DNSConfig::CustomBlockIP), F("safe_search", &DNSConfig::SafeSearch), F("safe_browsing", &DNSConfig::SafeBrowsing), F("parental", &DNSConfig::Parental), F("cache_size_mb", &DNSConfig::CacheSizeMB), F("rate_limit_qps", &DNSConfig::RateLimitQPS), F("query_log", &DNSConfig::QueryLog), F("query_log_anon", &DNSConfig::QueryLogAnon), F("default_refresh_hours", &DNSConfig::DefaultRefreshHours)); }
  friend bool operator==(const DNSConfig&, const DNSConfig&) = default;
};

struct DNSFeed {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string URL;
  std::string Kind;
  int64_t IsCatalog = 0;
  int64_t Enabled = 0;
  int64_t RefreshHours = 0;
  std::string LastSync;
  std::string NextSync;
  std::string SyncStatus;
  std::string LastError;
  int64_t RuleCount = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &DNSFeed::ID), F("name", &DNSFeed::Name), F("description", &DNSFeed::Description), F("category", &DNSFeed::Category), F("url", &DNSFeed::URL), F("kind", &DNSFeed::Kind), F("is_catalog", &DNSFeed::IsCatalog), F("enabled", &DNSFeed::Enabled), F("refresh_hours", &DNSFeed::RefreshHours), F("last_sync", &DNSFeed::LastSync), F("next_sync", &DNSFeed::NextSync), F("sync_status", &DNSFeed::SyncStatus), F("last_error", &DNSFeed::LastError), F("rule_count", &DNSFeed::RuleCount)); }
  friend bool operator==(const DNSFeed&, const DNSFeed&) = default;
};

struct DNSRule {
  int64_t ID = 0;
  std::string Kind;
  std::string MatchType;
  std::string Pattern;
  int64_t ClientID = 0;
  int64_t Enabled = 0;
  int64_t Hits = 0;
  std::string Note;
  std::string CreatedUTC;

  static constexpr auto Fields() { return std::make_tuple(F("id", &DNSRule::ID), F("kind", &DNSRule::Kind), F("match_type", &DNSRule::MatchType), F("pattern", &DNSRule::Pattern), F("client_id", &DNSRule::ClientID), F("enabled", &DNSRule::Enabled), F("hits", &DNSRule::Hits), F("note", &DNSRule::Note), F("created_utc", &DNSRule::CreatedUTC)); }
  friend bool operator==(const DNSRule&, const DNSRule&) = default;
};

struct DNSBlockedService {
  std::string Service;
  int64_t ClientID = 0;
  int64_t Enabled = 0;

  static constexpr auto Fields() { return std::make_tuple(F("service", &DNSBlockedService::Service), F("client_id", &DNSBlockedService::ClientID), F("enabled", &DNSBlockedService::Enabled)); }
  friend bool operator==(const DNSBlockedService&, const DNSBlockedService&) = default;
};

struct DNSClient {
  int64_t ID = 0;
  std::string Name;
  std::string Identifier;
  std::string IdentifierType;
  int64_t UseGlobal = 0;
  int64_t SafeSearch = 0;
  int64_t SafeBrowsing = 0;
  int64_t Parental = 0;
  int64_t Enabled = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &DNSClient::ID), F("name", &DNSClient::Name), F("identifier", &DNSClient::Identifier), F("identifier_type", &DNSClient::IdentifierType), F("use_global", &DNSClient::UseGlobal), F("safe_search", &DNSClient::SafeSearch), F("safe_browsing", &DNSClient::SafeBrowsing), F("parental", &DNSClient::Parental), F("enabled", &DNSClient::Enabled)); }
  friend bool operator==(const DNSClient&, const DNSClient&) = default;
};

struct DNSClientCategory {
  int64_t ClientID = 0;
  std::string Category;
  int64_t Enabled = 0;

  static constexpr auto Fields() { return std::make_tuple(F("client_id", &DNSClientCategory::ClientID), F("category", &DNSClientCategory::Category), F("enabled", &DNSClientCategory::Enabled)); }
  friend bool operator==(const DNSClientCategory&, const DNSClientCategory&) = default;
};

struct ThreatIPFeed {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string URL;
  std::string Category;
  std::string Direction;
  int64_t IsCatalog = 0;
  int64_t Enabled = 0;
  int64_t RefreshHours = 0;
  std::string LastSync;
  std::string NextSync;
  std::string SyncStatus;
  std::string LastError;
  int64_t CIDRCount = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &ThreatIPFeed::ID), F("name", &ThreatIPFeed::Name), F("description", &ThreatIPFeed::Description), F("url", &ThreatIPFeed::URL), F("category", &ThreatIPFeed::Category), F("direction", &ThreatIPFeed::Direction), F("is_catalog", &ThreatIPFeed::IsCatalog), F("enabled", &ThreatIPFeed::Enabled), F("refresh_hours", &ThreatIPFeed::RefreshHours), F("last_sync", &ThreatIPFeed::LastSync), F("next_sync", &ThreatIPFeed::NextSync), F("sync_status", &ThreatIPFeed::SyncStatus), F("last_error", &ThreatIPFeed::LastError), F("cidr_count", &ThreatIPFeed::CIDRCount)); }
  friend bool operator==(const ThreatIPFeed&, const ThreatIPFeed&) = default;
};

struct ThreatIPRule {
  int64_t ID = 0;
  std::string Kind;
  std::string CIDR;
  std::string Direction;
  int64_t Enabled = 0;
  std::string Note;
  std::string CreatedUTC;

  static constexpr auto Fields() { return std::make_tuple(F("id", &ThreatIPRule::ID), F("kind", &ThreatIPRule::Kind), F("cidr", &ThreatIPRule::CIDR), F("direction", &ThreatIPRule::Direction), F("enabled", &ThreatIPRule::Enabled), F("note", &ThreatIPRule::Note), F("created_utc", &ThreatIPRule::CreatedUTC)); }
  friend bool operator==(const ThreatIPRule&, const ThreatIPRule&) = default;
};

struct LanSubnet {
  int64_t ID = 0;
  std::string Address;
  int64_t Prefix = 0;
  int64_t IsPrimary = 0;
  int64_t DHCPEnabled = 0;
  std::string DHCPStart;
  std::string DHCPEnd;
  int64_t DNSClientID = 0;
  int64_t DNSDeny = 0;
  int64_t Enabled = 0;
  std::string Note;

  static constexpr auto Fields() { return std::make_tuple(F("id", &LanSubnet::ID), F("address", &LanSubnet::Address), F("prefix", &LanSubnet::Prefix), F("is_primary", &LanSubnet::IsPrimary), F("dhcp_enabled", &LanSubnet::DHCPEnabled), F("dhcp_start", &LanSubnet::DHCPStart), F("dhcp_end", &LanSubnet::DHCPEnd), F("dns_client_id", &LanSubnet::DNSClientID), F("dns_deny", &LanSubnet::DNSDeny), F("enabled", &LanSubnet::Enabled), F("note", &LanSubnet::Note)); }
  friend bool operator==(const LanSubnet&, const LanSubnet&) = default;
};

struct LogRetention {
  std::string Stream;
  int64_t RetainDays = 0;
  int64_t SizeCapMB = 0;

  static constexpr auto Fields() { return std::make_tuple(F("stream", &LogRetention::Stream), F("retain_days", &LogRetention::RetainDays), F("size_cap_mb", &LogRetention::SizeCapMB)); }
  friend bool operator==(const LogRetention&, const LogRetention&) = default;
};

struct AdminUser {
  int64_t ID = 0;
  std::string Username;
  std::string PwHash;
  std::string TotpSecret;
  int64_t TotpEnabled = 0;
  std::string Role;
  std::string CreatedUTC;

  static constexpr auto Fields() { return std::make_tuple(F("id", &AdminUser::ID), F("username", &AdminUser::Username), F("pw_hash", &AdminUser::PwHash), F("totp_secret", &AdminUser::TotpSecret), F("totp_enabled", &AdminUser::TotpEnabled), F("role", &AdminUser::Role), F("created_utc", &AdminUser::CreatedUTC)); }
  friend bool operator==(const AdminUser&, const AdminUser&) = default;
};

struct MgmtListener {
  std::string Iface;
  int64_t Enabled = 0;
  int64_t Port = 0;
  int64_t Force2FA = 0;
  int64_t RateLimit = 0;

  static constexpr auto Fields() { return std::make_tuple(F("iface", &MgmtListener::Iface), F("enabled", &MgmtListener::Enabled), F("port", &MgmtListener::Port), F("force_2fa", &MgmtListener::Force2FA), F("rate_limit", &MgmtListener::RateLimit)); }
  friend bool operator==(const MgmtListener&, const MgmtListener&) = default;
};

struct SystemSettings {
  int64_t ID = 0;
  std::string IPv6Mode;
  int64_t NatReflection = 0;
  std::string DNSBlockResp;
  std::string NtpServer;
  std::string PatchMode;
  int64_t MssClamp = 0;
  int64_t CommitConfirmMinutes = 0;
  int64_t PanicMode = 0;
  int64_t Watchdog = 0;
  int64_t DNSRefreshHours = 0;
  int64_t ConntrackMax = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &SystemSettings::ID), F("ipv6_mode", &SystemSettings::IPv6Mode), F("nat_reflection", &SystemSettings::NatReflection), F("dns_block_resp", &SystemSettings::DNSBlockResp), F("ntp_server", &SystemSettings::NtpServer), F("patch_mode", &SystemSettings::PatchMode), F("mss_clamp", &SystemSettings::MssClamp), F("commit_confirm_minutes", &SystemSettings::CommitConfirmMinutes), F("panic_mode", &SystemSettings::PanicMode), F("watchdog", &SystemSettings::Watchdog), F("dns_refresh_hours", &SystemSettings::DNSRefreshHours), F("conntrack_max", &SystemSettings::ConntrackMax)); }
  friend bool operator==(const SystemSettings&, const SystemSettings&) = default;
};

struct VPNIdentity {
  int64_t ID = 0;
  std::string PrivateKey;
  std::string PublicKey;
  int64_t ListenPort = 0;
  int64_t Enabled = 0;
  std::string Topology;
  int64_t IsHub = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &VPNIdentity::ID), F("private_key", &VPNIdentity::PrivateKey), F("public_key", &VPNIdentity::PublicKey), F("listen_port", &VPNIdentity::ListenPort), F("enabled", &VPNIdentity::Enabled), F("topology", &VPNIdentity::Topology), F("is_hub", &VPNIdentity::IsHub)); }
  friend bool operator==(const VPNIdentity&, const VPNIdentity&) = default;
};

struct VPNPeer {
  int64_t ID = 0;
  std::string Name;
  std::string PublicKey;
  std::string EndpointHost;
  int64_t EndpointPort = 0;
  std::string RemoteSubnets;
  int64_t Keepalive = 0;
  int64_t AclEnabled = 0;
  int64_t Enabled = 0;
  std::string PairedUTC;
  std::string LastHandshake;

  static constexpr auto Fields() { return std::make_tuple(F("id", &VPNPeer::ID), F("name", &VPNPeer::Name), F("public_key", &VPNPeer::PublicKey), F("endpoint_host", &VPNPeer::EndpointHost), F("endpoint_port", &VPNPeer::EndpointPort), F("remote_subnets", &VPNPeer::RemoteSubnets), F("keepalive", &VPNPeer::Keepalive), F("acl_enabled", &VPNPeer::AclEnabled), F("enabled", &VPNPeer::Enabled), F("paired_utc", &VPNPeer::PairedUTC), F("last_handshake", &VPNPeer::LastHandshake)); }
  friend bool operator==(const VPNPeer&, const VPNPeer&) = default;
};

struct VPNACL {
  int64_t ID = 0;
  int64_t PeerID = 0;
  std::string Direction;
  std::string SrcCIDR;
  std::string DstIP;
  std::string Proto;
  std::string DstPort;
  int64_t Enabled = 0;
  std::string Note;

  static constexpr auto Fields() { return std::make_tuple(F("id", &VPNACL::ID), F("peer_id", &VPNACL::PeerID), F("direction", &VPNACL::Direction), F("src_cidr", &VPNACL::SrcCIDR), F("dst_ip", &VPNACL::DstIP), F("proto", &VPNACL::Proto), F("dst_port", &VPNACL::DstPort), F("enabled", &VPNACL::Enabled), F("note", &VPNACL::Note)); }
  friend bool operator==(const VPNACL&, const VPNACL&) = default;
};

struct ShapingConfig {
  int64_t ID = 0;
  int64_t Enabled = 0;
  int64_t Fairness = 0;
  int64_t WanUpKbit = 0;
  int64_t WanDownKbit = 0;
  int64_t ShapeTunnel = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &ShapingConfig::ID), F("enabled", &ShapingConfig::Enabled), F("fairness", &ShapingConfig::Fairness), F("wan_up_kbit", &ShapingConfig::WanUpKbit), F("wan_down_kbit", &ShapingConfig::WanDownKbit), F("shape_tunnel", &ShapingConfig::ShapeTunnel)); }
  friend bool operator==(const ShapingConfig&, const ShapingConfig&) = default;
};

struct BandwidthLimit {
  int64_t ID = 0;
  std::string LanIP;
  int64_t UpKbit = 0;
  int64_t DownKbit = 0;
  int64_t Enabled = 0;
  std::string Note;

  static constexpr auto Fields() { return std::make_tuple(F("id", &BandwidthLimit::ID), F("lan_ip", &BandwidthLimit::LanIP), F("up_kbit", &BandwidthLimit::UpKbit), F("down_kbit", &BandwidthLimit::DownKbit), F("enabled", &BandwidthLimit::Enabled), F("note", &BandwidthLimit::Note)); }
  friend bool operator==(const BandwidthLimit&, const BandwidthLimit&) = default;
};

struct IntegrationConfig {
  int64_t ID = 0;
  int64_t SyslogEnabled = 0;
  std::string SyslogHost;
  int64_t SyslogPort = 0;
  int64_t SnmpEnabled = 0;
  std::string SnmpCommunity;
  int64_t ExportEnabled = 0;
  std::string ExportPath;
  int64_t ExportKeep = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &IntegrationConfig::ID), F("syslog_enabled", &IntegrationConfig::SyslogEnabled), F("syslog_host", &IntegrationConfig::SyslogHost), F("syslog_port", &IntegrationConfig::SyslogPort), F("snmp_enabled", &IntegrationConfig::SnmpEnabled), F("snmp_community", &IntegrationConfig::SnmpCommunity), F("export_enabled", &IntegrationConfig::ExportEnabled), F("export_path", &IntegrationConfig::ExportPath), F("export_keep", &IntegrationConfig::ExportKeep)); }
  friend bool operator==(const IntegrationConfig&, const IntegrationConfig&) = default;
};

struct AlertTarget {
  int64_t ID = 0;
  std::string Kind;
  std::string Address;
  int64_t Enabled = 0;

  static constexpr auto Fields() { return std::make_tuple(F("id", &AlertTarget::ID), F("kind", &AlertTarget::Kind), F("address", &AlertTarget::Address), F("enabled", &AlertTarget::Enabled)); }
  friend bool operator==(const AlertTarget&, const AlertTarget&) = default;
};

struct AlertRule {
  std::string Event;
  int64_t Enabled = 0;

  static constexpr auto Fields() { return std::make_tuple(F("event", &AlertRule::Event), F("enabled", &AlertRule::Enabled)); }
  friend bool operator==(const AlertRule&, const AlertRule&) = default;
};
struct Intent {
  std::vector<WanIP> WanIPs;
  LanIface Lan;
  std::vector<PortForward> PortForwards;
  GeoipConfig Geoip;
  std::vector<GeoipCountry> GeoipCountries;
  std::vector<std::string> GeoipCIDRs;  // run time: cached prefixes of enabled countries
  bool SSHPasswordLogin = true;         // run time
  bool BlockPageEnabled = false;        // run time
  bool PairingWindowOpen = false;       // run time
  AttackProtection Attack;
  std::vector<BlockedIP> BlockedIPs;
  std::vector<NeverBlock> NeverBlocks;
  ::brx::store::DNSConfig DNSConfig;
  std::vector<DNSFeed> DNSFeeds;
  std::vector<DNSRule> DNSRules;
  std::vector<std::string> HybridBlocks;  // run time
  std::vector<DNSBlockedService> DNSBlockedServices;
  std::vector<DNSClient> DNSClients;
  std::vector<DNSClientCategory> DNSClientCategories;
  std::vector<ThreatIPFeed> ThreatIPFeeds;
  std::vector<ThreatIPRule> ThreatIPRules;
  bool ThreatEnabled = false;                // run time
  std::vector<std::string> ThreatOutCIDRs;  // run time
  std::vector<LanSubnet> LanSubnets;
  std::vector<::brx::store::LogRetention> LogRetention;
  std::vector<AdminUser> AdminUsers;
  std::vector<MgmtListener> MgmtListeners;
  SystemSettings System;
  ::brx::store::VPNIdentity VPNIdentity;
  std::vector<VPNPeer> VPNPeers;
  std::vector<VPNACL> VPNACLs;
  ShapingConfig Shaping;
  std::vector<BandwidthLimit> BandwidthLimits;
  IntegrationConfig Integration;
  std::vector<AlertTarget> AlertTargets;
  std::vector<AlertRule> AlertRules;

  // The members of the JSON form, in order.
  static constexpr auto JSONMembers() {
    return std::make_tuple(
        F("wan_ips", &Intent::WanIPs), F("lan", &Intent::Lan), F("port_forwards", &Intent::PortForwards),
        F("geoip", &Intent::Geoip), F("geoip_countries", &Intent::GeoipCountries), F("attack", &Intent::Attack),
        F("blocked_ips", &Intent::BlockedIPs), F("never_blocks", &Intent::NeverBlocks),
        F("dns_config", &Intent::DNSConfig), F("dns_feeds", &Intent::DNSFeeds), F("dns_rules", &Intent::DNSRules),
        F("dns_blocked_services", &Intent::DNSBlockedServices), F("dns_clients", &Intent::DNSClients),
        F("dns_client_categories", &Intent::DNSClientCategories), F("threat_ip_feeds", &Intent::ThreatIPFeeds),
        F("threat_ip_rules", &Intent::ThreatIPRules), F("lan_subnets", &Intent::LanSubnets),
        F("log_retention", &Intent::LogRetention), F("admin_users", &Intent::AdminUsers),
        F("mgmt_listeners", &Intent::MgmtListeners), F("system", &Intent::System),
        F("vpn_identity", &Intent::VPNIdentity), F("vpn_peers", &Intent::VPNPeers), F("vpn_acls", &Intent::VPNACLs),
        F("shaping", &Intent::Shaping), F("bandwidth_limits", &Intent::BandwidthLimits),
        F("integration", &Intent::Integration), F("alert_targets", &Intent::AlertTargets),
        F("alert_rules", &Intent::AlertRules));
  }

  // The indented JSON text of the 29 JSON members (empty lists as null).
  std::string JSON() const;
  Json ToJSONValue() const;
  // Reads the JSON form; unknown keys are ignored, absent members stay empty, run-time
  // members are never read. Throws brx::Error on malformed text or a mistyped value.
  static Intent FromJSON(std::string_view text);

  // The first WanIP marked primary, else the first one.
  std::optional<WanIP> PrimaryWAN() const;
  std::optional<WanIP> WanByID(int64_t id) const;
  std::optional<MgmtListener> MgmtByIface(std::string_view iface) const;
};

}  // namespace brx::store
