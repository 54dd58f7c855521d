// The whole configuration intent in memory: one member per intent table, plus run-time
// members worked out at load time that never reach the JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace brx::store {

// Every record carries one field per column of its table, in column order; NULL reads as
// "" or 0. The columns behind the fields are described in store/tables.h.
struct WanIP {
  int64_t ID = 0;
  std::string Address;
  int64_t Prefix = 0;
  std::string Gateway;
  int64_t IsPrimary = 0;
  // The defaulted == compares every member in declaration order, ID included, so two rows equal in
  // content but with different ids compare unequal.
  friend bool operator==(const WanIP&, const WanIP&) = default;
};

// Held once as Intent::Lan, while the subnets with their DHCP ranges are the list LanSubnets.
struct LanIface {
  int64_t ID = 0;
  std::string Address;
  int64_t Prefix = 0;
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
  friend bool operator==(const PortForward&, const PortForward&) = default;
};

struct GeoipConfig {
  int64_t ID = 0;
  int64_t Enabled = 0;
  std::string Mode;
  std::string Direction;
  friend bool operator==(const GeoipConfig&, const GeoipConfig&) = default;
};

struct GeoipCountry {
  std::string CC;
  int64_t Enabled = 0;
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
  friend bool operator==(const AttackProtection&, const AttackProtection&) = default;
};

// Rows whose Source is "manual" are the blocked_ip rows KeepBeforeImport keeps for the undo of an
// import.
struct BlockedIP {
  int64_t ID = 0;
  std::string Address;
  std::string Source;
  std::string Reason;
  int64_t Hits = 0;
  std::string CreatedUTC;
  std::string ExpiresUTC;
  friend bool operator==(const BlockedIP&, const BlockedIP&) = default;
};

struct NeverBlock {
  int64_t ID = 0;
  std::string CIDR;
  std::string Note;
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
  // Though never in the JSON form, it takes part in the defaulted ==, so two configs differing
  // only in upstream compare unequal.
  std::string UpstreamURL;  // run time: the forwarder's upstream, never in the JSON form
  friend bool operator==(const DNSConfig&, const DNSConfig&) = default;
};

// Also the row type the feed readers of dns_feed return; each fills only the fields it selects and
// leaves the rest at "" or 0.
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
  // Shown writers set 'error' (after a cut-off download or a failure); MarkInterruptedFetches
  // picks out the rows still 'fetching'.
  std::string SyncStatus;
  std::string LastError;
  // WriteFeedStatus writes this column only when its FeedStatus has a count; otherwise the stored
  // value stays.
  int64_t RuleCount = 0;
  friend bool operator==(const DNSFeed&, const DNSFeed&) = default;
};

// Fields follow dns_rule's column order, which puts Hits before Note and CreatedUTC, unlike the
// page row DNSRuleRow.
struct DNSRule {
  int64_t ID = 0;
  std::string Kind;
  std::string MatchType;
  std::string Pattern;
  // 0 for a global rule, as in DNSRuleRow; EnabledAllowRules reads global and per-client rules
  // alike.
  int64_t ClientID = 0;
  int64_t Enabled = 0;
  int64_t Hits = 0;
  std::string Note;
  std::string CreatedUTC;
  friend bool operator==(const DNSRule&, const DNSRule&) = default;
};

struct DNSBlockedService {
  std::string Service;
  int64_t ClientID = 0;
  int64_t Enabled = 0;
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
  friend bool operator==(const DNSClient&, const DNSClient&) = default;
};

struct DNSClientCategory {
  int64_t ClientID = 0;
  std::string Category;
  int64_t Enabled = 0;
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
  // The threat fetch marks set 'ok' on a stored list and 'error' on a failed download, an empty
  // list or a failed store.
  std::string SyncStatus;
  std::string LastError;
  // Set by MarkThreatSynced to the count of entries it stored, so it can differ from
  // CountThreatCIDRs while a fetch is in progress.
  int64_t CIDRCount = 0;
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
  friend bool operator==(const LanSubnet&, const LanSubnet&) = default;
};

struct LogRetention {
  std::string Stream;
  int64_t RetainDays = 0;
  int64_t SizeCapMB = 0;
  friend bool operator==(const LogRetention&, const LogRetention&) = default;
};

// KeepBeforeImport keeps the whole admin_user table, so an unconfirmed import's account changes
// are rolled back too.
struct AdminUser {
  int64_t ID = 0;
  std::string Username;
  std::string PwHash;
  std::string TotpSecret;
  int64_t TotpEnabled = 0;
  std::string Role;
  std::string CreatedUTC;
  friend bool operator==(const AdminUser&, const AdminUser&) = default;
};

struct MgmtListener {
  std::string Iface;
  int64_t Enabled = 0;
  int64_t Port = 0;
  int64_t Force2FA = 0;
  int64_t RateLimit = 0;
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
  // The record reads NULL as 0, while IPFeedRefreshHours reads the same column with 24 in place of
  // NULL.
  int64_t DNSRefreshHours = 0;
  int64_t ConntrackMax = 0;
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
  friend bool operator==(const VPNACL&, const VPNACL&) = default;
};

struct ShapingConfig {
  int64_t ID = 0;
  int64_t Enabled = 0;
  int64_t Fairness = 0;
  int64_t WanUpKbit = 0;
  int64_t WanDownKbit = 0;
  int64_t ShapeTunnel = 0;
  friend bool operator==(const ShapingConfig&, const ShapingConfig&) = default;
};

struct BandwidthLimit {
  int64_t ID = 0;
  std::string LanIP;
  int64_t UpKbit = 0;
  int64_t DownKbit = 0;
  int64_t Enabled = 0;
  std::string Note;
  friend bool operator==(const BandwidthLimit&, const BandwidthLimit&) = default;
};

// SyslogTarget and ExportSettings each fill three of these fields and leave the others at 0 or "".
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
  friend bool operator==(const IntegrationConfig&, const IntegrationConfig&) = default;
};

struct AlertTarget {
  int64_t ID = 0;
  std::string Kind;
  std::string Address;
  int64_t Enabled = 0;
  friend bool operator==(const AlertTarget&, const AlertTarget&) = default;
};

struct AlertRule {
  std::string Event;
  int64_t Enabled = 0;
  friend bool operator==(const AlertRule&, const AlertRule&) = default;
};
struct Intent {
  std::vector<WanIP> WanIPs;
  LanIface Lan;
  std::vector<PortForward> PortForwards;
  GeoipConfig Geoip;
  std::vector<GeoipCountry> GeoipCountries;
  // Not read from the JSON form; like the other run-time members it is filled when the intent is
  // loaded.
  std::vector<std::string> GeoipCIDRs;  // run time: cached prefixes of enabled countries
  // The only run-time flag that starts true, so a default-constructed Intent has password login
  // on.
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
  // Same qualification as DNSConfig: the member shares its type's name.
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
  // Run time: loaded without its DNS rules (IntentRules::LeftOut), so DNSRules is empty
  // whatever the table holds. Such an intent has no JSON form and cannot be saved.
  bool DNSRulesLeftOut = false;

  // The indented JSON text of the 29 JSON members (empty lists as null). Throws brx::Error
  // for an intent loaded without its DNS rules.
  std::string JSON() const;
  Json ToJSONValue() const;
  // Reads the JSON form; unknown keys are ignored, absent members stay empty, run-time
  // members are never read. Throws brx::Error on malformed text or a mistyped value.
  static Intent FromJSON(std::string_view text);

  // The first WanIP marked primary, else the first one.
  std::optional<WanIP> PrimaryWAN() const;
  // Returns a copy in the optional, so the caller holds no reference into WanIPs that a later
  // change to the list could invalidate.
  std::optional<WanIP> WanByID(int64_t id) const;
  // Like WanByID, a copy: the result stays valid after MgmtListeners changes.
  std::optional<MgmtListener> MgmtByIface(std::string_view iface) const;
};

}  // namespace brx::store
