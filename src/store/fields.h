// Field lists for the intent's records: each record names its fields once, in column
// order, with the JSON key (the column name); the JSON form and the row readers use them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace brx::store {

template <class R, class T>
struct Field {
  const char* key;
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T> F(const char* key, T R::*m) {
  return {key, m};
}

// Calls fn(key, value-reference) for every field of r, in order.
template <class R, class Fn>
void ForEachField(R& r, Fn&& fn) {
  std::apply([&](auto... f) { (fn(f.key, r.*(f.member)), ...); }, R::Fields());
}
template <class R, class Fn>
void ForEachField(const R& r, Fn&& fn) {
  std::apply([&](auto... f) { (fn(f.key, r.*(f.member)), ...); }, R::Fields());
}

}  // namespace brx::store
