// The names this box answers to on its management listeners. A page of another site that
// makes its own name resolve to the box's address (DNS rebinding) reaches the box with that
// name in Host, which the browser then treats as the page's own site: such a request is
// refused before any route runs. Answered are: any IP address literal (a page can never
// rebind one; the box may also sit behind a port forward of another router's address),
// localhost and its subdomains, the box's host name and its first label, and the names an
// operator configured in the setting mgmt_hostnames (separated by blanks or commas).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "store/readpool.h"

namespace brx::api {

inline constexpr const char* kHostNamesSetting = "mgmt_hostnames";

class HostNames {
 public:
  explicit HostNames(store::ReadPool& reads) : reads_(reads) {}

  // Why a request with this Host header is refused; "" when it names this box (or names
  // nothing: an HTTP/1.0 request without Host).
  std::string Refusal(std::string_view hostHeader);

 private:
  using Names = std::set<std::string, std::less<>>;
  std::shared_ptr<const Names> names();

  store::ReadPool& reads_;
  std::mutex mu_;
  std::shared_ptr<const Names> names_;
  std::chrono::steady_clock::time_point loadedAt_;
};

}  // namespace brx::api
