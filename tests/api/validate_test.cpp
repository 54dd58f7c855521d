/*
 * Table-driven tests for the row checks that guard what an API write may store, and for the
 * sentences shown when a write is refused. Each case pairs a resource table with a JSON body and
 * the exact refusal text expected from validateRow, where empty text means the row passes.
 * checkRequired is tested on its own, since validateRow passes a row that just leaves a required
 * column out. humanizeErr turns store or ruleset failures into reply sentences, choosing the
 * ruleset sentence by the error's type rather than its text. commafy formats whole numbers in
 * comma-separated groups of three digits.
 */
#include "api/validate.h"

#include <gtest/gtest.h>

#include "api/capacity_guard.h"
#include "apply/refusal.h"
#include "common/error.h"

namespace brx::api {
namespace {

// One validateRow expectation; cases run in order and share no state, so a case can be added
// anywhere in kCases.
struct Case {
  // The resource name, which picks the column rules: the same field can take different values per
  // table, e.g. proto takes tcp or udp for port_forward but also any for vpn_acl.
  std::string table;
  // Most bodies hold only the field under test: validateRow passes a row that leaves other columns
  // out, as {"wan_port":8080} shows, while a required column sent as null or blank is refused as
  // missing.
  std::string body;  // JSON object
  // Compared byte for byte with the refusal, so a change to any sentence, punctuation included,
  // must be made here too.
  std::string want;  // "" = passes
};

// A good row per resource, then each refusal with its exact sentence.
const std::vector<Case> kCases = {
    // port_forward
    {"port_forward", R"({"wan_ip_id":1,"proto":"tcp","wan_port":443,"lan_host":"192.168.1.10","lan_port":"8443"})", ""},
    {"port_forward", R"({"wan_port":"20000-20100","lan_port":"20000-20100"})", ""},
    {"port_forward", R"({"wan_port":8080})", ""},
    {"port_forward", R"({"wan_port":0})", "wan_port \"0\" must be a port 1\xe2\x80\x93" "65535 (or a range like 20000-20100)"},
    {"port_forward", R"({"wan_port":"65536"})", "wan_port \"65536\" must be a port 1\xe2\x80\x93" "65535 (or a range like 20000-20100)"},
    {"port_forward", R"({"wan_port":"80-"})", "wan_port \"80-\" must be a port 1\xe2\x80\x93" "65535 (or a range like 20000-20100)"},
    {"port_forward", R"({"lan_port":"1-2-3"})", "lan_port \"1-2-3\" must be a port 1\xe2\x80\x93" "65535 (or a range like 20000-20100)"},
    {"port_forward", R"({"lan_host":"nas.local"})", "\"nas.local\" is not a valid IP address"},
    {"port_forward", R"({"lan_host":""})", "A required field is missing: lan_host"},
    {"port_forward", R"({"lan_host":null})", "A required field is missing: lan_host"},
    {"port_forward", R"({"lan_host":"2001:db8::10"})", "\"2001:db8::10\" is an IPv6 address; this box's firewall takes IPv4 here"},
    {"port_forward", R"({"proto":"udp"})", ""},
    {"port_forward", R"({"proto":"any"})", "Protocol must be tcp or udp"},
    {"port_forward", R"({"proto":"TCP"})", "Protocol must be tcp or udp"},
    // a choice is compared trimmed, and a blank one is no choice
    {"port_forward", R"({"proto":" tcp"})", ""},
    {"port_forward", R"({"proto":""})", "A required field is missing: proto"},
    {"port_forward", R"({"proto":null})", "A required field is missing: proto"},
    {"blocked_ip", R"({"source":["auto"]})", "source must be a single value, not a list or object"},
    {"blocked_ip", R"({"source":7})", "Source must be auto or manual"},
    {"admin_user", R"({"role":" readonly "})", ""},
    {"admin_user", R"({"role":"root"})", "Role must be admin or readonly"},
    {"vpn_acl", R"({"proto":"any"})", ""},
    {"vpn_acl", R"({"proto":"icmp"})", "Protocol must be tcp, udp, or any"},
    {"dns_rule", R"({"kind":"deny"})", "Kind must be allow or block"},
    {"geoip_config", R"({"direction":"outbound"})", "Direction must be inbound or both"},
    {"system_settings", R"({"ipv6_mode":"on"})", "IPv6 mode must be block or filter"},
    {"port_forward", R"({"note":"web\nserver"})", "note must not contain control characters (line breaks, tabs and the like)"},
    {"port_forward", R"({"note":"nul\u0000byte"})", "note must not contain control characters (line breaks, tabs and the like)"},
    {"port_forward", R"({"note":"line\u2028sep"})", "note must not contain control characters (line breaks, tabs and the like)"},
    {"port_forward", R"({"wan_ip_id":1.5})", "wan_ip_id must be a whole number"},
    {"port_forward", R"({"wan_ip_id":[1]})", "wan_ip_id must be a single value, not a list or object"},
    {"port_forward", R"({"enabled":2})", "enabled must be 0 or 1 (or true or false)"},
    {"port_forward", R"({"enabled":true,"snat_consistent":"0"})", ""},
    // wan_ip and LAN
    {"wan_ip", R"({"address":"203.0.113.5","prefix":29,"gateway":"203.0.113.1"})", ""},
    {"wan_ip", R"({"address":"2001:db8::1"})", "\"2001:db8::1\" is an IPv6 address; this box's firewall takes IPv4 here"},
    // the address of an interface is one address, never a prefix
    {"wan_ip", R"({"address":"203.0.113.0/33"})", "\"203.0.113.0/33\" is not a valid IPv4 address"},
    {"wan_ip", R"({"address":"203.0.113.0/24"})", "\"203.0.113.0/24\" is not a valid IPv4 address"},
    {"wan_ip", R"({"gateway":"gw.example"})", "\"gw.example\" is not a valid IPv4 address"},
    {"wan_ip", R"({"prefix":33})", "Prefix length must be between 0 and 32"},
    {"wan_ip", R"({"prefix":"24"})", ""},
    {"wan_ip", R"({"prefix":" 33"})", "Prefix length must be between 0 and 32"},
    {"wan_ip", R"({"prefix":"abc"})", "prefix must be a whole number"},
    {"lan_iface", R"({"address":"192.168.1.1","prefix":24})", ""},
    {"lan_iface", R"({"address":"fd00::1"})", "\"fd00::1\" is an IPv6 address; this box's firewall takes IPv4 here"},
    {"lan_subnet", R"({"address":"10.1.0.1","prefix":24,"dhcp_start":"10.1.0.100","dhcp_end":"10.1.0.200"})", ""},
    {"lan_subnet", R"({"dhcp_start":"10.1.0.300"})", "\"10.1.0.300\" is not a valid IPv4 address"},
    // blocked_ip, never_block, threat rules
    {"blocked_ip", R"({"address":"203.0.113.9"})", ""},
    {"blocked_ip", R"({"address":"203.0.113.0/24"})", ""},
    {"blocked_ip", R"({"address":"2001:db8::9"})", "\"2001:db8::9\" is an IPv6 address; this box's firewall takes IPv4 here"},
    {"blocked_ip", R"({"address":"203.0.113.0/33"})", "\"203.0.113.0/33\" is not a valid IP or CIDR (e.g. 203.0.113.55 or 203.0.113.0/24)"},
    {"blocked_ip", R"({"reason":"scan\r\nX-Injected: 1"})", "reason must not contain control characters (line breaks, tabs and the like)"},
    {"never_block", R"({"cidr":"192.168.0.0/16","note":"office"})", ""},
    {"never_block", R"({"cidr":"192.168.0.1"})", "\"192.168.0.1\" is not a valid CIDR (e.g. 192.168.1.0/24)"},
    {"never_block", R"({"cidr":"2001:db8::/32"})", "\"2001:db8::/32\" is an IPv6 address; this box's firewall takes IPv4 here"},
    {"threat_ip_rule", R"({"kind":"allow","cidr":"198.51.100.0/24"})", ""},
    {"threat_ip_rule", R"({"cidr":"2001:db8::/48"})", "\"2001:db8::/48\" is an IPv6 address; this box's firewall takes IPv4 here"},
    // geoip
    {"geoip_country", R"({"cc":"in","enabled":1})", ""},
    {"geoip_country", R"({"cc":"IND"})", "Country code must be exactly two letters (ISO 3166-1, e.g. IN)"},
    {"geoip_country", R"({"cc":""})", "A required field is missing: cc"},
    {"geoip_country", R"({"cc":"1/"})", "Country code must be exactly two letters (ISO 3166-1, e.g. IN)"},
    {"geoip_country", "{\"cc\":\"\xc3\xa9\"}", "Country code must be exactly two letters (ISO 3166-1, e.g. IN)"},
    // feeds
    {"dns_feed", R"({"name":"Ads","category":"ads","url":"https://lists.example/ads.txt"})", ""},
    {"dns_feed", R"({"url":"file:///etc/shadow"})", "Feed URL must start with http:// or https://"},
    {"threat_ip_feed", R"({"url":"ftp://x.example/list"})", "Feed URL must start with http:// or https://"},
    {"dns_feed", R"({"name":"Ads\n  - evil: yes"})", "name must not contain control characters (line breaks, tabs and the like)"},
    // dns rules and clients
    {"dns_rule", R"({"kind":"block","pattern":"ads.example.com"})", ""},
    {"dns_rule", R"({"pattern":"no-dot"})", "not a valid domain"},
    {"dns_rule", R"({"pattern":"*.example.com","match_type":"wildcard"})", ""},
    {"dns_rule", R"({"pattern":"example.com","match_type":"wildcard"})", "wildcard must contain *"},
    {"dns_rule", R"({"pattern":"||ads^","match_type":"adblock"})", ""},
    {"dns_rule", R"({"pattern":"ads","match_type":"adblock"})", "not adblock syntax"},
    {"dns_rule", R"({"pattern":"/^ads[0-9]+\\./","match_type":"regex"})", ""},
    {"dns_rule", R"({"pattern":"/(ads/","match_type":"regex"})", "invalid regex: missing ): (ads"},
    {"dns_client", R"({"name":"Kids tablet","identifier":"192.168.1.50","identifier_type":"ip"})", ""},
    {"dns_client", R"({"name":"tab\tlet"})", "name must not contain control characters (line breaks, tabs and the like)"},
    // dns_config
    {"dns_config", R"({"block_response":"custom_ip","custom_block_ip":"192.168.1.1"})", ""},
    {"dns_config", R"({"block_response":"custom"})", "Block response must be nxdomain, refused, zero_ip, or custom_ip"},
    {"dns_config", R"({"custom_block_ip":"::1"})", "\"::1\" is an IPv6 address; this box's firewall takes IPv4 here"},
    // bandwidth
    {"bandwidth_limit", R"({"lan_ip":"192.168.1.20/32","up_kbit":5000})", ""},
    {"bandwidth_limit", R"({"lan_ip":"192.168.1.300","up_kbit":1})", "\"192.168.1.300\" is not a valid IP address"},
    {"bandwidth_limit", R"({"lan_ip":"192.168.1.20","up_kbit":0})", "A bandwidth cap must be at least 1 kbit/s \xe2\x80\x94 leave the field blank for no cap"},
    {"bandwidth_limit", R"({"lan_ip":"192.168.1.20","down_kbit":-5})", "Bandwidth caps cannot be negative"},
    {"bandwidth_limit", R"({"lan_ip":"192.168.1.20","up_kbit":null,"down_kbit":null})", "Set at least one of upload or download cap (kbit/s), or remove the row"},
    {"bandwidth_limit", R"({"lan_ip":"2001:db8::5","up_kbit":100})", "\"2001:db8::5\" is an IPv6 address; this box's firewall takes IPv4 here"},
    // attack protection
    {"attack_protection", R"({"enabled":1,"syn_rate":50,"newconn_rate":100,"udp_rate":200})", ""},
    {"attack_protection", R"({"syn_rate":0})", "SYN rate must be at least 1 per second (0 would leave the SYN flood meter out)"},
    {"attack_protection", R"({"newconn_rate":"0"})", "New-connection rate must be at least 1 per second (0 would leave the connection flood meter out)"},
    {"attack_protection", R"({"udp_rate":-1})", "UDP rate must be at least 1 per second (0 would leave the UDP flood meter out)"},
    // a boolean is stored as 1 or 0, so false is the 0 it becomes
    {"attack_protection", R"({"syn_rate":false})", "SYN rate must be at least 1 per second (0 would leave the SYN flood meter out)"},
    {"attack_protection", R"({"udp_rate":true})", ""},
    {"bandwidth_limit", R"({"lan_ip":"192.168.1.20","up_kbit":false})", "A bandwidth cap must be at least 1 kbit/s \xe2\x80\x94 leave the field blank for no cap"},
    {"attack_protection", R"({"syn_rate":12117622963692007877})", "syn_rate must be a whole number"},
    {"attack_protection", R"({"syn_rate":9223372036854775807})", ""},
    // text is checked as the number it is stored as: trimmed, without a leading "+"
    {"attack_protection", R"({"syn_rate":"+0"})", "SYN rate must be at least 1 per second (0 would leave the SYN flood meter out)"},
    {"system_settings", R"({"commit_confirm_minutes":" -00000000017366896"})", "Commit-confirm minutes cannot be negative (use 0 to turn the auto-revert window off)"},
    {"system_settings", R"({"commit_confirm_minutes":" 5 "})", ""},
    {"vpn_identity", R"({"listen_port":" 65535"})", "listen_port \"65535\" must be a port 1\xe2\x80\x93" "65534 (the pairing port is listen_port+1)"},
    {"mgmt_listener", R"({"rate_limit":false})", "Login rate limit must be at least 1 per minute (0 would keep the WAN listener closed)"},
    // management listeners
    {"mgmt_listener", R"({"port":8443,"rate_limit":5})", ""},
    {"mgmt_listener", R"({"rate_limit":-1})", "Login rate limit cannot be negative"},
    {"mgmt_listener", R"({"rate_limit":0})", "Login rate limit must be at least 1 per minute (0 would keep the WAN listener closed)"},
    {"mgmt_listener", R"({"port":70000})", "port \"70000\" must be a port 1\xe2\x80\x93" "65535 (or a range like 20000-20100)"},
    // system settings
    {"system_settings", R"({"ntp_server":"time.example.net","commit_confirm_minutes":0})", ""},
    {"system_settings", R"({"commit_confirm_minutes":-1})", "Commit-confirm minutes cannot be negative (use 0 to turn the auto-revert window off)"},
    {"system_settings", R"({"ntp_server":"pool.ntp.org\nNTP=evil"})", "ntp server must not contain control characters (line breaks, tabs and the like)"},
    // VPN
    {"vpn_identity", R"({"listen_port":51820,"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","private_key":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="})", ""},
    {"vpn_identity", R"({"listen_port":65535})", "listen_port \"65535\" must be a port 1\xe2\x80\x93" "65534 (the pairing port is listen_port+1)"},
    {"vpn_identity", R"({"private_key":"c2hvcnQ="})", "private key must be a WireGuard key (the base64 text of 32 bytes, 44 characters)"},
    {"vpn_peer", R"({"name":"branch","public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","endpoint_host":"198.51.100.7","endpoint_port":51820,"remote_subnets":"10.20.0.0/24, ,10.21.0.0/24"})", ""},
    {"vpn_peer", R"({"public_key":"not a key"})", "public key must be a WireGuard key (the base64 text of 32 bytes, 44 characters)"},
    {"vpn_peer", R"({"name":"branch\n[Peer]"})", "name must not contain control characters (line breaks, tabs and the like)"},
    {"vpn_peer", R"({"endpoint_host":"vpn.example.com"})", "\"vpn.example.com\" is not a valid IP address"},
    {"vpn_peer", R"({"remote_subnets":"10.20.0.0/24,10.21.0.0"})", "\"10.21.0.0\" is not a valid subnet (comma-separated CIDRs, e.g. 10.20.0.0/24)"},
    {"vpn_acl", R"({"peer_id":1,"direction":"inbound","src_cidr":"10.20.0.0/24","dst_ip":"192.168.1.10","proto":"tcp","dst_port":"22"})", ""},
    {"vpn_acl", R"({"src_cidr":"10.20.0.1"})", "\"10.20.0.1\" is not a valid source CIDR (e.g. 10.0.0.0/24)"},
    {"vpn_acl", R"({"dst_ip":"fd00::10"})", "\"fd00::10\" is an IPv6 address; this box's firewall takes IPv4 here"},
    // integration
    {"integration_config", R"({"syslog_host":"192.0.2.1","syslog_port":514})", ""},
    {"integration_config", R"({"syslog_host":"logs.example"})", "\"logs.example\" is not a valid IP address"},
    // any table
    {"dns_client", R"({"action":"maybe"})", "Override action must be allow or block"},
};

// Cases 20000-20100 and 12117622963692007877 show the numeric rules: a port range needs both ends
// in 1 to 65535, and an integer above 9223372036854775807 (the largest int64) is refused as not a
// whole number, while that largest value itself passes.
TEST(ValidateRow, TableOfCases) {
  // EXPECT_EQ rather than ASSERT_EQ, so one failing case does not hide the failures of the cases
  // after it.
  for (const auto& c : kCases) {
    // Adds the table and raw body to any failure message, since the loop otherwise gives every
    // case the same source location.
    SCOPED_TRACE(c.table + " " + c.body);
    // The body is parsed fresh for each case; validateRow yields an empty optional when the row
    // passes, or the first refusal sentence it reaches.
    auto got = validateRow(c.table, ParseJSON(c.body));
    // value_or("") maps "no refusal" onto the empty want, so passing and refused cases share one
    // comparison.
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

// checkRequired reports one missing column per call, and treats a column that is absent, null, or
// blank after trimming as missing.
TEST(CheckRequired, NamesTheFirstRequiredColumnLeftOutNullOrBlank) {
  // Holds every port_forward column the test expects except wan_port, so wan_port is the only one
  // that can be reported.
  const std::string full = R"("wan_ip_id":1,"proto":"tcp","lan_host":"1.2.3.4","lan_port":"80")";
  // With wan_port left out entirely, the refusal names it.
  EXPECT_EQ(checkRequired("port_forward", ParseJSON("{" + full + "}")).value_or(""),
            "A required field is missing: wan_port");
  // Whitespace only, JSON null and the empty string must each give the same refusal as leaving the
  // key out; the streamed v labels which of the three failed.
  for (const char* v : {R"("  ")", "null", R"("")"})
    EXPECT_EQ(checkRequired("port_forward", ParseJSON("{" + full + R"(,"wan_port":)" + v + "}")).value_or(""),
              "A required field is missing: wan_port")
        << v;
  // With wan_port set, nothing is missing and the optional is empty, which EXPECT_FALSE reads
  // through the optional's bool conversion.
  EXPECT_FALSE(checkRequired("port_forward", ParseJSON("{" + full + R"(,"wan_port":8080})")));
  // A vpn_acl body holding only peer_id is refused naming direction, so one name is reported even
  // when more columns could be absent.
  EXPECT_EQ(checkRequired("vpn_acl", ParseJSON(R"({"peer_id":1})")).value_or(""), "A required field is missing: direction");
  // An empty wan_ip row names address, the column its refusal reports first.
  EXPECT_EQ(checkRequired("wan_ip", ParseJSON("{}")).value_or(""), "A required field is missing: address");
  // A text key names its row: a new row needs it.
  EXPECT_EQ(checkRequired("geoip_country", ParseJSON("{}")).value_or(""), "A required field is missing: cc");
}

// humanizeErr takes either raw text or an error object and returns the sentence a reply shows.
TEST(HumanizeErr, ConstraintAndRulesetSentences) {
  // A UNIQUE failure is worded as a duplicate without quoting the table or column from the store's
  // message.
  EXPECT_EQ(humanizeErr("UNIQUE constraint failed: wan_ip.address"), "That entry already exists.");
  // No other constraint's text reaches a reply: every value was its column's to refuse.
  for (const char* schema : {"NOT NULL constraint failed: port_forward.lan_host (SQLITE_CONSTRAINT_NOTNULL)",
                             "CHECK constraint failed: proto IN ('tcp','udp')"})
    EXPECT_EQ(humanizeErr(schema), "The change could not be stored: a value is not one the field takes.");
  // A foreign key failure points the user at the linked item instead of the store's own text.
  EXPECT_EQ(humanizeErr("FOREIGN KEY constraint failed"),
            "That references something that does not exist (check the linked item).");
  // The ruleset sentence goes by the error's type: nft's verdict, never a text that
  // merely mentions nft (the staged file's path, a failed start of the program).
  EXPECT_EQ(humanizeErr(apply::RulesetRefused("nft validate failed (nothing applied): exit status 1: Error: syntax error")),
            "The change did not apply \xe2\x80\x94 the resulting firewall ruleset was invalid and was rejected. Your "
            "configuration was rolled back; nothing changed. Check the addresses/ports you entered.");
  // Both texts mention nft or the staged ruleset file, yet neither is a RulesetRefused, so each
  // must come back unchanged: the ruleset sentence is chosen by type, and matching on text would
  // hide a failed program start or a full disk behind a claim that the ruleset was invalid.
  for (const char* plain : {"nft validate failed (nothing applied): exec: \"nft\": Too many open files",
                            "write /var/lib/brx/ruleset.nft.staged: No space left on device"}) {
    // Wrapped in a plain Error, the message is returned as is.
    EXPECT_EQ(humanizeErr(Error(plain)), plain);
    // Passed as bare text, the same message is also returned as is, so the text overload does no
    // nft keyword matching either.
    EXPECT_EQ(humanizeErr(plain), plain);
  }
  // Text that matches no constraint pattern passes through verbatim.
  EXPECT_EQ(humanizeErr("snapshot: disk full"), "snapshot: disk full");
}

// commafy inserts a comma before every group of three digits counted from the right.
TEST(Commafy, GroupsOfThree) {
  // Zero is printed as a single digit, not an empty string.
  EXPECT_EQ(commafy(0), "0");
  // Three digits make one group, so no comma appears.
  EXPECT_EQ(commafy(999), "999");
  // The fourth digit starts a second group: 1000 becomes 1,000.
  EXPECT_EQ(commafy(1000), "1,000");
  // 1200000 has seven digits, grouped as 1, 200, 000, giving two commas.
  EXPECT_EQ(commafy(1200000), "1,200,000");
  // The minus sign stays in front of the first group and is never followed by a comma.
  EXPECT_EQ(commafy(-1234), "-1,234");
  // The magnitude of INT64_MIN, 9223372036854775808, is one more than INT64_MAX and cannot be held
  // as a positive int64, yet the expected text prints every digit in groups.
  EXPECT_EQ(commafy(INT64_MIN), "-9,223,372,036,854,775,808");
}

}  // namespace
}  // namespace brx::api
