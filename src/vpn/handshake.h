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

// The whole pairing conversation as the coordinator holds it. Frames 1 and 2 are the
// exchange above, except that a responder that will not take the initiator answers frame 2
// with {"error": reason} instead of its PeerInfo. Two more frames follow under the
// handshake's transport keys: the initiator's verdict on the responder's PeerInfo (3), then
// the responder's word that it stored the initiator (4). Each side keeps the other only
// once the other has accepted, so neither reports a pairing the other refused.
// A verdict is "" for yes, else the reason for no.
class ResponderConversation {
 public:
  explicit ResponderConversation(std::string_view code);
  // Frame 1 as it came, not yet opened.
  std::string ReadRequest(Stream& s);
  // The initiator's PeerInfo. A wrong code throws a brx::Error of kind Unauthorized;
  // anything else malformed throws another kind.
  PeerInfo OpenRequest(std::string_view frame);
  void Answer(Stream& s, const PeerInfo& local);
  void Refuse(Stream& s, std::string_view reason);
  std::string ReadVerdict(Stream& s);
  void SendVerdict(Stream& s, std::string_view refusal);

 private:
  noise::HandshakeState hs_;
  noise::CipherState send_, recv_;
};

class InitiatorConversation {
 public:
  explicit InitiatorConversation(std::string_view code);
  struct Reply {
    PeerInfo info;
    std::string refusal;  // the responder's reason when it would not take us
  };
  // Frames 1 and 2.
  Reply Exchange(Stream& s, const PeerInfo& local);
  void SendVerdict(Stream& s, std::string_view refusal);
  std::string ReadVerdict(Stream& s);

 private:
  noise::HandshakeState hs_;
  noise::CipherState send_, recv_;
};

}  // namespace brx::vpn
