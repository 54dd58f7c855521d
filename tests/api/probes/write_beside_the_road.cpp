// A probe area that stores a table row. Built as the change path's write it compiles; built
// BESIDE the road, in a transaction of its own, it must not: the row writers take only the
// change path's transaction, which nothing else can make.
#include "store/rows.h"
#include "store/store.h"
#include "store/tables.h"

namespace probe {

using namespace brx;

// The shape of a stored change's write (api::StoredChange::write).
int64_t OnTheRoad(store::ChangeTx& tx, const store::TableDesc& t, std::span<const store::ColumnValue> kept) {
  return store::InsertRow(tx, t, kept);
}

#ifdef BESIDE
int64_t BesideTheRoad(store::Store& st, const store::TableDesc& t, std::span<const store::ColumnValue> kept) {
  int64_t id = 0;
  st.WithTx(Ctx(), [&](store::Tx& tx) { id = store::InsertRow(tx, t, kept); });
  return id;
}
#endif

}  // namespace probe
