/*
 * Tests the DNS feed worker end to end: lists are downloaded from a loopback HTTP server the
 * fixture runs, compiled into per-feed cache files and one blocklist, loaded into the shared
 * blocked-name set, and recorded in each feed's row. WorkerTest runs the fixture's setup first,
 * then points the worker's clock at an atomic that the tests move forward by hand, and points the
 * catalog base at the loopback server. Fixture helpers such as Serve, AddFeed, Feed, Cache, Gets
 * and Logged stage replies and read back rows, files, request counts and log lines. Threaded tests
 * use gates, so a download blocks at a known point until the test releases it.
 */
#include "workers/dnsfeeds.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "common/error.h"
#include "common/exec.h"
#include "common/timefmt.h"
#include "dnsfilter/server.h"
#include "feeds_fixture.h"
#include "store/schema.h"
#include "support/gate.h"
#include "support/http_client.h"
#include "support/eventually.h"
#include "support/skip.h"

namespace brx::workers {
namespace {

using namespace std::chrono_literals;

class WorkerTest : public testing::FeedsTest {
 protected:
  void SetUp() override {
    FeedsTest::SetUp();
    // The clock is atomic because Run and spawned cycles read it on other threads while tests call
    // Advance.
    feeds_->Now = [this] { return clock_.load(); };
    // Catalog feeds are fetched from the feed service, here the loopback server.
    st_->SetMeta("kelvora_url", srv_.Base() + "/");
  }
  void Advance(std::chrono::seconds d) { clock_ = clock_.load() + d; }
  // The row keeps the default service address; only the path after it has to match what
  // ServeSigned registers, since SetUp points the catalog base at the loopback server.
  std::string CatalogURL(const std::string& slug) {
    return std::string(store::kDefaultFeedServiceBase) + "/kelvora/dns/feeds/" + slug + ".txt";
  }

  std::atomic<SysTime> clock_{*ParseRFC3339("2026-03-01T10:00:00Z")};
};

TEST_F(WorkerTest, EveryKindIsDownloadedCompiledAndEnforced) {
  Serve("/hosts", {200, "# hosts\n0.0.0.0 Ads.Example.COM.\n127.0.0.1 localhost\n", ""});
  Serve("/adblock", {200, "! list\n||a.example^\n@@||d.example^\n||com^\ne.example\n", ""});
  Serve("/domains", {200, "one.example\n", ""});
  Serve("/plain", {200, "two.example\ntwo.example\n", ""});
  ServeSigned("/kelvora/dns/feeds/signed.txt", "||signed.example^\n");
  AddFeed(1, "hosts", "/hosts");
  AddFeed(2, "adblock", "/adblock");
  AddFeed(3, "domains", "/domains");
  AddFeed(4, "plain", "/plain");
  AddFeed(5, "adblock", CatalogURL("signed"), 1, /*catalog=*/1);
  feeds_->cycle(Ctx{}, 0);

  // The hosts list is lower-cased, loses its trailing dot and its localhost line, and comes out in
  // adblock form.
  EXPECT_EQ(Cache(1), "||ads.example.com^\n");
  // The bare top-level rule is dropped, the plain name gains the adblock wrapping, and the allow
  // rule is kept.
  EXPECT_EQ(Cache(2), "||a.example^\n@@||d.example^\n||e.example^\n");
  // Duplicate lines collapse to one rule.
  EXPECT_EQ(Cache(4), "||two.example^\n");
  for (int id = 1; id <= 5; ++id) {
    const auto f = Feed(id);
    EXPECT_EQ(f.SyncStatus, "ok") << id << ": " << f.LastError;
    EXPECT_EQ(f.LastSync, "2026-03-01T10:00:00Z");
    EXPECT_EQ(f.NextSync, "2026-03-01T11:00:00Z");
    EXPECT_EQ(f.LastError, "");
  }
  // Three rules counts the allow rule too.
  EXPECT_EQ(Feed(2).RuleCount, 3);
  EXPECT_TRUE(Logged("feed 2 (feed2): 3 rules"));
  EXPECT_EQ(Meta("dns_active_domains"), "7");
  // Nothing under a top-level name is blocked, because that rule was discarded.
  EXPECT_FALSE(set_->Blocked("www.com"));

  exec::RealRunner run;
  if (!std::filesystem::exists("/usr/bin/dig")) BRX_SKIP(kPrerequisite) << "dig is needed (bind9-dnsutils)";
  FeedHits hits(index_);
  // Wired as the daemon wires it: the batches of blocked names with the set's findings.
  dnsfilter::Server fwd(set_, nullptr, DiscardLog());
  fwd.SetOnBlockBatch([&hits](std::span<const dnsset::BlockedName> names) { hits.RecordBlocked(names); });
  fwd.SetConfig(false, "0.0.0.0", "127.0.0.1:1");
  std::stop_source stop;
  // Port 0 lets the system pick a free port, which Port reports for dig.
  fwd.ListenAndServe(Ctx(stop.get_token()), "127.0.0.1:0");
  auto dig = [&](const std::string& name) {
    // One try and a five-second wait keep a dead server from stalling the test; +short prints only
    // the answer address.
    auto r = run.Run(Ctx{}, {"dig", "@127.0.0.1", "-p", std::to_string(fwd.Port()), "+tries=1", "+time=5", "+short",
                             name, "A"});
    EXPECT_TRUE(r.Ok()) << r.err;
    return r.out;
  };
  EXPECT_EQ(dig("ads.example.com"), "0.0.0.0\n");
  EXPECT_EQ(dig("signed.example"), "0.0.0.0\n");
  EXPECT_EQ(dig("x.two.example"), "0.0.0.0\n") << "a parent listed blocks the name";
  // Maps feed id to hit count: one hit each for the hosts feed and the signed feed, while the
  // parent-matched name adds nothing.
  const std::map<int64_t, uint64_t> want{{1, 1}, {5, 1}};
  // Counted once the answers are out: perhaps just after dig has them.
  EXPECT_TRUE(brx::testing::Eventually([&] { return hits.Snapshot() == want; })) << hits.Snapshot().size();
  EXPECT_EQ(hits.Snapshot(), want) << "x.two.example is blocked through its parent and counts for nobody";
  stop.request_stop();
  fwd.Stop();
}

TEST_F(WorkerTest, RefusedSignaturesKeepTheLastGoodCache) {
  const std::string good = "||good.example^\n";
  ServeSigned("/kelvora/dns/feeds/list.txt", good);
  AddFeed(1, "adblock", CatalogURL("list"), 1, 1);
  feeds_->cycle(Ctx{}, 0);
  ASSERT_EQ(Feed(1).SyncStatus, "ok");
  const std::string evil = "||bank.example^\n";
  const testing::Reply bad[] = {
      {200, evil, ""},                              // no header
      {200, evil, key_.SignB64(good)},              // tampered body
      {200, evil, testing::TestKey().SignB64(evil)}  // untrusted key
  };
  // Each rejected reply must leave everything from the good sync in place: rule count, cache text
  // and what the set blocks.
  for (const auto& r : bad) {
    Serve("/kelvora/dns/feeds/list.txt", r);
    feeds_->RefreshAll(Ctx{});
    const auto f = Feed(1);
    EXPECT_EQ(f.SyncStatus, "error");
    EXPECT_EQ(f.LastError, "kelvora feed signature REJECTED (unsigned or untrusted key)");
    EXPECT_EQ(f.RuleCount, 1);
    EXPECT_EQ(Cache(1), good);
    EXPECT_TRUE(set_->Blocked("good.example"));
    EXPECT_FALSE(set_->Blocked("bank.example"));
  }
  EXPECT_TRUE(Logged("feed 1 (feed1) fetch FAILED, keeping last-good: kelvora feed signature REJECTED"));
  // An operator's own feed at the same path is plain: it is never checked.
  AddFeed(2, "adblock", "/kelvora/dns/feeds/list.txt");
  // The same path without the catalog flag syncs fine, so the signature check follows the feed's
  // catalog mark and not its URL.
  feeds_->RefreshFeed(Ctx{}, 2);
  EXPECT_EQ(Feed(2).SyncStatus, "ok");
}

TEST_F(WorkerTest, FailedDownloadsAreRecordedAndKeepTheCache) {
  Serve("/a", {200, "||a.example^\n", ""});
  // The last argument gives refresh hours of 0.
  AddFeed(1, "adblock", "/a", 1, 0, /*refreshHours=*/0);
  feeds_->cycle(Ctx{}, 0);
  ASSERT_EQ(Feed(1).NextSync, "2026-03-01T11:00:00Z") << "refresh_hours 0 means hourly";

  struct Case {
    testing::Reply reply;
    const char* error;
  } cases[] = {{{200, "# comments\n! only\n", ""}, "parsed 0 usable rules"}, {{404, "", ""}, "http 404"}};
  for (const auto& c : cases) {
    Serve("/a", c.reply);
    // Ten minutes on, so a NextSync of now plus one hour shows the wait is counted from the
    // failure.
    Advance(10min);
    feeds_->RefreshAll(Ctx{});
    const auto f = Feed(1);
    EXPECT_EQ(f.SyncStatus, "error");
    EXPECT_EQ(f.LastError, c.error);
    EXPECT_EQ(f.LastSync, "2026-03-01T10:00:00Z");
    EXPECT_EQ(f.NextSync, FormatRFC3339(clock_.load() + 1h)) << "a feed with a cache waits a whole period";
    EXPECT_EQ(f.RuleCount, 1);
    EXPECT_EQ(Cache(1), "||a.example^\n");
  }
  EXPECT_TRUE(Logged("feed 1 (feed1) parsed 0 rules, keeping last-good"));
  EXPECT_TRUE(Logged("feed 1 (feed1) fetch FAILED, keeping last-good: http 404"));
}

// The daemon's fetcher (no test knob): an admin-set URL that names the box itself, in any
// spelling, is refused and recorded, and nothing it would have read becomes a rule.
TEST_F(WorkerTest, FeedsThatNameTheBoxItselfAreRefused) {
  // Local targets are otherwise allowed so the fixture's own loopback server can be reached; here
  // the fetcher must refuse them.
  feeds_->AllowLocalTargets = false;
  Serve("/agh-control", {200, "secret.example\n", ""});
  const std::string port = std::to_string(srv_.Port());
  // The same loopback target written four ways: dotted quad, host name, a single decimal number,
  // and an IPv4-mapped IPv6 literal.
  const std::string urls[] = {"http://127.0.0.1:" + port + "/agh-control", "http://localhost:" + port + "/agh-control",
                              "http://2130706433:" + port + "/agh-control", "http://[::ffff:127.0.0.1]:" + port + "/agh-control"};
  int64_t id = 1;
  for (const auto& url : urls) AddFeed(id++, "domains", url);
  feeds_->RefreshAll(Ctx{});
  for (int64_t i = 1; i < id; ++i) {
    const auto f = Feed(i);
    EXPECT_EQ(f.SyncStatus, "error") << urls[i - 1];
    EXPECT_NE(f.LastError.find("refused to connect: "), std::string::npos) << urls[i - 1] << ": " << f.LastError;
    EXPECT_NE(f.LastError.find(" is a loopback address"), std::string::npos) << urls[i - 1] << ": " << f.LastError;
    // No cache file means nothing read was turned into rules.
    EXPECT_FALSE(std::filesystem::exists(feeds_->cachePath(i))) << urls[i - 1];
  }
  // Zero requests on the server shows the refusal came before connecting.
  EXPECT_EQ(Gets("/agh-control"), 0);
}

TEST_F(WorkerTest, WhatIsDueAndWhatIsForced) {
  Serve("/a", {200, "||a.example^\n", ""});
  Serve("/off", {200, "||off.example^\n", ""});
  // Feed 1 refreshes every 2 hours; feed 2 is disabled by its 0 argument.
  AddFeed(1, "adblock", "/a", 1, 0, 2);
  AddFeed(2, "adblock", "/off", 0);
  feeds_->cycle(Ctx{}, 0);
  // A second cycle straight after is not due, so the count stays 1.
  feeds_->cycle(Ctx{}, 0);
  EXPECT_EQ(Gets("/a"), 1) << "not due before next_sync";
  Advance(2h);
  feeds_->cycle(Ctx{}, 0);
  EXPECT_EQ(Gets("/a"), 2);
  // Removing the cache makes the feed due even though next_sync is two hours away.
  std::filesystem::remove(feeds_->cachePath(1));
  feeds_->cycle(Ctx{}, 0);
  EXPECT_EQ(Gets("/a"), 3) << "a vanished cache is fetched again";
  feeds_->RefreshFeed(Ctx{}, 1);
  feeds_->RefreshAll(Ctx{});
  // Forced refreshes ignore next_sync: one fetch each, so 3 + 2 = 5.
  EXPECT_EQ(Gets("/a"), 5);
  feeds_->RefreshFeed(Ctx{}, 2);
  feeds_->RefreshAll(Ctx{});
  EXPECT_EQ(Gets("/off"), 0) << "a disabled feed is never downloaded";
  EXPECT_EQ(Feed(2).SyncStatus, "never");
}

TEST_F(WorkerTest, AFeedThatNeverSyncedBacksOff) {
  // Nothing is served at /broken, so every fetch fails and the feed never gets a cache.
  AddFeed(1, "adblock", "/broken", 1, 0, 6);
  feeds_->cycle(Ctx{}, 0);
  feeds_->cycle(Ctx{}, 0);
  EXPECT_EQ(Gets("/broken"), 1) << "a failing feed is not fetched on every cycle";
  // The first failure waits one minute.
  EXPECT_EQ(Feed(1).NextSync, "2026-03-01T10:01:00Z");
  Advance(1min);
  feeds_->cycle(Ctx{}, 0);
  EXPECT_EQ(Gets("/broken"), 2);
  EXPECT_EQ(Feed(1).NextSync, "2026-03-01T10:03:00Z") << "the wait doubles";
  // Waits go 1, 2, 4 … minutes; 512 would pass the 360-minute period, so before twelve 6-hour
  // steps are done the wait is capped at 6 hours.
  for (int i = 0; i < 12; ++i) {
    Advance(6h);
    feeds_->cycle(Ctx{}, 0);
  }
  const auto f = Feed(1);
  EXPECT_EQ(f.NextSync, FormatRFC3339(clock_.load() + 6h)) << "capped at the feed's period";
  // Once it works the feed is on its normal period.
  Serve("/broken", {200, "||ok.example^\n", ""});
  // Six hours covers the capped wait, so this cycle fetches.
  Advance(6h);
  feeds_->cycle(Ctx{}, 0);
  EXPECT_EQ(Feed(1).SyncStatus, "ok");
}

TEST_F(WorkerTest, RestartResetsInterruptedFeedsAndBuildsTheSetBeforeDownloading) {
  Serve("/a", {200, "||a.example^\n", ""});
  AddFeed(1, "adblock", "/a");
  feeds_->cycle(Ctx{}, 0);
  // The last run was stopped during a download, and reported 1 live domain.
  exec("UPDATE dns_feed SET sync_status='fetching', next_sync=NULL");
  ASSERT_EQ(Meta("dns_active_domains"), "1");

  auto fresh = std::make_shared<dnsset::Set>();
  auto restarted = MakeWorker();
  restarted->Now = [this] { return clock_.load(); };
  // A new empty set stands in for the restarted process's set; only a build from the caches can
  // make it block anything.
  restarted->Set = fresh;
  // The download hangs until the set has been checked, so the check sees the state
  // before the download.
  auto gate = brx::testing::Gate::Make();
  auto blockedBeforeDownload = std::make_shared<std::atomic<bool>>(false);
  // The hook runs inside the server's reply. It records what the fresh set blocks the moment the
  // download arrives, then holds the reply open.
  Serve("/slow", {200, "||a.example^\n", "", [gate, blockedBeforeDownload, fresh] {
                    *blockedBeforeDownload = fresh->Blocked("a.example");
                    gate->Wait();
                  }});
  exec("UPDATE dns_feed SET url=?", {srv_.URL("/slow")});
  // The cycle runs on its own thread because it blocks in the download until the gate opens.
  std::thread t([&] { restarted->cycle(Ctx{}, 0); });
  // The check runs in the download's reply before it waits, so the order is fixed.
  const bool arrived = gate->WaitArrived(1);
  gate->Open();
  t.join();
  // Asserted only after join, because an early return with the thread still joinable would end the
  // process.
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(*blockedBeforeDownload) << "the cached rules are enforced before the download";
  const auto f = Feed(1);
  EXPECT_EQ(f.SyncStatus, "ok") << f.LastError;
  // The count stays 1 because the cache and the new download hold the same single rule.
  EXPECT_EQ(Meta("dns_active_domains"), "1");
}

TEST_F(WorkerTest, RefreshWaitsForARunningCycleAndKicksCoalesce) {
  auto gate = brx::testing::Gate::Make();
  Serve("/slow", {200, "||slow.example^\n", "", [gate] { gate->Wait(); }});
  Serve("/fast", {200, "||fast.example^\n", ""});
  AddFeed(1, "adblock", "/slow");
  AddFeed(2, "adblock", "/fast");
  // An hour's period keeps the loop from starting cycles by timer during the test, so only kicks
  // and the refresh add any.
  feeds_->Period = 1h;
  auto cycles = std::make_shared<std::atomic<int>>(0);
  // Counts clock reads; since each cycle reads once, the count tracks cycles.
  feeds_->Now = [this, cycles] {
    ++*cycles;
    return clock_.load();
  };
  std::stop_source stop;
  std::thread runner([&] { feeds_->Run(Ctx(stop.get_token())); });
  // If the slow download never starts, the gate is opened and the loop stopped before failing, so
  // the thread can be joined.
  if (!gate->WaitArrived(1)) {
    gate->Open();
    stop.request_stop();
    runner.join();
    FAIL() << "the first cycle never reached the slow download";
  }

  std::atomic<bool> refreshed{false};
  std::thread refresh([&] {
    feeds_->RefreshAll(Ctx{});
    refreshed = true;
  });
  // Nine kicks while a cycle is running.
  for (int i = 0; i < 9; ++i) feeds_->Kick();
  // The first cycle holds the cycle lock until its download is released: the refresh can
  // only be waiting (checking early never fails when it rightly waits).
  EXPECT_FALSE(refreshed) << "the refresh waits for the running cycle";
  gate->Open();
  refresh.join();
  EXPECT_EQ(Gets("/fast"), 2) << "the refresh downloaded every enabled feed itself";
  // The kicked cycle runs after the first and the refresh; nine kicks never make nine
  // cycles. Each cycle reads the clock once.
  const bool kicked = testing::WaitUntil([&] { return *cycles >= 3; });
  stop.request_stop();
  runner.join();
  EXPECT_TRUE(kicked);
  EXPECT_LE(cycles->load(), 10);
}

TEST_F(WorkerTest, FilterServerServesTheDirectoryOnly) {
  Serve("/a", {200, "||a.example^\n", ""});
  AddFeed(1, "adblock", "/a");
  feeds_->ServeFilters();
  feeds_->ServeFilters();
  // A positive port means the server is listening.
  const int port = feeds_->FilterServerPort();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(Logged("filter server on 127.0.0.1:" + std::to_string(port) + " serving " + filterDir_));
  feeds_->cycle(Ctx{}, 0);
  // The file the escape attempts below aim at.
  fs::WriteFileAtomic(dir_.File("secret.txt"), "secret");

  // Each request on its own connection, the path sent as written.
  auto get = [port](const std::string& target) -> std::optional<brx::testing::HttpReply> {
    try {
      brx::testing::HttpCall call;
      call.target = target;
      return brx::testing::Fetch(static_cast<unsigned short>(port), call);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto r = get("/blocklist.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, Blocklist());
  r = get("/cache/feed-1.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "||a.example^\n");
  r = get("/cache/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("<a href=\"feed-1.txt\">feed-1.txt</a>"), std::string::npos) << r->body;
  r = get("/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("<a href=\"cache/\">cache/</a>"), std::string::npos) << r->body;
  // Parent steps in plain, nested and percent-encoded form; each must get an answer that is not
  // 200 and does not contain the file's text.
  for (const char* escape : {"/../secret.txt", "/cache/../../secret.txt", "/%2e%2e/secret.txt"}) {
    r = get(escape);
    ASSERT_TRUE(r) << escape;
    EXPECT_NE(r->status, 200) << escape;
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << escape;
  }
  r = get("/nothing.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // A taken port is logged and not retried.
  auto second = MakeWorker();
  // A second worker asked for the port the first holds cannot bind it; it logs the listen error
  // and reports port 0.
  second->FilterPort = port;
  second->ServeFilters();
  EXPECT_TRUE(Logged("filter server listen: "));
  EXPECT_EQ(second->FilterServerPort(), 0);
}

TEST_F(WorkerTest, InitialBuildStopsAtItsDeadline) {
  // The download hangs until the test lets it go, which it does only after InitialBuild
  // returned: a build that returns at all was stopped by its deadline.
  auto gate = brx::testing::Gate::Make();
  Serve("/hang", {200, "||late.example^\n", "", [gate] { gate->Wait(); }});
  AddFeed(1, "adblock", "/hang");
  // 300 ms is the whole budget, and the hanging download cannot finish within it.
  feeds_->InitialDeadline = 300ms;
  feeds_->InitialBuild(Ctx{});
  gate->Open();
  const auto f = Feed(1);
  EXPECT_NE(f.SyncStatus, "ok");
  EXPECT_NE(f.SyncStatus, "fetching") << "a download cut by the deadline still records its outcome";
  // On a loaded machine the deadline may pass before the download starts ("never");
  // a download that reached the server was cut and failed.
  if (Gets("/hang") > 0 || f.SyncStatus != "never") {
    EXPECT_EQ(f.SyncStatus, "error");
    EXPECT_NE(f.LastError, "");
  }
  // The filter server is up even though the build was cut.
  EXPECT_GT(feeds_->FilterServerPort(), 0);
}

TEST_F(WorkerTest, AnUnreadableIntentEndsTheCycleBeforeDownloading) {
  Serve("/a", {200, "||a.example^\n", ""});
  AddFeed(1, "adblock", "/a");
  // With this table gone, reading the intent fails.
  exec("DROP TABLE wan_ip");
  // The refresh throws and no request reaches the server, so the intent is read before any
  // download.
  EXPECT_THROW(feeds_->RefreshAll(Ctx{}), Error);
  EXPECT_EQ(Gets("/a"), 0);
}


TEST_F(WorkerTest, AQuietCycleCompilesNothingAndEachInputChangeRecompiles) {
  Serve("/a", {200, "||a.example^\n||b.example^\n", ""});
  AddFeed(1, "adblock", "/a");
  AddFeed(2, "adblock", "/b", /*enabled=*/0);
  WriteCache(2, "||two.example^\n");
  // Each compile writes one rebuilt blocklist log line, so counting those lines counts compiles.
  const auto compiles = [&] { return LogCount("rebuilt blocklist: "); };
  feeds_->cycle(Ctx{}, 0);
  const int first = compiles();
  const size_t firstRefreshes = Refreshes();
  ASSERT_GE(first, 1);
  feeds_->cycle(Ctx{}, 0);
  feeds_->cycle(Ctx{}, 0);
  EXPECT_EQ(compiles(), first) << "nothing changed, nothing compiled";
  EXPECT_EQ(Refreshes(), firstRefreshes) << "and AdGuard Home is not asked again";

  struct Case {
    const char* change;
    std::function<void()> make;
    std::function<bool()> seen;
  } cases[] = {
      {"a downloaded list",
       [&] {
         Serve("/a", {200, "||c.example^\n", ""});
         // An hour on makes the hourly feed due, so the new body is downloaded.
         Advance(1h);
       },
       [&] { return set_->Blocked("c.example") && !set_->Blocked("a.example"); }},
      {"an allow rule", [&] { AddAllow("exact", "c.example"); }, [&] { return !set_->Blocked("c.example"); }},
      {"an enabled feed", [&] { exec("UPDATE dns_feed SET enabled=1 WHERE id=2"); },
       [&] { return set_->Blocked("two.example"); }},
      {"a lost blocklist", [&] { std::filesystem::remove(filterDir_ + "/blocklist.txt"); },
       [&] { return Blocklist() != "(missing)"; }},
  };
  // Each change must cost exactly one compile and one refresh, and the cycle after it none.
  for (const auto& c : cases) {
    const int before = compiles();
    const size_t refreshes = Refreshes();
    c.make();
    feeds_->cycle(Ctx{}, 0);
    EXPECT_EQ(compiles(), before + 1) << c.change;
    EXPECT_EQ(Refreshes(), refreshes + 1) << c.change;
    EXPECT_TRUE(c.seen()) << c.change;
    feeds_->cycle(Ctx{}, 0);
    EXPECT_EQ(compiles(), before + 1) << c.change << ": the next quiet cycle compiles nothing";
  }
}

TEST_F(WorkerTest, TheFilterDirectoryIsMadeOnlyInsideAnExistingParent) {
  // The parent stands for AdGuard Home's data directory: its presence means "installed".
  const std::string agh = dir_.File("agh");
  // A worker of its own, so the filter directory can point under a parent that does not exist yet.
  auto w = MakeWorker();
  w->FilterDir = agh + "/filters";
  Serve("/a", {200, "||a.example^\n", ""});
  AddFeed(1, "adblock", "/a");
  AddFeed(2, "adblock", "/a", 0);  // switched off: not due, not touched
  w->ServeFilters();
  const std::string why = "filter directory: mkdir " + agh + "/filters: No such file or directory";
  // Every cycle fails the same way (the loop drops the error); the due feed's row says why
  // and the log says it once.
  for (int pass = 0; pass < 3; ++pass) {
    try {
      // The cycle must throw; reaching the next line is a failure.
      w->cycle(Ctx{}, 0);
      ADD_FAILURE() << "a cycle without the filter directory must fail";
    } catch (const Error& e) {
      EXPECT_EQ(e.Kind(), ErrorKind::Unavailable);
      EXPECT_EQ(e.what(), why);
    }
    EXPECT_EQ(Feed(1).SyncStatus, "error");
    EXPECT_EQ(Feed(1).LastError, why);
  }
  // The same error three times is logged only once.
  EXPECT_EQ(LogCount(why), 1) << ::testing::PrintToString(logs_);
  EXPECT_EQ(Feed(2).SyncStatus, "never");
  EXPECT_EQ(Feed(2).LastError, "");
  EXPECT_FALSE(std::filesystem::exists(agh)) << "AdGuard Home's directory was created";
  EXPECT_EQ(Gets("/a"), 0) << "nothing to keep a download in";

  // Once the parent exists, the worker makes the filters directory below it and syncs.
  std::filesystem::create_directory(agh);
  w->cycle(Ctx{}, 0);
  EXPECT_EQ(Feed(1).SyncStatus, "ok");
  EXPECT_TRUE(std::filesystem::exists(agh + "/filters/cache/feed-1.txt"));
  EXPECT_TRUE(std::filesystem::exists(agh + "/filters/blocklist.txt"));
}

TEST_F(WorkerTest, AFailedCacheMoveOrACutBodyIsAFailedSync) {
  Serve("/a", {200, "||a.example^\n", ""});
  AddFeed(1, "adblock", "/a");
  feeds_->cycle(Ctx{}, 0);
  ASSERT_EQ(Feed(1).SyncStatus, "ok");
  const std::string synced = Feed(1).LastSync;
  Advance(10min);

  // The move of the new cache fails: a directory stands where the cache file goes.
  Serve("/a", {200, "||new.example^\n", ""});
  // Replacing the cache file with a directory makes the rename onto it fail.
  std::filesystem::remove(feeds_->cachePath(1));
  std::filesystem::create_directory(feeds_->cachePath(1));
  feeds_->RefreshAll(Ctx{});
  auto f = Feed(1);
  EXPECT_EQ(f.SyncStatus, "error");
  EXPECT_EQ(f.LastError.rfind("cache write: rename ", 0), 0u) << f.LastError;
  // A failed sync leaves LastSync and the rule count as they were.
  EXPECT_EQ(f.LastSync, synced);
  EXPECT_EQ(f.RuleCount, 1);
  std::filesystem::remove(feeds_->cachePath(1));

  // A plain list cut at the body cap.
  WriteCache(1, "||a.example^\n");
  // A stub client returns a body flagged as truncated; it also checks that the worker asked to
  // truncate at kFeedMaxBody.
  feeds_->Client = [](const Ctx&, const http::Request& req) {
    EXPECT_TRUE(req.truncate_body);
    EXPECT_EQ(req.max_body, kFeedMaxBody);
    http::Response r;
    r.status = 200;
    r.body = "||cut.example^\n||half.exa";
    r.truncated = true;
    return r;
  };
  feeds_->RefreshAll(Ctx{});
  f = Feed(1);
  EXPECT_EQ(f.SyncStatus, "error");
  EXPECT_EQ(f.LastError, "feed larger than 134217728 bytes");
  EXPECT_EQ(f.LastSync, synced);
  // The cut body never replaces the old cache.
  EXPECT_EQ(Cache(1), "||a.example^\n");
  EXPECT_TRUE(Logged("feed 1 (feed1) fetch FAILED, keeping last-good: feed larger than 134217728 bytes"));
}

TEST_F(WorkerTest, ServedFilesAreWorldReadableWhateverTheUmask) {
  Serve("/a", {200, "||a.example^\n", ""});
  AddFeed(1, "adblock", "/a");
  // A 077 umask would leave new files owner-only, 0600.
  const mode_t old = ::umask(077);
  feeds_->cycle(Ctx{}, 0);
  ::umask(old);
  for (const std::string& path : {filterDir_ + "/blocklist.txt", feeds_->cachePath(1)}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // 0644 despite the umask means the worker sets the mode itself.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
  }
}

TEST_F(WorkerTest, RestoreServedEnforcesTheLastBlocklistBeforeAnyCycle) {
  // With no blocklist written yet, there is nothing to restore and the set stays empty.
  EXPECT_EQ(feeds_->RestoreServed(Ctx{}), 0) << "no blocklist yet";
  EXPECT_EQ(set_->Len(), 0);

  Serve("/a", {200, "||a.example^\n||b.example^\n||x.b.example^\n", ""});
  AddFeed(1, "adblock", "/a");
  // An exact allow for the middle name; the subdomain rule below it stays a block.
  AddAllow("exact", "b.example");
  feeds_->cycle(Ctx{}, 0);
  ASSERT_TRUE(set_->Blocked("a.example"));

  // The next process: an empty set and index, and a feed host that is down.
  Serve("/a", {503, "", ""});
  auto set = std::make_shared<dnsset::Set>();
  auto index = std::make_shared<FeedIndex>();
  auto restarted = MakeWorker();
  restarted->Now = [this] { return clock_.load(); };
  restarted->Set = set;
  restarted->Index = index;
  // Restores from the served blocklist only, returning 1.
  EXPECT_EQ(restarted->RestoreServed(Ctx{}), 1);
  EXPECT_TRUE(set->Blocked("a.example"));
  EXPECT_TRUE(set->Blocked("deep.a.example"));
  EXPECT_FALSE(set->Blocked("b.example")) << "an allowed name stays a hybrid block";
  // Two active names: the three listed, less the one allowed exactly.
  EXPECT_EQ(Meta("dns_active_domains"), "2");
  EXPECT_EQ(Meta("dns_hybrid_blocks"), "b.example");
  // Still the single fetch of the first cycle.
  EXPECT_EQ(Gets("/a"), 1) << "restoring downloads nothing";

  // The first cycle keeps the set and fills the index from the caches.
  Advance(2h);
  // Two hours on, the feed is due and its download fails with 503, yet the set built from disk
  // stays.
  restarted->cycle(Ctx{}, 0);
  EXPECT_TRUE(set->Blocked("a.example"));
  // The index maps the name back to feed 1, filled from the cache rather than the failed download.
  EXPECT_EQ(index->Feed("a.example"), 1);
  EXPECT_EQ(Meta("dns_active_domains"), "2");
}

}  // namespace
}  // namespace brx::workers
