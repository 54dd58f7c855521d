// The intent's JSON form: what snapshots, exports and backups carry. Its members and
// their fields come from the table descriptions.
#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "store/intent.h"
#include "store/tables.h"

namespace brx::store {

namespace {

// ---- writing ----

void NoRulesLeftOut(const Intent& in) {
  if (in.DNSRulesLeftOut) throw Error("the intent was loaded without its DNS rules");
}

Json RecordJSON(const TableDesc& t, const void* record) {
  Json obj = Json::object();
  for (const auto& c : t.columns) {
    SqlValue v = c.get(record);
    if (const auto* i = std::get_if<int64_t>(&v)) {
      obj[std::string(c.JSONKey())] = *i;
    } else {
      obj[std::string(c.JSONKey())] = AsText(v);
    }
  }
  return obj;
}

Json MemberJSON(const TableDesc& t, const Intent& in) {
  if (t.single_row) return RecordJSON(t, t.intent.row(in, 0));
  const size_t n = t.intent.size(in);
  if (n == 0) return nullptr;  // an empty list is written as null
  Json arr = Json::array();
  for (size_t i = 0; i < n; ++i) arr.push_back(RecordJSON(t, t.intent.row(in, i)));
  return arr;
}

// ---- reading ----

const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

[[noreturn]] void Mistyped(const Json& j, const std::string& path, const char* want) {
  std::string got = KindName(j);
  if (j.is_number()) got = "number " + j.dump();
  throw Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", got, path, want));
}

std::string Path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// The member a JSON key names: the one with exactly that key, else the first equal to it
// ignoring ASCII letter case; nullptr for an unknown key.
template <class Item, class KeyOf>
const Item* MatchKey(std::string_view key, std::span<const Item> items, KeyOf key_of) {
  for (const auto& it : items)
    if (key_of(it) == key) return &it;
  for (const auto& it : items)
    if (EqualFoldASCII(key_of(it), key)) return &it;
  return nullptr;
}

// A null leaves the field as it is, like a missing member.
void DecodeField(const Json& j, const ColumnDesc& c, void* record, const std::string& path) {
  if (j.is_null()) return;
  if (c.type == ColumnType::Text) {
    if (!j.is_string()) Mistyped(j, path, "string");
    c.set(record, j.get<std::string>());
  } else if (j.is_number_integer() && !j.is_number_unsigned()) {
    c.set(record, j.get<int64_t>());
  } else if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    c.set(record, static_cast<int64_t>(j.get<uint64_t>()));
  } else {
    Mistyped(j, path, "int64");
  }
}

// Unknown keys are skipped; a repeated key takes its last value.
void DecodeRecord(const Json& j, const TableDesc& t, void* record, const std::string& path) {
  if (j.is_null()) return;
  if (!j.is_object()) Mistyped(j, path, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto* c = MatchKey(it.key(), t.columns, [](const ColumnDesc& col) { return col.JSONKey(); });
    if (c) DecodeField(it.value(), *c, record, Path(path, c->JSONKey()));
  }
}

void DecodeMember(const Json& j, const TableDesc& t, Intent& in, const std::string& path) {
  if (t.single_row) {
    DecodeRecord(j, t, t.intent.add(in), path);
    return;
  }
  t.intent.clear(in);
  if (j.is_null()) return;
  if (!j.is_array()) Mistyped(j, path, "list");
  for (const auto& e : j) DecodeRecord(e, t, t.intent.add(in), path);
}

// The intent tables, in the order of the JSON form.
const std::vector<const TableDesc*>& JSONMembers() {
  static const std::vector<const TableDesc*> members = [] {
    std::vector<const TableDesc*> out;
    for (const auto& t : AllTables())
      if (t.InIntent()) out.push_back(&t);
    return out;
  }();
  return members;
}

}  // namespace

Json Intent::ToJSONValue() const {
  NoRulesLeftOut(*this);
  Json obj = Json::object();
  for (const auto* t : JSONMembers()) obj[std::string(t->member)] = MemberJSON(*t, *this);
  return obj;
}

namespace {

// One record as MarshalIndentJSON writes the object of its fields, standing pad deep in an
// enclosing document, written straight from the fields.
void AppendRecord(std::string& out, const TableDesc& t, const void* record, std::string_view pad) {
  if (t.columns.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) out += ',';
    first = false;
    out += '\n';
    out += pad;
    out += "  ";
    AppendJSONString(out, c.JSONKey());
    out += ": ";
    const SqlValue v = c.get(record);
    if (const auto* i = std::get_if<int64_t>(&v)) out += std::to_string(*i);
    else AppendJSONString(out, AsText(v));
  }
  out += '\n';
  out += pad;
  out += '}';
}

// The JSON form handed to put in pieces (a record at a time); the records of fed come from
// feed instead of the intent.
void WriteJSON(const Intent& in, const TableDesc* fed, const RecordFeed& feed,
               const std::function<void(std::string_view)>& put) {
  const std::string one = "  ", two = one + one;
  std::string piece = "{";
  bool first = true;
  for (const auto* t : JSONMembers()) {
    piece += first ? "\n" : ",\n";
    first = false;
    piece += one;
    AppendJSONString(piece, t->member);
    piece += ": ";
    if (t->single_row) {
      AppendRecord(piece, *t, t->intent.row(in, 0), one);
      continue;
    }
    size_t n = 0;
    const auto each = [&](const void* record) {
      piece += n++ == 0 ? "[\n" : ",\n";
      piece += two;
      AppendRecord(piece, *t, record, two);
      put(piece);
      piece.clear();
    };
    if (t == fed) {
      feed(each);
    } else {
      for (size_t i = 0, rows = t->intent.size(in); i < rows; ++i) each(t->intent.row(in, i));
    }
    piece += n == 0 ? "null" : "\n" + one + "]";  // an empty list is written as null
  }
  piece += first ? "}" : "\n}";
  put(piece);
}

}  // namespace

// The same text as MarshalIndentJSON(ToJSONValue()), written member by member and record
// by record: only the text grows with the intent, never a document tree of it.
std::string Intent::JSON() const {
  NoRulesLeftOut(*this);
  return IntentJSONText(*this, nullptr, {});
}

// Measured first, then written into a text of that size: a text grown by doubling would
// hold up to twice its size, and three times while it moves.
std::string IntentJSONText(const Intent& in, const TableDesc* fed, const RecordFeed& feed) {
  size_t size = 0;
  WriteJSON(in, fed, feed, [&](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  WriteJSON(in, fed, feed, [&](std::string_view piece) { out += piece; });
  return out;
}

Intent Intent::FromJSON(std::string_view text) {
  Json j = ParseJSON(ValidUTF8(text));
  Intent in;
  if (j.is_null()) return in;
  if (!j.is_object()) Mistyped(j, "intent", "object");
  const auto& members = JSONMembers();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto* t = MatchKey(it.key(), std::span<const TableDesc* const>(members),
                             [](const TableDesc* m) { return m->member; });
    if (t) DecodeMember(it.value(), **t, in, std::string((*t)->member));
  }
  return in;
}

std::optional<WanIP> Intent::PrimaryWAN() const {
  for (const auto& w : WanIPs)
    if (w.IsPrimary == 1) return w;
  if (!WanIPs.empty()) return WanIPs.front();
  return std::nullopt;
}

std::optional<WanIP> Intent::WanByID(int64_t id) const {
  for (const auto& w : WanIPs)
    if (w.ID == id) return w;
  return std::nullopt;
}

std::optional<MgmtListener> Intent::MgmtByIface(std::string_view iface) const {
  for (const auto& m : MgmtListeners)
    if (m.Iface == iface) return m;
  return std::nullopt;
}

}  // namespace brx::store
