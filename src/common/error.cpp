#include "common/error.h"

namespace brx {

void Rethrow(std::string_view context, const std::exception& e) {
  std::string msg(context);
  msg += ": ";
  msg += e.what();
  std::throw_with_nested(Error(msg));
}

}  // namespace brx
