/*
 * Checks Ed25519 signatures with OpenSSL and fetches bodies that must pass that check, with
 * helpers for the feed service's address. getKelvora builds a size-capped GET and sends it through
 * opts.client or http::Do. It returns the body only when the status is 200, the body was not cut,
 * and VerifyBlob accepts the signature header against opts.keys. OutsideOnly wraps a client so its
 * requests refuse local targets. FeedServiceBase and FeedServiceURL rebase a download URL onto the
 * configured address.
 */
#include "workers/signedfetch.h"

#include <openssl/evp.h>

#include <memory>

#include "common/encoding.h"
#include "common/error.h"
#include "store/schema.h"
#include "store/store.h"

namespace brx::workers {

const std::vector<std::string>& TrustedPubKeys() {
  // The feed service signs with either key; the second lets it roll to a new one.
  static const std::vector<std::string> keys = {
      "oi1x3tUJopLuDZUUMnIVrqAte6fHy+Mz4w0T25MOp3U=",
      "Cr8j+M/lYWb9eXfJ90XKpy2p8gKVnyPuqeJGI8D+BsY=",
  };
  return keys;
}

namespace {

// pub must already be 32 raw bytes and sig 64 raw bytes, as VerifyBlob ensures; Ed25519 signs the
// whole message at once, so no digest is named and the one-shot EVP_DigestVerify is used. The
// unique_ptrs free the key and context on every return.
bool VerifyWith(std::string_view body, const std::string& sig, const std::string& pub) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()),
                                  pub.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
}

}  // namespace

bool VerifyBlob(std::string_view body, std::string_view sig, const std::vector<std::string>& keys) {
  const auto raw = Base64Decode(sig, Padding::kWith);
  // The signature is decoded once; a wrong length fails before any key is decoded.
  if (!raw || raw->size() != 64) return false;
  for (const auto& k : keys) {
    const auto pub = Base64Decode(k, Padding::kWith);
    // An undecodable or wrong-length key is skipped rather than fatal, so the remaining keys are
    // still tried.
    if (!pub || pub->size() != 32) continue;
    if (VerifyWith(body, *raw, *pub)) return true;
  }
  return false;
}

HttpFn OutsideOnly(HttpFn client, bool allowLocal) {
  return [client = std::move(client), allowLocal](const Ctx& ctx, const http::Request& req) {
    http::Request guarded = req;
    // The OR keeps a refusal the caller already set; allowLocal can only drop the one this wrapper
    // adds.
    guarded.refuse_local_targets = guarded.refuse_local_targets || !allowLocal;
    return client ? client(ctx, guarded) : http::Do(ctx, guarded);
  };
}

std::string getKelvora(const Ctx& ctx, const std::string& url, const SignedFetch& opts) {
  http::Request req;
  req.url = url;
  req.timeout = opts.timeout;
  req.max_body = opts.maxBody;
  req.truncate_body = true;
  http::Response resp = opts.client ? opts.client(ctx, req) : http::Do(ctx, req);
  // Status is checked before the signature, so an error reply is reported by its code, not as
  // opts.rejection.
  if (resp.status != 200) throw Error("http " + std::to_string(resp.status));
  const auto sig = resp.headers.Get(kSignatureHeader);
  // A cut body is never handed on, whatever its signature says.
  if (resp.truncated || !sig || sig->empty() || !VerifyBlob(resp.body, *sig, opts.keys)) throw Error(opts.rejection);
  return std::move(resp.body);
}

std::string FeedServiceBase(store::Store& st) {
  std::string base;
  try {
    base = st.GetMetaOr(kFeedServiceKey, "");
  } catch (const std::exception&) {
    // A store error is treated like an unset key, so the built-in default is used.
    base.clear();
  }
  if (base.empty()) base = std::string(store::kDefaultFeedServiceBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string FeedServiceURL(std::string_view base, std::string_view url) {
  // Only the first "/kelvora/" counts, and everything from it on, query included, is kept; e.g.
  // base "B/" and url ".../kelvora/list" give "B/kelvora/list".
  const size_t at = url.find("/kelvora/");
  if (at == std::string_view::npos) return {};
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + std::string(url.substr(at));
}

}  // namespace brx::workers
