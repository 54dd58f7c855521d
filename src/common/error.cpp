/*
 * Recovers an exception's kind, and rethrows any exception as an Error with a context prefix,
 * keeping the original nested inside.
 */
#include "common/error.h"

namespace brx {

ErrorKind KindOf(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->Kind();
  return ErrorKind::Internal;
}

void Rethrow(std::string_view context, const std::exception& e) {
  std::string msg(context);
  msg += ": ";
  msg += e.what();
  std::throw_with_nested(Error(msg, KindOf(e)));
}

}  // namespace brx
