// Every column of every writable table resource, probed over real HTTP with values made
// from its description: the edges of its range and one beyond, each choice, padded,
// upper-cased and unknown choices, blank, null, absent, a wrong type, control characters,
// and each datatype's forms and refusals. Each probe goes as POST (a new row) and as PUT
// (over a stored row). A refused value answers 400 with its field's sentence, shows no
// schema text, leaves the table as it was and writes no audit row; an allowed one is stored
// exactly as the column's parser gives it, with one audit row whose detail holds the value
// as stored. A required column refuses null, blank and (on a new row) absence with "A
// required field is missing: <column>"; a PUT that leaves a member out keeps it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/resources.h"
#include "api/tables.h"
#include "common/displaytext.h"
#include "common/strings.h"
#include "fixture.h"
#include "store/tables.h"

namespace brx::api::testing {
namespace {

constexpr std::string_view kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr std::string_view kKey2 = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";

// A row each resource takes as it is, for a POST; the PUT goes over the row it made.
struct Base {
  std::string_view table;
  std::string_view body;
};
const Base kBases[] = {
    {"port_forward", R"({"wan_ip_id":1,"proto":"tcp","wan_port":"8080","lan_host":"192.168.1.10","lan_port":"8080","note":"web"})"},
    {"wan_ip", R"({"address":"203.0.113.5","prefix":29,"gateway":"203.0.113.1","is_primary":0})"},
    {"geoip_country", R"({"cc":"NL","enabled":1})"},
    {"dns_feed", R"({"name":"Ads","category":"ads","url":"https://lists.example/ads.txt","enabled":0})"},
    {"dns_rule", R"({"kind":"block","pattern":"ads.example.com","note":"n"})"},
    {"dns_client", R"({"name":"Kid","identifier":"192.168.1.50","identifier_type":"ip"})"},
    {"threat_ip_feed", R"({"name":"T","category":"c","url":"https://threats.example/list"})"},
    {"threat_ip_rule", R"({"kind":"block","cidr":"198.51.100.0/24","note":"n"})"},
    {"lan_subnet", R"({"address":"10.30.0.1","prefix":24,"dhcp_start":"10.30.0.100","dhcp_end":"10.30.0.200","note":"n"})"},
    {"never_block", R"({"cidr":"198.51.100.0/24","note":"office"})"},
    {"blocked_ip", R"({"address":"203.0.113.9","reason":"scan"})"},
    {"admin_user", R"({"username":"op","password":"long enough pw","role":"readonly"})"},
    {"mgmt_listener", R"({"iface":"wan","enabled":0,"port":8443})"},
    {"vpn_peer", R"({"name":"branch","public_key":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=","endpoint_host":"198.51.100.7","endpoint_port":51820,"remote_subnets":"10.20.0.0/24","paired_utc":"2026-01-01T00:00:00Z"})"},
    {"vpn_acl", R"({"peer_id":1,"direction":"inbound","src_cidr":"10.20.0.0/24","dst_ip":"192.168.1.10","proto":"tcp","dst_port":"22"})"},
    {"bandwidth_limit", R"({"lan_ip":"192.168.1.20","up_kbit":5000,"down_kbit":8000,"note":"n"})"},
    {"log_retention", R"({"stream":"dns","retain_days":30,"size_cap_mb":512})"},
    {"dns_config", R"({"block_response":"nxdomain","custom_block_ip":"192.168.1.1","cache_size_mb":64})"},
    {"geoip_config", R"({"enabled":0,"mode":"allow","direction":"inbound"})"},
    {"attack_protection", R"({"syn_rate":50,"newconn_rate":100,"udp_rate":200,"auto_block_minutes":60})"},
    {"system_settings", R"({"ntp_server":"pool.ntp.org","commit_confirm_minutes":0})"},
    {"lan_iface", R"({"address":"192.168.1.1","prefix":24})"},
    {"vpn_identity", R"({"private_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","public_key":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=","listen_port":51820})"},
    {"shaping_config", R"({"enabled":0,"wan_up_kbit":10000,"wan_down_kbit":50000})"},
    {"integration_config", R"({"syslog_host":"192.0.2.1","syslog_port":514,"export_path":"/mnt/exports","snmp_community":"c"})"},
};

// Members each PUT of a table carries besides the probed one (an update of a bandwidth row
// names at least one cap).
struct PutWith {
  std::string_view table, body;
};
const PutWith kPutWith[] = {{"bandwidth_limit", R"({"up_kbit":5000})"}};

// Values that their column takes and a rule of the table refuses, with the reply's status
// and that rule's sentence (a part of it): the column's parser is not what decides them.
// method "" is both.
struct TableRule {
  std::string_view table, column, method, value;
  int status;
  std::string_view sentence;
};
constexpr std::string_view kExists = "That entry already exists.";
const TableRule kTableRules[] = {
    // a range forwards onto a range of the same size, and the base row's other port is one
    {"port_forward", "wan_port", "", R"(" 20000 - 20100 ")", 400, "differ in size"},
    {"port_forward", "lan_port", "", R"(" 20000 - 20100 ")", 400, "differ in size"},
    {"port_forward", "wan_port", "", R"("20100-20000")", 400, "differ in size"},
    {"port_forward", "lan_port", "", R"("20100-20000")", 400, "differ in size"},
    // the base row's pattern has no "*" (an update is checked with the stored pattern)
    {"dns_rule", "match_type", "", R"("wildcard")", 400, "wildcard must contain *"},
    {"dns_rule", "match_type", "", R"(" wildcard ")", 400, "wildcard must contain *"},
    // an update names at least one cap
    {"bandwidth_limit", "up_kbit", "PUT", "null", 400, "Set at least one"},
    {"bandwidth_limit", "up_kbit", "PUT", R"(" ")", 400, "Set at least one"},
    // the other keys' rows are there from the start
    {"mgmt_listener", "iface", "POST", R"("lan")", 400, kExists},
    {"mgmt_listener", "iface", "POST", R"(" lan ")", 400, kExists},
    {"log_retention", "stream", "POST", R"("traffic")", 400, kExists},
    {"log_retention", "stream", "POST", R"(" traffic ")", 400, kExists},
    {"log_retention", "stream", "POST", R"("audit")", 400, kExists},
    {"log_retention", "stream", "POST", R"(" audit ")", 400, kExists},
    // the WAN listener is not switched on while no admin has two-factor auth
    {"mgmt_listener", "enabled", "PUT", "1", 409, "Set up two-factor auth"},
    {"mgmt_listener", "enabled", "PUT", "true", 409, "Set up two-factor auth"},
    {"mgmt_listener", "enabled", "PUT", R"(" 1 ")", 409, "Set up two-factor auth"},
};

// A member left out of the body, where a value is named.
constexpr std::string_view kAbsent = "(absent)";

// Values a table's preparation replaces before its columns see them, with what is stored.
struct Filled {
  std::string_view table, column, method, value, stored;
};
const Filled kFilled[] = {
    // a block without a source is a manual one
    {"blocked_ip", "source", "POST", R"("")", "manual"},
    {"blocked_ip", "source", "POST", "null", "manual"},
    {"blocked_ip", "source", "POST", R"("   ")", "manual"},
    {"blocked_ip", "source", "POST", kAbsent, "manual"},
};
// Columns the box writes itself on a POST (an account's creation time).
const std::pair<std::string_view, std::string_view> kBoxWritesOnCreate[] = {{"admin_user", "created_utc"}};

// A sentence of the descriptions filled in as the parser fills it.
std::string Sentence(std::string_view sentence, std::string_view name, std::string_view value) {
  std::string out(sentence);
  if (auto i = out.find("{name}"); i != std::string::npos) out.replace(i, 6, name);
  if (auto i = out.find("{}"); i != std::string::npos) out.replace(i, 2, Quote(value));
  return out;
}

struct Probe {
  Json value;  // a discarded value: the member is left out of the body
  std::optional<store::SqlValue> stored;  // allowed: the value stored; else refused with:
  std::string refusal;
};

Probe Allowed(Json v, store::SqlValue stored) { return {std::move(v), std::move(stored), ""}; }
Probe Refused(Json v, std::string sentence) { return {std::move(v), std::nullopt, std::move(sentence)}; }

// The probes of a text column, its datatype's forms included.
std::vector<Probe> TextProbes(const store::ColumnDesc& c, const Json& base) {
  using store::Datatype;
  std::vector<Probe> p;
  const std::string control = store::SpacedName(c.name) + " must not contain control characters (line breaks, tabs and the like)";
  p.push_back(Refused("a\nb", control));
  p.push_back(Refused("a\tb", control));
  const store::SqlValue blank = c.Nullable() ? store::SqlValue(nullptr) : store::SqlValue(std::string());
  const auto blanks = [&](std::string refusal) {
    if (c.required) refusal = c.RequiredSentence();
    for (Json v : {Json(""), Json("   "), Json(nullptr)})
      p.push_back(refusal.empty() ? Allowed(v, blank) : Refused(v, refusal));
  };
  if (!c.choices.empty()) {
    const std::string refusal = c.ChoicesSentence();
    for (auto ch : c.choices) {
      p.push_back(Allowed(std::string(ch), std::string(ch)));
      p.push_back(Allowed(" " + std::string(ch) + " ", std::string(ch)));
      if (ToUpperASCII(ch) != ch) p.push_back(Refused(ToUpperASCII(ch), refusal));
    }
    p.push_back(Refused("bogus", refusal));
    blanks(refusal);
    return p;
  }
  const auto invalid = [&](std::string_view dflt, std::string_view v) {
    return Sentence(c.invalid_sentence.empty() ? dflt : c.invalid_sentence, c.name, v);
  };
  const std::string v6 = "{} is an IPv6 address; this box's firewall takes IPv4 here";
  switch (c.datatype) {
    case Datatype::Plain: {
      const std::string b = base.is_string() ? base.get<std::string>() : "text";
      p.push_back(Allowed("  " + b + " ", b));
      break;
    }
    case Datatype::PortOrRange: {
      const std::string s = "{name} {} must be a port 1\xe2\x80\x93" "65535 (or a range like 20000-20100)";
      p.push_back(Allowed("1", "1"));
      p.push_back(Allowed("65535", "65535"));
      p.push_back(Allowed("080", "80"));
      p.push_back(Allowed(8080, "8080"));
      p.push_back(Allowed(" 20000 - 20100 ", "20000-20100"));
      p.push_back(Allowed("20100-20000", "20000-20100"));  // in order, as the ruleset holds it
      p.push_back(Allowed("443-443", "443"));
      for (const char* bad : {"0", "65536", "80-", "1-2-3", "http"}) p.push_back(Refused(bad, Sentence(s, c.name, bad)));
      break;
    }
    case Datatype::IPAddress:
      p.push_back(Allowed(" 192.0.2.10 ", "192.0.2.10"));
      p.push_back(Allowed("2001:db8::10", "2001:db8::10"));
      p.push_back(Refused("host.example", invalid("{} is not a valid IP address", "host.example")));
      break;
    case Datatype::IPv4Address:
      p.push_back(Allowed(" 192.168.1.77 ", "192.168.1.77"));
      p.push_back(Refused("2001:db8::10", Sentence(v6, c.name, "2001:db8::10")));
      p.push_back(Refused("192.168.1.300", invalid("{} is not a valid IPv4 address", "192.168.1.300")));
      break;
    case Datatype::IPv4OrCIDR:
      p.push_back(Allowed("192.168.1.77", "192.168.1.77"));
      p.push_back(Allowed(" 192.168.7.0/24 ", "192.168.7.0/24"));
      p.push_back(Allowed("192.168.7.9/24", "192.168.7.0/24"));  // the network the ruleset holds
      p.push_back(Refused("2001:db8::/32", Sentence(v6, c.name, "2001:db8::/32")));
      p.push_back(Refused("192.168.7.0/33",
                          invalid("{} is not a valid IP or CIDR (e.g. 203.0.113.55 or 203.0.113.0/24)", "192.168.7.0/33")));
      break;
    case Datatype::IPv4CIDR:
      p.push_back(Allowed(" 192.168.7.0/24 ", "192.168.7.0/24"));
      p.push_back(Allowed("10.1.2.3/8", "10.0.0.0/8"));
      p.push_back(Refused("2001:db8::/32", Sentence(v6, c.name, "2001:db8::/32")));
      p.push_back(Refused("192.168.7.1", invalid("{} is not a valid CIDR (e.g. 192.168.1.0/24)", "192.168.7.1")));
      break;
    case Datatype::CIDRList:
      p.push_back(Allowed(" 10.20.0.0/24, ,10.21.0.0/24 ", "10.20.0.0/24, ,10.21.0.0/24"));
      p.push_back(Refused("10.20.0.0/24,10.21.0.0",
                          invalid("{} is not a valid subnet (comma-separated CIDRs, e.g. 10.20.0.0/24)", "10.21.0.0")));
      break;
    case Datatype::CountryCode: {
      const std::string s = "Country code must be exactly two letters (ISO 3166-1, e.g. IN)";
      p.push_back(Allowed(" de ", "de"));
      for (const char* bad : {"DEU", "1/", "\xc3\xa9"}) p.push_back(Refused(bad, s));
      blanks(s);
      return p;  // a blank code is refused, not stored
    }
    case Datatype::FeedURL:
      p.push_back(Allowed(" http://lists.example/a.txt ", "http://lists.example/a.txt"));
      p.push_back(Refused("ftp://lists.example/a.txt", "Feed URL must start with http:// or https://"));
      p.push_back(Refused("file:///etc/shadow", "Feed URL must start with http:// or https://"));
      break;
    case Datatype::WireGuardKey: {
      const std::string s = store::SpacedName(c.name) + " must be a WireGuard key (the base64 text of 32 bytes, 44 characters)";
      p.push_back(Allowed(" " + std::string(kKey2) + " ", std::string(kKey2)));
      p.push_back(Refused("c2hvcnQ=", s));
      p.push_back(Refused(std::string(kKey).substr(1), s));
      break;
    }
  }
  blanks("");
  return p;
}

// The probes of an integer or boolean column: its range's edges and one beyond.
std::vector<Probe> NumberProbes(const store::ColumnDesc& c, const Json& base) {
  std::vector<Probe> p;
  const std::string whole = std::string(c.name) + " must be a whole number";
  const std::string portSentence = "{name} {} must be a port 1\xe2\x80\x93" "65535 (or a range like 20000-20100)";
  const bool port = c.datatype == store::Datatype::PortOrRange;
  // A port field says what a port is, whatever else was sent.
  const auto notANumber = [&](std::string_view v) { return port ? Sentence(portSentence, c.name, v) : whole; };
  p.push_back(Refused("abc", notANumber("abc")));
  p.push_back(Refused(1.5, notANumber("1.5")));
  const store::SqlValue blank = store::SqlValue(nullptr);
  if (c.Nullable()) {
    p.push_back(Allowed(nullptr, blank));
    p.push_back(Allowed(" ", blank));
  } else {
    p.push_back(Refused(nullptr, c.RequiredSentence()));
    p.push_back(Refused("", c.RequiredSentence()));
  }
  if (c.type == store::ColumnType::Bool) {
    const std::string bit = std::string(c.name) + " must be 0 or 1 (or true or false)";
    p.push_back(Allowed(0, int64_t{0}));
    p.push_back(Allowed(1, int64_t{1}));
    p.push_back(Allowed(true, int64_t{1}));
    p.push_back(Allowed(false, int64_t{0}));
    p.push_back(Allowed(" 1 ", int64_t{1}));
    p.push_back(Refused(2, bit));
    p.push_back(Refused(-1, bit));
    p.push_back(Refused("yes", notANumber("yes")));
    return p;
  }
  if (!c.references.empty()) {  // a link: the row it names, as a number or its text
    p.push_back(Allowed(base, store::AsInt(base.get<int64_t>())));
    p.push_back(Allowed(" " + std::to_string(base.get<int64_t>()) + " ", base.get<int64_t>()));
    return p;
  }
  const auto out = [&](int64_t n) {
    const std::string digits = std::to_string(n);
    if (n < 0 && !c.negative_sentence.empty()) return Sentence(c.negative_sentence, c.name, digits);
    return Sentence(c.range_sentence, c.name, digits);
  };
  if (port) {
    p.push_back(Allowed(1, int64_t{1}));
    p.push_back(Allowed("+443", int64_t{443}));
    p.push_back(Refused(0, Sentence(portSentence, c.name, "0")));
    p.push_back(Refused(65536, Sentence(portSentence, c.name, "65536")));
    p.push_back(Refused("20000-20100", notANumber("20000-20100")));
    if (c.max >= 65535) p.push_back(Allowed(65535, int64_t{65535}));
    else p.push_back(Refused(c.max + 1, out(c.max + 1)));
    return p;
  }
  const int64_t b = base.is_number_integer() ? base.get<int64_t>() : 7;
  p.push_back(Allowed(" " + std::to_string(b) + " ", b));
  if (!c.negative_sentence.empty()) p.push_back(Refused(-1, out(-1)));
  if (c.min != INT64_MIN) {
    p.push_back(Allowed(c.min, c.min));
    p.push_back(Refused(c.min - 1, out(c.min - 1)));
  }
  if (c.max != INT64_MAX) {
    p.push_back(Allowed(c.max, c.max));
    p.push_back(Refused(c.max + 1, out(c.max + 1)));
  }
  return p;
}

// The member left out: refused on a new row when the column is required, else its
// default (NULL, or "" and 0 in a never-NULL column without one).
Probe Absent(const store::ColumnDesc& c) {
  if (c.required) return Refused(Json(Json::value_t::discarded), c.RequiredSentence());
  store::SqlValue d = c.DefaultValue();
  if (std::holds_alternative<std::nullptr_t>(d) && c.not_null)
    d = c.type == store::ColumnType::Text ? store::SqlValue(std::string()) : store::SqlValue(int64_t{0});
  return Allowed(Json(Json::value_t::discarded), d);
}

std::vector<Probe> ProbesOf(const store::ColumnDesc& c, const Json& base) {
  std::vector<Probe> p = c.type == store::ColumnType::Text ? TextProbes(c, base) : NumberProbes(c, base);
  if (c.name != "created_utc") p.push_back(Absent(c));  // a new row's time is the box's to write
  const std::string single = std::string(c.name) + " must be a single value, not a list or object";
  p.push_back(Refused(Json::array({1}), single));
  p.push_back(Refused(Json::object({{"a", 1}}), single));
  return p;
}

class ColumnValues : public ApiFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    ServeSignedIn();
    // The rows a probed row links to, and room for the keys the bases name.
    auto db = st->DB();
    db.Exec("INSERT INTO wan_ip (id,address,prefix,is_primary) VALUES (1,'203.0.113.2',29,1)");
    db.Exec("INSERT INTO vpn_peer (id,name,public_key,endpoint_host,remote_subnets,paired_utc) "
            "VALUES (1,'hub',?,'198.51.100.1','10.9.0.0/24','2026-01-01T00:00:00Z')",
            {std::string(kKey)});
    db.Exec("DELETE FROM mgmt_listener WHERE iface='wan'");
    db.Exec("DELETE FROM log_retention WHERE stream='dns'");
  }

  // Every row of the table, in order, as text.
  std::string Dump(std::string_view table) {
    std::string out;
    for (const auto& row : st->DB().Query("SELECT * FROM " + std::string(table) + " ORDER BY rowid")) {
      for (const auto& v : row) out += std::holds_alternative<std::nullptr_t>(v) ? "NULL|" : store::AsText(v) + "|";
      out += "\n";
    }
    return out;
  }
  int64_t AuditRows() { return store::AsInt((*st->DB().QueryRow("SELECT count(*) FROM audit_log"))[0]); }

  static bool Matches(std::string_view table, std::string_view column, std::string_view method, std::string_view value,
                      const std::string& t, const std::string& c, const std::string& m, const Json& v) {
    if (table != t || column != c || !(method.empty() || method == m)) return false;
    if (value == kAbsent || v.is_discarded()) return value == kAbsent && v.is_discarded();
    return ParseJSON(value) == v;
  }
  static const TableRule* RuleFor(const std::string& t, const std::string& c, const std::string& m, const Json& v) {
    for (const auto& r : kTableRules)
      if (Matches(r.table, r.column, r.method, r.value, t, c, m, v)) return &r;
    return nullptr;
  }
  static const Filled* FillFor(const std::string& t, const std::string& c, const std::string& m, const Json& v) {
    for (const auto& f : kFilled)
      if (Matches(f.table, f.column, f.method, f.value, t, c, m, v)) return &f;
    return nullptr;
  }

  // Sends body and checks the outcome against the probe. rowid: the row a PUT changes, or
  // 0 for a POST (the row it makes is then removed again, so every probe starts alike).
  void Check(const std::string& method, const std::string& path, const store::TableDesc& t,
             const store::ColumnDesc& c, const Probe& probe, const Json& body, int64_t rowid) {
    SCOPED_TRACE(method + " " + path + " " + MarshalJSON(body));
    const std::string before = Dump(t.name);
    const int64_t audits = AuditRows();
    const auto r = Admin(method, path, MarshalJSON(body));
    EXPECT_EQ(r.body.find("constraint"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(" IN ("), std::string::npos) << r.body;
    const std::string table(t.name), column(c.name);
    const TableRule* rule = RuleFor(table, column, method, probe.value);
    std::optional<store::SqlValue> want = probe.stored;
    if (const Filled* f = FillFor(table, column, method, probe.value)) want = std::string(f->stored);
    const std::string& refusal = probe.refusal;
    if (!want || rule) {
      EXPECT_EQ(r.status, rule ? rule->status : 400) << r.body;
      const std::string got = ParseJSON(r.body).value("error", std::string());
      if (rule) EXPECT_NE(got.find(rule->sentence), std::string::npos) << got;
      else EXPECT_EQ(got, refusal);
      EXPECT_EQ(Dump(t.name), before) << "a refused value changed the table";
      EXPECT_EQ(AuditRows(), audits) << "a refused value left an audit row";
      return;
    }
    ASSERT_EQ(r.status, method == "POST" ? 201 : 200) << r.body;
    EXPECT_EQ(AuditRows(), audits + 1);
    const Json reply = ParseJSON(r.body);
    if (!probe.value.is_discarded()) {
      // The audit row records the value as stored, not as sent.
      const Json detail = ParseJSON(store::AsText((*st->DB().QueryRow("SELECT detail FROM audit_log ORDER BY id DESC LIMIT 1"))[0]));
      if (!c.secret && !FillFor(table, column, method, probe.value)) {
        EXPECT_EQ(detail.value(column, Json("(missing)")), StoredJSON(*want)) << "audit detail " << detail.dump();
      }
      // A value stored in another form than sent is named in the reply.
      const auto* text = std::get_if<std::string>(&*want);
      const bool rewritten = text && c.datatype != store::Datatype::Plain && *text != store::TextForm(probe.value);
      EXPECT_EQ(reply.contains("stored") && reply["stored"].contains(column), rewritten) << r.body;
      if (rewritten) {
        EXPECT_EQ(reply["stored"][column], *text);
      }
    }
    const int64_t id = rowid ? rowid : store::AsInt((*st->DB().QueryRow("SELECT max(rowid) FROM " + std::string(t.name)))[0]);
    auto got = st->DB().QueryRow(fmt::format("SELECT {} FROM {} WHERE rowid=?", c.name, t.name), {id});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], *want) << "stored as " << (std::holds_alternative<std::nullptr_t>((*got)[0]) ? "NULL" : store::AsText((*got)[0]));
    if (!rowid) st->DB().Exec(fmt::format("DELETE FROM {} WHERE rowid=?", t.name), {id});
  }
};

TEST_P(ColumnValues, EachColumnTakesWhatItsParserGivesAndRefusesTheRestWithItsSentence) {
  const Resource* res = FindResource(GetParam());
  if (!res) res = FindSingleton(GetParam());
  ASSERT_TRUE(res);
  const store::TableDesc* t = store::FindTable(res->table);
  ASSERT_TRUE(t);
  Json base;
  for (const auto& b : kBases)
    if (b.table == t->name) base = ParseJSON(b.body);
  ASSERT_TRUE(base.is_object()) << "no base row for " << t->name;
  const std::string path = "/api/" + std::string(res->key);
  const bool list = res->shape == Shape::List;

  // The row each PUT goes over, and its values to put back after each probe.
  int64_t rowid = 1;
  std::string putPath = path;
  if (list) {
    auto r = Admin("POST", path, MarshalJSON(base));
    ASSERT_EQ(r.status, 201) << r.body;
    rowid = ParseJSON(r.body)["id"].get<int64_t>();
    putPath = path + "/" + (t->key == "id" ? std::to_string(rowid) : base[std::string(t->key)].get<std::string>());
  } else {
    auto r = Admin("PUT", path, MarshalJSON(base));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const auto stored = *st->DB().QueryRow("SELECT * FROM " + std::string(t->name) + " WHERE rowid=?", {rowid});

  for (const auto& c : t->columns) {
    if (c.server_set || (c.pk && t->key == "id")) continue;
    const Json b = base.contains(std::string(c.name)) ? base[std::string(c.name)] : Json();
    for (const auto& probe : ProbesOf(c, b)) {
      const bool boxWrites = std::find(std::begin(kBoxWritesOnCreate), std::end(kBoxWritesOnCreate),
                                       std::pair(t->name, c.name)) != std::end(kBoxWritesOnCreate);
      if (list && !boxWrites) {
        // A new row, its other members the base's; the one the PUT goes over is out of the
        // way meanwhile, so that a unique column or an overlap does not refuse it.
        st->DB().Exec("DELETE FROM " + std::string(t->name) + " WHERE rowid=?", {rowid});
        Json body = base;
        if (probe.value.is_discarded()) body.erase(std::string(c.name));
        else body[std::string(c.name)] = probe.value;
        Check("POST", path, *t, c, probe, body, 0);
        store::SqlArgs args(stored.begin(), stored.end());
        std::string marks;
        for (size_t i = 0; i < stored.size(); ++i) marks += i ? ",?" : "?";
        st->DB().Exec("INSERT INTO " + std::string(t->name) + " VALUES (" + marks + ")", args);
      }
      if (c.pk) continue;  // a PUT leaves the key as it is
      Json body = Json::object();
      for (const auto& w : kPutWith)
        if (w.table == t->name) body = ParseJSON(w.body);
      const size_t at = static_cast<size_t>(&c - t->columns.data());
      if (probe.value.is_discarded()) {
        // Another member as the base has it: the one left out keeps what is stored.
        for (auto it = base.begin(); it != base.end() && body.empty(); ++it)
          if (it.key() != c.name && it.key() != t->key && it.key() != "password") body[it.key()] = *it;
        if (!body.empty()) Check("PUT", putPath, *t, c, Allowed(probe.value, stored[at]), body, rowid);
        continue;
      }
      body[std::string(c.name)] = probe.value;
      Check("PUT", putPath, *t, c, probe, body, rowid);
      // The row as it was, for the next probe.
      st->DB().Exec(fmt::format("UPDATE {} SET {}=? WHERE rowid=?", t->name, c.name),
                    {stored[at], rowid});
    }
  }
}

std::vector<std::string> WritableResources() {
  std::vector<std::string> out;
  for (const auto& r : AllResources())
    if (!r.readonly) out.emplace_back(r.key);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Resources, ColumnValues, ::testing::ValuesIn(WritableResources()),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& ch : n)
                             if (ch == '/' || ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace brx::api::testing
