// The apply gate's undo: what one change is about to touch, copied inside the change's own
// transaction, so that a change the box cannot carry is taken back exactly, whichever
// tables it wrote (the whole-intent save leaves the block list, the accounts, the GeoIP
// cache and the key/value settings alone, so it is not enough on its own).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apply/applier.h"
#include "common/ctx.h"
#include "common/json.h"
#include "store/intent.h"
#include "store/kept_rows.h"
#include "store/store.h"

namespace brx::api {

class ChangeUndo {
 public:
  // Copies the rows of table whose column equals value (every row when column is empty),
  // before the change writes them. Parents before children: the restore runs in this order.
  void KeepRows(store::SqlRunner& db, std::string_view table, std::string_view column = {},
                const store::SqlValue& value = nullptr);
  // A row the change added; the undo deletes it. Consecutive rowids of one table are kept
  // as one range, so a change that adds a long run of rows keeps two numbers for it.
  void DropRow(std::string_view table, int64_t rowid);
  // Copies one schema_meta value, absence included.
  void KeepMeta(store::SqlRunner& db, std::string_view key);
  // The whole intent as it was; the undo writes it back with the whole-intent save before
  // the kept rows and settings.
  void KeepIntent(store::Intent in) { intent_ = std::move(in); }

  bool Empty() const { return rows_.empty() && added_.empty() && meta_.empty() && !intent_; }

  // Writes everything back in one transaction: the intent (when kept) through the
  // whole-intent save, then the rows and settings. Throws brx::Error.
  void Restore(store::Store& st, const Ctx& ctx) const;

 private:
  struct Added {
    std::string table;
    int64_t first, last;  // rowids, both included
  };
  struct Meta {
    std::string key;
    std::optional<std::string> value;
  };
  std::vector<store::KeptRows> rows_;
  std::vector<Added> added_;
  std::vector<Meta> meta_;
  std::optional<store::Intent> intent_;
};

// The reply text of a gate whose apply failed, from what the undo managed: the restore's
// and the re-apply's errors are empty when they succeeded; undoTried is false when there
// was nothing to take back.
std::string GateFailureText(const std::exception& applyErr, bool undoTried, std::string_view restoreErr,
                            std::string_view reapplyErr);

// Adds "failed_steps" (each {"step", "error"}) to a success reply when service steps of its
// apply failed: the change is stored and live, but those services still run the old setup.
void AddFailedSteps(Json& reply, const std::vector<apply::StepFailure>& failed);

}  // namespace brx::api
