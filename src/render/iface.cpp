/*
 * Holds the two process-wide interface names behind one mutex. Readers get copies, so a concurrent
 * SetDataplaneIfaces cannot change a string while it is being read.
 */
#include "render/iface.h"

#include <mutex>

namespace brx::render {

namespace {
std::mutex mu;
std::string wan = "wan0";
std::string lan = "lan0";
}  // namespace

std::string WAN() {
  std::lock_guard lk(mu);
  return wan;
}

std::string LAN() {
  std::lock_guard lk(mu);
  return lan;
}

void SetDataplaneIfaces(const std::string& w, const std::string& l) {
  std::lock_guard lk(mu);
  if (!w.empty()) wan = w;
  if (!l.empty()) lan = l;
}

}  // namespace brx::render
