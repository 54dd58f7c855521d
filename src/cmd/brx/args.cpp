/*
 * Turns command-line tokens into a map of given options and opens the store for commands. Parse
 * matches each token exactly against the Option list and takes the next token as the value when
 * the option has a metavar. It throws UsageError on unknown, repeated, missing, empty, option-like
 * or out-of-list values. flagVal and hasFlag then read that map, and mustStore and mustStoreRO end
 * the process with status 1 when the store cannot be opened.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cmd/brx/commands.h"
#include "common/error.h"

namespace brx::cmd {

namespace {

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  // Allowed values are joined with bars: {"a", "b"} gives "a|b".
  for (const auto& v : values) out += (out.empty() ? "" : "|") + v;
  return out;
}

}  // namespace

Args Args::Parse(const std::vector<std::string>& argv, const std::vector<Option>& options) {
  Args a;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    auto opt = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == tok; });
    if (opt == options.end()) {
      // There is no "--name=value" form, so such a token fails here as an unknown option.
      if (tok.rfind("-", 0) == 0) throw UsageError("unknown option \"" + tok + "\"");
      throw UsageError("unexpected argument \"" + tok + "\"");
    }
    // A second value would silently win or lose; neither is what the caller meant.
    if (a.given_.count(tok)) throw UsageError(tok + " given twice");
    std::string value;
    if (!opt->metavar.empty()) {
      if (i + 1 >= argv.size()) throw UsageError(tok + " needs a value (" + opt->metavar + ")");
      value = argv[++i];
      if (value.empty() && !opt->emptyOk) throw UsageError(tok + " needs a value (" + opt->metavar + "), got an empty one");
      // "--reason --dry" most likely lost the reason: taking "--dry" as the text would run the
      // real apply where a dry run was meant.
      if (std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == value; }))
        throw UsageError(tok + " needs a value (" + opt->metavar + "), got the option \"" + value + "\"");
      if (!opt->values.empty() && std::find(opt->values.begin(), opt->values.end(), value) == opt->values.end())
        throw UsageError("unknown " + tok + " \"" + value + "\" (one of " + joined(opt->values) + ")");
    }
    // A flag without a metavar is stored with an empty value, which hasFlag still finds.
    a.given_.emplace(tok, std::move(value));
  }
  return a;
}

std::string Args::flagVal(std::string_view name, std::string_view def) const {
  auto it = given_.find(name);
  // A value that was given but is empty (allowed by emptyOk) returns "" rather than def.
  return it == given_.end() ? std::string(def) : it->second;
}

bool Args::hasFlag(std::string_view name) const { return given_.find(name) != given_.end(); }

void PrintFailure(std::string_view context, std::string_view message) {
  std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(context.size()), context.data(),
               static_cast<int>(message.size()), message.data());
}

std::unique_ptr<store::Store> openStore(const std::string& path) {
  // An empty path means the default database path.
  return Wrap("open store", [&] { return store::Store::Open(path.empty() ? store::kDefaultDBPath : path); });
}

std::unique_ptr<store::Store> mustStore(const std::string& path) {
  try {
    return openStore(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    // std::exit ends the process at once, without unwinding the caller's stack.
    std::exit(1);
  }
}

std::unique_ptr<store::Store> mustStoreRO(const std::string& path) {
  try {
    return store::Store::OpenReadOnly(path.empty() ? store::kDefaultDBPath : path);
  } catch (const std::exception& e) {
    PrintFailure("open store (ro):", e.what());
    std::exit(1);
  }
}

}  // namespace brx::cmd
