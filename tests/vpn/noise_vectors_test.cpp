// Replays the published Noise test vectors for our exact protocol, byte for byte: both
// handshake messages and the transport messages after Split.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/skip.h"
#include "vpn/noise.h"

namespace brx::vpn::noise {
namespace {

const char kVectorsPath[] = "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";

using Vector = std::map<std::string, std::string>;

// Decodes pairs of hex digits; an odd trailing digit is dropped, and a non-hex pair makes
// std::stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A decoded length other than the key size is recorded as a test failure, and at most k.size()
// bytes are copied.
crypto::Key32 Key(const std::string& hex) {
  std::string raw = Unhex(hex);
  crypto::Key32 k{};
  EXPECT_EQ(raw.size(), k.size());
  for (size_t i = 0; i < k.size() && i < raw.size(); ++i) k[i] = static_cast<uint8_t>(raw[i]);
  return k;
}

// Blocks of key=value lines, a blank line between blocks.
std::vector<Vector> LoadVectors(std::ifstream& in, std::string_view protocol) {
  std::vector<Vector> out;
  Vector cur;
  // Keeps a finished block only if its handshake value names protocol, then starts the next block
  // empty; the call after the loop catches a last block that has no blank line after it.
  auto flush = [&] {
    if (cur.count("handshake") && cur["handshake"] == protocol) out.push_back(cur);
    cur.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    auto eq = line.find('=');
    // The key ends at the first '=', so values may contain '='; lines without one are ignored, and
    // a repeated key keeps its last value.
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
  }
  flush();
  return out;
}

// Lowercase hex, because the result is compared as text against the vector values.
std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(NoiseVectors, EveryNNpsk0VectorReplaysByteForByte) {
  std::ifstream in(kVectorsPath);
  if (!in) BRX_SKIP(kPrerequisite) << "Noise test vectors not installed at " << kVectorsPath << " (golang-github-flynn-noise-dev)";
  auto vectors = LoadVectors(in, kProtocolName);
  ASSERT_FALSE(vectors.empty()) << "no vector named " << kProtocolName;

  for (size_t vi = 0; vi < vectors.size(); ++vi) {
    auto& v = vectors[vi];
    SCOPED_TRACE("vector " + std::to_string(vi) + " prologue=" + v["prologue"]);
    ASSERT_TRUE(v.count("preshared_key"));
    auto psk = Key(v["preshared_key"]);
    std::string prologue = Unhex(v["prologue"]);
    // Ephemeral keys come from the vector rather than being generated, which makes every output
    // byte reproducible.
    HandshakeState init(true, psk, prologue, Key(v["gen_init_ephemeral"]));
    HandshakeState resp(false, psk, prologue, Key(v["gen_resp_ephemeral"]));

    // Messages alternate sides: 0 and 1 are the handshake, the rest ride the transport keys.
    std::pair<CipherState, CipherState> ic, rc;
    int replayed = 0;
    for (int i = 0; v.count("msg_" + std::to_string(i) + "_ciphertext"); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      std::string payload = Unhex(v["msg_" + std::to_string(i) + "_payload"]);
      std::string want = v["msg_" + std::to_string(i) + "_ciphertext"];
      bool from_initiator = i % 2 == 0;
      HandshakeState& sender = from_initiator ? init : resp;
      HandshakeState& receiver = from_initiator ? resp : init;
      if (i < 2) {
        std::string msg = sender.WriteMessage(payload);
        EXPECT_EQ(Hex(msg), want);
        EXPECT_EQ(receiver.ReadMessage(msg), payload);
        if (i == 1) {
          ASSERT_TRUE(init.Complete() && resp.Complete());
          // Both sides must end with the same handshake hash before their keys are split.
          EXPECT_EQ(init.Hash(), resp.Hash());
          ic = init.Split();
          rc = resp.Split();
        }
      } else {
        // Split yields the same order on both sides: first carries initiator-to-responder traffic
        // and second carries the reverse.
        CipherState& enc = from_initiator ? ic.first : rc.second;
        CipherState& dec = from_initiator ? rc.first : ic.second;
        std::string msg = enc.Encrypt({}, payload);
        EXPECT_EQ(Hex(msg), want);
        EXPECT_EQ(dec.Decrypt({}, msg), payload);
      }
      ++replayed;
    }
    // Two handshake messages plus at least one transport message each way.
    EXPECT_GE(replayed, 4);
  }
}

}  // namespace
}  // namespace brx::vpn::noise
