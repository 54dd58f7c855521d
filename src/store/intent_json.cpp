// The intent's JSON form: what snapshots, exports and backups carry.
#include <cstdint>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "store/intent.h"

namespace brx::store {

namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- writing ----

template <class R>
Json RecordJSON(const R& r) {
  Json obj = Json::object();
  ForEachField(r, [&](const char* key, const auto& v) { obj[key] = v; });
  return obj;
}

template <class T>
Json MemberJSON(const T& v) {
  if constexpr (IsVector<T>::value) {
    if (v.empty()) return nullptr;  // an empty list is written as null
    Json arr = Json::array();
    for (const auto& r : v) arr.push_back(RecordJSON(r));
    return arr;
  } else {
    return RecordJSON(v);
  }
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

// A null leaves the value as it is, like a missing member.
void Decode(const Json& j, int64_t& out, const std::string& path) {
  if (j.is_null()) return;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
  } else if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(j.get<uint64_t>());
  } else {
    Mistyped(j, path, "int64");
  }
}

void Decode(const Json& j, std::string& out, const std::string& path) {
  if (j.is_null()) return;
  if (!j.is_string()) Mistyped(j, path, "string");
  out = j.get<std::string>();
}

template <class Members, class Obj>
void DecodeObject(const Json& j, Obj& obj, const Members& members, const std::string& path);

template <class R>
void DecodeRecord(const Json& j, R& out, const std::string& path) {
  if (j.is_null()) return;
  DecodeObject(j, out, R::Fields(), path);
}

template <class R>
void Decode(const Json& j, R& out, const std::string& path) {
  DecodeRecord(j, out, path);
}

template <class R>
void Decode(const Json& j, std::vector<R>& out, const std::string& path) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) Mistyped(j, path, "list");
  out.clear();
  out.reserve(j.size());
  for (const auto& e : j) {
    R r{};
    DecodeRecord(e, r, path);
    out.push_back(std::move(r));
  }
}

// Members are matched by exact key first, then ignoring ASCII letter case; unknown keys
// are skipped; a repeated key takes its last value.
template <class Members, class Obj>
void DecodeObject(const Json& j, Obj& obj, const Members& members, const std::string& path) {
  if (!j.is_object()) Mistyped(j, path.empty() ? std::string("intent") : path, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    bool exact = std::apply([&](auto... f) { return ((key == f.key) || ...); }, members);
    bool done = false;
    std::apply(
        [&](auto... f) {
          auto one = [&](auto fld) {
            if (done) return;
            if (exact ? key == fld.key : EqualFoldASCII(key, fld.key)) {
              done = true;
              Decode(it.value(), obj.*(fld.member), path.empty() ? std::string(fld.key) : path + "." + fld.key);
            }
          };
          (one(f), ...);
        },
        members);
  }
}

}  // namespace

Json Intent::ToJSONValue() const {
  Json obj = Json::object();
  std::apply([&](auto... f) { ((obj[f.key] = MemberJSON(this->*(f.member))), ...); }, JSONMembers());
  return obj;
}

std::string Intent::JSON() const { return MarshalIndentJSON(ToJSONValue()); }

Intent Intent::FromJSON(std::string_view text) {
  Json j = ParseJSON(ValidUTF8(text));
  Intent in;
  if (j.is_null()) return in;
  DecodeObject(j, in, JSONMembers(), "");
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
