// Any text either fails with brx::Error or reads into an intent whose JSON form reads back
// to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/error.h"
#include "store/intent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brx::store::Intent in;
  try {
    in = brx::store::Intent::FromJSON(text);
  } catch (const brx::Error&) {
    return 0;
  }
  std::string once = in.JSON();
  if (brx::store::Intent::FromJSON(once).JSON() != once) std::abort();
  return 0;
}
