#include <cstdio>
#include <cstdlib>

#include "cmd/brx/commands.h"

namespace brx::cmd {

std::string Args::flagVal(std::string_view name, std::string_view def) const {
  for (size_t i = 0; i + 1 < v_.size(); ++i)
    if (v_[i] == name) return v_[i + 1];
  return std::string(def);
}

bool Args::hasFlag(std::string_view name) const {
  for (const auto& a : v_)
    if (a == name) return true;
  return false;
}

void PrintFailure(std::string_view context, std::string_view message) {
  std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(context.size()), context.data(),
               static_cast<int>(message.size()), message.data());
}

std::unique_ptr<store::Store> mustStore(const std::string& path) {
  try {
    return store::Store::Open(path.empty() ? store::kDefaultDBPath : path);
  } catch (const std::exception& e) {
    PrintFailure("open store:", e.what());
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
