// The snapshot list, a snapshot taken by hand, a snapshot's intent and the count, the
// pieces older snapshots are stored in and their retention, on a real database file.
#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "common/error.h"
#include "fixture.h"
#include "store/rows.h"
#include "store/snapshot_pieces.h"
#include "store/snapshots.h"
#include "store/upkeep.h"
#include "store/tables.h"

namespace brx::store::testing {
namespace {

TEST_F(StoreTest, ManualSnapshotsAreStampedListedNewestFirstAndReadBack) {
  auto conn = st->DB();
  EXPECT_EQ(CountSnapshots(*st), 0);
  EXPECT_TRUE(NewestSnapshots(*st).empty());

  const int64_t first = AddManualSnapshot(conn, "2026-04-01T10:00:00Z", "before the move", "{\"a\":1}");
  EXPECT_EQ(Text("SELECT kind FROM config_snapshot WHERE id=?", {first}), "manual");
  EXPECT_EQ(Int("SELECT confirmed FROM config_snapshot WHERE id=?", {first}), 1);
  EXPECT_EQ(Int("SELECT schema_version FROM config_snapshot WHERE id=?", {first}), kCurrentSchemaVersion);
  EXPECT_EQ(SnapshotIntentJSON(*st, first), std::optional<std::string>("{\"a\":1}"));
  EXPECT_FALSE(SnapshotIntentJSON(*st, first + 1));

  // An unlabelled apply snapshot among more than a page of them.
  Exec(
      "INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed) "
      "VALUES('2026-04-01T11:00:00Z',NULL,'{}','apply',0)");
  for (int i = 0; i < 100; ++i) AddManualSnapshot(conn, "2026-04-02T00:00:00Z", "n" + std::to_string(i), "{}");
  EXPECT_EQ(CountSnapshots(*st), 102);

  const auto list = NewestSnapshots(*st);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().ID, 102);
  EXPECT_EQ(list.front().Label, "n99");
  EXPECT_EQ(list.back().ID, 3);
  AddManualSnapshot(conn, "2026-04-03T00:00:00Z", "", "{}");
  Exec("DELETE FROM config_snapshot WHERE id BETWEEN 3 AND 102");
  const auto rest = NewestSnapshots(*st);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[1].ID, 2);
  EXPECT_EQ(rest[1].CreatedUTC, "2026-04-01T11:00:00Z");
  EXPECT_EQ(rest[1].Label, "") << "NULL label";
  EXPECT_EQ(rest[1].Kind, "apply");
  EXPECT_EQ(rest[1].Confirmed, 0);
  EXPECT_EQ(rest[2].Label, "before the move");
  EXPECT_EQ(rest[2].Confirmed, 1);
}

// A text of JSON-like records, the same for the same seed.
std::string Records(int count, uint64_t seed) {
  std::string out = "{\"dns_rules\":[";
  uint64_t x = seed;
  for (int i = 0; i < count; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    out += fmt::format("{}{{\"id\":{},\"pattern\":\"host{:x}.example\",\"action\":\"block\"}}", i ? "," : "", i, x >> 20);
  }
  return out + "]}";
}

std::string Joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto p : pieces) out += p;
  return out;
}

TEST(SplitPieces, JoinsBackAndAnEditMovesOnlyTheCutsNearIt) {
  EXPECT_TRUE(SplitPieces("").empty());
  EXPECT_EQ(SplitPieces("{\"a\":1}"), (std::vector<std::string_view>{"{\"a\":1}"}));
  // A run without a cut point still gives pieces no longer than the most.
  const std::string run(3 * kPieceMax + 5, 'x');
  const auto runPieces = SplitPieces(run);
  EXPECT_EQ(Joined(runPieces), run);
  for (auto p : runPieces) EXPECT_LE(p.size(), kPieceMax);

  const std::string text = Records(4000, 1);
  const auto pieces = SplitPieces(text);
  EXPECT_EQ(Joined(pieces), text);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_GE(pieces[i].size(), kPieceMin) << i;
    EXPECT_LE(pieces[i].size(), kPieceMax) << i;
  }
  const size_t mean = text.size() / pieces.size();
  EXPECT_GT(mean, 512u);
  EXPECT_LT(mean, 2048u);

  // An edit in the middle changes the pieces around it only: the rest are the same texts.
  std::string edited = text;
  edited.insert(text.size() / 2, "{\"id\":99999,\"pattern\":\"new.example\"},");
  const auto after = SplitPieces(edited);
  EXPECT_EQ(Joined(after), edited);
  const std::set<std::string_view> before(pieces.begin(), pieces.end());
  size_t fresh = 0;
  for (auto p : after) fresh += before.count(p) ? 0 : 1;
  EXPECT_GE(fresh, 1u);
  EXPECT_LE(fresh, 3u) << "of " << after.size();
}

struct SnapshotPieces : StoreTest {
  int64_t Add(const std::string& created, const std::string& text) {
    auto conn = st->DB();
    return AddManualSnapshot(conn, created, "t", text);
  }
  // Every piece named as often as the lists name it, and none that no list names.
  void ExpectPiecesMatchTheLists() {
    std::map<int64_t, int64_t> named;
    for (const auto& r : st->DB().Query("SELECT snapshot_id FROM snapshot_packed")) {
      auto db = st->DB();
      for (int64_t p : SnapshotPieceIDs(db, AsInt(r[0]))) ++named[p];
    }
    std::map<int64_t, int64_t> stored;
    for (const auto& r : st->DB().Query("SELECT id, refs FROM snapshot_piece")) stored[AsInt(r[0])] = AsInt(r[1]);
    EXPECT_EQ(stored, named);
  }
  SnapshotRetention KeepAll() {
    SnapshotRetention r;
    r.Keep = 1000;
    return r;
  }
};

TEST_F(SnapshotPieces, OlderSnapshotsAreStoredOnceAndReadBackWhole) {
  std::vector<std::string> texts;
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    std::string t = Records(3000, 7);
    t.insert(t.size() * (i + 1) / 7, fmt::format("{{\"id\":{},\"pattern\":\"edit{}.example\"}},", 100000 + i, i));
    texts.push_back(t);
    ids.push_back(Add("2026-04-01T10:00:0" + std::to_string(i) + "Z", t));
  }
  EXPECT_EQ(PackWaitingSnapshots(Ctx(), *st), 4);
  EXPECT_EQ(PruneSnapshots(Ctx(), *st, KeepAll(), "", nullptr).Removed(), 0);
  // The newest keeps its whole text; the others keep lists of pieces.
  EXPECT_EQ(Text("SELECT intent_json FROM config_snapshot WHERE id=?", {ids.back()}), texts.back());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM config_snapshot WHERE intent_json=''"), 4);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM snapshot_packed"), 4);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(SnapshotIntentJSON(*st, ids[i]), std::optional<std::string>(texts[i])) << i;
    auto db = st->DB();
    EXPECT_EQ(ReadSnapshot(db, ids[i])->IntentJSON, texts[i]) << i;
  }
  // The generic listing shows each text whole too.
  {
    auto db = st->DB();
    int64_t after = 0;
    size_t listed = 0;
    RowsAfter(db, *FindTable("config_snapshot"), after, 100, [&](Json row) {
      EXPECT_EQ(row["intent_json"], texts.at(listed)) << listed;
      ++listed;
    });
    EXPECT_EQ(listed, texts.size());
  }
  // Four near-copies cost about one text and the pieces around each edit.
  EXPECT_LT(Int("SELECT SUM(length(body)) FROM snapshot_piece"), int64_t(texts[0].size() * 3 / 2));
  ExpectPiecesMatchTheLists();

  // Packing again changes nothing; a new snapshot packs the one before it.
  EXPECT_EQ(PruneSnapshots(Ctx(), *st, KeepAll(), "", nullptr).Removed(), 0);
  const int64_t newest = Add("2026-04-01T11:00:00Z", texts[0]);
  PruneSnapshots(Ctx(), *st, KeepAll(), "", nullptr);
  EXPECT_EQ(Text("SELECT intent_json FROM config_snapshot WHERE id=?", {ids.back()}), "");
  EXPECT_EQ(SnapshotIntentJSON(*st, ids.back()), std::optional<std::string>(texts.back()));
  EXPECT_EQ(SnapshotIntentJSON(*st, newest), std::optional<std::string>(texts[0]));
  ExpectPiecesMatchTheLists();

  // Those pruned give up the pieces only they named.
  SnapshotRetention two;
  two.Keep = 2;
  two.KeepDays = 0;
  EXPECT_EQ(PruneSnapshots(Ctx(), *st, two, "", nullptr).Removed(), 4);
  ExpectPiecesMatchTheLists();
  EXPECT_EQ(SnapshotIntentJSON(*st, ids.back()), std::optional<std::string>(texts.back()));
  EXPECT_EQ(SnapshotIntentJSON(*st, newest), std::optional<std::string>(texts[0]));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM snapshot_packed"), 1);
}

TEST_F(SnapshotPieces, AMissingPieceOrListIsAnErrorNeverAShortText) {
  const std::string text = Records(500, 3);
  const int64_t old = Add("2026-04-01T10:00:00Z", text);
  const int64_t other = Add("2026-04-01T10:00:01Z", Records(500, 4));
  Add("2026-04-01T10:00:02Z", "{}");
  PruneSnapshots(Ctx(), *st, KeepAll(), "", nullptr);
  ASSERT_EQ(SnapshotIntentJSON(*st, old), std::optional<std::string>(text));

  auto db = st->DB();
  db.Exec("DELETE FROM snapshot_piece WHERE id=?", {SnapshotPieceIDs(db, old).at(3)});
  EXPECT_THROW(SnapshotIntentJSON(*st, old), Error);
  EXPECT_THROW(ReadSnapshot(db, old), Error);
  db.Exec("DELETE FROM snapshot_packed WHERE snapshot_id=?", {other});
  EXPECT_THROW(ReadSnapshot(db, other), Error);
}

// Beyond the newest Keep, the young ones stay within the count cap and the byte budget;
// KeepDays 0 keeps none for their age; what is in use stays whatever it costs.
TEST_F(SnapshotPieces, RetentionBoundsCountAndBytes) {
  const struct {
    const char* name;
    int64_t keep, keepDays, cap;
    double budgetTexts;  // the byte budget in texts
    std::set<int64_t> inUse;
    std::vector<int64_t> kept;
  } cases[] = {
      {"the newest Keep and every young one", 2, 2, 200, 100, {}, {3, 4, 5, 6, 7, 8}},
      {"no age rule at KeepDays 0", 2, 0, 200, 100, {4}, {4, 7, 8}},
      {"the count cap", 2, 2, 4, 100, {}, {5, 6, 7, 8}},
      {"the byte budget", 1, 2, 200, 3.5, {}, {6, 7, 8}},
      {"in use beyond every bound", 1, 2, 200, 3.5, {1, 3}, {1, 3, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM config_snapshot");
    Exec("DELETE FROM snapshot_packed");
    Exec("DELETE FROM snapshot_piece");
    // Eight distinct texts of about 20 KB; 1 and 2 older than the cutoff.
    for (int i = 1; i <= 8; ++i)
      Exec("INSERT INTO config_snapshot(id,created_utc,label,intent_json,kind,confirmed) VALUES(?,?,'t',?,'manual',1)",
           {int64_t{i}, std::string(i <= 2 ? "2026-03-01T00:00:00Z" : "2026-04-01T00:00:00Z"), Records(400, i)});
    SnapshotRetention r;
    r.Keep = c.keep;
    r.KeepDays = c.keepDays;
    r.CountCap = c.cap;
    r.BudgetMinBytes = int64_t(c.budgetTexts * double(Records(400, 8).size()));
    r.BudgetNewestTimes = 0;
    PackWaitingSnapshots(Ctx(), *st);
    PruneSnapshots(Ctx(), *st, r, "2026-03-15T00:00:00Z", [&](SqlRunner&) { return c.inUse; });
    std::vector<int64_t> kept;
    for (const auto& row : st->DB().Query("SELECT id FROM config_snapshot ORDER BY id")) kept.push_back(AsInt(row[0]));
    EXPECT_EQ(kept, c.kept);
    for (int64_t id : kept) EXPECT_EQ(SnapshotIntentJSON(*st, id), std::optional<std::string>(Records(400, id))) << id;
    ExpectPiecesMatchTheLists();
  }
}

// A database from before the pieces keeps every snapshot as it opens; the next bound packs
// the older ones and each still reads back whole.
TEST(SnapshotPiecesUpgrade, ADatabaseFromBeforeKeepsItsSnapshotsAndPacksThem) {
  brx::testing::TempDir dir;
  const std::string path = dir.File("made-before.db");
  std::vector<std::string> texts;
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(brx::testing::FileText(BRX_SOURCE_DIR "/tests/fixtures/store/schema-v2.sql"));
    for (int i = 0; i < 3; ++i) {
      texts.push_back(Records(600, 11 + (i == 2)));
      SQLite::Statement q(db,
                          "INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed) "
                          "VALUES('2026-04-01T00:00:00Z','old',?,'apply',1)");
      q.bind(1, texts.back());
      q.exec();
    }
  }
  auto st = Store::Open(path);
  EXPECT_EQ(CountSnapshots(*st), 3);
  SnapshotRetention r;
  r.Keep = 10;
  EXPECT_EQ(PruneSnapshots(Ctx(), *st, r, "", nullptr).Removed(), 0);
  EXPECT_EQ(AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM snapshot_packed"))[0]), 2);
  for (int64_t id = 1; id <= 3; ++id)
    EXPECT_EQ(SnapshotIntentJSON(*st, id), std::optional<std::string>(texts[size_t(id - 1)])) << id;
}

}  // namespace
}  // namespace brx::store::testing
