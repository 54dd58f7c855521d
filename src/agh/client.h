// The client of AdGuard Home's control API on the loopback address: plain requests with
// the control credential as Basic authentication. It never judges a status; callers do.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agh/credential.h"
#include "common/ctx.h"

namespace brx::agh {

inline constexpr const char* kControlBase = "http://127.0.0.1:3000";
// Replies are cut here (truncated set); a cut JSON reply then fails its caller's parse.
inline constexpr size_t kMaxReplyBytes = 16u << 20;

struct Reply {
  int status = 0;
  std::string status_line;  // "400 Bad Request"
  std::string body;
  bool truncated = false;
};

class Client {
 public:
  explicit Client(ControlCredential cred, std::string base = kControlBase);

  // path starts with "/" and carries its own query string. Transport failures, time-outs
  // and cancellation throw brx::Error; every HTTP status is a Reply.
  Reply Get(const Ctx& ctx, std::string_view path, std::chrono::milliseconds timeout) const;
  // json_body goes out as is with Content-Type application/json ("null" for no value).
  Reply Post(const Ctx& ctx, std::string_view path, const std::string& json_body,
             std::chrono::milliseconds timeout) const;
  Reply Put(const Ctx& ctx, std::string_view path, const std::string& json_body,
            std::chrono::milliseconds timeout) const;

  const std::string& Base() const { return base_; }

 private:
  Reply send(const Ctx& ctx, const char* method, std::string_view path, const std::optional<std::string>& body,
             std::chrono::milliseconds timeout) const;

  ControlCredential cred_;
  std::string base_;
};

}  // namespace brx::agh
