/*
 * Checks the AGH renderer in three ways. AGHConfig output is compared with golden files. It is
 * also parsed back through python3's YAML loader to check its values, and searched for exact lines
 * covering block modes, clamped numbers, bind addresses and credentials. Stored values that would
 * add YAML keys or lines are shown to be dropped and logged. aghUserRule and AGHUserRules are
 * checked case by case as they turn DNS rules, clients and hybrid blocks into filter-rule strings.
 * The YAML checks skip rather than fail when python3 or its yaml module is absent.
 */
#include "render/agh.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "support/skip.h"

namespace brx::render {
namespace {

// BRX_SOURCE_DIR makes the path absolute, so the fixtures are found whatever the working directory
// of the test run is.
std::string FixturePath(const std::string& name) { return std::string(BRX_SOURCE_DIR) + "/tests/fixtures/agh/" + name; }

// Compares with a golden file; BRX_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  // Only the exact value "1" rewrites; "0", "true" or any other value still compares.
  const char* update = std::getenv("BRX_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    // The rewrite returns without comparing, so a run that updates the golden files always passes
    // this check.
    fs::WriteFileAtomic(FixturePath(name), got);
    return;
  }
  auto want = fs::ReadFile(FixturePath(name));
  // ASSERT_TRUE returns from this helper only, so the calling test goes on after a missing golden
  // file.
  ASSERT_TRUE(want) << "missing golden file " << FixturePath(name);
  EXPECT_EQ(got, *want) << "golden " << name;
}

// The document as python's YAML loader reads it, handed back as JSON.
Json LoadYAML(const std::string& text) {
  // The document goes to python3 on stdin, and the parsed value comes back as JSON on stdout and
  // is read with ParseJSON.
  exec::RealRunner run;
  exec::Result r;
  try {
    r = run.Run(Ctx(), exec::Cmd{{"python3", "-c",
                                  "import json,sys,yaml\n"
                                  "print(json.dumps(yaml.safe_load(sys.stdin)))"},
                                 text});
  } catch (const std::exception& e) {
    // The "__skip" key is the sentinel LOAD_YAML_OR_SKIP looks for; it also covers python3 being
    // absent, which the runner reports by throwing.
    return Json{{"__skip", std::string("python3 not runnable: ") + e.what()}};
  }
  // Only a non-zero exit whose stderr names the missing yaml module counts as a missing
  // prerequisite; any other error is a real failure.
  if (r.status != 0 && r.err.find("No module named 'yaml'") != std::string::npos)
    return Json{{"__skip", "python3-yaml is not installed"}};
  if (!r.Ok()) ADD_FAILURE() << "YAML parse failed: " << r.err << "\n" << text;
  // After a failure has been recorded, an empty Json is returned so that the caller's lookups
  // still have a value to index.
  return r.Ok() ? ParseJSON(r.out) : Json();
}

// Declares var in the caller's scope so the lines after it can use the parsed document, and skips
// the test with the sentinel's reason when one came back.
#define LOAD_YAML_OR_SKIP(var, text)                        \
  Json var = LoadYAML(text);                                \
  if (var.is_object() && var.contains("__skip")) BRX_SKIP(kPrerequisite) << var["__skip"].get<std::string>()

// Each test starts from these values and changes one field at a time: query log on, anonymisation
// off, a 16 MB cache.
store::Intent BaseIntent() {
  store::Intent in;
  in.DNSConfig.BlockResponse = "nxdomain";
  in.DNSConfig.CacheSizeMB = 16;
  in.DNSConfig.RateLimitQPS = 20;
  in.DNSConfig.QueryLog = 1;
  in.DNSConfig.QueryLogAnon = 0;
  in.DNSConfig.DefaultRefreshHours = 24;
  return in;
}

// A fixed credential whose user and hash must appear verbatim in the users list.
const AGHAuth kAuth{"brx", "$2b$10$abcdefghijklmnopqrstuu0123456789ABCDEFGHIJKLMNOPQRSTU"};

// Passing {""} as the bind list stands for a LAN with no address yet.
TEST(AGHConfig, GoldenDocuments) {
  store::Intent in = BaseIntent();
  // What `render` prints for a box whose LAN has no address yet, without a credential.
  ExpectGolden("render_no_lan.yaml", AGHConfig(in, {""}));

  // The second golden switches on the remaining branches in one file: custom_ip with an address,
  // anonymised logging, two bind hosts and a credential.
  in.DNSConfig.BlockResponse = "custom_ip";
  in.DNSConfig.CustomBlockIP = "192.168.1.1";
  in.DNSConfig.QueryLogAnon = 1;
  ExpectGolden("apply_custom_ip.yaml", AGHConfig(in, {"192.168.1.1", "10.30.0.1"}, kAuth));
}

TEST(AGHConfig, ParsesAsYAMLWithTheExpectedValues) {
  store::Intent in = BaseIntent();
  in.DNSConfig.BlockResponse = "custom_ip";
  std::string text = AGHConfig(in, {"192.168.1.1", "10.30.0.1"}, kAuth);
  LOAD_YAML_OR_SKIP(doc, text);
  // The web interface is always bound to loopback port 3000.
  EXPECT_EQ(doc["http"]["address"], "127.0.0.1:3000");
  ASSERT_EQ(doc["users"].size(), 1u);
  EXPECT_EQ(doc["users"][0]["name"], kAuth.user);
  EXPECT_EQ(doc["users"][0]["password"], kAuth.password_hash);
  // Loopback always comes first, then the given addresses in their given order.
  EXPECT_EQ(doc["dns"]["bind_hosts"], Json::array({"127.0.0.1", "192.168.1.1", "10.30.0.1"}));
  EXPECT_EQ(doc["dns"]["upstream_dns"], Json::array({"127.0.0.1:5356"}));
  // CacheSizeMB is written in bytes: 16 × 1048576 = 16777216.
  EXPECT_EQ(doc["dns"]["cache_size"], 16 * 1048576);
  EXPECT_EQ(doc["filtering"]["blocking_mode"], "custom_ip");
  EXPECT_EQ(doc["filtering"]["blocking_ipv4"], "0.0.0.0");
  EXPECT_EQ(doc["filtering"]["blocking_ipv6"], "::");
  EXPECT_EQ(doc["schema_version"], 28);

  // Without a credential the users list is empty, and nxdomain mode writes no blocking_ipv4 key.
  LOAD_YAML_OR_SKIP(bare, AGHConfig(BaseIntent(), {}));
  EXPECT_EQ(bare["users"], Json::array());
  EXPECT_EQ(bare["dns"]["bind_hosts"], Json::array({"127.0.0.1"}));
  EXPECT_FALSE(bare["filtering"].contains("blocking_ipv4"));
}

// Maps the stored response to the written blocking_mode. zero_ip becomes null_ip and ignores its
// IP. The match is case-sensitive, so "Refused" and the empty value fall back to nxdomain.
TEST(AGHConfig, BlockModes) {
  struct Case {
    const char* response;
    const char* custom_ip;
    const char* mode;
    const char* ipv4;  // nullptr: no blocking_ipv4/ipv6 lines
  } cases[] = {
      {"refused", "", "refused", nullptr},
      {"zero_ip", "1.2.3.4", "null_ip", nullptr},
      {"custom_ip", "", "custom_ip", "0.0.0.0"},
      {"custom_ip", "10.0.0.9", "custom_ip", "10.0.0.9"},
      {"nxdomain", "", "nxdomain", nullptr},
      {"", "", "nxdomain", nullptr},
      {"Refused", "", "nxdomain", nullptr},
  };
  for (const auto& c : cases) {
    store::Intent in = BaseIntent();
    in.DNSConfig.BlockResponse = c.response;
    in.DNSConfig.CustomBlockIP = c.custom_ip;
    std::string text = AGHConfig(in, {});
    // The leading newline and two-space indent pin the key to its own line inside a section, not
    // to a substring elsewhere.
    EXPECT_NE(text.find(std::string("\n  blocking_mode: ") + c.mode + "\n"), std::string::npos) << c.response;
    if (c.ipv4) {
      // blocking_ipv6 is always the quoted "::" and immediately follows blocking_ipv4.
      EXPECT_NE(text.find(std::string("\n  blocking_ipv4: ") + c.ipv4 + "\n  blocking_ipv6: \"::\"\n"),
                std::string::npos)
          << c.response;
    } else {
      // "blocking_ipv" catches both the ipv4 and the ipv6 key.
      EXPECT_EQ(text.find("blocking_ipv"), std::string::npos) << c.response;
    }
  }
}

// The cache has a 4 MB floor: 0 and 4 both give 4 × 1048576 = 4194304, while 64 gives 67108864.
// Refresh hours below 1, such as 0 or -3, become 1.
TEST(AGHConfig, NumbersAndSwitches) {
  struct Case {
    int64_t cache_mb, refresh_hours;
    const char* cache_line;
    const char* interval_line;
  } cases[] = {
      {0, 0, "  cache_size: 4194304\n", "  filters_update_interval: 1\n"},
      {4, -3, "  cache_size: 4194304\n", "  filters_update_interval: 1\n"},
      {64, 12, "  cache_size: 67108864\n", "  filters_update_interval: 12\n"},
  };
  for (const auto& c : cases) {
    store::Intent in = BaseIntent();
    in.DNSConfig.CacheSizeMB = c.cache_mb;
    in.DNSConfig.DefaultRefreshHours = c.refresh_hours;
    std::string text = AGHConfig(in, {});
    EXPECT_NE(text.find(c.cache_line), std::string::npos) << c.cache_mb;
    EXPECT_NE(text.find(c.interval_line), std::string::npos) << c.refresh_hours;
  }
  store::Intent in = BaseIntent();
  in.DNSConfig.QueryLog = 2;  // only exactly 1 counts as on
  in.DNSConfig.QueryLogAnon = 1;
  // A rate limit of 0 is written as 0, not clamped.
  in.DNSConfig.RateLimitQPS = 0;
  std::string text = AGHConfig(in, {});
  // QueryLog 2 turns logging off, while anonymisation is set on its own.
  EXPECT_NE(text.find("querylog:\n  enabled: false\n"), std::string::npos);
  EXPECT_NE(text.find("  anonymize_client_ip: true\n"), std::string::npos);
  EXPECT_NE(text.find("  ratelimit: 0\n"), std::string::npos);
}

// An empty intent has no bind addresses. Of the three subnets, only "on" is both enabled and
// addressed, so the result is the LAN followed by 10.30.0.1.
TEST(AGHConfig, ApplyBindAddresses) {
  store::Intent in;
  EXPECT_TRUE(AGHBindAddrs(in).empty());
  in.Lan.Address = "192.168.1.1";
  store::LanSubnet on, off, blank;
  on.Address = "10.30.0.1";
  on.Enabled = 1;
  off.Address = "10.40.0.1";
  blank.Enabled = 1;
  in.LanSubnets = {off, on, blank};
  EXPECT_EQ(AGHBindAddrs(in), (std::vector<std::string>{"192.168.1.1", "10.30.0.1"}));
  // The bind hosts are written as a single-quoted YAML flow list, led by loopback.
  EXPECT_NE(AGHConfig(in, AGHBindAddrs(in)).find("  bind_hosts: ['127.0.0.1', '192.168.1.1', '10.30.0.1']\n"),
            std::string::npos);
}

// Intent values that would add YAML keys or lines never reach the file.
TEST(AGHConfig, HostileValuesStayOut) {
  store::Intent in = BaseIntent();
  in.DNSConfig.BlockResponse = "custom_ip";
  // The newline would start a new top-level http key if it were written.
  in.DNSConfig.CustomBlockIP = "10.0.0.1\nhttp: {address: 0.0.0.0:3000}";
  std::vector<std::string> logs;
  LogFn log = [&](std::string_view l) { logs.emplace_back(l); };
  std::string text =
      AGHConfig(in, {"192.168.1.1", "10.0.0.1']\n  port: 5353 #", "lan.example", " 10.0.0.2", "10.0.0.3\n"}, kAuth,
                log);
  EXPECT_NE(text.find("  bind_hosts: ['127.0.0.1', '192.168.1.1']\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  blocking_ipv4: 0.0.0.0\n"), std::string::npos);
  EXPECT_EQ(text.find("5353 #"), std::string::npos);
  EXPECT_EQ(text.find("0.0.0.0:3000"), std::string::npos);
  // There are five log lines: one for the block IP and four for the skipped bind entries.
  ASSERT_EQ(logs.size(), 5u);
  // Logged values are escaped, so a newline shows as \n and each log line stays one line.
  EXPECT_EQ(logs[0], "agh: custom block IP \"10.0.0.1\\nhttp: {address: 0.0.0.0:3000}\" is not an IPv4 address; "
                     "answering 0.0.0.0");
  EXPECT_EQ(logs[1], "agh: bind address \"10.0.0.1']\\n  port: 5353 #\" skipped: not an IPv4 address");
  LOAD_YAML_OR_SKIP(doc, text);
  EXPECT_EQ(doc["http"]["address"], "127.0.0.1:3000");
  // Parsing the result back proves neither the http address nor the DNS port was overridden by the
  // rejected text.
  EXPECT_EQ(doc["dns"]["port"], 53);
}

TEST(AGHConfig, CredentialIsQuotedOrRefused) {
  // A colon, a space and apostrophes in the user and hash must round-trip unchanged, so both must
  // be quoted in the YAML.
  AGHAuth odd{"o'brien: x", "$2b$10$it's"};
  std::string text = AGHConfig(BaseIntent(), {}, odd);
  LOAD_YAML_OR_SKIP(doc, text);
  EXPECT_EQ(doc["users"][0]["name"], odd.user);
  EXPECT_EQ(doc["users"][0]["password"], odd.password_hash);
  // A hash containing a newline, or an empty hash, throws Error instead of producing a file.
  EXPECT_THROW(AGHConfig(BaseIntent(), {}, AGHAuth{"brx", "x\n  - name: evil"}), Error);
  EXPECT_THROW(AGHConfig(BaseIntent(), {}, AGHAuth{"brx", ""}), Error);
}

// By default a rule applies to no particular client (ID 0) and is enabled.
store::DNSRule Rule(const char* kind, const char* type, const char* pattern, int64_t client = 0, int64_t enabled = 1) {
  store::DNSRule r;
  r.Kind = kind;
  r.MatchType = type;
  r.Pattern = pattern;
  r.ClientID = client;
  r.Enabled = enabled;
  return r;
}

// Exact and wildcard patterns become ||host^, with a leading "*." dropped and surrounding
// whitespace trimmed; allow adds @@ unless it is already there. A block adblock rule that starts
// with @@ is kept as written. Regex patterns are wrapped in slashes unless already wrapped.
// "Allow" is case-sensitive, so it blocks, and the unknown type "other" is treated as exact. Blank
// or multi-line patterns yield "", meaning no rule.
TEST(AGHUserRules, OneRule) {
  struct Case {
    store::DNSRule rule;
    const char* want;
  } cases[] = {
      {Rule("block", "exact", "ads.example.com"), "||ads.example.com^"},
      {Rule("allow", "exact", "  ok.example.com\t"), "@@||ok.example.com^"},
      {Rule("allow", "wildcard", "*.example.com"), "@@||example.com^"},
      {Rule("block", "wildcard", "cdn.example.com"), "||cdn.example.com^"},
      {Rule("allow", "adblock", "@@||x.test^"), "@@||x.test^"},
      {Rule("allow", "adblock", "||x.test^$important"), "@@||x.test^$important"},
      {Rule("block", "adblock", "@@||x.test^"), "@@||x.test^"},
      {Rule("block", "regex", "ad[0-9]+\\.test"), "/ad[0-9]+\\.test/"},
      {Rule("allow", "regex", "/^ok\\.test$/"), "@@/^ok\\.test$/"},
      {Rule("Allow", "other", "y.test"), "||y.test^"},
      {Rule("block", "exact", "   "), ""},
      {Rule("block", "exact", "a.test\n||evil.test^"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(aghUserRule(c.rule), c.want) << c.rule.Pattern;
}

// Rules for the unknown client 42, the blank client 8 and the client whose identifier holds a
// newline are dropped, as are the disabled rule and the empty hybrid block. Only two of these
// drops produce a log line.
TEST(AGHUserRules, ClientsDisabledRulesAndHybridBlocks) {
  store::Intent in;
  store::DNSClient laptop;
  laptop.ID = 7;
  laptop.Identifier = "192.168.1.50";
  store::DNSClient blank;
  blank.ID = 8;
  store::DNSClient hostile;
  hostile.ID = 9;
  hostile.Identifier = "10.0.0.1\n||evil.test^";
  in.DNSClients = {laptop, blank, hostile};
  in.DNSRules = {
      Rule("block", "exact", "ads.example.com", 7),
      Rule("block", "exact", "gone.test", 42),
      Rule("block", "exact", "blank.test", 8),
      Rule("block", "exact", "off.test", 0, 0),
      Rule("block", "adblock", "||x.test^$important", 7),
      Rule("block", "regex", "/ad$/", 7),
      Rule("block", "regex", "/ad$/$important", 7),
      Rule("block", "exact", "hostile.test", 9),
      Rule("allow", "wildcard", "*.ok.test"),
  };
  in.HybridBlocks = {"tracker.test", ""};
  std::vector<std::string> logs;
  auto rules = AGHUserRules(in, [&](std::string_view l) { logs.emplace_back(l); });
  // A client rule gains $client=<identifier>, joined with a comma when the rule already has a $
  // modifier. Rules keep their order, and hybrid blocks come last as block rules.
  std::vector<std::string> want = {
      "||ads.example.com^$client=192.168.1.50",
      "||x.test^$important,client=192.168.1.50",
      "/ad$/$client=192.168.1.50",
      "/ad$/$important,client=192.168.1.50",
      "@@||ok.test^",
      "||tracker.test^",
  };
  EXPECT_EQ(rules, want);
  EXPECT_EQ(logs.size(), 2u);
  // The log argument may be omitted, and an empty intent yields no rules.
  EXPECT_TRUE(AGHUserRules(store::Intent{}).empty());
}

}  // namespace
}  // namespace brx::render
