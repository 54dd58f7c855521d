/*
 * Implements the Noise pieces pairing uses: a CipherState for ChaCha20-Poly1305 with a counting
 * nonce, and a HandshakeState that runs a two-message exchange keyed by a pre-shared key, with
 * BLAKE2s hashing and HMAC-BLAKE2s HKDF. Each message mixes the psk (first message only), the
 * sender's ephemeral key and, in the second, the ephemeral-ephemeral X25519 secret into the
 * chaining key ck_ and the transcript hash h_. Split then turns ck_ into the two transport
 * CipherStates. Key material is wiped in destructors and after each derivation.
 */
#include "vpn/noise.h"

#include <array>

#include "common/error.h"

namespace brx::vpn::noise {

namespace {

using crypto::Key32;

// HKDF as Noise defines it over HMAC-BLAKE2s; n outputs of 32 bytes (n is 2 or 3).
std::array<Key32, 3> Hkdf(const Key32& ck, std::string_view ikm, int n) {
  // temp = HMAC(ck, ikm); then out[0] = HMAC(temp, 0x01) and out[i] = HMAC(temp, out[i-1] followed
  // by i+1). With n = 2 the third entry stays zero.
  Key32 temp = crypto::HmacBlake2s(ck, ikm);
  std::array<Key32, 3> out{};
  std::string block;
  for (int i = 0; i < n; ++i) {
    block = i == 0 ? std::string() : std::string(crypto::View(out[i - 1]));
    block += static_cast<char>(i + 1);
    out[i] = crypto::HmacBlake2s(temp, block);
  }
  crypto::Wipe(temp.data(), temp.size());
  crypto::Wipe(block.data(), block.size());
  return out;
}

// The caller must pass at least 32 bytes; ReadMessage checks the length before calling.
Key32 Take32(std::string_view s) {
  Key32 k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(s[i]);
  return k;
}

}  // namespace

CipherState::~CipherState() { crypto::Wipe(k_.data(), k_.size()); }

// A new key restarts the nonce at zero.
void CipherState::InitializeKey(const Key32& k) {
  k_ = k;
  n_ = 0;
  has_key_ = true;
}

// Before a key is set, data passes through unencrypted. The nonce advances by one per message, and
// UINT64_MAX is never used.
std::string CipherState::Encrypt(std::string_view ad, std::string_view plaintext) {
  if (!has_key_) return std::string(plaintext);
  if (n_ == UINT64_MAX) throw Error("noise: nonce exhausted");
  return crypto::Seal(k_, n_++, ad, plaintext);
}

std::string CipherState::Decrypt(std::string_view ad, std::string_view ciphertext) {
  if (!has_key_) return std::string(ciphertext);
  if (n_ == UINT64_MAX) throw Error("noise: nonce exhausted");
  auto pt = crypto::Open(k_, n_, ad, ciphertext);
  // The one failure that means the other side holds a different key (a wrong code).
  if (!pt) throw Error("chacha20poly1305: message authentication failed", ErrorKind::Unauthorized);
  // The nonce advances only after a successful open, so a rejected message does not shift the
  // counter.
  ++n_;
  return std::move(*pt);
}

HandshakeState::HandshakeState(bool initiator, const Key32& psk, std::string_view prologue,
                               std::optional<Key32> fixed_ephemeral)
    : initiator_(initiator), psk_(psk), fixed_e_(fixed_ephemeral) {
  // The name is longer than a hash, so it is hashed rather than padded.
  static_assert(kProtocolName.size() > kKeyLen);
  // h starts as the BLAKE2s hash of the protocol name and ck starts equal to it; mixing the
  // prologue then binds both sides to the same context.
  h_ = crypto::Blake2s(kProtocolName);
  ck_ = h_;
  MixHash(prologue);
}

HandshakeState::~HandshakeState() {
  crypto::Wipe(psk_.data(), psk_.size());
  crypto::Wipe(ck_.data(), ck_.size());
  crypto::Wipe(e_priv_.data(), e_priv_.size());
  if (fixed_e_) crypto::Wipe(fixed_e_->data(), fixed_e_->size());
}

// h = BLAKE2s(h followed by data); every token and ciphertext of the exchange goes through here,
// so both sides must mix identical bytes in the same order.
void HandshakeState::MixHash(std::string_view data) {
  std::string buf(crypto::View(h_));
  buf.append(data);
  h_ = crypto::Blake2s(buf);
}

void HandshakeState::MixKey(std::string_view ikm) {
  auto out = Hkdf(ck_, ikm, 2);
  ck_ = out[0];
  cipher_.InitializeKey(out[1]);
  for (auto& k : out) crypto::Wipe(k.data(), k.size());
}

// Used for the psk token: besides the new ck and key, the middle output is mixed into the
// transcript hash.
void HandshakeState::MixKeyAndHash(std::string_view ikm) {
  auto out = Hkdf(ck_, ikm, 3);
  ck_ = out[0];
  MixHash(crypto::View(out[1]));
  cipher_.InitializeKey(out[2]);
  for (auto& k : out) crypto::Wipe(k.data(), k.size());
}

// The running hash is the associated data, so a payload only opens if both sides saw the same
// transcript so far.
std::string HandshakeState::EncryptAndHash(std::string_view plaintext) {
  std::string ct = cipher_.Encrypt(crypto::View(h_), plaintext);
  MixHash(ct);
  return ct;
}

std::string HandshakeState::DecryptAndHash(std::string_view ciphertext) {
  std::string pt = cipher_.Decrypt(crypto::View(h_), ciphertext);
  MixHash(ciphertext);
  return pt;
}

void HandshakeState::CheckTurn(bool writing) const {
  if (failed_) throw Error("noise: handshake already failed");
  if (step_ >= 2) throw Error("noise: handshake already complete");
  // The initiator writes message 1, the responder message 2.
  bool my_turn = (step_ == 0) == initiator_;
  // At step 0 the initiator writes and the responder reads; at step 1 the roles swap. For example,
  // a responder calling WriteMessage at step 0 gets my_turn false and throws.
  if (my_turn != writing) throw Error("noise: unexpected call for this side");
}

std::string HandshakeState::WriteMessage(std::string_view payload) {
  CheckTurn(true);
  // The check runs before any state changes, so an oversized payload does not mark the handshake
  // failed.
  if (kKeyLen + payload.size() + kTagLen > kMaxMessage) throw Error("noise: message is too long");
  std::string out;
  try {
    // The psk is mixed in only at the start of message 1, on both sides.
    if (step_ == 0) MixKeyAndHash(crypto::View(psk_));
    // e: the ephemeral public key in clear; with a psk it also feeds the key.
    if (fixed_e_) {
      e_priv_ = *fixed_e_;
    } else {
      crypto::RandomBytes(e_priv_.data(), e_priv_.size());
    }
    Key32 e_pub = crypto::X25519Public(e_priv_);
    out.append(crypto::View(e_pub));
    MixHash(crypto::View(e_pub));
    // Because of the psk, the ephemeral key is mixed into the key as well as the hash, so the
    // payload of message 1 is already encrypted.
    MixKey(crypto::View(e_pub));
    // Only message 2 has both ephemeral keys, so only it mixes in their shared secret.
    if (step_ == 1) {
      Key32 dh = crypto::X25519Shared(e_priv_, re_);  // ee
      MixKey(crypto::View(dh));
      crypto::Wipe(dh.data(), dh.size());
    }
    out += EncryptAndHash(payload);
  } catch (...) {
    // Any failure marks the state failed, and CheckTurn then refuses every further call.
    failed_ = true;
    throw;
  }
  ++step_;
  return out;
}

std::string HandshakeState::ReadMessage(std::string_view message) {
  CheckTurn(false);
  std::string payload;
  try {
    if (message.size() > kMaxMessage) throw Error("noise: message is too long");
    // Both messages start with e and, with a key already mixed in, end with a tag.
    if (message.size() < kKeyLen + kTagLen) throw Error("noise: message is too short");
    // The reader mixes the same tokens in the same order as WriteMessage, so the derived keys
    // match only when both sides used the same psk.
    if (step_ == 0) MixKeyAndHash(crypto::View(psk_));
    re_ = Take32(message.substr(0, kKeyLen));
    MixHash(crypto::View(re_));
    MixKey(crypto::View(re_));
    if (step_ == 1) {
      Key32 dh = crypto::X25519Shared(e_priv_, re_);  // ee
      MixKey(crypto::View(dh));
      crypto::Wipe(dh.data(), dh.size());
    }
    payload = DecryptAndHash(message.substr(kKeyLen));
  } catch (...) {
    failed_ = true;
    throw;
  }
  ++step_;
  return payload;
}

// Derived from the final chaining key with empty input; the first state is the
// initiator-to-responder key, the second the reverse.
std::pair<CipherState, CipherState> HandshakeState::Split() const {
  if (!Complete()) throw Error("noise: handshake not complete");
  auto out = Hkdf(ck_, {}, 2);
  std::pair<CipherState, CipherState> cs;
  cs.first.InitializeKey(out[0]);
  cs.second.InitializeKey(out[1]);
  for (auto& k : out) crypto::Wipe(k.data(), k.size());
  return cs;
}

}  // namespace brx::vpn::noise
