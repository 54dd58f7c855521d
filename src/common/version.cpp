#include "common/version.h"

namespace brx {

const std::string& ProgramVersion() {
  static const std::string v = kVersion;
  return v;
}

}  // namespace brx
