// The auto-block mirror against the real nft: the demo ruleset loaded in a network
// namespace of the test's own, elements added and removed with `nft`, rows read back from
// a real store.
#include "workers/blocksync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "common/fsutil.h"
#include "render/nftables.h"
#include "store/demo.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace brx::workers {
namespace {

// Feeds the parser one listing as nft prints it: a table header, set flags, and an elements block
// wrapped over several lines. Members with a counter keep their packet count and those without one
// get no count. A member whose packet count is not a number keeps its address but gets no count.
// The dotted quad with an out-of-range first part is dropped. An nft error message parses to no
// members.
TEST(ParseSetListing, ElementsCountersAndNoise) {
  const std::string text =
      "table inet filter {\n"
      "\tset dynb_syn { # handle 12\n"
      "\t\ttype ipv4_addr\n\t\tsize 131072\n\t\tflags dynamic,timeout\n\t\tcounter\n"
      "\t\telements = { 192.0.2.9 counter packets 40 bytes 2400 timeout 1h expires 59m58s, 198.51.100.2 counter "
      "packets 3 bytes 180,\n"
      "\t\t\t     203.0.113.4 timeout 5m expires 4m, 999.1.1.1 counter packets 7 bytes 1,\n"
      "\t\t\t     10.0.0.1 counter packets notanumber bytes 0 }\n"
      "\t}\n}\n";
  const std::vector<SetMember> want = {
      {"192.0.2.9", 40}, {"198.51.100.2", 3}, {"203.0.113.4", std::nullopt}, {"10.0.0.1", std::nullopt}};
  EXPECT_EQ(ParseSetListing(text), want);
  EXPECT_TRUE(ParseSetListing("Error: No such file or directory\n").empty());
}

// Runs every command inside one network namespace, keeping at most cap of its output.
class NsRunner : public exec::Runner {
 public:
  // cap is handed to the real runner; the big-set test passes a small one to force a listing past
  // it.
  explicit NsRunner(std::string ns, size_t cap = exec::RealRunner::kDefaultMaxOutput)
      : ns_(std::move(ns)), real_(cap) {}
  using Runner::Run;
  // Edits a copy, so the caller's Cmd is untouched: {"nft","list",...} runs as ip netns exec <ns>
  // nft list ....
  exec::Result Run(const Ctx& ctx, const exec::Cmd& cmd) override {
    exec::Cmd c = cmd;
    c.argv.insert(c.argv.begin(), {"ip", "netns", "exec", ns_});
    return real_.Run(ctx, c);
  }

 private:
  std::string ns_;
  exec::RealRunner real_;
};

// Returns why the namespace tests cannot run, or an empty string when they can. Root is checked
// first because adding a namespace needs it. A binary that cannot be started may throw rather than
// fail, so the exception text becomes the reason.
std::string Unavailable() {
  if (::geteuid() != 0) return "needs root for a network namespace";
  exec::RealRunner r;
  try {
    if (!r.Run(Ctx(), {"nft", "--version"}).Ok()) return "nft is not runnable";
    if (!r.Run(Ctx(), {"ip", "-V"}).Ok()) return "ip is not runnable";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Gives each test a fresh namespace holding the demo ruleset rendered from a seeded store. It also
// gives a BlockSync wired to that store, a runner inside the namespace, a log vector and the
// fixture's fixed clock.
class BlockSyncNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Unavailable(); !why.empty()) BRX_SKIP(kPrerequisite) << why;
    std::random_device rd;
    // The pid plus a random draw keeps parallel runs apart; for example, pid 4242 and a draw of
    // 123456789 give brxbs-4242-56789.
    ns_ = "brxbs-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000);
    ASSERT_TRUE(host_.Run(Ctx(), {"ip", "netns", "add", ns_}).Ok());
    // Set only after the add succeeded, so TearDown never deletes a namespace this test did not
    // make.
    nsMade_ = true;
    runner_ = std::make_unique<NsRunner>(ns_);
    st_ = store::Store::Open(dir_.File("intent.db"));
    store::SeedDemo(*st_, Ctx());
    // The rendered text is kept in a file so LoadRuleset can load the very same ruleset again
    // later.
    fs::WriteFileAtomic(dir_.File("ruleset.nft"), render::Nftables(st_->LoadIntent(Ctx()), render::Inputs{}));
    LoadRuleset();
    sync_ = std::make_unique<BlockSync>(*st_, *runner_, [this](std::string_view l) { logs_.emplace_back(l); });
    // Every pass reads now_, so tests move time by changing the field.
    sync_->Now = [this] { return now_; };
  }
  void TearDown() override {
    // The syncer goes before the namespace is deleted; a skipped test never set nsMade_ and
    // deletes nothing.
    sync_.reset();
    if (nsMade_) host_.Run(Ctx(), {"ip", "netns", "del", ns_});
  }

  void LoadRuleset() { Nft({"-f", dir_.File("ruleset.nft")}); }
  // Each nft call must succeed; the result is still returned so callers can read its output.
  exec::Result Nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    auto r = runner_->Run(Ctx(), args);
    EXPECT_TRUE(r.Ok()) << r.err;
    return r;
  }
  void AddElement(const std::string& set, const std::string& elem) {
    // elem may carry options after the address, such as counter packets N bytes M timeout 1h,
    // which nft stores with the member.
    Nft({"add", "element", "inet", "filter", set, "{ " + elem + " }"});
  }
  std::string ListSet(const std::string& set) { return Nft({"list", "set", "inet", "filter", set}).out; }

  struct Row {
    std::string source, reason;
    int64_t hits;
    std::string created, expires;
    friend bool operator==(const Row&, const Row&) = default;
  };
  friend std::ostream& operator<<(std::ostream& o, const Row& r) {
    return o << r.source << "/" << r.reason << "/" << r.hits << "/" << r.created << "/" << r.expires;
  }
  // Reads blocked_ip keyed by address. A NULL reason becomes an empty string and a NULL expiry
  // becomes the text NULL, so rows compare as plain strings.
  std::map<std::string, Row> Rows() {
    std::map<std::string, Row> out;
    for (const auto& r : st_->DB().Query("SELECT address,source,COALESCE(reason,''),hits,created_utc,"
                                         "COALESCE(expires_utc,'NULL') FROM blocked_ip"))
      out[store::AsText(r[0])] = {store::AsText(r[1]), store::AsText(r[2]), store::AsInt(r[3]), store::AsText(r[4]),
                                  store::AsText(r[5])};
    return out;
  }
  std::vector<std::string> Logs(std::string_view prefix) {
    std::vector<std::string> out;
    // rfind at position 0 is a starts-with test.
    for (const auto& l : logs_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  brx::testing::TempDir dir_;
  exec::RealRunner host_;
  std::string ns_;
  bool nsMade_ = false;
  std::unique_ptr<NsRunner> runner_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<BlockSync> sync_;
  std::vector<std::string> logs_;
  // Fixed start time; the expected created and expires values in the tests are this time plus
  // offsets.
  SysTime now_ = *ParseRFC3339("2026-03-01T10:00:00Z");
};

TEST_F(BlockSyncNs, MirrorsMembersHitsAndAgeOutLeavingManualRowsAlone) {
  // With 60 minutes, each new auto row expires an hour after the clock's current time, as the want
  // rows show.
  st_->DB().Exec("UPDATE attack_protection SET auto_block_minutes=60 WHERE id=1");
  // A manual row for the address that dynb_conn will also hold; the sync must not touch its
  // source, reason, hits or missing expiry.
  st_->DB().Exec("INSERT INTO blocked_ip(address,source,reason,hits,created_utc) VALUES('203.0.113.77','manual',"
                 "'operator',5,'2026-01-01T00:00:00Z')");
  AddElement("dynb_syn", "192.0.2.9 counter packets 40 bytes 2400 timeout 1h");
  AddElement("dynb_udp", "198.51.100.2 counter packets 3 bytes 180 timeout 1h");
  AddElement("dynb_conn", "203.0.113.77 counter packets 900 bytes 1 timeout 1h");

  sync_->Sync(Ctx());
  std::map<std::string, Row> want = {
      {"192.0.2.9", {"auto", "syn-flood", 40, "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z"}},
      {"198.51.100.2", {"auto", "udp-flood", 3, "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z"}},
      {"203.0.113.77", {"manual", "operator", 5, "2026-01-01T00:00:00Z", "NULL"}},
  };
  EXPECT_EQ(Rows(), want);
  // Only the two new auto rows are logged; the manual address gets no add line, though a set holds
  // it.
  EXPECT_EQ(Logs("auto-block"), (std::vector<std::string>{"auto-block added: 192.0.2.9 (syn-flood)",
                                                          "auto-block added: 198.51.100.2 (udp-flood)"}));

  // Counts only grow; a member already mirrored keeps its reason and expiry.
  Nft({"delete", "element", "inet", "filter", "dynb_syn", "{ 192.0.2.9 }"});
  // Re-adding sets nft's counter to the given packets. For the syn member, 40 rises to 75 and is
  // copied. For the udp member, 3 falls to 1 and the stored 3 stays.
  AddElement("dynb_syn", "192.0.2.9 counter packets 75 bytes 1 timeout 1h");
  Nft({"delete", "element", "inet", "filter", "dynb_udp", "{ 198.51.100.2 }"});
  AddElement("dynb_udp", "198.51.100.2 counter packets 1 bytes 1 timeout 1h");
  // A minute on, so a rewritten created or expires time would show in the comparison.
  now_ += std::chrono::minutes(1);
  sync_->Sync(Ctx());
  want["192.0.2.9"].hits = 75;
  EXPECT_EQ(Rows(), want);

  // Gone from every set: the auto row goes; the manual one stays though it left too.
  Nft({"delete", "element", "inet", "filter", "dynb_udp", "{ 198.51.100.2 }"});
  Nft({"delete", "element", "inet", "filter", "dynb_conn", "{ 203.0.113.77 }"});
  // Only the udp member left its last set among the auto rows, so only that row goes.
  sync_->Sync(Ctx());
  want.erase("198.51.100.2");
  EXPECT_EQ(Rows(), want);
  EXPECT_EQ(Logs("auto-block aged out"), std::vector<std::string>{"auto-block aged out: 198.51.100.2"});
}

TEST_F(BlockSyncNs, NoTTLGivesNullExpiry) {
  st_->DB().Exec("UPDATE attack_protection SET auto_block_minutes=0 WHERE id=1");
  AddElement("dynb_conn", "192.0.2.50");
  sync_->Sync(Ctx());
  // A member without a counter gives hits 0, and a TTL of 0 minutes stores no expiry.
  EXPECT_EQ(Rows().at("192.0.2.50"), (Row{"auto", "conn-flood", 0, "2026-03-01T10:00:00Z", "NULL"}));
}

// Every ruleset load empties the dynamic sets; the blocks must survive it.
TEST_F(BlockSyncNs, ReloadedRulesetGetsItsUnexpiredBlocksBack) {
  AddElement("dynb_syn", "192.0.2.9 counter packets 40 bytes 1 timeout 1h");
  AddElement("dynb_udp", "198.51.100.2 timeout 1h");
  sync_->Sync(Ctx());
  ASSERT_EQ(Rows().size(), 2u);
  // An auto row whose time is up does not come back.
  st_->DB().Exec("UPDATE blocked_ip SET expires_utc='2026-03-01T10:20:00Z' WHERE address='198.51.100.2'");

  now_ += std::chrono::minutes(30);
  LoadRuleset();
  EXPECT_EQ(ListSet("dynb_syn").find("192.0.2.9"), std::string::npos) << "the load should have emptied the set";
  // Only the row still in time is put back, hence 1.
  EXPECT_EQ(sync_->RestoreAutoBlocks(Ctx()), 1);
  const std::string syn = ListSet("dynb_syn");
  EXPECT_NE(syn.find("192.0.2.9 counter packets 40"), std::string::npos) << syn;
  EXPECT_NE(syn.find("timeout 30m"), std::string::npos) << syn;  // what was left of the hour
  EXPECT_EQ(ListSet("dynb_udp").find("198.51.100.2"), std::string::npos);

  // The next pass finds the restored member and keeps the existing row rather than inserting a new
  // one.
  sync_->Sync(Ctx());
  auto rows = Rows();
  EXPECT_EQ(rows.count("192.0.2.9"), 1u);
  EXPECT_EQ(rows.at("192.0.2.9").created, "2026-03-01T10:00:00Z") << "the row is the same one, not re-created";
  EXPECT_EQ(rows.count("198.51.100.2"), 0u);
}

// A pass that runs after a load without anyone calling RestoreAutoBlocks notices the new
// table itself instead of aging every block out.
TEST_F(BlockSyncNs, PassAfterAnUnannouncedReloadRestoresInsteadOfAgingOut) {
  AddElement("dynb_conn", "192.0.2.77 timeout 1h");
  sync_->Sync(Ctx());
  // Loads without calling RestoreAutoBlocks, so the second pass meets an empty set where the
  // member was.
  LoadRuleset();
  sync_->Sync(Ctx());
  EXPECT_EQ(Rows().count("192.0.2.77"), 1u);
  EXPECT_TRUE(Logs("auto-block aged out").empty());
  EXPECT_NE(ListSet("dynb_conn").find("192.0.2.77"), std::string::npos);
}

// Without the table there is nothing to follow: the rows wait for it to come back.
TEST_F(BlockSyncNs, MissingTableKeepsAutoRows) {
  AddElement("dynb_syn", "192.0.2.9 timeout 1h");
  sync_->Sync(Ctx());
  // With the table gone, the listing fails; the pass must not read that as every member leaving.
  Nft({"delete", "table", "inet", "filter"});
  sync_->Sync(Ctx());
  EXPECT_EQ(Rows().count("192.0.2.9"), 1u);
  LoadRuleset();
  // After the reload, this pass puts the kept row back into the set.
  sync_->Sync(Ctx());
  EXPECT_NE(ListSet("dynb_syn").find("192.0.2.9"), std::string::npos);
}

// A set that lists longer than the runner keeps (a flood fills one to 131072 members) is
// mirrored whole: the members past a cut would look gone and have their rows aged out.
TEST_F(BlockSyncNs, ASetListedPastTheRunnersCapIsMirroredWhole) {
  constexpr int kMembers = 2000;  // about 150 kB listed, against a 16 kB cap
  std::string script = "add element inet filter dynb_syn { ";
  // Members are built as 10.1.(i/250).(i%250+1). i=0 gives third part 0 and fourth 1; i=1999 gives
  // 7 and 250, the last member, checked below.
  for (int i = 0; i < kMembers; ++i)
    script += (i ? ", 10.1." : "10.1.") + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
              " counter packets 1 bytes 60 timeout 1h";
  script += " }\n";
  fs::WriteFileAtomic(dir_.File("flood.nft"), script);
  Nft({"-f", dir_.File("flood.nft")});

  // 16 << 10 is 16384 bytes, far under the listing, so a sync that trusted one capped read would
  // miss most members.
  NsRunner small(ns_, 16 << 10);
  BlockSync sync(*st_, small, [this](std::string_view l) { logs_.emplace_back(l); });
  sync.Now = [this] { return now_; };
  // Two passes a minute apart; the second is where members lost to a cut would be aged out.
  sync.Sync(Ctx());
  now_ += std::chrono::minutes(1);
  sync.Sync(Ctx());
  EXPECT_EQ(Rows().size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(Rows().at("10.1.7.250").reason, "syn-flood");
  EXPECT_TRUE(Logs("auto-block aged out").empty());
}

}  // namespace
}  // namespace brx::workers
