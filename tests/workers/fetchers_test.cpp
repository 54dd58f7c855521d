// The GeoIP and threat-IP fetcher against a loopback HTTP server and a real store; the
// cache it leaves behind must render into a ruleset that nft accepts.
#include "workers/fetchers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/error.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "feeds_fixture.h"
#include "render/nftables.h"
#include "support/gate.h"
#include "support/skip.h"

namespace brx::workers {
namespace {

TEST(ParseThreatIPs, KeepsPlainIPv4AndRefusesWhatCoversTooMuch) {
  const std::string body =
      "198.51.100.7\n198.51.100.7\n  203.0.113.0/24 bad-actor  ; note\n# comment\n! other\n; semi\n\n"
      "2001:db8::1\n300.1.1.1\n10.0.0.0/40\n010.1.1.1\n"
      "203.0.113.9/24\n"       // the same block with host bits: masked, then a repeat
      "192.0.2.0/25\r\n"       // CRLF line ends
      "0.0.0.0/0\n1.0.0.0/7\n127.0.0.1\n0.1.2.3\n127.0.0.0/8\n"
      "10.0.0.0/8\n";
  const ThreatList got = parseThreatIPs(body);
  EXPECT_EQ(got.entries, (std::vector<std::string>{"198.51.100.7", "203.0.113.0/24", "192.0.2.0/25", "10.0.0.0/8"}));
  EXPECT_EQ(got.unsafe, (std::vector<std::string>{"0.0.0.0/0", "1.0.0.0/7", "127.0.0.1", "0.1.2.3", "127.0.0.0/8"}));
  EXPECT_EQ(got.cut, 0u);

  const ThreatList capped = parseThreatIPs("192.0.2.1\n192.0.2.2\n192.0.2.1\n192.0.2.3\n192.0.2.4\n", 2);
  EXPECT_EQ(capped.entries, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(capped.cut, 2u);
}

TEST(ParseCIDRs, LinesWithASlashThatAreNoComment) {
  EXPECT_EQ(parseCIDRs("# de\n 5.1.0.0/16 \n\n5.1.0.0/16\n#1.0.0.0/8\nnoslash\n2.2.0.0/15"),
            (std::vector<std::string>{"5.1.0.0/16", "5.1.0.0/16", "2.2.0.0/15"}));
}

TEST(Redact, URLsLoseCredentialsQueryAndFragment) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pw@feeds.example/list.txt?token=s3cret#x", "https://feeds.example/list.txt?(redacted)"},
      {"http://h.example:8080/a/b", "http://h.example:8080/a/b"},
      {"http://u@h.example?k=v", "http://h.example?(redacted)"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  EXPECT_EQ(RedactURLs("GET http://127.0.0.1:1/l?token=abc: Couldn't connect, see https://a:b@x.example/."),
            "GET http://127.0.0.1:1/l?(redacted): Couldn't connect, see https://x.example/.");
}

TEST(CountryCode, TwoASCIILettersOnly) {
  for (const char* ok : {"DE", "fr", "Us"}) EXPECT_TRUE(ValidCountryCode(ok)) << ok;
  for (const char* bad : {"", "D", "DEU", "../", "D1", "D/", "\xc3\x84" "A"}) EXPECT_FALSE(ValidCountryCode(bad)) << bad;
}

class FetchersTest : public testing::FeedsTest {
 protected:
  void SetUp() override {
    FeedsTest::SetUp();
    st_->SetMeta(kFeedServiceKey, srv_.Base() + "/");
    exec("DELETE FROM threat_ip_feed");
    fetch_ = std::make_unique<Fetchers>(*st_, "", [this](std::string_view l) {
      std::lock_guard lk(mu_);
      fetchLogs_.emplace_back(l);
    }, [this](const Ctx&, const std::string& reason) {
      std::lock_guard lk(mu_);
      applies_.push_back(reason);
    });
    fetch_->TrustedKeys = {other_.PublicB64(), key_.PublicB64()};
    // The test's feed server listens on loopback, which the daemon's fetcher refuses.
    fetch_->AllowLocalTargets = true;
    fetch_->Now = [] { return *ParseRFC3339("2026-03-01T10:00:00Z"); };
  }
  void TearDown() override {
    fetch_.reset();
    FeedsTest::TearDown();
  }
  void AddThreatFeed(int64_t id, const std::string& url, const std::string& status = "never",
                     const std::string& next = "", const std::string& direction = "outbound") {
    exec("INSERT INTO threat_ip_feed(id,name,url,category,direction,enabled,refresh_hours,sync_status,next_sync) "
         "VALUES(?,?,?,'malware',?,1,6,?,?)",
         {id, "feed" + std::to_string(id), url.find("://") != std::string::npos ? url : srv_.URL(url), direction,
          status, next.empty() ? store::SqlValue(nullptr) : store::SqlValue(next)});
  }
  std::vector<std::string> Col(const std::string& sql, const store::SqlArgs& args = {}) {
    std::vector<std::string> out;
    for (const auto& r : st_->DB().Query(sql, args)) out.push_back(store::AsText(r[0]));
    return out;
  }
  std::vector<std::string> FeedRow(int64_t id) {
    auto r = st_->DB().QueryRow("SELECT sync_status,COALESCE(last_sync,''),COALESCE(next_sync,''),"
                                "COALESCE(last_error,''),cidr_count FROM threat_ip_feed WHERE id=?",
                                {id});
    return {store::AsText((*r)[0]), store::AsText((*r)[1]), store::AsText((*r)[2]), store::AsText((*r)[3]),
            std::to_string(store::AsInt((*r)[4]))};
  }
  void EnableGeoip() {
    exec("INSERT INTO geoip_config(id,enabled) VALUES(1,1) ON CONFLICT(id) DO UPDATE SET enabled=1");
  }
  size_t Applies() {
    std::lock_guard lk(mu_);
    return applies_.size();
  }
  std::vector<std::string> FetchLogs() {
    std::lock_guard lk(mu_);
    return fetchLogs_;
  }

  std::unique_ptr<Fetchers> fetch_;
  std::vector<std::string> fetchLogs_;
  std::vector<std::string> applies_;
};

TEST_F(FetchersTest, GeoipStoresSignedListsAndKeepsLastGoodOnEveryFailure) {
  EnableGeoip();
  for (const char* cc : {"DE", "fr", "IT", "NL", "../x", "ES"})
    exec("INSERT INTO geoip_country(cc,enabled) VALUES(?,?)", {std::string(cc), int64_t{std::string(cc) != "ES"}});
  exec("INSERT INTO geoip_cidr(cc,cidr) VALUES('DE','9.9.9.0/24'),('fr','8.8.0.0/16'),('IT','7.7.0.0/16'),"
       "('ES','6.6.0.0/16')");
  ServeSigned("/kelvora/geoip/DE.cidr", "# de\n5.1.0.0/16\n5.1.0.0/16\n2.2.0.0/15\n");
  Serve("/kelvora/geoip/FR.cidr", {200, "1.1.0.0/16\n", ""});  // unsigned
  ServeSigned("/kelvora/geoip/NL.cidr", "# nothing usable\n");
  // IT answers 404 (nothing served).

  EXPECT_TRUE(fetch_->fetchGeoIP(Ctx()));
  EXPECT_EQ(Col("SELECT cc||' '||cidr FROM geoip_cidr ORDER BY cc, cidr"),
            (std::vector<std::string>{"DE 2.2.0.0/15", "DE 5.1.0.0/16", "ES 6.6.0.0/16", "IT 7.7.0.0/16",
                                      "fr 8.8.0.0/16"}));
  const std::string dash = " \xe2\x80\x94 ";
  EXPECT_EQ(FetchLogs(),
            (std::vector<std::string>{
                "geoip \"../x\": not a two-letter country code" + dash + "skipped",
                "geoip DE: 3 CIDRs",
                "geoip IT: signed Kelvora feed unavailable/rejected (http 404)" + dash + "keeping last-good",
                "geoip fetch failed for IT" + dash + "keeping last-good CIDRs",
                "geoip fetch failed for NL" + dash + "keeping last-good CIDRs",
                "geoip FR: signed Kelvora feed unavailable/rejected (" + std::string(kGeoipSignatureRejected) + ")" +
                    dash + "keeping last-good",
                "geoip fetch failed for FR" + dash + "keeping last-good CIDRs",
            }));
  EXPECT_EQ(Meta(kGeoipLastCycleKey), "2026-03-01T10:00:00Z");
  EXPECT_EQ(Gets("/kelvora/geoip/ES.cidr"), 0) << "a disabled country is not fetched";

  const Json status = GeoipStatus(*st_);
  EXPECT_EQ(MarshalJSON(status),
            R"({"countries":[{"cc":"../x","cidrs":0,"enabled":1},{"cc":"DE","cidrs":2,"enabled":1},)"
            R"({"cc":"ES","cidrs":1,"enabled":0},{"cc":"IT","cidrs":1,"enabled":1},{"cc":"NL","cidrs":0,"enabled":1},)"
            R"({"cc":"fr","cidrs":1,"enabled":1}],"last_cycle_utc":"2026-03-01T10:00:00Z"})");
}

TEST_F(FetchersTest, GeoipDisabledFetchesNothingButThreatCycleRuns) {
  exec("INSERT INTO geoip_country(cc,enabled) VALUES('DE',1)");
  ServeSigned("/kelvora/geoip/DE.cidr", "5.1.0.0/16\n");
  Serve("/t1", {200, "198.51.100.7\n", ""});
  AddThreatFeed(1, "/t1");
  fetch_->FetchAll(Ctx());
  EXPECT_EQ(Gets("/kelvora/geoip/DE.cidr"), 0);
  EXPECT_EQ(Meta(kGeoipLastCycleKey), "(missing)");
  EXPECT_EQ(Col("SELECT cidr FROM threat_ip_cidr"), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(Applies(), 1u);
  EXPECT_EQ(applies_.at(0), "feed/geoip refresh");
}

// The daemon's fetcher (no test knob): a threat feed on the box's own loopback is refused
// and recorded, and nothing it would have read is stored.
TEST_F(FetchersTest, ThreatFeedsThatNameTheBoxItselfAreRefused) {
  fetch_->AllowLocalTargets = false;
  Serve("/t", {200, "198.51.100.7\n", ""});
  AddThreatFeed(1, "http://127.0.0.1:" + std::to_string(srv_.Port()) + "/t");
  AddThreatFeed(2, "http://localhost:" + std::to_string(srv_.Port()) + "/t");
  EXPECT_FALSE(fetch_->fetchThreatIPs(Ctx()));
  EXPECT_TRUE(Col("SELECT cidr FROM threat_ip_cidr").empty());
  for (int64_t id : {1, 2}) {
    const auto row = FeedRow(id);
    EXPECT_EQ(row[0], "error");
    EXPECT_NE(row[3].find("is a loopback address"), std::string::npos) << row[3];
  }
  EXPECT_EQ(Gets("/t"), 0);
}

TEST_F(FetchersTest, ThreatFeedsRecordEachOutcomeAndTheCacheRenders) {
  Serve("/good", {200,
                  "198.51.100.7\n198.51.100.7\n203.0.113.0/24 x\n2001:db8::1\n300.1.1.1\n10.0.0.0/40\n"
                  "203.0.113.9/24\n0.0.0.0/0\n127.0.0.1\n# c\n",
                  ""});
  Serve("/garbage", {200, "<html>not a list</html>\n2001:db8::/32\n", ""});
  AddThreatFeed(1, "/good");
  AddThreatFeed(2, "/missing");  // 404
  AddThreatFeed(3, "/garbage");
  AddThreatFeed(4, "http://user:secret@127.0.0.1:1/list?token=abc");
  AddThreatFeed(5, "ftp://127.0.0.1/list");
  exec("INSERT INTO threat_ip_cidr(feed_id,cidr) VALUES(2,'192.0.2.1'),(3,'192.0.2.3')");
  exec("UPDATE threat_ip_feed SET cidr_count=1 WHERE id IN (2,3)");

  EXPECT_TRUE(fetch_->fetchThreatIPs(Ctx()));
  EXPECT_EQ(Col("SELECT feed_id||' '||cidr FROM threat_ip_cidr ORDER BY feed_id, cidr"),
            (std::vector<std::string>{"1 198.51.100.7", "1 203.0.113.0/24", "2 192.0.2.1", "3 192.0.2.3"}));
  const std::string next = "2026-03-01T16:00:00Z";
  EXPECT_EQ(FeedRow(1), (std::vector<std::string>{"ok", "2026-03-01T10:00:00Z", next, "", "2"}));
  EXPECT_EQ(FeedRow(2), (std::vector<std::string>{"error", "", next, "http 404", "1"}));
  EXPECT_EQ(FeedRow(3), (std::vector<std::string>{"error", "", next, "parsed 0 usable IPs", "1"}));
  const auto f4 = FeedRow(4);
  EXPECT_EQ(f4[0], "error");
  EXPECT_EQ(f4[3].find("secret"), std::string::npos) << f4[3];
  EXPECT_EQ(f4[3].find("abc"), std::string::npos) << f4[3];
  EXPECT_NE(f4[3].find("http://127.0.0.1:1/list?(redacted)"), std::string::npos) << f4[3];
  EXPECT_EQ(FeedRow(5)[3], "unsupported URL scheme (http and https only)");

  const auto logs = FetchLogs();
  ASSERT_EQ(logs.size(), 5u) << ::testing::PrintToString(logs);
  EXPECT_EQ(logs[0], "threat feed 1: left out 2 entries that cover too much: 0.0.0.0/0, 127.0.0.1");
  EXPECT_EQ(logs[1], "threat feed 1: 2 IPs");
  EXPECT_EQ(logs[2], "threat feed 2 fetch FAILED, keeping last-good: http 404");
  EXPECT_EQ(logs[3], "threat feed 4 fetch FAILED, keeping last-good: " + f4[3]);
  EXPECT_EQ(logs[4], "threat feed 5 fetch FAILED, keeping last-good: unsupported URL scheme (http and https only)");

  // The API's view of the rows, members by name.
  const Json status = ThreatFeedsStatus(*st_);
  ASSERT_EQ(status["feeds"].size(), 5u);
  EXPECT_EQ(MarshalJSON(status["feeds"][0]),
            R"({"category":"malware","cidr_count":2,"direction":"outbound","enabled":1,"id":1,"last_error":"",)"
            R"("last_sync":"2026-03-01T10:00:00Z","name":"feed1","next_sync":"2026-03-01T16:00:00Z","sync_status":"ok"})");

  // What the ruleset makes of the cache must load.
  EnableGeoip();
  exec("INSERT INTO geoip_country(cc,enabled) VALUES('DE',1)");
  exec("INSERT INTO geoip_cidr(cc,cidr) VALUES('DE','5.1.0.0/16'),('DE','5.1.2.0/24')");
  const store::Intent in = st_->LoadIntent(Ctx());
  ASSERT_TRUE(in.ThreatEnabled);
  const std::string text = render::Nftables(in, render::Inputs{});
  ASSERT_NE(text.find("203.0.113.0/24"), std::string::npos);
  if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "nft -c needs root in a network namespace";
  fs::WriteFileAtomic(dir_.File("ruleset.nft"), text);
  exec::RealRunner r;
  const auto res = r.Run(Ctx(), {"unshare", "-n", "nft", "-c", "-f", dir_.File("ruleset.nft")});
  EXPECT_TRUE(res.Ok()) << res.err;
}

TEST_F(FetchersTest, ThreatFeedRefetchedOnlyWhenDueOrWithoutCache) {
  Serve("/t", {200, "198.51.100.7\n", ""});
  AddThreatFeed(1, "/t", "ok", "2026-03-01T12:00:00Z");
  exec("INSERT INTO threat_ip_cidr(feed_id,cidr) VALUES(1,'192.0.2.1')");
  EXPECT_FALSE(fetch_->fetchThreatIPs(Ctx()));
  EXPECT_EQ(Gets("/t"), 0);
  exec("DELETE FROM threat_ip_cidr");
  EXPECT_TRUE(fetch_->fetchThreatIPs(Ctx()));
  EXPECT_EQ(Gets("/t"), 1);
  // Due by time.
  exec("UPDATE threat_ip_feed SET next_sync='2026-03-01T10:00:00Z'");
  EXPECT_TRUE(fetch_->fetchThreatIPs(Ctx()));
  EXPECT_EQ(Gets("/t"), 2);
}

TEST_F(FetchersTest, ApplyFailureIsLoggedAndNothingAppliedWithoutChange) {
  fetch_->FetchAll(Ctx());
  EXPECT_EQ(Applies(), 0u);
  Serve("/t", {200, "198.51.100.7\n", ""});
  AddThreatFeed(1, "/t");
  fetch_->Apply = [](const Ctx&, const std::string&) { throw brx::Error("apply: nft validate failed"); };
  fetch_->FetchAll(Ctx());
  EXPECT_EQ(FetchLogs().back(), "apply after fetch failed: apply: nft validate failed");
}

TEST_F(FetchersTest, IntervalIsClamped) {
  for (auto [hours, want] : {std::pair{0, 24}, {-5, 24}, {6, 6}, {8760, 8760}, {100000000, 8760}}) {
    exec("UPDATE system_settings SET dns_refresh_hours=? WHERE id=1", {int64_t{hours}});
    EXPECT_EQ(fetch_->interval().count(), want) << hours;
  }
}

// A kick while the loop waits runs a cycle at once; kicks during a cycle coalesce.
TEST_F(FetchersTest, RunDailyCyclesAtStartAndOnKicks) {
  auto gate = brx::testing::Gate::Make();
  Serve("/t", {200, "198.51.100.7\n", "", [gate] { gate->Wait(); }});
  AddThreatFeed(1, "/t", "never");
  // Every cycle fetches the feed again: its next_sync is always now.
  exec("UPDATE threat_ip_feed SET refresh_hours=0");
  // Each cycle's clock is two hours on from the last, so the feed is due every time.
  auto cycles = std::make_shared<std::atomic<int>>(0);
  fetch_->Now = [cycles] { return *ParseRFC3339("2026-03-01T10:00:00Z") + std::chrono::hours(2 * (*cycles)++); };
  std::jthread loop([this](std::stop_token st) { fetch_->RunDaily(Ctx(st)); });
  const bool first = gate->WaitArrived(1);
  fetch_->Kick();
  fetch_->Kick();
  gate->Open();
  const bool second = testing::WaitUntil([&] { return Gets("/t") == 2 && Applies() >= 2; });
  loop.request_stop();
  loop.join();
  ASSERT_TRUE(first) << "the first cycle never reached the download";
  ASSERT_TRUE(second);
  EXPECT_EQ(Gets("/t"), 2);
}

}  // namespace
}  // namespace brx::workers
