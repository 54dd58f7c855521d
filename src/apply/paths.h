// Every location an apply pass writes or looks at, so tests and `--data` can move them.
#pragma once

#include <string>

#include "dnsfilter/upstream_tls.h"

namespace brx::apply {

struct Paths {
  std::string Dir;
  std::string NftFile;
  std::string UnboundCfg;
  std::string RPZDir;
  std::string AGHConfig;      // empty: the AdGuard Home step is skipped
  std::string SysctlFile;
  std::string WgConf;
  std::string TCScript;
  std::string DnsmasqConfig;  // empty: the DHCP step is skipped

  // Fixed system locations; only tests move them.
  std::string TimesyncdConf = "/etc/systemd/timesyncd.conf";
  std::string AptConfDir = "/etc/apt/apt.conf.d";
  std::string SSHDropIn = "/etc/ssh/sshd_config.d/00-corvane-ssh.conf";
  std::string AGHDataDir = "/var/lib/brx/agh";
  std::string DnsmasqBin = "/usr/sbin/dnsmasq";
  std::string SysClassNet = "/sys/class/net";
  // What the DNS forwarder checks a DNS-over-TLS resolver's certificate against.
  std::string CABundle = std::string(dnsfilter::kSystemCABundle);
};

Paths DefaultPaths();

// True when path exists and is a directory.
bool fileExistsDir(const std::string& path);
// True when path exists and is not a directory.
bool fileExists(const std::string& path);
// The directory part of path ("." when it has none).
std::string dirOf(const std::string& path);
// The `apply`/`reconcile` layout under a data directory (plain concatenation); an empty
// dir gives DefaultPaths().
Paths pathsFor(const std::string& dir);

}  // namespace brx::apply
