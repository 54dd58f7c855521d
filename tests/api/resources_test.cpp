// The resource table against the schema of a fresh database and against the route table,
// and the reasons' flags against the applier's rule for reason texts.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "api/resources.h"
#include "api/routes.h"
#include "apply/applier.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/tables.h"
#include "support/tempdir.h"

namespace brx::api::testing {
namespace {

class ResourceSchema : public ::testing::Test {
 protected:
  void SetUp() override { st = store::Store::Open(tmp.File("intent.db")); }
  std::set<std::string> Columns(std::string_view table) {
    std::set<std::string> out;
    for (const auto& r : st->DB().Query("SELECT name FROM pragma_table_info(?)", {std::string(table)}))
      out.insert(store::AsText(r[0]));
    return out;
  }
  // Every foreign key of the schema as (child table, child column) -> parent table.
  std::map<std::pair<std::string, std::string>, std::string> ForeignKeys() {
    std::map<std::pair<std::string, std::string>, std::string> out;
    for (const auto& r : st->DB().Query("SELECT m.name, f.\"from\", f.\"table\" FROM sqlite_master m, "
                                        "pragma_foreign_key_list(m.name) f WHERE m.type='table'"))
      out[{store::AsText(r[0]), store::AsText(r[1])}] = store::AsText(r[2]);
    return out;
  }
  brx::testing::TempDir tmp;
  std::unique_ptr<store::Store> st;
};

TEST_F(ResourceSchema, EveryResourceNamesWhatTheSchemaHolds) {
  std::set<std::string_view> keys, tables;
  for (const auto& res : AllResources()) {
    SCOPED_TRACE(std::string(res.key));
    EXPECT_TRUE(keys.insert(res.key).second) << "URL key twice";
    EXPECT_TRUE(tables.insert(res.table).second) << "table twice";
    const auto cols = Columns(res.table);
    ASSERT_FALSE(cols.empty()) << res.table << " is not in the schema";
    const auto* t = store::FindTable(res.table);
    ASSERT_NE(t, nullptr) << res.table << " has no column description";
    EXPECT_EQ(t->single_row, res.shape == Shape::Single);
    if (res.shape == Shape::List) {
      EXPECT_TRUE(cols.count(std::string(t->key))) << "key " << t->key;
    }
    // A never-NULL column without a default is one a row cannot be without: required, so a
    // missing value is told as such, unless the box writes it itself or blank means none (a
    // peer behind NAT has no endpoint and may route no subnets).
    for (const auto& c : t->columns) {
      const bool boxWrites = c.server_set || c.pk || c.name == "created_utc" || c.name == "paired_utc";
      const bool blankIsNone = c.name == "remote_subnets" || c.name == "endpoint_host";
      if (!res.readonly && c.not_null && c.default_sql.empty() && !boxWrites && !blankIsNone) {
        EXPECT_TRUE(c.required) << c.name << " is never NULL, has no default and is not required";
      }
    }
    if (res.Triggers(Trigger::KickFeedsForAllowRows)) {
      EXPECT_TRUE(cols.count("kind"));
    }
    if (res.shape == Shape::Single) {
      EXPECT_TRUE(res.cleanUp.empty());
    }
  }
  EXPECT_EQ(Resources().size() + Singletons().size(), AllResources().size());
  for (const auto& res : Resources()) EXPECT_EQ(res.shape, Shape::List) << res.key;
  for (const auto& res : Singletons()) EXPECT_EQ(res.shape, Shape::Single) << res.key;
}

// The schema's cascades are read from its foreign keys; the engine's own clean-ups are the
// references the schema does not declare, so no dependent is named twice or missed.
TEST_F(ResourceSchema, DependentsAreTheForeignKeysAndTheCleanUpsTheRest) {
  const auto fks = ForeignKeys();
  ASSERT_FALSE(fks.empty());
  for (const auto& res : AllResources()) {
    SCOPED_TRACE(std::string(res.key));
    const auto* t = store::FindTable(res.table);
    ASSERT_NE(t, nullptr);
    for (const auto& c : res.cleanUp) {
      EXPECT_TRUE(Columns(c.table).count(std::string(c.column))) << c.table << "." << c.column;
      EXPECT_FALSE(fks.count({std::string(c.table), std::string(c.column)}))
          << c.table << "." << c.column << " is a foreign key: the schema's cascade already covers it";
    }
    std::set<std::pair<std::string, std::string>> want;
    for (const auto& [child, parent] : fks)
      if (parent == res.table) want.insert(child);
    std::set<std::pair<std::string, std::string>> got;
    auto db = st->DB();
    for (const auto& ref : store::ReferencesTo(db, res.table)) {
      EXPECT_TRUE(ref.to.empty() || ref.to == t->key) << ref.table << " references " << ref.to;
      got.insert({ref.table, ref.column});
    }
    EXPECT_EQ(got, want);
  }
  // What the schema cascades today; a new foreign key shows up here and in the undo alike.
  auto db = st->DB();
  EXPECT_EQ(store::ReferencesTo(db, "vpn_peer"),
            (std::vector<store::Reference>{{"vpn_acl", "peer_id", "id"}, {"vpn_pairing", "peer_id", "id"}}));
}

// Four routes per list resource and two per single-row table, each with the guard and the
// audit action its resource gives, and no generic route without a resource.
TEST(ResourceRoutes, EveryGenericRouteComesFromItsResource) {
  std::map<std::string, const Route*> generic;
  for (const auto& r : Routes())
    if (r.name.rfind("crud", 0) == 0 || r.name.rfind("singleton", 0) == 0) {
      EXPECT_TRUE(generic.emplace(std::string(mgmt::http::to_string(r.method)) + " " + r.pattern, &r).second);
    }
  size_t want = 0;
  const auto expect = [&](const std::string& route, std::string_view name, Guard guard, const std::string& audit) {
    ++want;
    auto it = generic.find(route);
    ASSERT_NE(it, generic.end()) << route;
    EXPECT_EQ(it->second->name, name) << route;
    EXPECT_EQ(it->second->guard, guard) << route;
    EXPECT_EQ(it->second->audit, audit) << route;
  };
  for (const auto& res : Resources()) {
    const std::string base = "/api/" + std::string(res.key), table(res.table);
    expect("GET " + base, "crudList", res.listGuard, "");
    expect("POST " + base, "crudCreate", Guard::Admin, table + ".create");
    expect("PUT " + base + "/{id}", "crudUpdate", Guard::Admin, table + ".update");
    expect("DELETE " + base + "/{id}", "crudDelete", Guard::Admin, table + ".delete");
  }
  for (const auto& res : Singletons()) {
    const std::string base = "/api/" + std::string(res.key);
    expect("GET " + base, "singletonGet", Guard::Session, "");
    expect("PUT " + base, "singletonPut", Guard::Admin, std::string(res.table) + ".update");
  }
  EXPECT_EQ(generic.size(), want);
}

// A reason's Risky flag is what the applier's rule finds in its text, so the flag and the
// text the snapshot prints never disagree.
TEST(ApplyReasons, FlagsAgreeWithTheirTexts) {
  std::set<std::string_view> texts;
  for (const auto& r : AllReasons()) {
    SCOPED_TRACE(std::string(r.text));
    EXPECT_FALSE(r.Empty());
    EXPECT_TRUE(texts.insert(r.text).second);
    EXPECT_EQ(r.Has(Effect::Risky), apply::Applier::reachabilityAffecting(r.text));
  }
  for (const auto& res : AllResources()) {
    if (res.reason.Empty()) continue;
    EXPECT_TRUE(texts.count(res.reason.text)) << res.key << ": a reason outside AllReasons";
    bool same = false;
    for (const auto& r : AllReasons()) same = same || (r.text == res.reason.text && r.effects == res.reason.effects);
    EXPECT_TRUE(same) << res.key;
  }
}

// A reason known only as its text reads as a typed one does: the re-apply after a failure
// is risky and runs every step, whether it was built or parsed.
TEST(ApplyReasons, TheReapplyReadsTheSameBuiltOrParsed) {
  for (const auto& r : AllReasons()) {
    const apply::Reason typed(std::string(r.text), r.Has(Effect::Risky));
    const apply::Reason parsed{std::string(r.text)};
    EXPECT_EQ(parsed.risky, typed.risky) << r.text;
    EXPECT_FALSE(parsed.afterFailure) << r.text;
    const auto again = apply::Reason::AfterFailed(typed);
    EXPECT_EQ(again.text, "rollback-after-failed-" + std::string(r.text));
    const apply::Reason reread{again.text};
    EXPECT_TRUE(again.risky && again.afterFailure) << again.text;
    EXPECT_EQ(reread.risky, again.risky) << again.text;
    EXPECT_EQ(reread.afterFailure, again.afterFailure) << again.text;
  }
}

}  // namespace
}  // namespace brx::api::testing
