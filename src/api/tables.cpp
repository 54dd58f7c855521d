// The body handling of the generic table engine: a body decoded, the members a statement
// keeps bound as their columns store them, secrets masked, and the paged listing.
#include "api/tables.h"

#include <limits>
#include <sstream>
#include <utility>

#include "api/validate.h"
#include "common/error.h"
#include "common/strings.h"

namespace brx::api {

bool IsSetMarker(const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == store::kSetMarker; }

std::optional<Json> DecodeBody(std::string_view text) {
  Json v;
  try {
    v = ParseJSON(text);
  } catch (const std::exception&) {
    // Only the first value counts: a body with trailing text is read up to it.
    try {
      std::istringstream in{std::string(text)};
      in >> v;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // A body that parses but is not an object (an array, number or string) still yields nothing, so
  // callers need only one check for both bad text and wrong shape.
  if (!v.is_object()) return std::nullopt;
  return v;
}

// On the first refusal, kept is emptied and the loop stops, so a caller never binds part of a row;
// members after the refused one are not parsed.
ParsedRow ParseRow(const store::TableDesc& t, const Json& body, KeepKey key) {
  ParsedRow out;
  if (!body.is_object()) return out;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const auto* c = t.Column(it.key());
    if (!c) continue;
    if (c->secret && IsSetMarker(*it)) continue;
    if (key == KeepKey::No && c->name == t.key) continue;
    auto parsed = store::ParseValue(*c, *it);
    if (!parsed.Ok()) {
      out.refusal = std::move(parsed.refusal);
      out.kept.clear();
      return out;
    }
    // Only non-plain datatypes are compared, and only when the parser produced text; for example,
    // a prefix sent with host bits set comes back without them and is listed under its member
    // name.
    if (const auto* text = std::get_if<std::string>(&parsed.value);
        text && c->datatype != store::Datatype::Plain && *text != TextForm(*it))
      out.rewritten[it.key()] = *text;
    out.kept.push_back({c, std::move(parsed.value)});
  }
  return out;
}

void KeepBlanksOfAbsent(const store::TableDesc& t, const Json& body, std::vector<Kept>& kept) {
  for (const auto& c : t.columns) {
    // A column is skipped when it may be NULL, has a default, is a primary key or is present in
    // the body; its blank follows the column type, "" for Text and 0 for any other.
    if (!c.not_null || !c.default_sql.empty() || c.pk || body.contains(std::string(c.name))) continue;
    kept.push_back({&c, c.type == store::ColumnType::Text ? store::SqlValue(std::string()) : store::SqlValue(int64_t{0})});
  }
}

ParsedRow ParseRowOrRefuse(const store::TableDesc& t, const Json& body, KeepKey key) {
  auto parsed = ParseRow(t, body, key);
  if (parsed.refusal) throw Error(*parsed.refusal, ErrorKind::BadInput);
  return parsed;
}

std::vector<Kept> KeepColumns(const store::TableDesc& t, const Json& body, KeepKey key) {
  return std::move(ParseRowOrRefuse(t, body, key).kept);
}

Json StoredJSON(const store::SqlValue& v) {
  // Any variant alternative other than an integer or text becomes JSON null.
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

Json StoredDetail(Json body, std::span<const Kept> kept) {
  // A non-object body has no members to replace, so it is returned as sent.
  if (!body.is_object()) return body;
  for (const auto& k : kept) body[std::string(k.column->name)] = StoredJSON(k.value);
  return body;
}

void AddRewritten(Json& reply, const ParsedRow& row) {
  if (!row.rewritten.empty()) reply["stored"] = row.rewritten;
}

store::SqlValue ParseMember(const store::TableDesc& t, std::string_view column, const Json& v) {
  const auto* c = t.Column(column);
  if (!c) throw Error("no column " + std::string(column) + " in " + std::string(t.name));
  auto parsed = store::ParseValue(*c, v);
  if (!parsed.Ok()) throw Error(std::move(parsed.refusal), ErrorKind::BadInput);
  return std::move(parsed.value);
}

// The table description is not consulted; masking is left entirely to store::MaskSecrets on the
// row.
Json MaskRow(const store::TableDesc&, Json row) { return store::MaskSecrets(std::move(row)); }

int64_t ListRows(store::Store& st, const store::TableDesc& t, std::optional<ListPage> page,
                 const std::function<void(const Json&)>& each) {
  const auto masked = [&](Json row) { each(MaskRow(t, std::move(row))); };
  try {
    if (page) {
      auto conn = st.DB();
      const int64_t total = store::CountRows(conn, t);
      // The page is clamped, so the product stays far inside 64 bits.
      store::PageRows(conn, t, page->size, (page->page - 1) * page->size, masked);
      return total;
    }
    // Starting after the smallest int64 includes every row id, and the loop goes on while a chunk
    // comes back full: 2500 rows read as 1000, 1000, 500, giving n = 2500. Exactly 2000 rows costs
    // one extra empty read.
    int64_t after = std::numeric_limits<int64_t>::min(), n = 0;
    for (int64_t got = kListChunk; got == kListChunk; n += got) got = ListRowsAfter(st, t, after, each);
    return n;
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
}

int64_t ListRowsAfter(store::Store& st, const store::TableDesc& t, int64_t& after,
                      const std::function<void(const Json&)>& each) {
  try {
    // Each chunk takes its own connection and releases it on return.
    auto conn = st.DB();
    return store::RowsAfter(conn, t, after, kListChunk, [&](Json row) { each(MaskRow(t, std::move(row))); });
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
}

}  // namespace brx::api
