/*
 * Wraps OpenSSL 3 for the pairing handshake: hashes, HMAC-BLAKE2s, X25519 and ChaCha20-Poly1305,
 * each turning an OpenSSL failure into a thrown Error that carries OpenSSL's reason. Algorithm
 * objects are fetched once into function-local statics and reused by every call, while per-call
 * keys and contexts are held by unique_ptrs with the deleter structs below, so a throw part-way
 * through frees them. Seal and Open share CipherInit and the Noise nonce layout; Open returns
 * nullopt rather than throwing when authentication fails.
 */
#include "vpn/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "common/error.h"

namespace brx::vpn::crypto {

namespace {

// Deleters so each OpenSSL object is freed by its own free function when its unique_ptr leaves
// scope, including on a throw.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdFree {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct MacFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};

// Reads and clears OpenSSL's error queue, so the thrown text names this failure and not one left
// over from an earlier call.
[[noreturn]] void Fail(std::string_view what) { throw Error(std::string(what) + ": " + OpenSSLError()); }

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The EVP update calls take int lengths; a view longer than INT_MAX throws here instead of being
// truncated by the cast.
int Len(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT_MAX)) throw Error("crypto: input too large");
  return static_cast<int>(s.size());
}

// Fetched once: a fetch per call would dominate the handshake's cost.
EVP_MD* FetchMd(const char* name) {
  // A failed fetch throws here; because the callers keep the result in a static whose
  // initialisation then did not finish, the next call tries the fetch again.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) Fail(std::string("fetch ") + name);
  return md;
}

// Every digest used here must produce exactly 32 bytes; any other length is treated as a failure,
// not silently truncated or padded.
Key32 Digest(const EVP_MD* md, std::string_view data) {
  Key32 out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1 || n != out.size())
    Fail(std::string("digest ") + EVP_MD_get0_name(md));
  return out;
}

EVP_PKEY* PrivateKey(const Key32& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!k) Fail("x25519 private key");
  return k;
}

// Noise's 12-byte nonce: four zero bytes, then the counter little-endian. For n = 1, iv[4] is 1
// and every other byte is 0.
std::array<uint8_t, 12> Nonce(uint64_t n) {
  std::array<uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return iv;
}

std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> CipherInit(const Key32& key, uint64_t nonce, bool enc) {
  // Fetched once for the process; if the fetch returned null the static stays null and every call
  // fails at the check below.
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  if (!cipher) Fail("fetch ChaCha20-Poly1305");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  auto iv = Nonce(nonce);
  if (!c || EVP_CipherInit_ex2(c.get(), cipher.get(), key.data(), iv.data(), enc ? 1 : 0, nullptr) != 1)
    Fail("chacha20-poly1305 init");
  return c;
}

}  // namespace

// ERR_get_error takes the oldest queued error; the rest of the queue is discarded so it cannot
// leak into a later message.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

void RandomBytes(uint8_t* out, size_t n) {
  if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(out, static_cast<int>(n)) != 1)
    throw Error(OpenSSLError());
}

Key32 Sha256(std::string_view data) {
  static const std::unique_ptr<EVP_MD, MdFree> md(FetchMd("SHA256"));
  return Digest(md.get(), data);
}

Key32 Blake2s(std::string_view data) {
  static const std::unique_ptr<EVP_MD, MdFree> md(FetchMd("BLAKE2S-256"));
  return Digest(md.get(), data);
}

Key32 HmacBlake2s(const Key32& key, std::string_view data) {
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) Fail("fetch HMAC");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  char digest[] = "BLAKE2S-256";
  // A length of 0 lets OpenSSL take the digest name's length from its terminating zero.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  Key32 out{};
  size_t n = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), U8(data), data.size()) != 1 || EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 ||
      n != out.size())
    Fail("hmac-blake2s");
  return out;
}

Key32 X25519Public(const Key32& priv) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(PrivateKey(priv));
  Key32 out{};
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), out.data(), &n) != 1 || n != out.size()) Fail("x25519 public key");
  return out;
}

Key32 X25519Shared(const Key32& priv, const Key32& peer_pub) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(PrivateKey(priv));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
  if (!peer) Fail("x25519 peer key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
  Key32 out{};
  size_t n = out.size();
  // The derive must fill all 32 bytes; a short result is rejected like a failed derive.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size())
    Fail("x25519");
  return out;
}

// Output is the ciphertext followed by its 16-byte tag, e.g. a 10-byte plaintext gives 26 bytes
// with the tag at offset 10.
Bytes Seal(const Key32& key, uint64_t nonce, std::string_view ad, std::string_view plaintext) {
  auto c = CipherInit(key, nonce, true);
  Bytes out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  int n = 0, fin = 0;
  // The first update, with no output buffer, feeds the associated data; then the plaintext is
  // encrypted in place into out, and the tag is read after the final call.
  if (EVP_CipherUpdate(c.get(), nullptr, &n, U8(ad), Len(ad)) != 1 ||
      EVP_CipherUpdate(c.get(), o, &n, U8(plaintext), Len(plaintext)) != 1 ||
      EVP_CipherFinal_ex(c.get(), o + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, o + plaintext.size()) != 1)
    Fail("chacha20-poly1305 seal");
  return out;
}

std::optional<Bytes> Open(const Key32& key, uint64_t nonce, std::string_view ad, std::string_view ciphertext) {
  // Anything shorter than a tag cannot authenticate, so it is refused without touching OpenSSL.
  if (ciphertext.size() < 16) return std::nullopt;
  auto body = ciphertext.substr(0, ciphertext.size() - 16);
  std::array<uint8_t, 16> tag{};
  // The last 16 bytes are the tag; it must be set on the context before the final call checks it.
  for (size_t i = 0; i < 16; ++i) tag[i] = static_cast<uint8_t>(ciphertext[body.size() + i]);
  auto c = CipherInit(key, nonce, false);
  Bytes out(body.size(), '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  int n = 0, fin = 0;
  if (EVP_CipherUpdate(c.get(), nullptr, &n, U8(ad), Len(ad)) != 1 ||
      EVP_CipherUpdate(c.get(), o, &n, U8(body), Len(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1)
    Fail("chacha20-poly1305 open");
  // A bad tag clears the error queue and wipes the output, so no unauthenticated plaintext is
  // returned or left in memory.
  if (EVP_CipherFinal_ex(c.get(), o + n, &fin) != 1) {
    ERR_clear_error();
    Wipe(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace brx::vpn::crypto
