// The installed systemd unit: what a fresh box needs before `brx serve` can open its store.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/strings.h"

namespace brx::daemon {
namespace {

// Every "Key=value" line of the [Service] section, in order.
std::multimap<std::string, std::string> ServiceKeys(const std::string& text) {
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
      inService = line == "[Service]";
      continue;
    }
    const size_t eq = line.find('=');
    if (inService && eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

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

}  // namespace
}  // namespace brx::daemon
