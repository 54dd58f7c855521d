// The body handling of the generic table engine: decoding, the members a statement keeps,
// secret masking and the paged listing. The resources themselves are in resources.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "api/resources.h"
#include "store/datatype.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/tables.h"

namespace brx::api {

// A body: the first JSON value of the text when it is an object; nothing otherwise.
std::optional<Json> DecodeBody(std::string_view text);

// One member that a statement writes.
using Kept = store::ColumnValue;
enum class KeepKey { Yes, No };
// The members of a body that are columns, each as its column's parser made it, or the
// sentence of the first member (in the body's order) that its column refuses.
struct ParsedRow {
  std::vector<Kept> kept;
  std::optional<std::string> refusal;
  // The members whose value is stored in another form than sent (a prefix without its host
  // bits, a range put in order), by name, as stored: the reply says so.
  Json rewritten = Json::object();
};
// The members of body that are columns of t, in the body's order, parsed by their columns
// (store::ParseValue): what is bound is what the parser returned. A secret column sent
// back as "(set)" is left out, and with KeepKey::No so is the key column.
ParsedRow ParseRow(const store::TableDesc& t, const Json& body, KeepKey key);
// ParseRow's members; a refusal throws brx::Error (BadInput) with its sentence.
std::vector<Kept> KeepColumns(const store::TableDesc& t, const Json& body, KeepKey key);
// A new row's never-NULL columns without a default that the body leaves out, kept as a
// blank of theirs ("" or 0), as the parser stores a blank sent for them: a left-out member
// is never a schema refusal. (The required ones were refused before.)
void KeepBlanksOfAbsent(const store::TableDesc& t, const Json& body, std::vector<Kept>& kept);
// ParseRow, a refusal thrown as KeepColumns throws it.
ParsedRow ParseRowOrRefuse(const store::TableDesc& t, const Json& body, KeepKey key);

// A stored value as a JSON value (NULL as null).
Json StoredJSON(const store::SqlValue& v);
// The audit detail of a write: body with each member that is written replaced by the value
// stored for it; other members stay as sent.
Json StoredDetail(Json body, std::span<const Kept> kept);
// Adds "stored" to a reply when some members were stored in another form than sent.
void AddRewritten(Json& reply, const ParsedRow& row);

// One value for column of t as its parser makes it; a refusal throws brx::Error (BadInput)
// with its sentence.
store::SqlValue ParseMember(const store::TableDesc& t, std::string_view column, const Json& v);

// A row object with its secret columns shown as "(set)" or "".
Json MaskRow(const store::TableDesc& t, Json row);

// The paged form of a list resource: GET /api/KEY?page=P&size=S.
inline constexpr int64_t kListPageSize = 100;
inline constexpr int64_t kMaxListPageSize = 1000;
inline constexpr int64_t kMaxListPage = 1073741824;
// The current row of q from column first on, as an object by column name.
inline Json RowJSON(SQLite::Statement& q, int first) { return store::RowJSON(q, first); }

using store::WholeNumber;
// The "(set)" a masked secret is listed as, sent back unchanged: the stored value stays.
bool IsSetMarker(const Json& v);

// Rows read per turn of the connection when the whole table is listed.
inline constexpr int64_t kListChunk = 1000;
struct ListPage {
  int64_t page = 1, size = kListPageSize;  // page counts from 1
};
// Hands each row of t (masked, as an object by column name) to each, in the stored order:
// one page of them, or all of them read kListChunk at a time with the connection released
// in between. Returns the table's row count with a page, the rows handed out without.
// Throws brx::Error when a query fails.
int64_t ListRows(store::Store& st, const store::TableDesc& t, std::optional<ListPage> page,
                 const std::function<void(const Json&)>& each);
// The next kListChunk rows (or fewer at the end) after the row id after, handed to each as
// ListRows does; after becomes the last one's id. Returns how many there were.
int64_t ListRowsAfter(store::Store& st, const store::TableDesc& t, int64_t& after,
                      const std::function<void(const Json&)>& each);

}  // namespace brx::api
