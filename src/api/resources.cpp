// The resource table and the hooks of the tables that need more than the generic engine.
#include "api/resources.h"

#include <iterator>
#include <vector>

#include "api/accounts.h"
#include "api/shared.h"
#include "api/tables.h"
#include "api/validate.h"
#include "auth/password.h"
#include "common/error.h"
#include "common/strings.h"
#include "store/rows.h"
#include "store/table_guards.h"
#include "store/tables.h"

namespace brx::api {

namespace {

// These operator messages go with Conflict refusals that keep the box loggable-into and
// manageable.
constexpr const char* kLastAdminDelete =
    "Cannot delete the last admin \xe2\x80\x94 the box would have no one who can log in. Create another admin first.";
constexpr const char* kLastAdminDemote =
    "Cannot demote the last admin \xe2\x80\x94 the box would have no one who can change it. Make another user an admin "
    "first.";
constexpr const char* kLastListenerDisable =
    "Cannot switch off the last enabled management listener \xe2\x80\x94 the box could no longer be managed. Enable "
    "another listener first.";
constexpr const char* kLastListenerDelete =
    "Cannot delete the last enabled management listener \xe2\x80\x94 the box could no longer be managed. Enable "
    "another listener first.";
constexpr const char* kForce2FA =
    "Set up two-factor auth on at least one admin account first (Settings \xe2\x86\x92 Users \xe2\x86\x92 Set up 2FA). "
    "Turning this on forces 2FA for every login, but no admin has an authenticator enrolled \xe2\x80\x94 every admin "
    "would be locked out.";

// A read behind a refusal, with a failure as a 500 of the database's text.
template <class F>
auto guardRead(F&& f) {
  // Returns f's value. Any exception, such as a failing database read, is rewrapped as a plain
  // brx::Error, so a read that cannot be done refuses the change instead of letting the check
  // pass.
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

// ---- admin_user: passwords hashed, the last admin kept, sessions ended with the account

void prepareAdmin(RowEnv&, Change change, const std::string&, Json& body) {
  // prepAdminUser's operator message becomes a 400. Only a Create requires a password.
  if (auto msg = prepAdminUser(body, change == Change::Create)) throw Error(*msg, ErrorKind::BadInput);
}

void checkStoredAdmin(RowEnv& env, Change change, const store::SqlValue& key, const Json& body) {
  // A delete is refused when no admin other than key would remain.
  if (change == Change::Delete) {
    if (guardRead([&] {
          auto db = env.st.DB();
          return store::NoOtherAdmin(db, key);
        }))
      throw Error(kLastAdminDelete, ErrorKind::Conflict);
    return;
  }
  auto role = body.find("role");
  // Only an update whose body sets role to a string other than "admin" counts as a demotion.
  // Creates, bodies without role and non-string roles return here.
  if (change != Change::Update || role == body.end() || !role->is_string() || TextForm(*role) == "admin") return;
  if (guardRead([&] {
        auto db = env.st.DB();
        return store::IsLastAdmin(db, key);
      }))
    throw Error(kLastAdminDemote, ErrorKind::Conflict);
}

// A create has no earlier row, so adminAfter sees nullopt and revokes nothing.
std::optional<store::SqlRow> adminBefore(store::Tx& tx, Change change, const store::SqlValue& key) {
  if (change == Change::Create) return std::nullopt;
  return store::AccountIdentity(tx, key);
}

// A new password or name ends every session of the account, and so does its deletion, in
// the change's own transaction.
void adminAfter(RowEnv& env, store::Tx& tx, Change change, const store::SqlValue& key,
                const std::optional<store::SqlRow>& before) {
  // On delete the stored identity is enough to revoke. On update the identity is read again after
  // the write, and sessions end only if it differs from the one before.
  if (!before) return;
  if (change == Change::Update) {
    auto after = store::AccountIdentity(tx, key);
    if (!after || *after == *before) return;
  }
  // The first column of the row from before the write names the account, so a rename revokes the
  // sessions held under the old value.
  env.acc.RevokeUserSessions(store::AsText((*before)[0]));
}

constexpr RowHooks kAdminHooks{.prepare = prepareAdmin,
                               .checkStored = checkStoredAdmin,
                               .before = adminBefore,
                               .after = adminAfter};

// ---- mgmt_listener: never forced 2FA without an enrolled admin, never the last one off

// Whether the body switches a listener off: an "enabled" member that is not 1.
bool switchesOff(const Json& body) {
  // "enabled" must be present for this to be true. Any value that WholeNumber does not read as 1
  // counts as switching off: 0 and null do, 1 does not, and an absent member does not.
  auto it = body.find("enabled");
  return it != body.end() && WholeNumber(*it) != std::optional<int64_t>(1);
}

void checkListener(RowEnv& env, Change change, const std::string& id, const Json& body) {
  // Only updates are checked, and this runs after validation but outside the mutation lock.
  if (change == Change::Update && env.acc.mgmtUpdateForces2FA(id, body) && !env.acc.anyAdminHasTOTP())
    throw Error(kForce2FA, ErrorKind::Conflict);
}

void checkStoredListener(RowEnv& env, Change change, const store::SqlValue& key, const Json& body) {
  // A create never lowers the number of enabled listeners, and an update matters only when it
  // switches the listener off. Every delete is checked against the stored rows.
  if (change == Change::Create || (change == Change::Update && !switchesOff(body))) return;
  if (guardRead([&] {
        auto db = env.st.DB();
        return store::IsLastEnabledListener(db, key);
      }))
    throw Error(change == Change::Delete ? kLastListenerDelete : kLastListenerDisable, ErrorKind::Conflict);
}

constexpr RowHooks kListenerHooks{.check = checkListener, .checkStored = checkStoredListener};

// ---- port_forward: checked against the stored forwards

void checkStoredForward(RowEnv& env, Change change, const store::SqlValue& key, const Json& body) {
  // self is handed to checkPortForward. It is 0 on create and the updated row's integer key on
  // update. An update whose key is not an integer is not checked here.
  int64_t self = 0;
  if (change == Change::Delete) return;
  if (change == Change::Update) {
    const auto* id = std::get_if<int64_t>(&key);
    if (!id) return;
    self = *id;
  }
  auto db = env.st.DB();
  if (auto msg = checkPortForward(db, body, self)) throw Error(*msg, ErrorKind::BadInput);
}

constexpr RowHooks kForwardHooks{.checkStored = checkStoredForward};

// ---- dns_feed: switching a feed on stays within the blocklist ceiling

void prepareFeed(RowEnv& env, Change change, const std::string& id, Json& body) {
  // Only an update that sets enabled to 1 is measured against the capacity guard. Other values and
  // other changes pass untouched.
  if (change != Change::Update) return;
  auto it = body.find("enabled");
  if (it == body.end() || WholeNumber(*it) != std::optional<int64_t>(1)) return;
  // The path id is read as a whole number, and an id that does not parse becomes feed 0. A
  // non-empty message from capacityGuard is the refusal.
  const auto feed = WholeNumber(Json(id)).value_or(0);
  if (auto msg = env.sh.capacityGuard({feed}); !msg.empty()) throw Error(msg, ErrorKind::Conflict);
}

constexpr RowHooks kFeedHooks{.prepare = prepareFeed};

// ---- blocked_ip: a block without a source is a manual one (any other value is the
// column's to take or refuse)

void prepareBlock(RowEnv&, Change change, const std::string&, Json& body) {
  if (change != Change::Create) return;
  auto it = body.find("source");
  // Blank means absent, null, or a string of only whitespace. For example, "  " becomes "manual",
  // while a number is left for the column to accept or refuse.
  const bool blank = it == body.end() || it->is_null() ||
                     (it->is_string() && TrimSpace(it->get_ref<const std::string&>()).empty());
  if (blank) body["source"] = "manual";
}

constexpr RowHooks kBlockHooks{.prepare = prepareBlock};

// ---- dns_rule: an update that changes the pattern or its match type is checked as the row
// will be, the stored member filling in the one it leaves out

void checkStoredRule(RowEnv& env, Change change, const store::SqlValue& key, const Json& body) {
  // Only an update touching pattern or match_type is rechecked. The copy is completed from the
  // stored row so that checkRuleRow sees both members together.
  if (change != Change::Update || (!body.contains("pattern") && !body.contains("match_type"))) return;
  Json row = body;
  guardRead([&] {
    auto db = env.st.DB();
    const store::TableDesc& t = *store::FindTable("dns_rule");
    for (const char* column : {"pattern", "match_type"})
      if (!row.contains(column))
        if (auto v = store::ColumnOfRow(db, t, column, key)) row[column] = store::AsText(*v);
    // The value is returned only because guardRead returns f's result, and it is discarded.
    return 0;
  });
  if (auto msg = checkRuleRow(row)) throw Error(*msg, ErrorKind::BadInput);
}

// The rule check runs in validateRow through checkRow, and again under the lock with the stored
// member filled in.
constexpr RowHooks kRuleHooks{.checkStored = checkStoredRule, .checkRow = checkRuleRow};
constexpr RowHooks kIntegrationHooks{.checkRow = checkExportRow};
constexpr RowHooks kBandwidthHooks{.checkRow = checkBandwidthRow};


// Deleting a client removes its rows in both tables by client_id. Deleting a country removes its
// geoip_cidr rows by cc.
constexpr CleanUp kClientCleanUp[] = {{"dns_blocked_service", "client_id"}, {"dns_client_category", "client_id"}};
constexpr CleanUp kCountryCleanUp[] = {{"geoip_cidr", "cc"}};

namespace r = reasons;
constexpr auto kList = Shape::List;
constexpr auto kSingle = Shape::Single;

// Order matters: every List entry must come before every Single one, which listCount and the
// static_assert below enforce. Entries with kNone are stored and audited but never applied.
constexpr Resource kResources[] = {
    {.key = "portforwards",
     .table = "port_forward",
     .reason = r::kPortForward,
     .hooks = &kForwardHooks},
    {.key = "wanips", .table = "wan_ip", .reason = r::kNatWAN},
    {.key = "geoip/countries", .table = "geoip_country", .reason = r::kGeoIP, .cleanUp = kCountryCleanUp},
    {.key = "dns/feeds",
     .table = "dns_feed",
     .reason = r::kDNS,
     .triggers = static_cast<uint8_t>(Trigger::KickFeeds),
     .hooks = &kFeedHooks},
    {.key = "dns/rules",
     .table = "dns_rule",
     .reason = r::kDNS,
     .triggers = static_cast<uint8_t>(Trigger::KickFeedsForAllowRows),
     .hooks = &kRuleHooks},
    {.key = "dns/clients", .table = "dns_client", .reason = r::kDNS, .cleanUp = kClientCleanUp},
    {.key = "threat/feeds", .table = "threat_ip_feed", .reason = r::kThreat},
    {.key = "threat/rules", .table = "threat_ip_rule", .reason = r::kThreat},
    {.key = "lan/subnets", .table = "lan_subnet", .reason = r::kNatLAN},
    {.key = "neverblock", .table = "never_block", .reason = r::kNeverBlock},
    {.key = "blocked",
     .table = "blocked_ip",
     .reason = r::kManualBlock,
     .hooks = &kBlockHooks},
    {.key = "users", .table = "admin_user", .reason = r::kNone, .hooks = &kAdminHooks},
    {.key = "mgmt", .table = "mgmt_listener", .reason = r::kManagement, .hooks = &kListenerHooks},
    {.key = "vpn/peers", .table = "vpn_peer", .reason = r::kVPN},
    {.key = "vpn/acl", .table = "vpn_acl", .reason = r::kVPNACL},
    {.key = "bandwidth",
     .table = "bandwidth_limit",
     .reason = r::kShaping,
     .hooks = &kBandwidthHooks},
    {.key = "logs/retention", .table = "log_retention", .reason = r::kNone},
    // The rows of every snapshot carry the whole intent with its secrets.
    {.key = "snapshots-list",
     .table = "config_snapshot",
     .reason = r::kNone,
     .readonly = true,
     .listGuard = Guard::Admin},

    {.key = "dns/config",
     .table = "dns_config",
     .reason = r::kDNS,
     .shape = kSingle,
     .triggers = static_cast<uint8_t>(Trigger::ReloadFilter)},
    {.key = "geoip", .table = "geoip_config", .reason = r::kGeoIP, .shape = kSingle},
    {.key = "attack", .table = "attack_protection", .reason = r::kAttack, .shape = kSingle},
    {.key = "system", .table = "system_settings", .reason = r::kSystem, .shape = kSingle},
    {.key = "lan", .table = "lan_iface", .reason = r::kNatLAN, .shape = kSingle},
    {.key = "vpn/identity", .table = "vpn_identity", .reason = r::kVPN, .shape = kSingle},
    {.key = "shaping", .table = "shaping_config", .reason = r::kShaping, .shape = kSingle},
    {.key = "integration",
     .table = "integration_config",
     .reason = r::kNone,
     .shape = kSingle,
     .hooks = &kIntegrationHooks},
};

// Counts the leading List entries (18 here). The assertion then checks that the rest are all
// Single, so the registry can split its vector at that index.
constexpr size_t listCount() {
  size_t n = 0;
  while (n < std::size(kResources) && kResources[n].shape == kList) ++n;
  return n;
}
constexpr size_t kLists = listCount();
static_assert(
    [] {
      for (size_t i = kLists; i < std::size(kResources); ++i)
        if (kResources[i].shape != kSingle) return false;
      return true;
    }(),
    "the list resources come first");

// A linear search that returns the first entry with that key, or null.
const Resource* findIn(std::span<const Resource> rs, std::string_view key) {
  for (const auto& r : rs)
    if (r.key == key) return &r;
  return nullptr;
}

// Must hold every named reason except kNone. A reason added to the reasons namespace is missing
// from AllReasons until it is listed here too.
constexpr ApplyReason kAllReasons[] = {r::kPortForward, r::kNatWAN,  r::kNatLAN, r::kGeoIP,   r::kAttack,
                                       r::kNeverBlock,  r::kManualBlock, r::kManagement, r::kVPN, r::kVPNACL,
                                       r::kDNS,         r::kThreat,  r::kShaping, r::kSystem,  r::kSSH,
                                       r::kBlockPage,   r::kPanic};

}  // namespace

std::span<const ApplyReason> AllReasons() { return kAllReasons; }

namespace {

// The built-in resources and those a build adds, the list resources first.
struct Registry {
  // The registry is a copy of the built-in table. The function-local static builds it on first
  // use.
  std::vector<Resource> all{std::begin(kResources), std::end(kResources)};
  size_t lists = kLists;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// The table must be described, and the key must be free among both list and single resources, so
// one key cannot serve both shapes.
void AddResource(const Resource& res) {
  if (!store::FindTable(res.table)) throw Error("resource of an undescribed table: " + std::string(res.table));
  if (FindResource(res.key) || FindSingleton(res.key)) throw Error("resource already listed: " + std::string(res.key));
  auto& reg = registry();
  if (res.shape == kList) {
    // A list resource is inserted at the boundary, and the count is raised so that the split stays
    // valid. For example, with 18 lists the new entry goes to index 18, lists becomes 19, and the
    // singles move up one place.
    reg.all.insert(reg.all.begin() + static_cast<std::ptrdiff_t>(reg.lists++), res);
  } else {
    reg.all.push_back(res);
  }
}

// These spans view the registry's vector, so an AddResource that grows it leaves spans taken
// earlier invalid.
std::span<const Resource> AllResources() { return registry().all; }
std::span<const Resource> Resources() { return AllResources().first(registry().lists); }
std::span<const Resource> Singletons() { return AllResources().subspan(registry().lists); }
const Resource* FindResource(std::string_view key) { return findIn(Resources(), key); }
const Resource* FindSingleton(std::string_view key) { return findIn(Singletons(), key); }

// Searches the list resources first, then the single ones, and returns the first entry for that
// table.
const Resource* ResourceOfTable(std::string_view table) {
  for (const auto& r : AllResources())
    if (r.table == table) return &r;
  return nullptr;
}

std::optional<std::string> prepAdminUser(Json& body, bool isCreate) {
  const store::TableDesc* t = store::FindTable("admin_user");
  std::optional<std::string> password;
  // A password counts only if it is a string. Any other type is dropped like an absent one, and on
  // update that leaves the stored hash as it is.
  if (auto it = body.find("password"); it != body.end() && it->is_string()) password = it->get<std::string>();
  // A client never sets a hash or a TOTP field directly; the role is its column's to parse.
  body.erase("password");
  // Every server-set column the client sent is erased, so hashes and TOTP fields can come only
  // from here.
  for (const auto& c : t->columns)
    if (c.server_set) body.erase(std::string(c.name));
  const bool blank = !password || TrimSpace(*password).empty();
  if (isCreate) {
    if (blank) return std::string("Password is required");
    // The column's default role is filled in only when the body names none.
    if (!body.contains("role")) body["role"] = store::AsText(t->Column("role")->DefaultValue());
    body["created_utc"] = store::nowUTC();
  }
  if (!blank) {
    if (auto broken = auth::PasswordRuleBroken(*password)) return std::string(*broken);
    try {
      // pw_hash is set after the erase loop, so that loop cannot remove it. A hashing failure
      // becomes a generic operator message.
      body["pw_hash"] = auth::HashPassword(*password);
    } catch (const std::exception&) {
      return std::string("Could not secure the password");
    }
  }
  return std::nullopt;
}

}  // namespace brx::api
