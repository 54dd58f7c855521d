// Errors: one exception type whose message is already the whole text a caller shows, and
// whose kind tells callers (the API's status codes, a worker's decision) what went wrong
// without reading the text.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace brx {

enum class ErrorKind {
  Internal,     // a fault of ours or of the platform (the default)
  BadInput,     // the caller's input is refused
  NotFound,     // what was named does not exist
  Conflict,     // the request clashes with the current state
  Unavailable,  // a peer or service we need did not answer or answered wrongly
  Unauthorized, // no valid session or credential
  Forbidden,    // a valid session without the right
  TooLarge,     // a body or file over its limit
  RateLimited,  // too many attempts
  IO,           // a file-system step failed (write, rename, sync)
  Refused,      // a valid change the box could not carry; it was taken back
  NotAllowed,   // the method is not one the resource takes (a read-only resource)
  Upstream,     // a service we relay to failed or answered with an error
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg, ErrorKind kind = ErrorKind::Internal)
      : std::runtime_error(msg), kind_(kind) {}
  ErrorKind Kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// The kind of any exception: an Error's own kind, Internal for everything else.
ErrorKind KindOf(const std::exception& e);

// Throws Error("context: <message of e>") with e's kind, keeping e as the nested cause.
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
