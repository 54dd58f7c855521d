// Errors: one exception type whose message is already the whole text a caller shows.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace brx {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
};

// Throws Error("context: <message of e>"), keeping e as the nested cause.
[[noreturn]] void Rethrow(std::string_view context, const std::exception& e);

// Runs fn and prefixes any failure with "context: ", the way every layer adds its word.
template <class F>
auto Wrap(std::string_view context, F&& fn) -> decltype(fn()) {
  try {
    return std::forward<F>(fn)();
  } catch (const std::exception& e) {
    Rethrow(context, e);
  }
}

}  // namespace brx
