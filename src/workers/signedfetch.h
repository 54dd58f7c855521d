// Downloads from the maker's feed service: every body must carry an Ed25519 signature in
// "X-Kelvora-Sig" made by one of the trusted signing keys, or it is refused whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/httpclient.h"

namespace brx::store {
class Store;
}

namespace brx::workers {

inline constexpr const char* kSignatureHeader = "X-Kelvora-Sig";
inline constexpr const char* kFeedServiceKey = "kelvora_url";

// The public halves of the feed service's signing keys (standard base64 of 32 bytes).
const std::vector<std::string>& TrustedPubKeys();

// True when sig (standard base64 of 64 bytes) is an Ed25519 signature of body by one of
// keys. A malformed signature is refused before any key is tried.
bool VerifyBlob(std::string_view body, std::string_view sig, const std::vector<std::string>& keys = TrustedPubKeys());

// Sends one HTTP request; the default is http::Do.
using HttpFn = std::function<http::Response(const Ctx&, const http::Request&)>;

// client (http::Do when empty) with every request refused at connect time when it would
// reach a loopback, link-local, unspecified or own address of the box, unless allowLocal:
// what the feed fetchers download with, since an admin-set feed URL must never read the
// box's own loopback services into its rules. allowLocal is for tests whose feed server
// listens on loopback; nothing the operator sets reaches it.
HttpFn OutsideOnly(HttpFn client, bool allowLocal);

struct SignedFetch {
  std::chrono::milliseconds timeout{90000};
  size_t maxBody = 128u << 20;
  std::string rejection;  // the error text of a refused body
  std::vector<std::string> keys = TrustedPubKeys();
  HttpFn client;  // empty: http::Do
};

// GET url. Throws brx::Error: the transport error, "http <status>" for any status but 200,
// or opts.rejection when the signature is missing or wrong. A body past maxBody is cut and
// so fails the check.
std::string getKelvora(const Ctx& ctx, const std::string& url, const SignedFetch& opts);

// The feed service's base address: kelvora_url when set and not empty, else the built-in
// default; trailing slashes removed.
std::string FeedServiceBase(store::Store& st);
// base followed by the part of url from "/kelvora/" on; empty when url has no "/kelvora/".
std::string FeedServiceURL(std::string_view base, std::string_view url);

}  // namespace brx::workers
