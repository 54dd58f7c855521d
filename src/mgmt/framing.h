// The checks of a request header that decide whether its framing can be trusted, run before
// its body is read: a request whose end the server and a proxy in front of it could see in
// different places (two lengths, a transfer coding the server does not take) or an HTTP/1.1
// request without its one Host is refused, and its connection closed, so that no bytes after
// it are ever read as a request of their own.
#pragma once

#include <optional>
#include <string>

#include "mgmt/http.h"

namespace brx::mgmt {

struct FramingRefusal {
  http::status status;
  std::string text;  // the plain-text body
};

std::optional<FramingRefusal> CheckFraming(const RequestHeader& h);

}  // namespace brx::mgmt
