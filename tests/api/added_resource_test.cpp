// A table-backed resource is its column descriptions and one resource row: a throwaway table
// added by this test alone is created by the schema, and listed, validated, masked, changed
// and audited through the real API on loopback, with no other code of its own.
#include <gtest/gtest.h>

#include "api/reasons.h"
#include "api/resources.h"
#include "fixture.h"
#include "store/tables.h"

namespace brx::api::testing {
namespace {

using store::ColumnDesc;
using store::ColumnType;

// Builds a ColumnDesc in a constant expression. The chained NotNull, Key, Unique, Default, OneOf
// and Secret calls in kGadget are therefore evaluated at compile time too.
constexpr ColumnDesc Column(std::string_view name, ColumnType type) {
  ColumnDesc c;
  c.name = name;
  c.type = type;
  return c;
}

// OneOf on the size column takes these values. The expected CHECK lists them in this order, and
// the refusal message joins them as "small or large" after the column's label.
constexpr std::string_view kSizes[] = {"small", "large"};
// The expected schema shows the rendering rules. The key column becomes "INTEGER PRIMARY KEY"
// without a separate NOT NULL. Default text is copied verbatim, so a text default carries its own
// quotes. The secret column is plain TEXT in the schema but is masked in listings and kept out of
// audit detail.
constexpr ColumnDesc kGadget[] = {
    Column("id", ColumnType::Int).NotNull().Key(),
    Column("name", ColumnType::Text).NotNull().Unique(),
    Column("size", ColumnType::Text).NotNull().Default("'small'").OneOf(kSizes, "Gadget size"),
    Column("weight", ColumnType::Int).NotNull().Default("1"),
    Column("pin", ColumnType::Text).Secret(),
    Column("note", ColumnType::Text),
};

class AddedResource : public ApiFixture {
 protected:
  // Runs once before the suite's tests. AddTable comes before AddResource because a resource
  // naming an undescribed table is refused, as the last test shows.
  static void SetUpTestSuite() {
    store::TableDesc t;
    t.name = "gadget";
    t.key = "id";
    t.columns = kGadget;
    t.order_by = "id";
    store::AddTable(t);
    AddResource({.key = "gadgets", .table = "gadget", .reason = reasons::kNone});
  }
  void SetUp() override {
    ApiFixture::SetUp();
    ServeSignedIn();
  }
  // Flattens every value of every row as "value|", so a whole result compares as one string. An
  // empty result gives "".
  std::string Rows(const std::string& sql) {
    std::string out;
    for (const auto& r : st->DB().Query(sql))
      for (const auto& v : r) out += store::AsText(v) + "|";
    return out;
  }
};

TEST_F(AddedResource, IsCreatedListedValidatedMaskedAndAudited) {
  EXPECT_EQ(Rows("SELECT sql FROM sqlite_master WHERE name='gadget'"),
            "CREATE TABLE gadget (\n"
            "  id     INTEGER PRIMARY KEY,\n"
            "  name   TEXT NOT NULL UNIQUE,\n"
            "  size   TEXT NOT NULL DEFAULT 'small' CHECK (size IN ('small','large')),\n"
            "  weight INTEGER NOT NULL DEFAULT 1,\n"
            "  pin    TEXT,\n"
            "  note   TEXT\n"
            ")|");

  // Only name and pin are sent, so the stored size and weight come from the column defaults: small
  // and 1.
  auto made = Admin("POST", "/api/gadgets", R"({"name":"lamp","pin":"1234"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t id = ParseJSON(made.body)["id"].get<int64_t>();
  EXPECT_EQ(Rows("SELECT name, size, weight, pin FROM gadget"), "lamp|small|1|1234|");

  // Each body breaks one rule: a value outside OneOf, a duplicate of the unique name, and text for
  // an integer column. The count check after the loop proves none of them wrote a row.
  const struct {
    std::string body, error;
  } refused[] = {
      {R"({"name":"desk","size":"huge"})", "Gadget size must be small or large"},
      {R"({"name":"lamp"})", "That entry already exists."},
      {R"({"name":"desk","weight":"heavy"})", "weight must be a whole number"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = Admin("POST", "/api/gadgets", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ParseJSON(r.body)["error"], c.error);
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM gadget"), "1|");

  auto list = ParseJSON(Admin("GET", "/api/gadgets").body);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "lamp");
  EXPECT_EQ(list[0]["size"], "small");
  EXPECT_EQ(list[0]["pin"], "(set)");

  // The update names only size and weight. The check after it shows the secret pin is left as it
  // was.
  EXPECT_EQ(Admin("PUT", "/api/gadgets/" + std::to_string(id), R"({"size":"large","weight":3})").status, 200);
  EXPECT_EQ(Rows("SELECT size, weight, pin FROM gadget"), "large|3|1234|");
  EXPECT_EQ(Admin("DELETE", "/api/gadgets/" + std::to_string(id)).status, 200);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM gadget"), "0|");

  EXPECT_EQ(Rows("SELECT action FROM audit_log WHERE action LIKE 'gadget.%' ORDER BY id"),
            "gadget.create|gadget.update|gadget.delete|");
  // The secret's value appears in no audit detail, across create, update and delete.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM audit_log WHERE detail LIKE '%1234%'"), "0|");
}

// The table named in the first call was never described. "portforwards" is a resource key already
// in use. wan_ip already has a description, so a second one is refused.
TEST(AddedResourceRefused, AnUndescribedTableOrATakenKey) {
  EXPECT_THROW(AddResource({.key = "nothing", .table = "no_such_table", .reason = reasons::kNone}), Error);
  EXPECT_THROW(AddResource({.key = "portforwards", .table = "port_forward", .reason = reasons::kNone}), Error);
  store::TableDesc again;
  again.name = "wan_ip";
  EXPECT_THROW(store::AddTable(again), Error);
}

}  // namespace
}  // namespace brx::api::testing
