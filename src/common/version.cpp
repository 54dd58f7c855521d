#include "common/version.h"

namespace brx {

namespace {
std::string& Slot() {
  static std::string v = "dev";
  return v;
}
}  // namespace

const std::string& ProgramVersion() { return Slot(); }
void SetProgramVersion(std::string v) { Slot() = std::move(v); }

}  // namespace brx
