// Operations on the running configuration (apply, confirm, rollback, panic, promotion of a
// block, the factory-reset note) and the snapshots and backup file of the intent.
#pragma once

#include <vector>

#include "api/frame.h"
#include "api/hooks.h"
#include "api/shared.h"

namespace brx::api {

class OperationsArea {
 public:
  explicit OperationsArea(AreaDeps& d);
  static std::vector<Route> Rows();

  void handleApply(Call& c);
  void handleConfirm(Call& c);
  void handlePendingConfirm(Call& c);
  void handleRollback(Call& c);
  void handlePanic(Call& c);
  void handlePromoteBlock(Call& c);
  void handleFactoryReset(Call& c);
  void handleSnapshots(Call& c);
  void handleCreateSnapshot(Call& c);
  void handleSnapshotExport(Call& c);
  void handleBackupStatus(Call& c);
  void handleExport(Call& c);
  void handleImport(Call& c);

 private:
  Shared& sh_;
  store::Store& St;
  apply::Applier& App;
};

}  // namespace brx::api
