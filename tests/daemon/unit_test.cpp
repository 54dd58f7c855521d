// The installed systemd unit: what a fresh box needs before `brx serve` can open its store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/strings.h"
#include "daemon/daemon.h"
#include "mgmt/listeners.h"

namespace brx::daemon {
namespace {

// Every "Key=value" line of one section ("[Service]"), in order.
std::multimap<std::string, std::string> SectionKeys(const std::string& text, const std::string& section) {
  std::multimap<std::string, std::string> out;
  bool inService = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line(TrimSpace(std::string_view(text).substr(pos, nl - pos)));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inService = line == section;
      continue;
    }
    const size_t eq = line.find('=');
    if (inService && eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::multimap<std::string, std::string> ServiceKeys(const std::string& text) { return SectionKeys(text, "[Service]"); }

// The value after flag in a command line of space-separated words; "" when absent.
std::string FlagValue(const std::string& cmd, const std::string& flag) {
  const auto words = SplitFields(cmd);
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == flag) return std::string(words[i + 1]);
  return "";
}

TEST(SystemdUnit, StateDirectoryHoldsTheStoreAndIsOwnerOnly) {
  const auto text = fs::ReadFile(std::string(BRX_SOURCE_DIR) + "/packaging/systemd/brx.service");
  ASSERT_TRUE(text.has_value());
  const auto keys = ServiceKeys(*text);
  ASSERT_EQ(keys.count("StateDirectory"), 1u) << "nothing makes /var/lib/brx on a fresh box";
  EXPECT_EQ(keys.find("StateDirectory")->second, "brx");
  ASSERT_EQ(keys.count("StateDirectoryMode"), 1u);
  EXPECT_EQ(keys.find("StateDirectoryMode")->second, "0700");

  ASSERT_EQ(keys.count("ExecStart"), 1u);
  const std::string exec = keys.find("ExecStart")->second;
  const std::string state = "/var/lib/brx";
  EXPECT_EQ(FlagValue(exec, "--db").rfind(state + "/", 0), 0u) << exec;
  EXPECT_EQ(FlagValue(exec, "--data"), state) << exec;
}

// Every unit named in the values of key (space-separated lists, the key given any number of
// times).
std::vector<std::string> Units(const std::multimap<std::string, std::string>& keys, const std::string& key) {
  std::vector<std::string> out;
  auto [from, to] = keys.equal_range(key);
  for (auto it = from; it != to; ++it)
    for (auto w : SplitFields(it->second)) out.emplace_back(w);
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Ordered as a firewall: before network-pre.target, which it pulls in, so no interface is
// configured (ifupdown, systemd-networkd) before the ruleset, and never after it, which
// would be an ordering cycle. The default dependencies stay: the daemon needs the basic
// system (its state directory, the journal) and it is not ordered after anything of the
// network.
// At the stop the management servers answer what they took for their grace, then give the
// handlers they cancelled a few seconds to reply: all of it before the service manager kills
// the daemon.
TEST(SystemdUnit, TheAPIsStopEndsInsideTheStopTimeout) {
  const auto text = fs::ReadFile(std::string(BRX_SOURCE_DIR) + "/packaging/systemd/brx.service");
  ASSERT_TRUE(text.has_value());
  const auto keys = ServiceKeys(*text);
  ASSERT_EQ(keys.count("TimeoutStopSec"), 1u);
  const std::chrono::seconds timeout(std::stoi(keys.find("TimeoutStopSec")->second));
  EXPECT_LT(mgmt::ListenerOptions{}.stopGrace + mgmt::ServerOptions{}.cancelledReplyTime, timeout);
}

TEST(SystemdUnit, OrderedBeforeTheNetworkAsAFirewall) {
  const auto text = fs::ReadFile(std::string(BRX_SOURCE_DIR) + "/packaging/systemd/brx.service");
  ASSERT_TRUE(text.has_value());
  const auto keys = SectionKeys(*text, "[Unit]");
  EXPECT_TRUE(Has(Units(keys, "Before"), "network-pre.target"));
  EXPECT_TRUE(Has(Units(keys, "Wants"), "network-pre.target"));
  for (const char* later : {"network-pre.target", "network.target", "network-online.target", "networking.service",
                            "systemd-networkd.service", "ssh.service", "unbound.service"})
    EXPECT_FALSE(Has(Units(keys, "After"), later)) << later;
  EXPECT_EQ(keys.count("DefaultDependencies"), 0u);
}

// A start that keeps failing ends with the unit failed, where `systemctl --failed` shows
// it, instead of a restart every few seconds for ever; a damaged database, which no restart
// mends, is not restarted at all.
TEST(SystemdUnit, GivesUpInsteadOfRestartingForEver) {
  const auto text = fs::ReadFile(std::string(BRX_SOURCE_DIR) + "/packaging/systemd/brx.service");
  ASSERT_TRUE(text.has_value());
  const auto unit = SectionKeys(*text, "[Unit]");
  const auto service = ServiceKeys(*text);
  ASSERT_EQ(unit.count("StartLimitIntervalSec"), 1u);
  ASSERT_EQ(unit.count("StartLimitBurst"), 1u);
  const int interval = std::stoi(unit.find("StartLimitIntervalSec")->second);
  const int burst = std::stoi(unit.find("StartLimitBurst")->second);
  ASSERT_EQ(service.count("RestartSec"), 1u);
  const int restartSec = std::stoi(service.find("RestartSec")->second);
  // The tries must fall inside the interval, or the limit is never reached.
  EXPECT_GE(burst, 2);
  EXPECT_GT(interval, burst * restartSec);
  ASSERT_EQ(service.count("RestartPreventExitStatus"), 1u);
  EXPECT_EQ(service.find("RestartPreventExitStatus")->second, std::to_string(kExitDamagedStore));
  ASSERT_EQ(service.count("Restart"), 1u);
  EXPECT_EQ(service.find("Restart")->second, "on-failure");
}

}  // namespace
}  // namespace brx::daemon
