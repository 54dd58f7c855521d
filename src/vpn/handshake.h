// The pairing exchange: one Noise_NNpsk0 handshake over one stream, keyed by the pairing
// code, in two length-prefixed frames. Each side learns the other's PeerInfo; the
// responder answers only an initiator that proved the code.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/noise.h"
#include "vpn/stream.h"

namespace brx::vpn {

// What each box of a pairing tells the other.
struct PeerInfo {
  std::string public_key;        // WireGuard public key, base64 with padding
  std::string endpoint;          // "address:port" of the sender's WireGuard
  std::vector<std::string> subnets;  // "network/length"
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// {"public_key":...,"endpoint":...,"subnets":[...]} in that order.
std::string EncodePeerInfo(const PeerInfo& p);
// Unknown members are ignored, missing (or null) ones stay empty; a member of the wrong
// type, or text that is not a JSON object, throws brx::Error.
PeerInfo DecodePeerInfo(std::string_view json);

inline constexpr size_t kMaxFrame = 65535;
// How long one handshake connection may take, reads and writes together.
inline constexpr std::chrono::seconds kHandshakeDeadline{20};

// 2-byte big-endian length, then the payload. Refuses a payload over kMaxFrame before
// writing anything.
void WriteFrame(Stream& s, std::string_view payload);
// One frame; a stream that ends early is an error ("EOF" or "unexpected EOF").
std::string ReadFrame(Stream& s);

// The handshake state of one side, keyed by the pairing code's pre-shared key.
noise::HandshakeState NewHandshake(std::string_view code, bool initiator);

// Either side of the exchange; the result is the other side's PeerInfo. Every failure
// throws brx::Error (wrong code, malformed or truncated frame, the stream's own errors).
PeerInfo Initiator(Stream& s, std::string_view code, const PeerInfo& local);
PeerInfo Responder(Stream& s, std::string_view code, const PeerInfo& local);

}  // namespace brx::vpn
