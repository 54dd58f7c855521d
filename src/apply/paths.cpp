/*
 * Builds the set of file locations, either the fixed system ones or everything under one data
 * directory, and offers small stat-based checks on paths.
 */
#include "apply/paths.h"

#include <sys/stat.h>

namespace brx::apply {

Paths DefaultPaths() {
  Paths p;
  p.Dir = "/var/lib/brx";
  p.NftFile = "/var/lib/brx/ruleset.nft";
  p.UnboundCfg = "/etc/unbound/unbound.conf.d/brx.conf";
  p.RPZDir = "/var/lib/brx/rpz";
  p.AGHConfig = "/var/lib/brx/agh/AdGuardHome.yaml";
  p.SysctlFile = "/etc/sysctl.d/99-brx.conf";
  p.WgConf = "/etc/wireguard/wg0.conf";
  p.TCScript = "/var/lib/brx/tc.sh";
  p.DnsmasqConfig = "/etc/brx/dnsmasq-dhcp.conf";
  return p;
}

bool fileExistsDir(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a directory counts as a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& path) {
  struct stat st{};
  // A failed stat (missing file, no permission) gives false; any non-directory, such as a socket,
  // gives true.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// For example, "a/b/c" gives "a/b", "/etc" gives "/" and "file" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Paths pathsFor(const std::string& dir) {
  Paths p = DefaultPaths();
  if (dir.empty()) return p;
  p.Dir = dir;
  p.NftFile = dir + "/ruleset.nft";
  p.UnboundCfg = dir + "/unbound-brx.conf";
  p.RPZDir = dir + "/rpz";
  // Fields not set here, such as TimesyncdConf, keep their fixed system defaults.
  p.AGHConfig = "";
  p.SysctlFile = dir + "/99-brx.conf";
  p.WgConf = dir + "/wg0.conf";
  p.TCScript = dir + "/tc.sh";
  p.DnsmasqConfig = "";
  return p;
}

}  // namespace brx::apply
