// Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s: the handshake state machine of site pairing, on
// OpenSSL primitives. NN with the pre-shared key first: message 1 (initiator) carries
// psk, e; message 2 (responder) carries e, ee. Both payloads are encrypted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vpn/crypto.h"

namespace brx::vpn::noise {

inline constexpr std::string_view kProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s";
// No Noise message may exceed this, whatever carries it.
inline constexpr size_t kMaxMessage = 65535;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;

// One direction's AEAD key and nonce counter.
class CipherState {
 public:
  CipherState() = default;
  ~CipherState();
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;

  bool HasKey() const { return has_key_; }
  void InitializeKey(const crypto::Key32& k);
  // Without a key both pass the text through unchanged.
  std::string Encrypt(std::string_view ad, std::string_view plaintext);
  // Throws brx::Error (kind Unauthorized) when the tag does not authenticate; the nonce
  // then stays put.
  std::string Decrypt(std::string_view ad, std::string_view ciphertext);

 private:
  crypto::Key32 k_{};
  uint64_t n_ = 0;
  bool has_key_ = false;
};

class HandshakeState {
 public:
  // fixed_ephemeral replaces the fresh ephemeral key; only the published test vectors use it.
  HandshakeState(bool initiator, const crypto::Key32& psk, std::string_view prologue = {},
                 std::optional<crypto::Key32> fixed_ephemeral = std::nullopt);
  ~HandshakeState();
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  // The next message of this side with payload encrypted in it. Throws brx::Error when it
  // is not this side's turn or the message would exceed kMaxMessage.
  std::string WriteMessage(std::string_view payload);
  // The payload of the other side's next message. Throws brx::Error for a message that is
  // short, does not authenticate or arrives out of turn; after a failure the state is dead.
  std::string ReadMessage(std::string_view message);

  bool Complete() const { return step_ == 2; }
  // After Complete(): the cipher states (initiator to responder, responder to initiator).
  std::pair<CipherState, CipherState> Split() const;
  // The handshake hash, for channel binding and the test vectors.
  const crypto::Key32& Hash() const { return h_; }

 private:
  void MixHash(std::string_view data);
  void MixKey(std::string_view ikm);
  void MixKeyAndHash(std::string_view ikm);
  std::string EncryptAndHash(std::string_view plaintext);
  std::string DecryptAndHash(std::string_view ciphertext);
  void CheckTurn(bool writing) const;

  bool initiator_;
  crypto::Key32 psk_;
  std::optional<crypto::Key32> fixed_e_;
  crypto::Key32 ck_{}, h_{};
  CipherState cipher_;
  crypto::Key32 e_priv_{}, re_{};
  int step_ = 0;  // messages done: 0, 1 or 2
  bool failed_ = false;
};

}  // namespace brx::vpn::noise
