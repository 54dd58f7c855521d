// Shared pieces of the service-renderer tests: golden files, captured log lines and the
// real validators (run through exec::RealRunner, skipped with a message when missing).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/log.h"
#include "support/skip.h"

namespace brx::testing {

// Golden files live in tests/fixtures/render; BRX_UPDATE_GOLDEN=1 rewrites them (review the
// diff before committing).
inline void ExpectGolden(const std::string& name, const std::string& text) {
  std::string path = std::string(BRX_SOURCE_DIR) + "/tests/fixtures/render/" + name;
  if (const char* u = std::getenv("BRX_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    fs::WriteFileAtomic(path, text);
    return;
  }
  auto want = fs::ReadFile(path);
  ASSERT_TRUE(want.has_value()) << "missing golden file " << path;
  EXPECT_EQ(text, *want) << "differs from " << path;
}

struct LogLines {
  std::vector<std::string> lines;
  LogFn Fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  std::string Joined() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// The program's path when it is installed (PATH or the sbin directories), else "".
inline std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

inline exec::Result Run(std::vector<std::string> argv) {
  exec::RealRunner r;
  return r.Run(Ctx(), std::move(argv));
}

inline std::string Describe(const exec::Result& r) {
  return r.Describe() + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

}  // namespace brx::testing

// Skips the test unless every named program is installed.
#define BRX_NEED_PROGRAMS(...)                                                        \
  do {                                                                                \
    for (const char* p : {__VA_ARGS__})                                               \
      if (::brx::testing::FindProgram(p).empty()) BRX_SKIP(kPrerequisite) << p << " is not installed; real check skipped"; \
  } while (0)

// Skips the test unless it runs as root (network namespaces need it).
#define BRX_NEED_ROOT()                                                                       \
  do {                                                                                        \
    if (::geteuid() != 0) BRX_SKIP(kPrerequisite) << "needs root for a network namespace; real check skipped"; \
  } while (0)
