// A JSON body as the table engine sees it: decoded, validated, its columns parsed and bound
// (api::ParseRow), written (in a transaction that is rolled back) and read again. A body is
// refused with a text, or it yields a row that parses to itself again, that validation
// accepts again and that reads back unchanged.
//   byte 0: the resource (list resources, then single-row settings); with the high bit set
//   the rest is a DNS rule pattern of match type byte 0 & 3 instead.
#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api/tables.h"
#include "api/validate.h"
#include "common/json.h"
#include "store/demo.h"
#include "support/box.h"

using namespace brx;
using fuzzing::Fail;

namespace {

constexpr std::string_view kMatchTypes[] = {"exact", "wildcard", "regex", "adblock"};

struct Rollback {};

// The demo intent, so that rows which name another (a forward's WAN address) can exist.
struct World {
  World() { store::SeedDemo(*box.st, Ctx()); }
  fuzzing::Box box;
};

Json asJSON(const store::SqlValue& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

void refusedWithText(const std::optional<std::string>& msg) {
  if (msg && msg->empty()) Fail("refusal without a text");
}

// A DNS rule pattern: accepted or refused with the reason; an accepted regex compiles.
void rulePattern(std::string_view matchType, std::string_view pattern) {
  const std::string why = api::validateRulePattern(pattern, matchType);
  if (!why.empty() || matchType != "regex") return;
  std::string_view p = pattern;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  RE2::Options opts;
  opts.set_log_errors(false);
  if (!RE2(re2::StringPiece(p.data(), p.size()), opts).ok()) Fail("accepted regex does not compile", pattern);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The demo intent, so that rows which name another (a forward's WAN address) can exist.
  static World w;
  fuzzing::Box& box = w.box;
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    rulePattern(kMatchTypes[data[0] & 3], rest);
    return 0;
  }

  const auto resources = api::Resources();
  const auto singletons = api::Singletons();
  const size_t pick = data[0] % (resources.size() + singletons.size());
  const bool isList = pick < resources.size();
  const std::string_view tableName = isList ? resources[pick].table : singletons[pick - resources.size()].table;
  const store::TableDesc* t = store::FindTable(tableName);
  if (!t) Fail("resource without a table", tableName);
  const std::string table(tableName);

  auto decoded = api::DecodeBody(rest);
  if (!decoded) return 0;  // "bad json"
  Json body = std::move(*decoded);
  if (!body.is_object()) Fail("a body that is not an object decoded");
  if (table == "admin_user") {
    body.erase("password");  // hashing is not what is under test here
    auto msg = api::prepAdminUser(body, false);
    refusedWithText(msg);
    if (msg) return 0;
  }
  std::optional<std::string> msg = isList ? api::checkRequired(table, body) : std::nullopt;
  if (!msg) msg = api::validateRow(table, body);
  refusedWithText(msg);
  if (msg) return 0;
  // The row as the engine binds it: each member as its column's parser gave it.
  const api::KeepKey keepKey = isList ? api::KeepKey::Yes : api::KeepKey::No;
  const api::ParsedRow parsed = api::ParseRow(*t, body, keepKey);
  if (parsed.refusal) Fail("validation passed a body its columns refuse", *parsed.refusal + "\n" + MarshalJSON(body));
  const auto& kept = parsed.kept;
  if (kept.empty()) return 0;  // "no valid columns"

  // Parsing the kept row again changes nothing, and validation accepts it.
  Json row = Json::object();
  for (const auto& k : kept) row[std::string(k.column->name)] = asJSON(k.value);
  const api::ParsedRow again = api::ParseRow(*t, row, keepKey);
  if (again.refusal) Fail("the kept row is refused", *again.refusal + "\n" + MarshalJSON(row));
  if (again.kept.size() != kept.size()) Fail("parsing the kept row changed its columns", MarshalJSON(row));
  for (size_t i = 0; i < kept.size(); ++i)
    if (again.kept[i].column != kept[i].column || again.kept[i].value != kept[i].value)
      Fail("parsing the kept row changed a value",
           std::string(kept[i].column->name) + ": " + MarshalJSON(asJSON(kept[i].value)) + " became " +
               MarshalJSON(asJSON(again.kept[i].value)));
  if (auto why = api::validateRow(table, row)) Fail("the kept row fails validation", *why + "\n" + MarshalJSON(row));
  if (!isList) return 0;

  // Stored and read back: the same values, still valid. A database refusal has its text.
  std::string cols, marks;
  store::SqlArgs args;
  for (const auto& k : kept) {
    cols += (cols.empty() ? "" : ",") + std::string(k.column->name);
    marks += marks.empty() ? "?" : ",?";
    args.push_back(k.value);
  }
  try {
    box.st->WithTx(Ctx(), [&](store::Tx& tx) {
      tx.Exec("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", args);
      const int64_t id = tx.LastInsertRowID();
      auto back = tx.QueryRow("SELECT " + cols + " FROM " + table + " WHERE rowid=?", {id});
      if (!back || back->size() != kept.size()) Fail("the stored row is gone", MarshalJSON(row));
      Json stored = Json::object();
      for (size_t i = 0; i < kept.size(); ++i) {
        // a whole number bound to a text column is stored as its digits
        store::SqlValue want = kept[i].value;
        if (const auto* n = std::get_if<int64_t>(&want); n && kept[i].column->type == store::ColumnType::Text)
          want = std::to_string(*n);
        if ((*back)[i] != want) Fail("a value changed on its way through the database", MarshalJSON(row));
        stored[std::string(kept[i].column->name)] = asJSON((*back)[i]);
      }
      if (auto why = api::validateRow(table, stored)) Fail("the stored row fails validation", *why);
      throw Rollback{};
    });
  } catch (const Rollback&) {
  } catch (const std::exception& e) {
    if (api::humanizeErr(e).empty()) Fail("a database refusal without a text", e.what());
  }
  return 0;
}
