// The console's sources stay as its formatter writes them: the formatter's check over web/src,
// run with the copy web/node_modules holds (`npm ci` in web/ installs it).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/exec.h"
#include "support/skip.h"

namespace {

namespace fs = std::filesystem;

TEST(ConsoleFormat, WebSourcesAreAsTheFormatterWritesThem) {
  const fs::path web = BRX_SOURCE_DIR "/web";
  const fs::path prettier = web / "node_modules" / ".bin" / "prettier";
  if (!fs::exists(prettier)) BRX_SKIP(kPrerequisite) << "web/node_modules has no prettier (cd web && npm ci)";
  brx::exec::RealRunner run;
  brx::exec::Result node;
  try {
    node = run.Run(brx::Ctx(), {"node", "--version"});
  } catch (const brx::Error& e) {
    BRX_SKIP(kPrerequisite) << "node is not installed: " << e.what();
  }
  if (!node.Ok()) BRX_SKIP(kPrerequisite) << "node does not run: " << node.Describe();
  const auto r = run.Run(brx::Ctx(), {prettier.string(), "--check", (web / "src").string()});
  EXPECT_TRUE(r.Ok()) << r.Describe() << "\n" << r.out << r.err << "(npm run format in web/ writes them)";
}

}  // namespace
