// The sub-commands of brx and the option reading they share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace brx::cmd {

// A command's arguments (everything after the sub-command name). Options are exact tokens
// followed by their value as the next argument; "--db=x" is not an option.
class Args {
 public:
  explicit Args(std::vector<std::string> v) : v_(std::move(v)) {}
  // The argument after the first token equal to name that has one; else def.
  std::string flagVal(std::string_view name, std::string_view def) const;
  bool hasFlag(std::string_view name) const;

 private:
  std::vector<std::string> v_;
};

inline constexpr const char* kDefaultDataDir = "/var/lib/brx";

// Open the database or print "open store: <err>" / "open store (ro): <err>" and exit 1.
std::unique_ptr<store::Store> mustStore(const std::string& path);
std::unique_ptr<store::Store> mustStoreRO(const std::string& path);

// Prints "<context> <message>" on standard error.
void PrintFailure(std::string_view context, std::string_view message);

int CmdServe(const Args& args);
int CmdRender(const Args& args);
int CmdApply(const Args& args);
int CmdReconcile(const Args& args);
int CmdSeedDemo(const Args& args);
int CmdNightly(const Args& args);
// Not in the usage text: a set-up helper for a fresh box and for scripts.
int CmdSetPassword(const Args& args);

}  // namespace brx::cmd
