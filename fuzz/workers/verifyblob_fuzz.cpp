// Signed downloads: VerifyBlob agrees with OpenSSL's own Ed25519 check for any body and
// signature text, accepts what the key signed (among broken and foreign keys), and refuses
// a signed body or signature with any bit changed.
//   byte 0 even: the signature text up to the first newline, then the body;
//   byte 0 odd: bytes 1-2 pick a bit to flip, the rest is the body that gets signed.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "workers/signedfetch.h"

using namespace brx;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

struct Keys {
  Keys() {
    for (EVP_PKEY** k : {&key, &foreign}) {
      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
      if (!c || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, k) != 1) fail("keygen");
      EVP_PKEY_CTX_free(c);
    }
    pub = pubOf(key);
    foreignPub = pubOf(foreign);
  }
  static std::string pubOf(EVP_PKEY* k) {
    unsigned char raw[32];
    size_t n = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(k, raw, &n) != 1 || n != 32) fail("public key");
    return Base64Encode(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  std::string sign(std::string_view body) const {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    if (EVP_DigestSignInit(m, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(m, sig, &n, reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1)
      fail("sign");
    EVP_MD_CTX_free(m);
    return Base64Encode(std::string_view(reinterpret_cast<char*>(sig), n));
  }
  // OpenSSL's verdict on a signature text: strict base64 of 64 bytes, then Ed25519.
  bool reference(std::string_view body, std::string_view sigText) const {
    auto raw = Base64Decode(sigText);
    if (!raw || raw->size() != 64) return false;
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(m, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                                     reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
    EVP_MD_CTX_free(m);
    return ok;
  }
  EVP_PKEY* key = nullptr;
  EVP_PKEY* foreign = nullptr;
  std::string pub, foreignPub;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys k;
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> trusted{k.pub};
  if (!(data[0] & 1)) {
    const auto nl = in.find('\n');
    const std::string_view sig = in.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    const bool got = workers::VerifyBlob(body, sig, trusted);
    if (got != k.reference(body, sig)) fail("VerifyBlob disagrees with OpenSSL");
    if (got && workers::VerifyBlob(body, sig, {k.foreignPub})) fail("one signature verified under two keys");
    return 0;
  }
  if (in.size() < 2) return 0;
  const size_t at = static_cast<uint8_t>(in[0]) | (static_cast<uint8_t>(in[1]) << 8);
  in.remove_prefix(2);
  const std::string body(in);
  const std::string sig = k.sign(body);
  if (!workers::VerifyBlob(body, sig, trusted)) fail("a signed body was refused");
  if (!workers::VerifyBlob(body, sig, {"", "not base64", k.foreignPub + "A", k.foreignPub, k.pub}))
    fail("a signed body was refused among other keys");
  if (workers::VerifyBlob(body, sig, {k.foreignPub, "", "AAAA"})) fail("a body verified without its key");
  const size_t bits = (body.size() + sig.size()) * 8;
  const size_t flip = at % bits;
  std::string b = body, s = sig;
  if (flip < body.size() * 8) b[flip / 8] ^= static_cast<char>(1 << (flip % 8));
  else s[flip / 8 - body.size()] ^= static_cast<char>(1 << (flip % 8));
  if (workers::VerifyBlob(b, s, trusted)) fail("a changed body or signature was accepted");
  return 0;
}
