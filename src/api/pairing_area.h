// Pairing two boxes: the listening window, the joining side and the status, through the
// daemon's pairing coordinator.
#pragma once

#include <vector>

#include "api/frame.h"
#include "api/hooks.h"
#include "api/shared.h"

namespace brx::api {

class PairingArea {
 public:
  explicit PairingArea(AreaDeps& d);
  static std::vector<Route> Rows();

  void handlePairingOpen(Call& c);
  void handlePairingConnect(Call& c);
  void handlePairingStatus(Call& c);

 private:
  Shared& sh_;
  const PairingHooks hooks_;
};

}  // namespace brx::api
