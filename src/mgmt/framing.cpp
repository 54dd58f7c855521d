/*
 * Checks a request header's framing before any body is read. CheckFraming refuses duplicate or
 * missing Host headers and any Transfer-Encoding set it will not decode, and returns nullopt when
 * the header may proceed. transferCodings flattens every Transfer-Encoding field into one list of
 * codings.
 */
#include "mgmt/framing.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/strings.h"

namespace brx::mgmt {

namespace {

// The codings of every Transfer-Encoding field in order, lower case, without parameters;
// empty list elements are skipped.
std::vector<std::string> transferCodings(const RequestHeader& h) {
  // Example: a field "Gzip ;q=1, , chunked" gives gzip and chunked.
  std::vector<std::string> out;
  for (auto [it, end] = h.equal_range(http::field::transfer_encoding); it != end; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (true) {
      const auto comma = v.find(',');
      auto item = v.substr(0, comma);
      item = TrimSpace(item.substr(0, item.find(';')));
      if (!item.empty()) out.push_back(ToLowerASCII(item));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

std::optional<FramingRefusal> CheckFraming(const RequestHeader& h) {
  const auto bad = [](std::string text) { return FramingRefusal{http::status::bad_request, "400 Bad Request: " + std::move(text) + "\n"}; };
  const auto hosts = h.count(http::field::host);
  if (hosts > 1) return bad("more than one Host header");
  // An HTTP/1.0 request may omit Host.
  if (hosts == 0 && h.version() >= 11) return bad("an HTTP/1.1 request needs a Host header");
  if (h.find(http::field::transfer_encoding) == h.end()) return std::nullopt;
  if (h.version() < 11) return bad("Transfer-Encoding in an HTTP/1.0 request");
  if (h.find(http::field::content_length) != h.end()) return bad("both Content-Length and Transfer-Encoding");
  const auto codings = transferCodings(h);
  // Example: "gzip, chunked" passes this check but gets the 501 below; "chunked, gzip" is refused
  // here with 400.
  if (codings.empty() || codings.back() != "chunked") return bad("the last transfer coding is not chunked");
  if (codings.size() == 1) return std::nullopt;
  // Searches every coding but the last, which is already known to be chunked.
  if (std::find(codings.begin(), codings.end() - 1, "chunked") != codings.end() - 1) return bad("chunked more than once");
  return FramingRefusal{http::status::not_implemented, "501 Not Implemented: no transfer coding but chunked is taken\n"};
}

}  // namespace brx::mgmt
