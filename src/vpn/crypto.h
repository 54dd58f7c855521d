// Thin OpenSSL 3 wrappers for the pairing code: random bytes, SHA-256, BLAKE2s and its
// HMAC, X25519 and ChaCha20-Poly1305. Each throws brx::Error with OpenSSL's reason.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brx::vpn::crypto {

using Key32 = std::array<uint8_t, 32>;
using Bytes = std::string;  // raw bytes

// The text of OpenSSL's most recent error (and clears its queue).
std::string OpenSSLError();

// Fills out from the cryptographic random source; throws with OpenSSL's reason.
void RandomBytes(uint8_t* out, size_t n);

Key32 Sha256(std::string_view data);
Key32 Blake2s(std::string_view data);
Key32 HmacBlake2s(const Key32& key, std::string_view data);

// X25519: the public key of a private key, and the shared secret of a private key and a
// peer's public key (fails for a low-order peer key that yields all zeros).
Key32 X25519Public(const Key32& priv);
Key32 X25519Shared(const Key32& priv, const Key32& peer_pub);

// ChaCha20-Poly1305 with the 96-bit nonce Noise builds from a 64-bit counter.
Bytes Seal(const Key32& key, uint64_t nonce, std::string_view ad, std::string_view plaintext);
// nullopt when the tag does not authenticate.
std::optional<Bytes> Open(const Key32& key, uint64_t nonce, std::string_view ad, std::string_view ciphertext);

inline std::string_view View(const Key32& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// Overwrites a secret so it does not linger in freed memory.
void Wipe(void* p, size_t n);

}  // namespace brx::vpn::crypto
