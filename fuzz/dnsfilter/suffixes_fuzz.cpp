// Feeds arbitrary text through the public suffix list's reader, and arbitrary names through
// its zones: the input up to the first NUL byte is the list, every line after it a name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dnsfilter/suffixes.h"

using namespace brx::dnsfilter;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A zone is the name itself or what follows one of its dots.
void CheckZone(std::string_view name, std::string_view zone) {
  Check(name.ends_with(zone));
  const size_t at = name.size() - zone.size();
  Check(at == 0 || name[at - 1] == '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t split = in.find('\0');
  const auto list = PublicSuffixes::Parse(in.substr(0, split));
  if (const auto label = AsciiLabel(in.substr(0, std::min<size_t>(split, 256)))) {
    for (char c : *label) Check(static_cast<unsigned char>(c) < 0x80);
  }
  std::string_view names = split == std::string_view::npos ? in : in.substr(split + 1);
  while (!names.empty()) {
    const size_t eol = names.find('\n');
    const std::string_view name = names.substr(0, eol);
    CheckZone(name, list.ZoneOf(name));
    CheckZone(name, ZoneOf(name));
    names.remove_prefix(eol == std::string_view::npos ? names.size() : eol + 1);
  }
  return 0;
}
