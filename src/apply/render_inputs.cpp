/*
 * Finds the WAN and LAN interface names by matching the MAC addresses stored in settings against
 * each entry's address file under a sysfs-style directory. It starts from the previous inputs, so
 * a lookup that fails changes nothing.
 */
#include "apply/render_inputs.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/strings.h"
#include "common/fsutil.h"

namespace brx::apply {

namespace {

// A settings value, or "" when the row is missing or the read fails.
std::string metaVal(store::Store& st, std::string_view key) {
  // Any exception from the read becomes "", which IfaceByMAC treats as no match.
  try {
    return st.GetMeta(key).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

void take(std::string& into, const std::string& found) {
  // An empty or unfit name leaves into unchanged.
  if (render::IsIfaceName(found)) into = found;
}

}  // namespace

std::string IfaceByMAC(const std::string& sys_class_net, const std::string& mac_in) {
  const std::string mac = ToLowerASCII(TrimSpace(mac_in));
  if (mac.empty()) return "";
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code form, an unreadable directory ends the loop with what was gathered so far
  // instead of throwing.
  for (std::filesystem::directory_iterator it(sys_class_net, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Sorting means that when two ports share a MAC, the first by name wins, whatever order the
  // directory lists them in.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto addr = fs::ReadFile(sys_class_net + "/" + n + "/address");
    // For example, a stored " AA:BB:CC:DD:EE:FF " matches a file holding "aa:bb:cc:dd:ee:ff\n".
    if (addr && ToLowerASCII(TrimSpace(*addr)) == mac) return n;
  }
  return "";
}

render::Inputs RenderInputs(store::Store& st, const std::string& sys_class_net, const render::Inputs& previous) {
  render::Inputs in = previous;
  take(in.wan, IfaceByMAC(sys_class_net, metaVal(st, "wan_mac")));
  take(in.lan, IfaceByMAC(sys_class_net, metaVal(st, "lan_mac")));
  return in;
}

}  // namespace brx::apply
