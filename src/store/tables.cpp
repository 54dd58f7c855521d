// The table descriptions, in the schema's column order. The schema text of each table is
// generated from them; a test checks it against the text older databases were made with.
#include "store/tables.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <set>
#include <iterator>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/number.h"
#include "store/schema.h"

namespace brx::store {

namespace {

// Splits a pointer-to-member type such as std::string WanIP::* into its record (WanIP) and field
// type (std::string); only the specialization below is defined, so any other type fails to
// compile.
template <class P>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// Reads member M of a record passed as void*; the caller must pass a record of M's class, since
// the cast is not checked. An int64_t field becomes the integer alternative of SqlValue and a
// std::string field the text one, so a getter never yields NULL.
template <auto M>
SqlValue GetField(const void* record) {
  using R = typename MemberOf<decltype(M)>::Record;
  return static_cast<const R*>(record)->*M;
}

// Writes a column value into member M: an int64_t field takes AsInt and every other field AsText,
// so a stored NULL arrives as 0 or "" and cannot be told from them afterwards.
template <auto M>
void SetField(void* record, const SqlValue& v) {
  using Info = MemberOf<decltype(M)>;
  auto& field = static_cast<typename Info::Record*>(record)->*M;
  if constexpr (std::is_same_v<typename Info::Type, int64_t>) {
    field = AsInt(v);
  } else {
    field = AsText(v);
  }
}

// IsVector and RecordOf tell a list member of Intent (std::vector<R>) from a single-record one and
// give the record type either way: std::vector<WanIP> gives WanIP, while LanIface stays LanIface.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class V>
struct RecordOf {
  using Type = V;
};
template <class R>
struct RecordOf<std::vector<R>> {
  using Type = R;
};

// Col leaves get and set null; SelectRecordsInto and RecordJSON throw for such a column instead of
// calling them.
constexpr ColumnDesc MakeColumn(std::string_view name, ColumnType type, FieldGet get = nullptr,
                                FieldSet set = nullptr) {
  ColumnDesc c;
  c.name = name;
  c.type = type;
  c.get = get;
  c.set = set;
  return c;
}

// Columns and Intent access of one table, typed by the Intent member it fills, so a column
// can only name a field of that member's record.
template <auto Member>
struct TableOf {
  using Value = typename MemberOf<decltype(Member)>::Type;
  // Picks the list or the single-row form of Access below.
  static constexpr bool kList = IsVector<Value>::value;
  using R = typename RecordOf<Value>::Type;

  // Each builder takes M as a pointer to a member of R with the matching C++ type, so naming a
  // field of another record, or an int64_t field as Text, fails to compile.
  template <std::string R::*M>
  static constexpr ColumnDesc Text(std::string_view name) {
    return MakeColumn(name, ColumnType::Text, &GetField<M>, &SetField<M>);
  }
  template <int64_t R::*M>
  static constexpr ColumnDesc Int(std::string_view name) {
    return MakeColumn(name, ColumnType::Int, &GetField<M>, &SetField<M>);
  }
  // Bool binds an int64_t field holding 0 or 1; it differs from Int only in the ColumnType written
  // into the description.
  template <int64_t R::*M>
  static constexpr ColumnDesc Bool(std::string_view name) {
    return MakeColumn(name, ColumnType::Bool, &GetField<M>, &SetField<M>);
  }

  // The four accessors the table engine uses on Intent, in order: how many records, the i-th
  // record, a new record to fill, and emptying the member.
  static constexpr IntentAccess Access() {
    if constexpr (kList) {
      // A list grows by emplace_back and hands out the new element; that pointer stays valid only
      // until the next add, since the vector may reallocate.
      return {[](const Intent& in) -> size_t { return (in.*Member).size(); },
              [](const Intent& in, size_t i) -> const void* { return &(in.*Member)[i]; },
              [](Intent& in) -> void* { return &(in.*Member).emplace_back(); },
              [](Intent& in) { (in.*Member).clear(); }};
    } else {
      // A single-row member always counts as one record and add returns the member itself each
      // time, so a load writes its one row in place and a second row would write over the first;
      // clear resets it to a default-built record.
      return {[](const Intent&) -> size_t { return 1; },
              [](const Intent& in, size_t) -> const void* { return &(in.*Member); },
              [](Intent& in) -> void* { return &(in.*Member); }, [](Intent& in) { in.*Member = R{}; }};
    }
  }
};

// A column of a table outside the intent.
constexpr ColumnDesc Col(std::string_view name, ColumnType type) { return MakeColumn(name, type); }

// The key of a table: never NULL, and the first (or only) primary-key column. A text key
// names its row, so a new row needs one (SQLite would take a NULL in a TEXT PRIMARY KEY);
// an integer key is the row id and is given when left out.
constexpr ColumnDesc Id(ColumnDesc c) {
  c = c.NotNull().Key();
  // The text keys here are geoip_country.cc, log_retention.stream, mgmt_listener.iface and
  // alert_rule.event; integer ids are not made Required.
  if (c.type == ColumnType::Text) c = c.Required();
  return c;
}

using T = ColumnType;
constexpr auto kFill = SaveRule::EmptyTakesDefault;

// The values of the columns that take only a few, each list written once.
constexpr std::string_view kProtoTCPUDP[] = {"tcp", "udp"};
// A list's order is the order of its CHECK text and of its sentence: vpn_acl.proto with label
// "Protocol" gives "Protocol must be tcp, udp, or any", so reordering a list changes the generated
// schema text.
constexpr std::string_view kProtoAny[] = {"tcp", "udp", "any"};
constexpr std::string_view kAllowBlock[] = {"allow", "block"};
constexpr std::string_view kInboundBoth[] = {"inbound", "both"};
constexpr std::string_view kInOut[] = {"inbound", "outbound"};
constexpr std::string_view kThreatDirections[] = {"outbound", "inbound", "both"};
constexpr std::string_view kBlockSources[] = {"auto", "manual"};
constexpr std::string_view kBlockResponses[] = {"nxdomain", "refused", "zero_ip", "custom_ip"};
constexpr std::string_view kFeedKinds[] = {"adblock", "hosts", "domains", "plain"};
constexpr std::string_view kSyncStates[] = {"never", "ok", "fetching", "error", "stale"};
constexpr std::string_view kMatchTypes[] = {"exact", "wildcard", "regex", "adblock"};
constexpr std::string_view kIdentifierTypes[] = {"ip", "cidr", "mac"};
constexpr std::string_view kStreams[] = {"traffic", "dns", "audit"};
constexpr std::string_view kRoles[] = {"admin", "readonly"};
constexpr std::string_view kIfaces[] = {"lan", "wan"};
constexpr std::string_view kIPv6Modes[] = {"block", "filter"};
constexpr std::string_view kDNSBlockResps[] = {"nxdomain", "sinkhole"};
constexpr std::string_view kPatchModes[] = {"manual", "auto"};
constexpr std::string_view kTopologies[] = {"hub_spoke", "mesh"};
constexpr std::string_view kAlertKinds[] = {"webhook", "email"};
// alert_rule is keyed by event, so these five names are the only keys an alert rule row can have.
constexpr std::string_view kAlertEvents[] = {"autoblock_spike", "wan_down", "disk_high", "cert_expiry", "login_failures"};
// kSnapshotKinds and kPairingStates belong to tables outside the intent, so they reach the
// schema's CHECK text but never ChoicesJSON.
constexpr std::string_view kSnapshotKinds[] = {"apply", "nightly", "manual"};
constexpr std::string_view kPairingStates[] = {"open", "consumed", "expired", "aborted"};

// The sentences of the columns whose numbers have rules of their own.
using D = Datatype;
// Shared by port_forward.lan_host, vpn_acl.dst_ip and bandwidth_limit.lan_ip.
constexpr std::string_view kNotAnIP = "{} is not a valid IP address";
// Used by the three prefix columns, each limited by Within(0, 32).
constexpr std::string_view kPrefixSentence = "Prefix length must be between 0 and 32";
// Each rate sentence goes with AtLeast(1) on its column, so 0 is refused with the reason in
// brackets.
constexpr std::string_view kSynRateSentence =
    "SYN rate must be at least 1 per second (0 would leave the SYN flood meter out)";
constexpr std::string_view kNewconnRateSentence =
    "New-connection rate must be at least 1 per second (0 would leave the connection flood meter out)";
constexpr std::string_view kUDPRateSentence =
    "UDP rate must be at least 1 per second (0 would leave the UDP flood meter out)";
constexpr std::string_view kLoginRateSentence =
    "Login rate limit must be at least 1 per minute (0 would keep the WAN listener closed)";
// commit_confirm_minutes carries only Negative, so 0 stays allowed.
constexpr std::string_view kCommitConfirmSentence =
    "Commit-confirm minutes cannot be negative (use 0 to turn the auto-revert window off)";
// The pairing handshake listens on the port above the tunnel's.
constexpr std::string_view kListenPortSentence =
    "listen_port {} must be a port 1\xe2\x80\x93" "65534 (the pairing port is listen_port+1)";
constexpr std::string_view kCapNegative = "Bandwidth caps cannot be negative";
// This hex escape ends at the following space; kListenPortSentence splits its literal right after
// its escape because a hex escape keeps taking hex digits, and the 6 of 65534 would otherwise join
// it.
constexpr std::string_view kCapZero =
    "A bandwidth cap must be at least 1 kbit/s \xe2\x80\x94 leave the field blank for no cap";

using WanT = TableOf<&Intent::WanIPs>;
// Each array lists a table's columns in schema order and CreateSQL writes them in that order, so a
// new column goes where the older schema text has it.
constexpr ColumnDesc kWanIP[] = {
    Id(WanT::Int<&WanIP::ID>("id")),
    WanT::Text<&WanIP::Address>("address").NotNull().Required().Unique().As(D::IPv4Address),
    WanT::Int<&WanIP::Prefix>("prefix").NotNull().Default("29").Within(0, 32, kPrefixSentence),
    WanT::Text<&WanIP::Gateway>("gateway").As(D::IPv4Address),
    WanT::Bool<&WanIP::IsPrimary>("is_primary").NotNull().Default("0"),
};

using LanT = TableOf<&Intent::Lan>;
// A single-row table (Row in kTables), so its id key also gets CHECK (id = 1) in the schema.
constexpr ColumnDesc kLanIface[] = {
    Id(LanT::Int<&LanIface::ID>("id")),
    LanT::Text<&LanIface::Address>("address").NotNull().Required().As(D::IPv4Address),
    LanT::Int<&LanIface::Prefix>("prefix").NotNull().Default("24").Within(0, 32, kPrefixSentence),
};

using PfT = TableOf<&Intent::PortForwards>;
// wan_ip_id carries REFERENCES wan_ip(id) ON DELETE CASCADE, which asks SQLite to delete a WAN
// address's forwards with it; wan_port and lan_port are stored as text.
constexpr ColumnDesc kPortForward[] = {
    Id(PfT::Int<&PortForward::ID>("id")),
    PfT::Int<&PortForward::WanIPID>("wan_ip_id").NotNull().Required().References("wan_ip(id) ON DELETE CASCADE"),
    PfT::Text<&PortForward::Proto>("proto").NotNull().Required().OneOf(kProtoTCPUDP, "Protocol"),
    PfT::Text<&PortForward::WanPort>("wan_port").NotNull().Required().As(D::PortOrRange),
    PfT::Text<&PortForward::LanHost>("lan_host").NotNull().Required().As(D::IPv4Address, kNotAnIP),
    PfT::Text<&PortForward::LanPort>("lan_port").NotNull().Required().As(D::PortOrRange),
    PfT::Bool<&PortForward::SnatConsistent>("snat_consistent").NotNull().Default("0"),
    PfT::Bool<&PortForward::Enabled>("enabled").NotNull().Default("1"),
    PfT::Text<&PortForward::Note>("note"),
};

using GeoT = TableOf<&Intent::Geoip>;
// Text defaults are SQL literals with their quotes, as in Default("'allow'"); DefaultValue strips
// them, while numbers such as "0" are written bare.
constexpr ColumnDesc kGeoipConfig[] = {
    Id(GeoT::Int<&GeoipConfig::ID>("id")),
    GeoT::Bool<&GeoipConfig::Enabled>("enabled").NotNull().Default("0"),
    GeoT::Text<&GeoipConfig::Mode>("mode").NotNull().Default("'allow'").OneOf(kAllowBlock),
    GeoT::Text<&GeoipConfig::Direction>("direction").NotNull().Default("'inbound'").OneOf(kInboundBoth),
};

using CcT = TableOf<&Intent::GeoipCountries>;
// The key is the text cc, so Id also makes it Required; kTables orders these rows by cc.
constexpr ColumnDesc kGeoipCountry[] = {
    Id(CcT::Text<&GeoipCountry::CC>("cc")).As(D::CountryCode),
    CcT::Bool<&GeoipCountry::Enabled>("enabled").NotNull().Default("1"),
};

using AtkT = TableOf<&Intent::Attack>;
// auto_block_minutes has no lower bound here, unlike the three rates.
constexpr ColumnDesc kAttackProtection[] = {
    Id(AtkT::Int<&AttackProtection::ID>("id")),
    AtkT::Bool<&AttackProtection::Enabled>("enabled").NotNull().Default("1"),
    AtkT::Bool<&AttackProtection::SynCookies>("syn_cookies").NotNull().Default("1"),
    AtkT::Int<&AttackProtection::SynRate>("syn_rate").NotNull().Default("50").AtLeast(1, kSynRateSentence),
    AtkT::Int<&AttackProtection::NewconnRate>("newconn_rate").NotNull().Default("100").AtLeast(1, kNewconnRateSentence),
    AtkT::Int<&AttackProtection::UDPRate>("udp_rate").NotNull().Default("200").AtLeast(1, kUDPRateSentence),
    AtkT::Int<&AttackProtection::AutoBlockMinutes>("auto_block_minutes").NotNull().Default("60"),
};

using BlkT = TableOf<&Intent::BlockedIPs>;
// kTables saves this table Untouched in the whole-intent save; created_utc is NOT NULL with no
// default or save rule, so an insert must bind it.
constexpr ColumnDesc kBlockedIP[] = {
    Id(BlkT::Int<&BlockedIP::ID>("id")),
    BlkT::Text<&BlockedIP::Address>("address").NotNull().Required().Unique().As(D::IPv4OrCIDR),
    BlkT::Text<&BlockedIP::Source>("source").NotNull().Required().OneOf(kBlockSources),
    BlkT::Text<&BlockedIP::Reason>("reason"),
    BlkT::Int<&BlockedIP::Hits>("hits").NotNull().Default("0"),
    BlkT::Text<&BlockedIP::CreatedUTC>("created_utc").NotNull(),
    BlkT::Text<&BlockedIP::ExpiresUTC>("expires_utc"),
};

using NbT = TableOf<&Intent::NeverBlocks>;
constexpr ColumnDesc kNeverBlock[] = {
    Id(NbT::Int<&NeverBlock::ID>("id")),
    NbT::Text<&NeverBlock::CIDR>("cidr").NotNull().Required().Unique().As(D::IPv4CIDR),
    NbT::Text<&NeverBlock::Note>("note"),
};

using DcT = TableOf<&Intent::DNSConfig>;
constexpr ColumnDesc kDNSConfig[] = {
    Id(DcT::Int<&DNSConfig::ID>("id")),
    DcT::Text<&DNSConfig::BlockResponse>("block_response").NotNull().Default("'nxdomain'").OneOf(kBlockResponses).Save(kFill),
    DcT::Text<&DNSConfig::CustomBlockIP>("custom_block_ip").As(D::IPv4Address),
    DcT::Bool<&DNSConfig::SafeSearch>("safe_search").NotNull().Default("0"),
    DcT::Bool<&DNSConfig::SafeBrowsing>("safe_browsing").NotNull().Default("0"),
    DcT::Bool<&DNSConfig::Parental>("parental").NotNull().Default("0"),
    DcT::Int<&DNSConfig::CacheSizeMB>("cache_size_mb").NotNull().Default("64").Save(kFill),
    DcT::Int<&DNSConfig::RateLimitQPS>("rate_limit_qps").NotNull().Default("0"),
    DcT::Bool<&DNSConfig::QueryLog>("query_log").NotNull().Default("1"),
    DcT::Bool<&DNSConfig::QueryLogAnon>("query_log_anon").NotNull().Default("0"),
    DcT::Int<&DNSConfig::DefaultRefreshHours>("default_refresh_hours").NotNull().Default("1").Save(kFill),
};

using FdT = TableOf<&Intent::DNSFeeds>;
constexpr ColumnDesc kDNSFeed[] = {
    Id(FdT::Int<&DNSFeed::ID>("id")),
    FdT::Text<&DNSFeed::Name>("name").NotNull().Required(),
    FdT::Text<&DNSFeed::Description>("description"),
    FdT::Text<&DNSFeed::Category>("category").NotNull().Required(),
    FdT::Text<&DNSFeed::URL>("url").NotNull().Required().As(D::FeedURL),
    FdT::Text<&DNSFeed::Kind>("kind").NotNull().Default("'adblock'").OneOf(kFeedKinds).Save(kFill),
    FdT::Bool<&DNSFeed::IsCatalog>("is_catalog").NotNull().Default("0"),
    FdT::Bool<&DNSFeed::Enabled>("enabled").NotNull().Default("0"),
    FdT::Int<&DNSFeed::RefreshHours>("refresh_hours").NotNull().Default("1").Save(kFill),
    FdT::Text<&DNSFeed::LastSync>("last_sync"),
    FdT::Text<&DNSFeed::NextSync>("next_sync"),
    FdT::Text<&DNSFeed::SyncStatus>("sync_status").NotNull().Default("'never'").OneOf(kSyncStates).Save(kFill),
    FdT::Text<&DNSFeed::LastError>("last_error"),
    FdT::Int<&DNSFeed::RuleCount>("rule_count").NotNull().Default("0"),
};

using RuleT = TableOf<&Intent::DNSRules>;
// client_id is a nullable integer with no REFERENCES clause, and a NULL reads back into the record
// as 0; created_utc uses the EmptyTakesNow save rule rather than a default.
constexpr ColumnDesc kDNSRule[] = {
    Id(RuleT::Int<&DNSRule::ID>("id")),
    RuleT::Text<&DNSRule::Kind>("kind").NotNull().Required().OneOf(kAllowBlock),
    RuleT::Text<&DNSRule::MatchType>("match_type").NotNull().Default("'exact'").OneOf(kMatchTypes).Save(kFill),
    RuleT::Text<&DNSRule::Pattern>("pattern").NotNull().Required(),
    RuleT::Int<&DNSRule::ClientID>("client_id"),
    RuleT::Bool<&DNSRule::Enabled>("enabled").NotNull().Default("1"),
    RuleT::Int<&DNSRule::Hits>("hits").NotNull().Default("0"),
    RuleT::Text<&DNSRule::Note>("note"),
    RuleT::Text<&DNSRule::CreatedUTC>("created_utc").NotNull().Save(SaveRule::EmptyTakesNow),
};

using SvcT = TableOf<&Intent::DNSBlockedServices>;
// No Id column: service and client_id form a two-column key, so CreateSQL writes NOT NULL on
// service, nothing on client_id, and a table-level PRIMARY KEY (service, client_id); kTables gives
// it an empty key name.
constexpr ColumnDesc kDNSBlockedService[] = {
    SvcT::Text<&DNSBlockedService::Service>("service").NotNull().Key(1),
    SvcT::Int<&DNSBlockedService::ClientID>("client_id").Key(2),  // NULL = every client
    SvcT::Bool<&DNSBlockedService::Enabled>("enabled").NotNull().Default("1"),
};

using CliT = TableOf<&Intent::DNSClients>;
constexpr ColumnDesc kDNSClient[] = {
    Id(CliT::Int<&DNSClient::ID>("id")),
    CliT::Text<&DNSClient::Name>("name").NotNull().Required(),
    CliT::Text<&DNSClient::Identifier>("identifier").NotNull().Required().Unique(),
    CliT::Text<&DNSClient::IdentifierType>("identifier_type").NotNull().Required().OneOf(kIdentifierTypes),
    CliT::Bool<&DNSClient::UseGlobal>("use_global").NotNull().Default("1"),
    CliT::Bool<&DNSClient::SafeSearch>("safe_search").NotNull().Default("0"),
    CliT::Bool<&DNSClient::SafeBrowsing>("safe_browsing").NotNull().Default("0"),
    CliT::Bool<&DNSClient::Parental>("parental").NotNull().Default("0"),
    CliT::Bool<&DNSClient::Enabled>("enabled").NotNull().Default("1"),
};

using CatT = TableOf<&Intent::DNSClientCategories>;
constexpr ColumnDesc kDNSClientCategory[] = {
    CatT::Int<&DNSClientCategory::ClientID>("client_id").NotNull().Key(1),
    CatT::Text<&DNSClientCategory::Category>("category").NotNull().Key(2),
    CatT::Bool<&DNSClientCategory::Enabled>("enabled").NotNull().Default("1"),
};

using TfT = TableOf<&Intent::ThreatIPFeeds>;
constexpr ColumnDesc kThreatIPFeed[] = {
    Id(TfT::Int<&ThreatIPFeed::ID>("id")),
    TfT::Text<&ThreatIPFeed::Name>("name").NotNull().Required(),
    TfT::Text<&ThreatIPFeed::Description>("description"),
    TfT::Text<&ThreatIPFeed::URL>("url").NotNull().Required().As(D::FeedURL),
    TfT::Text<&ThreatIPFeed::Category>("category").NotNull().Required(),
    TfT::Text<&ThreatIPFeed::Direction>("direction").NotNull().Default("'outbound'").OneOf(kThreatDirections).Save(kFill),
    TfT::Bool<&ThreatIPFeed::IsCatalog>("is_catalog").NotNull().Default("0"),
    TfT::Bool<&ThreatIPFeed::Enabled>("enabled").NotNull().Default("0"),
    TfT::Int<&ThreatIPFeed::RefreshHours>("refresh_hours").NotNull().Default("1").Save(kFill),
    TfT::Text<&ThreatIPFeed::LastSync>("last_sync"),
    TfT::Text<&ThreatIPFeed::NextSync>("next_sync"),
    TfT::Text<&ThreatIPFeed::SyncStatus>("sync_status").NotNull().Default("'never'").OneOf(kSyncStates).Save(kFill),
    TfT::Text<&ThreatIPFeed::LastError>("last_error"),
    TfT::Int<&ThreatIPFeed::CIDRCount>("cidr_count").NotNull().Default("0"),
};

using TrT = TableOf<&Intent::ThreatIPRules>;
constexpr ColumnDesc kThreatIPRule[] = {
    Id(TrT::Int<&ThreatIPRule::ID>("id")),
    TrT::Text<&ThreatIPRule::Kind>("kind").NotNull().Required().OneOf(kAllowBlock),
    TrT::Text<&ThreatIPRule::CIDR>("cidr").NotNull().Required().Unique().As(D::IPv4CIDR),
    TrT::Text<&ThreatIPRule::Direction>("direction")
        .NotNull()
        .Default("'outbound'")
        .OneOf(kThreatDirections)
        .Save(kFill),
    TrT::Bool<&ThreatIPRule::Enabled>("enabled").NotNull().Default("1"),
    TrT::Text<&ThreatIPRule::Note>("note"),
    TrT::Text<&ThreatIPRule::CreatedUTC>("created_utc").NotNull().Save(SaveRule::EmptyTakesNow),
};

using SubT = TableOf<&Intent::LanSubnets>;
constexpr ColumnDesc kLanSubnet[] = {
    Id(SubT::Int<&LanSubnet::ID>("id")),
    SubT::Text<&LanSubnet::Address>("address").NotNull().Required().Unique().As(D::IPv4Address),
    SubT::Int<&LanSubnet::Prefix>("prefix").NotNull().Default("24").Save(kFill).Within(0, 32, kPrefixSentence),
    SubT::Bool<&LanSubnet::IsPrimary>("is_primary").NotNull().Default("0"),
    SubT::Bool<&LanSubnet::DHCPEnabled>("dhcp_enabled").NotNull().Default("0"),
    SubT::Text<&LanSubnet::DHCPStart>("dhcp_start").As(D::IPv4Address),
    SubT::Text<&LanSubnet::DHCPEnd>("dhcp_end").As(D::IPv4Address),
    SubT::Int<&LanSubnet::DNSClientID>("dns_client_id"),  // NULL = the global policy
    SubT::Bool<&LanSubnet::DNSDeny>("dns_deny").NotNull().Default("0"),
    SubT::Bool<&LanSubnet::Enabled>("enabled").NotNull().Default("1"),
    SubT::Text<&LanSubnet::Note>("note"),
};

using RetT = TableOf<&Intent::LogRetention>;
// The key stream is limited by OneOf to traffic, dns and audit, so the table holds at most three
// rows; it is saved by Upsert.
constexpr ColumnDesc kLogRetention[] = {
    Id(RetT::Text<&LogRetention::Stream>("stream")).OneOf(kStreams),
    RetT::Int<&LogRetention::RetainDays>("retain_days").NotNull().Default("30"),
    RetT::Int<&LogRetention::SizeCapMB>("size_cap_mb").NotNull().Default("512"),
};

using AdmT = TableOf<&Intent::AdminUsers>;
// pw_hash and totp_secret are Secret, so MaskSecrets blanks them in listings; kTables leaves the
// table Untouched in the whole-intent save.
constexpr ColumnDesc kAdminUser[] = {
    Id(AdmT::Int<&AdminUser::ID>("id")),
    AdmT::Text<&AdminUser::Username>("username").NotNull().Required().Unique(),
    AdmT::Text<&AdminUser::PwHash>("pw_hash").NotNull().Secret().ServerSet(),
    AdmT::Text<&AdminUser::TotpSecret>("totp_secret").Secret().ServerSet(),
    AdmT::Bool<&AdminUser::TotpEnabled>("totp_enabled").NotNull().Default("0").ServerSet(),
    AdmT::Text<&AdminUser::Role>("role").NotNull().Default("'admin'").OneOf(kRoles),
    AdmT::Text<&AdminUser::CreatedUTC>("created_utc").NotNull(),
};

using MgmtT = TableOf<&Intent::MgmtListeners>;
// iface can only be lan or wan, so at most two listener rows exist; rate_limit carries both
// Negative and AtLeast(1), each with its own sentence.
constexpr ColumnDesc kMgmtListener[] = {
    Id(MgmtT::Text<&MgmtListener::Iface>("iface")).OneOf(kIfaces, "Interface"),
    MgmtT::Bool<&MgmtListener::Enabled>("enabled").NotNull().Required(),
    MgmtT::Int<&MgmtListener::Port>("port").NotNull().Required().As(D::PortOrRange),
    MgmtT::Bool<&MgmtListener::Force2FA>("force_2fa").NotNull().Default("0"),
    MgmtT::Int<&MgmtListener::RateLimit>("rate_limit").NotNull().Default("5").Negative("Login rate limit cannot be negative").AtLeast(1, kLoginRateSentence),
};

using SysT = TableOf<&Intent::System>;
// Row 1 also holds the panic_mode and commit_confirm_minutes that store/system.cpp reads and sets
// directly; the static_assert below depends on ntp_server staying at index 4.
constexpr ColumnDesc kSystemSettings[] = {
    Id(SysT::Int<&SystemSettings::ID>("id")),
    SysT::Text<&SystemSettings::IPv6Mode>("ipv6_mode").NotNull().Default("'block'").OneOf(kIPv6Modes, "IPv6 mode"),
    SysT::Bool<&SystemSettings::NatReflection>("nat_reflection").NotNull().Default("1"),
    SysT::Text<&SystemSettings::DNSBlockResp>("dns_block_resp").NotNull().Default("'nxdomain'").OneOf(kDNSBlockResps, "DNS block response"),
    SysT::Text<&SystemSettings::NtpServer>("ntp_server").NotNull().Required().Default("'pool.ntp.org'"),
    SysT::Text<&SystemSettings::PatchMode>("patch_mode").NotNull().Default("'manual'").OneOf(kPatchModes),
    SysT::Bool<&SystemSettings::MssClamp>("mss_clamp").NotNull().Default("0"),
    SysT::Int<&SystemSettings::CommitConfirmMinutes>("commit_confirm_minutes").NotNull().Default("5").Negative(kCommitConfirmSentence),
    SysT::Bool<&SystemSettings::PanicMode>("panic_mode").NotNull().Default("0"),
    SysT::Bool<&SystemSettings::Watchdog>("watchdog").NotNull().Default("1"),
    SysT::Int<&SystemSettings::DNSRefreshHours>("dns_refresh_hours")
        .NotNull()
        .Default("24")
        .Save(SaveRule::BelowOneTakesDefault),
    SysT::Int<&SystemSettings::ConntrackMax>("conntrack_max")
        .NotNull()
        .Default("262144")
        .Save(SaveRule::BelowOneTakesDefault),
};
// Ties the ntp_server default to kDefaultNtpServer: substr(1, n) skips the opening quote of the
// SQL literal "'pool.ntp.org'" and takes the n characters after it; moving the column from index 4
// or changing either text breaks the build.
static_assert(kSystemSettings[4].name == "ntp_server" &&
              kSystemSettings[4].default_sql.substr(1, kDefaultNtpServer.size()) == kDefaultNtpServer);

using IdT = TableOf<&Intent::VPNIdentity>;
// listen_port is held to 1 through 65534 by Within, since the pairing port listen_port+1 must
// itself be a port: 65534 gives 65535, while 65535 would give 65536.
constexpr ColumnDesc kVPNIdentity[] = {
    Id(IdT::Int<&VPNIdentity::ID>("id")),
    IdT::Text<&VPNIdentity::PrivateKey>("private_key").NotNull().Required().Secret().As(D::WireGuardKey),
    IdT::Text<&VPNIdentity::PublicKey>("public_key").NotNull().Required().As(D::WireGuardKey),
    IdT::Int<&VPNIdentity::ListenPort>("listen_port").NotNull().Default("51820").As(D::PortOrRange).Within(1, 65534, kListenPortSentence),
    IdT::Bool<&VPNIdentity::Enabled>("enabled").NotNull().Default("0"),
    IdT::Text<&VPNIdentity::Topology>("topology").NotNull().Default("'hub_spoke'").OneOf(kTopologies),
    IdT::Bool<&VPNIdentity::IsHub>("is_hub").NotNull().Default("0"),
};

using PeerT = TableOf<&Intent::VPNPeers>;
// endpoint_host, remote_subnets and paired_utc are NOT NULL with no default, so an insert must
// bind them; an empty text still passes NOT NULL.
constexpr ColumnDesc kVPNPeer[] = {
    Id(PeerT::Int<&VPNPeer::ID>("id")),
    PeerT::Text<&VPNPeer::Name>("name").NotNull().Required().Unique(),
    PeerT::Text<&VPNPeer::PublicKey>("public_key").NotNull().Required().Unique().As(D::WireGuardKey),
    PeerT::Text<&VPNPeer::EndpointHost>("endpoint_host").NotNull().As(D::IPAddress),
    PeerT::Int<&VPNPeer::EndpointPort>("endpoint_port").NotNull().Default("51820").As(D::PortOrRange),
    PeerT::Text<&VPNPeer::RemoteSubnets>("remote_subnets").NotNull().As(D::CIDRList),
    PeerT::Int<&VPNPeer::Keepalive>("keepalive").NotNull().Default("25"),
    PeerT::Bool<&VPNPeer::AclEnabled>("acl_enabled").NotNull().Default("0"),
    PeerT::Bool<&VPNPeer::Enabled>("enabled").NotNull().Default("1"),
    PeerT::Text<&VPNPeer::PairedUTC>("paired_utc").NotNull(),
    PeerT::Text<&VPNPeer::LastHandshake>("last_handshake"),
};

using AclT = TableOf<&Intent::VPNACLs>;
// peer_id cascades from vpn_peer; src_cidr and dst_port are nullable and read back as empty text
// when NULL.
constexpr ColumnDesc kVPNACL[] = {
    Id(AclT::Int<&VPNACL::ID>("id")),
    AclT::Int<&VPNACL::PeerID>("peer_id").NotNull().Required().References("vpn_peer(id) ON DELETE CASCADE"),
    AclT::Text<&VPNACL::Direction>("direction").NotNull().Required().OneOf(kInOut),
    AclT::Text<&VPNACL::SrcCIDR>("src_cidr").As(D::IPv4CIDR, "{} is not a valid source CIDR (e.g. 10.0.0.0/24)"),
    AclT::Text<&VPNACL::DstIP>("dst_ip").NotNull().Required().As(D::IPv4Address, kNotAnIP),
    AclT::Text<&VPNACL::Proto>("proto").NotNull().Required().OneOf(kProtoAny, "Protocol"),
    AclT::Text<&VPNACL::DstPort>("dst_port").As(D::PortOrRange),
    AclT::Bool<&VPNACL::Enabled>("enabled").NotNull().Default("1"),
    AclT::Text<&VPNACL::Note>("note"),
};

using ShT = TableOf<&Intent::Shaping>;
// wan_up_kbit and wan_down_kbit are nullable with no default; a NULL reads into the record as 0.
constexpr ColumnDesc kShapingConfig[] = {
    Id(ShT::Int<&ShapingConfig::ID>("id")),
    ShT::Bool<&ShapingConfig::Enabled>("enabled").NotNull().Default("0"),
    ShT::Bool<&ShapingConfig::Fairness>("fairness").NotNull().Default("1"),
    ShT::Int<&ShapingConfig::WanUpKbit>("wan_up_kbit"),
    ShT::Int<&ShapingConfig::WanDownKbit>("wan_down_kbit"),
    ShT::Bool<&ShapingConfig::ShapeTunnel>("shape_tunnel").NotNull().Default("0"),
};

using BwT = TableOf<&Intent::BandwidthLimits>;
// up_kbit and down_kbit are nullable; per kCapZero a blank field means no cap, while a given 0 is
// refused by AtLeast(1).
constexpr ColumnDesc kBandwidthLimit[] = {
    Id(BwT::Int<&BandwidthLimit::ID>("id")),
    BwT::Text<&BandwidthLimit::LanIP>("lan_ip").NotNull().Required().Unique().As(D::IPv4OrCIDR, kNotAnIP),
    BwT::Int<&BandwidthLimit::UpKbit>("up_kbit").Negative(kCapNegative).AtLeast(1, kCapZero),
    BwT::Int<&BandwidthLimit::DownKbit>("down_kbit").Negative(kCapNegative).AtLeast(1, kCapZero),
    BwT::Bool<&BandwidthLimit::Enabled>("enabled").NotNull().Default("1"),
    BwT::Text<&BandwidthLimit::Note>("note"),
};

using IntT = TableOf<&Intent::Integration>;
// snmp_community is Secret, so MaskSecrets blanks it in listings.
constexpr ColumnDesc kIntegrationConfig[] = {
    Id(IntT::Int<&IntegrationConfig::ID>("id")),
    IntT::Bool<&IntegrationConfig::SyslogEnabled>("syslog_enabled").NotNull().Default("0"),
    IntT::Text<&IntegrationConfig::SyslogHost>("syslog_host").As(D::IPAddress),
    IntT::Int<&IntegrationConfig::SyslogPort>("syslog_port").NotNull().Default("514"),
    IntT::Bool<&IntegrationConfig::SnmpEnabled>("snmp_enabled").NotNull().Default("0"),
    IntT::Text<&IntegrationConfig::SnmpCommunity>("snmp_community").Secret(),
    IntT::Bool<&IntegrationConfig::ExportEnabled>("export_enabled").NotNull().Default("0"),
    IntT::Text<&IntegrationConfig::ExportPath>("export_path"),
    IntT::Int<&IntegrationConfig::ExportKeep>("export_keep").NotNull().Default("14"),
};

using AtT = TableOf<&Intent::AlertTargets>;
constexpr ColumnDesc kAlertTarget[] = {
    Id(AtT::Int<&AlertTarget::ID>("id")),
    AtT::Text<&AlertTarget::Kind>("kind").NotNull().Required().OneOf(kAlertKinds, "Target kind"),
    AtT::Text<&AlertTarget::Address>("address").NotNull().Required(),
    AtT::Bool<&AlertTarget::Enabled>("enabled").NotNull().Default("1"),
};

using ArT = TableOf<&Intent::AlertRules>;
constexpr ColumnDesc kAlertRule[] = {
    Id(ArT::Text<&AlertRule::Event>("event")).OneOf(kAlertEvents),
    ArT::Bool<&AlertRule::Enabled>("enabled").NotNull().Default("0"),
};

// Outside the intent: Col gives these columns no get or set, so SelectRecordsInto and RecordJSON
// refuse them. schema_version is AddedLater, so CreateSQL leaves it out of the CREATE text.
constexpr ColumnDesc kConfigSnapshot[] = {
    Id(Col("id", T::Int)),
    Col("created_utc", T::Text).NotNull(),
    Col("label", T::Text),
    Col("intent_json", T::Text).NotNull(),
    Col("kind", T::Text).NotNull().Default("'apply'").OneOf(kSnapshotKinds),
    Col("confirmed", T::Bool).NotNull().Default("1"),
    Col("schema_version", T::Int).AddedLater(),
};

// code_hash is Secret; peer_id uses ON DELETE SET NULL, which asks SQLite to keep a pairing row
// after its peer is deleted, with peer_id emptied.
constexpr ColumnDesc kVPNPairing[] = {
    Id(Col("id", T::Int)),
    Col("code_hash", T::Text).NotNull().Secret(),
    Col("opened_utc", T::Text).NotNull(),
    Col("expires_utc", T::Text).NotNull(),
    Col("state", T::Text).NotNull().Default("'open'").OneOf(kPairingStates),
    Col("peer_id", T::Int).References("vpn_peer(id) ON DELETE SET NULL"),
    Col("attempts", T::Int).NotNull().Default("0"),
};

constexpr auto kRefill = SaveMode::Refill;
constexpr auto kUpsert = SaveMode::Upsert;
constexpr auto kUntouched = SaveMode::Untouched;

// A table outside the intent.
constexpr TableDesc Outside(std::string_view name, std::string_view key, std::span<const ColumnDesc> cols,
                            std::string_view order_by) {
  // A description with no Intent member, save mode or accessors; List and Row start from it and
  // add those.
  TableDesc t;
  t.name = name;
  t.key = key;
  t.columns = cols;
  t.order_by = order_by;
  return t;
}

// A list table of the intent.
template <class Tbl>
constexpr TableDesc List(std::string_view name, std::string_view key, std::span<const ColumnDesc> cols,
                         std::string_view order_by, std::string_view member, SaveMode save, bool lenient = false) {
  // Adds the Intent member's name, the save mode, the lenient-load flag and Tbl's accessors; Tbl
  // should be the TableOf of the member the columns in cols were built with.
  TableDesc t = Outside(name, key, cols, order_by);
  t.member = member;
  t.save = save;
  t.lenient_load = lenient;
  t.intent = Tbl::Access();
  return t;
}

// A single-row table of the intent (row id 1).
template <class Tbl>
constexpr TableDesc Row(std::string_view name, std::span<const ColumnDesc> cols, std::string_view member,
                        std::string_view save_only_with = {}) {
  // Fixes the key to id with no ORDER BY, marks the table single-row so ColumnSQL adds CHECK (id =
  // 1), and always saves by Upsert; lan_iface passes address and vpn_identity public_key as
  // save_only_with.
  TableDesc t = Outside(name, "id", cols, "");
  t.single_row = true;
  t.member = member;
  t.save = kUpsert;
  t.save_only_with = save_only_with;
  t.intent = Tbl::Access();
  return t;
}

constexpr bool kDNSHalf = true;  // the DNS half of the load skips what it cannot read

// This order is the order EveryTable, FindTable, IsSecretColumn and ChoicesJSON walk; each
// referenced table (wan_ip, vpn_peer) is listed before the tables that reference it.
const TableDesc kTables[] = {
    List<WanT>("wan_ip", "id", kWanIP, "id", "wan_ips", kRefill),
    Row<LanT>("lan_iface", kLanIface, "lan", "address"),
    List<PfT>("port_forward", "id", kPortForward, "id", "port_forwards", kRefill),
    Row<GeoT>("geoip_config", kGeoipConfig, "geoip"),
    List<CcT>("geoip_country", "cc", kGeoipCountry, "cc", "geoip_countries", kRefill),
    Row<AtkT>("attack_protection", kAttackProtection, "attack"),
    List<BlkT>("blocked_ip", "id", kBlockedIP, "id", "blocked_ips", kUntouched),
    List<NbT>("never_block", "id", kNeverBlock, "id", "never_blocks", kRefill),
    Row<DcT>("dns_config", kDNSConfig, "dns_config"),
    List<FdT>("dns_feed", "id", kDNSFeed, "id", "dns_feeds", kRefill, kDNSHalf),
    List<RuleT>("dns_rule", "id", kDNSRule, "id", "dns_rules", kRefill, kDNSHalf),
    List<SvcT>("dns_blocked_service", "", kDNSBlockedService, "service", "dns_blocked_services", kRefill, kDNSHalf),
    List<CliT>("dns_client", "id", kDNSClient, "id", "dns_clients", kRefill, kDNSHalf),
    // A fixed order, so two snapshots of one intent are byte for byte the same.
    List<CatT>("dns_client_category", "", kDNSClientCategory, "client_id,category", "dns_client_categories", kRefill,
               kDNSHalf),
    List<TfT>("threat_ip_feed", "id", kThreatIPFeed, "id", "threat_ip_feeds", kRefill, kDNSHalf),
    List<TrT>("threat_ip_rule", "id", kThreatIPRule, "id", "threat_ip_rules", kRefill, kDNSHalf),
    List<SubT>("lan_subnet", "id", kLanSubnet, "id", "lan_subnets", kRefill, kDNSHalf),
    List<RetT>("log_retention", "stream", kLogRetention, "stream", "log_retention", kUpsert),
    List<AdmT>("admin_user", "id", kAdminUser, "id", "admin_users", kUntouched),
    List<MgmtT>("mgmt_listener", "iface", kMgmtListener, "iface", "mgmt_listeners", kUpsert),
    Row<SysT>("system_settings", kSystemSettings, "system"),
    Row<IdT>("vpn_identity", kVPNIdentity, "vpn_identity", "public_key"),
    List<PeerT>("vpn_peer", "id", kVPNPeer, "id", "vpn_peers", kRefill),
    List<AclT>("vpn_acl", "id", kVPNACL, "id", "vpn_acls", kRefill),
    Row<ShT>("shaping_config", kShapingConfig, "shaping"),
    List<BwT>("bandwidth_limit", "id", kBandwidthLimit, "id", "bandwidth_limits", kRefill),
    Row<IntT>("integration_config", kIntegrationConfig, "integration"),
    List<AtT>("alert_target", "id", kAlertTarget, "id", "alert_targets", kRefill),
    List<ArT>("alert_rule", "event", kAlertRule, "event", "alert_rules", kUpsert),
    Outside("config_snapshot", "id", kConfigSnapshot, "id"),
    Outside("vpn_pairing", "id", kVPNPairing, "id"),
};

}  // namespace

// Turns the SQL default text into a value: "" gives NULL, a quoted literal its inner text
// ("'nxdomain'" gives nxdomain), a number read by ParseNumber an int64 ("64" gives 64), and
// anything else the text as written.
SqlValue ColumnDesc::DefaultValue() const {
  if (default_sql.empty()) return nullptr;
  if (default_sql.size() >= 2 && default_sql.front() == '\'' && default_sql.back() == '\'')
    return std::string(default_sql.substr(1, default_sql.size() - 2));
  if (auto n = ParseNumber<int64_t>(default_sql)) return *n;
  return std::string(default_sql);
}

// Empty without choices, so ColumnSQL then adds nothing; geoip_config.mode gives CHECK (mode IN
// ('allow','block')).
std::string ColumnDesc::CheckSQL() const {
  if (choices.empty()) return "";
  std::string out = "CHECK (" + std::string(name) + " IN (";
  for (size_t i = 0; i < choices.size(); ++i) out += (i ? ",'" : "'") + std::string(choices[i]) + "'";
  return out + "))";
}

// Names the column by its label, or else by its name with underscores as spaces and a lowercase
// ASCII first letter raised, so sync_status becomes "Sync status".
std::string ColumnDesc::ChoicesSentence() const {
  std::string what(label);
  if (what.empty()) {
    what.assign(name);
    for (char& ch : what)
      if (ch == '_') ch = ' ';
    if (!what.empty() && what[0] >= 'a' && what[0] <= 'z') what[0] = static_cast<char>(what[0] - 'a' + 'A');
  }
  std::string list;
  for (size_t i = 0; i < choices.size(); ++i) {
    // Two choices join with " or "; three or more take commas with ", or " before the last, so
    // kSyncStates gives "never, ok, fetching, error, or stale"; a single choice stands alone.
    if (i) list += choices.size() == 2 ? " or " : (i + 1 == choices.size() ? ", or " : ", ");
    list += choices[i];
  }
  return what + " must be " + list;
}

// Uses the raw column name, not the label.
std::string ColumnDesc::RequiredSentence() const { return "A required field is missing: " + std::string(name); }

// Writes one column's clause in a fixed order: type, PRIMARY KEY or NOT NULL, UNIQUE, DEFAULT,
// REFERENCES, the single-row CHECK, then the choices CHECK; the text must match what older
// databases were made with. wan_ip.prefix gives its type then NOT NULL DEFAULT 29.
std::string TableDesc::ColumnSQL(const ColumnDesc& c) const {
  int key_columns = 0;
  // Key columns are counted on every call; with two, as in dns_blocked_service, neither is lone
  // and the key goes into CreateSQL's table clause instead.
  for (const auto& col : columns) key_columns += col.pk > 0;
  std::string out(c.SQLType());
  const bool lone_key = c.pk == 1 && key_columns == 1;
  // A lone INTEGER PRIMARY KEY is the row id and never NULL; the schema says only PRIMARY KEY.
  if (lone_key) {
    out += " PRIMARY KEY";
  } else if (c.not_null) {
    out += " NOT NULL";
  }
  if (c.unique) out += " UNIQUE";
  if (!c.default_sql.empty()) out += " DEFAULT " + std::string(c.default_sql);
  if (!c.references.empty()) out += " REFERENCES " + std::string(c.references);
  // Single-row tables allow only id 1, so SQLite refuses a second row.
  if (lone_key && single_row) out += " CHECK (" + std::string(c.name) + " = 1)";
  if (!c.choices.empty()) out += " " + c.CheckSQL();
  return out;
}

// Columns marked AddedLater are left out of the column list, the padding width and the key.
std::string TableDesc::CreateSQL() const {
  size_t width = 0;
  std::vector<const ColumnDesc*> key;
  for (const auto& c : columns) {
    if (c.added_later) continue;
    width = std::max(width, c.name.size());
    if (c.pk > 0) key.push_back(&c);
  }
  std::sort(key.begin(), key.end(), [](const ColumnDesc* a, const ColumnDesc* b) { return a->pk < b->pk; });
  // IF NOT EXISTS makes this a no-op on a database that already has the table, leaving its columns
  // as they are.
  std::string out = "CREATE TABLE IF NOT EXISTS " + std::string(name) + " (";
  const char* sep = "\n  ";
  for (const auto& c : columns) {
    if (c.added_later) continue;
    out += sep;
    out += c.name;
    // Pads each name to the longest plus one so the types line up: in wan_ip the longest is
    // is_primary (10), so id gets 9 spaces.
    out.append(width + 1 - c.name.size(), ' ');
    out += ColumnSQL(c);
    sep = ",\n  ";
  }
  // Only a key of two or more columns gets a table clause, sorted by key position, as in PRIMARY
  // KEY (client_id, category); a lone key was already written on its column.
  if (key.size() > 1) {
    out += ",\n  PRIMARY KEY (";
    for (size_t i = 0; i < key.size(); ++i) out += (i ? ", " : "") + std::string(key[i]->name);
    out += ")";
  }
  return out + "\n)";
}

// Linear search by name; nullptr when the table has no such column.
const ColumnDesc* TableDesc::Column(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

// Tables a build adds outside the intent; a deque, so a description found once stays put.
std::deque<TableDesc>& AddedTables() {
  // A function-local static built on first use; push_back on a deque leaves references to earlier
  // elements valid, which the pointers from FindTable and EveryTable rely on.
  static std::deque<TableDesc> added;
  return added;
}

// Only the built-in tables; EveryTable and FindTable also see added ones.
std::span<const TableDesc> AllTables() { return kTables; }

// Refuses a description of an intent table and any name already built in or added, so each name
// has one description.
void AddTable(const TableDesc& t) {
  if (t.InIntent()) throw Error("a table of the intent is built in: " + std::string(t.name));
  if (FindTable(t.name)) throw Error("table already described: " + std::string(t.name));
  AddedTables().push_back(t);
}

std::vector<const TableDesc*> EveryTable() {
  std::vector<const TableDesc*> out;
  for (const auto& t : kTables) out.push_back(&t);
  for (const auto& t : AddedTables()) out.push_back(&t);
  return out;
}

// Built-in tables are searched first, then added ones; nullptr when none has the name.
const TableDesc* FindTable(std::string_view name) {
  for (const auto& t : kTables)
    if (t.name == name) return &t;
  for (const auto& t : AddedTables())
    if (t.name == name) return &t;
  return nullptr;
}

// Builds SELECT over the named columns, appends rest as written (e.g. "WHERE enabled=1 ORDER BY
// id") and binds args to its placeholders. Every column is checked before the query runs, so an
// unknown column or one without a setter throws with nothing read.
void SelectRecordsInto(SqlRunner& db, std::string_view table, std::span<const std::string_view> columns,
                       std::string_view rest, const SqlArgs& args, const std::function<void*()>& add) {
  const TableDesc* t = FindTable(table);
  if (!t) throw Error("no description of table " + std::string(table));
  std::vector<const ColumnDesc*> cols;
  std::string sql = "SELECT ";
  for (auto name : columns) {
    const ColumnDesc* c = t->Column(name);
    if (!c || !c->set) throw Error(fmt::format("no record field for {}.{}", table, name));
    sql += (cols.empty() ? "" : ",") + std::string(name);
    cols.push_back(c);
  }
  sql += " FROM " + std::string(table);
  if (!rest.empty()) sql += " " + std::string(rest);
  // For each row add must return a fresh record of the table's record type, since each setter
  // casts it without a check; row[i] goes to the i-th named column.
  for (const auto& row : db.Query(sql, args)) {
    void* record = add();
    for (size_t i = 0; i < cols.size(); ++i) cols[i]->set(record, row[i]);
  }
}

// Builds a JSON object of the named columns in the order given; an unknown column or one without a
// getter throws.
Json RecordJSON(std::string_view table, const void* record, std::initializer_list<std::string_view> columns) {
  const TableDesc* t = FindTable(table);
  if (!t) throw Error("no description of table " + std::string(table));
  Json out = Json::object();
  for (auto name : columns) {
    const ColumnDesc* c = t->Column(name);
    if (!c || !c->get) throw Error(fmt::format("no record field for {}.{}", table, name));
    const SqlValue v = c->get(record);
    // Int and Bool fields go out as JSON numbers (a Bool as 0 or 1) and text fields as strings;
    // secrets are not masked here.
    if (const auto* n = std::get_if<int64_t>(&v)) out[std::string(name)] = *n;
    else out[std::string(name)] = AsText(v);
  }
  return out;
}

// Only the top-level members of an object are looked at, and by column name alone, whatever table
// the object came from; a non-object comes back as it was.
Json MaskSecrets(Json object) {
  if (!object.is_object()) return object;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!IsSecretColumn(it.key())) continue;
    // A secret holding non-empty text becomes kSetMarker and any other value (empty text, null, a
    // number) becomes empty text, so the reader learns only whether it is set.
    const bool set = it->is_string() && !it->get_ref<const std::string&>().empty();
    *it = set ? std::string(kSetMarker) : std::string();
  }
  return object;
}

// The function-local static is initialised once, even with concurrent first callers.
bool IsSecretColumn(std::string_view column) {
  // Asked of every member of every row a listing sends: the built-in tables' secret names are
  // gathered once instead of searched through every table each time.
  static const std::set<std::string, std::less<>> builtIn = [] {
    std::set<std::string, std::less<>> names;
    for (const auto& t : kTables)
      for (const auto& c : t.columns)
        if (c.secret) names.emplace(c.name);
    return names;
  }();
  if (builtIn.count(column) > 0) return true;
  // Added tables can grow after that set is built, so they are searched on each call.
  return std::any_of(AddedTables().begin(), AddedTables().end(), [column](const TableDesc& t) {
    const auto* c = t.Column(column);
    return c && c->secret;
  });
}

// For each intent table with a choice column, lists that column's choices and text default, e.g.
// under geoip_config "mode": {"choices": ["allow","block"], "default": "allow"}.
std::string ChoicesJSON() {
  Json out = Json::object();
  for (const auto& t : kTables) {
    // Only built-in tables are walked, and of those only intent ones, so config_snapshot and
    // vpn_pairing are left out.
    if (!t.InIntent()) continue;
    Json cols = Json::object();
    for (const auto& c : t.columns) {
      if (c.choices.empty()) continue;
      Json col = Json::object();
      col["choices"] = Json::array();
      for (auto v : c.choices) col["choices"].push_back(std::string(v));
      // Only a text default is listed; a column with no default, such as dns_rule.kind, gets its
      // choices alone.
      if (const auto def = c.DefaultValue(); std::holds_alternative<std::string>(def))
        col["default"] = std::get<std::string>(def);
      cols[std::string(c.name)] = std::move(col);
    }
    // A table with no choice column is omitted entirely.
    if (!cols.empty()) out[std::string(t.name)] = std::move(cols);
  }
  // Indented by two, with a final newline.
  return out.dump(2) + "\n";
}

}  // namespace brx::store
