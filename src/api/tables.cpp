// The body handling of the generic table engine: a body decoded, the members a statement
// keeps bound as their columns store them, secrets masked, and the paged listing.
#include "api/tables.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

#include "api/validate.h"
#include "common/error.h"
#include "common/strings.h"

namespace brx::api {

namespace {

// A body value as the column stores it: integer columns get the integer itself (the type
// check has refused what is not one); text columns get whole numbers as their digits
// ("443", never "443.0") and booleans as 1 or 0, like the integer columns.
store::SqlValue bindValue(const store::ColumnDesc& c, const Json& v) {
  if (v.is_null()) return nullptr;
  if (c.type != store::ColumnType::Text) {
    if (v.is_string() && TrimSpace(v.get_ref<const std::string&>()).empty()) return nullptr;
    if (auto n = WholeNumber(v)) return *n;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean() || v.is_number())
    if (auto n = WholeNumber(v)) return *n;
  return TextForm(v);
}

}  // namespace

bool IsSetMarker(const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == "(set)"; }

std::optional<int64_t> WholeNumber(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {  // is_number_integer() holds for these too; never wrap them
    if (v.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    auto s = TrimSpace(v.get_ref<const std::string&>());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return n;
  }
  return std::nullopt;
}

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
  if (!v.is_object()) return std::nullopt;
  return v;
}

std::vector<Kept> KeepColumns(const store::TableDesc& t, const Json& body, KeepKey key) {
  std::vector<Kept> out;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const auto* c = t.Column(it.key());
    if (!c) continue;
    if (key == KeepKey::No && (c->name == t.key || (c->secret && IsSetMarker(*it)))) continue;
    out.push_back({c, bindValue(*c, *it)});
  }
  return out;
}

Json MaskRow(const store::TableDesc& t, Json row) {
  if (!row.is_object()) return row;
  for (auto it = row.begin(); it != row.end(); ++it) {
    const auto* c = t.Column(it.key());
    if (!((c && c->secret) || store::IsSecretColumn(it.key()))) continue;
    *it = (it->is_string() && !it->get_ref<const std::string&>().empty()) ? "(set)" : "";
  }
  return row;
}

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
    auto conn = st.DB();
    return store::RowsAfter(conn, t, after, kListChunk, [&](Json row) { each(MaskRow(t, std::move(row))); });
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
}

}  // namespace brx::api
