// Reading query rows into intent records by their field lists (column order).
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "store/store.h"

namespace brx::store {

template <class R>
R ScanRecord(const SqlRow& row) {
  R r{};
  size_t i = 0;
  size_t n = std::tuple_size_v<decltype(R::Fields())>;
  if (row.size() != n) throw Error("sql: expected " + std::to_string(n) + " columns, got " + std::to_string(row.size()));
  ForEachField(r, [&](const char*, auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, int64_t>) {
      v = AsInt(row[i]);
    } else {
      v = AsText(row[i]);
    }
    ++i;
  });
  return r;
}

// Every row of the query; a failed query or a row that does not scan throws.
template <class R>
std::vector<R> ScanList(SqlRunner& db, std::string_view sql) {
  std::vector<R> out;
  for (const auto& row : db.Query(sql)) out.push_back(ScanRecord<R>(row));
  return out;
}

// As ScanList, but a failed query gives an empty list and a bad row is skipped.
template <class R>
std::vector<R> ScanListLenient(SqlRunner& db, std::string_view sql) {
  std::vector<R> out;
  std::vector<SqlRow> rows;
  try {
    rows = db.Query(sql);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& row : rows) {
    try {
      out.push_back(ScanRecord<R>(row));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The first row into out; any failure leaves out as it was.
template <class R>
void ScanOne(SqlRunner& db, std::string_view sql, R& out) {
  try {
    if (auto row = db.QueryRow(sql)) out = ScanRecord<R>(*row);
  } catch (const std::exception&) {
  }
}

}  // namespace brx::store
