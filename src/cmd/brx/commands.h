// The sub-commands of brx and the option reading they share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace brx::cmd {

// One option of a command: a switch when metavar is empty, else it takes the next argument as
// its value; when values lists some, the value must be one of them. An empty value is refused
// unless emptyOk: an unset shell variable must not fall back to the live box's default.
struct Option {
  std::string name;
  std::string metavar;
  std::vector<std::string> values;
  bool emptyOk = false;
};

// A command line the program does not take; the message names the offending token.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command's arguments (everything after the sub-command name), read against its options.
// Options are exact tokens followed by their value as the next argument; "--db=x" is not one.
class Args {
 public:
  // Throws UsageError for an unknown or repeated option, a missing, empty or unknown value, a
  // value that is one of the command's own options, or any argument that is not an option.
  static Args Parse(const std::vector<std::string>& argv, const std::vector<Option>& options);
  // The option's value when it was given; else def.
  std::string flagVal(std::string_view name, std::string_view def) const;
  bool hasFlag(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> given_;
};

inline constexpr const char* kDefaultDataDir = "/var/lib/brx";

// Opens the database read-write (an empty path is the default one); a failure is thrown as
// "open store: <err>".
std::unique_ptr<store::Store> openStore(const std::string& path);
// Open the database or print "open store: <err>" / "open store (ro): <err>" and exit 1.
std::unique_ptr<store::Store> mustStore(const std::string& path);
std::unique_ptr<store::Store> mustStoreRO(const std::string& path);

// Prints "<context> <message>" on standard error.
void PrintFailure(std::string_view context, std::string_view message);

// The names `render --what` takes, in the order the usage text lists them.
std::vector<std::string> RenderTargets();

int CmdServe(const Args& args);
int CmdRender(const Args& args);
int CmdApply(const Args& args);
int CmdReconcile(const Args& args);
int CmdSeedDemo(const Args& args);
int CmdNightly(const Args& args);
int CmdSetPassword(const Args& args);

}  // namespace brx::cmd
