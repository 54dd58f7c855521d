#include "api/host_names.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/strings.h"
#include "store/meta.h"

namespace brx::api {

namespace {

// Read again this often, so a changed setting or host name holds within seconds.
constexpr auto kRefresh = std::chrono::seconds(5);

std::string normalName(std::string_view n) {
  std::string s = ToLowerASCII(TrimSpace(n));
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The host of a Host header ("name", "name:port", "[v6]", "[v6]:port"), lower case, without
// a trailing dot; the bracketed text of an IPv6 literal without its brackets.
std::string hostOf(std::string_view h, bool& bracketed) {
  h = TrimSpace(h);
  bracketed = !h.empty() && h.front() == '[';
  if (bracketed) {
    const auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return normalName(h.substr(0, h.rfind(':') == std::string_view::npos ? h.size() : h.rfind(':')));
}

bool isAddress(const std::string& host, bool bracketed) {
  unsigned char buf[16];
  if (bracketed) return ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::shared_ptr<const HostNames::Names> HostNames::names() {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (names_ && now - loadedAt_ < kRefresh) return names_;
  auto fresh = std::make_shared<Names>();
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    const std::string host = normalName(buf);
    if (!host.empty()) {
      fresh->insert(host);
      fresh->insert(host.substr(0, host.find('.')));
    }
  }
  try {
    const std::string list = store::ReadMeta(reads_, kHostNamesSetting).value_or("");
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto cut = rest.find_first_of(" ,\t\n");
      if (auto n = normalName(rest.substr(0, cut)); !n.empty()) fresh->insert(std::move(n));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  } catch (const std::exception&) {
    // The database cannot say now: keep the names read last, if any, and try again soon.
    if (names_) {
      for (const auto& n : *names_) fresh->insert(n);
    }
  }
  names_ = std::move(fresh);
  loadedAt_ = now;
  return names_;
}

std::string HostNames::Refusal(std::string_view hostHeader) {
  if (TrimSpace(hostHeader).empty()) return "";
  bool bracketed = false;
  const std::string host = hostOf(hostHeader, bracketed);
  if (isAddress(host, bracketed)) return "";
  if (!bracketed && (host == "localhost" || endsWith(host, ".localhost"))) return "";
  if (!bracketed && names()->count(host)) return "";
  std::string shown(hostHeader.substr(0, 64));
  return fmt::format(
      "this box does not answer to the name \"{}\": reach it by its address, its host name or localhost, "
      "or add the name to the setting {}",
      shown, kHostNamesSetting);
}

}  // namespace brx::api
