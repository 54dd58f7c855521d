/*
 * Carries the pairing exchange over a byte stream: PeerInfo is sent as JSON inside Noise handshake
 * messages, each wrapped in a two-byte length frame. The two conversation classes hold one
 * HandshakeState each and must be driven in order: frame 1 from the initiator, frame 2 from the
 * responder, then after Split the sealed verdict frames 3 and 4 under the transport keys.
 * Initiator and Responder run only the first two frames, for callers that need no verdicts.
 * Decoding errors are phrased like JSON type-mismatch messages naming the PeerInfo field.
 */
#include "vpn/handshake.h"

#include <fmt/format.h>

#include <tuple>

#include "common/error.h"
#include "common/json.h"
#include "vpn/pairing.h"

namespace brx::vpn {

namespace {

// Every JSON number kind falls to the default and is reported as "number".
const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

[[noreturn]] void WrongType(const Json& v, std::string_view field, std::string_view want) {
  throw Error(fmt::format("json: cannot unmarshal {} into PeerInfo.{} of type {}", TypeName(v), field, want));
}

// A missing or null member reads as an empty string; any other non-string type throws.
std::string StringMember(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) WrongType(*it, name, "string");
  return it->get<std::string>();
}

}  // namespace

std::string EncodePeerInfo(const PeerInfo& p) {
  Json subnets = Json::array();
  for (const auto& s : p.subnets) subnets.push_back(s);
  Json j = Json::object();
  j["public_key"] = p.public_key;
  j["endpoint"] = p.endpoint;
  j["subnets"] = std::move(subnets);
  return MarshalJSON(j);
}

PeerInfo DecodePeerInfo(std::string_view json) {
  Json j = ParseJSON(json);
  if (!j.is_object()) throw Error(fmt::format("json: cannot unmarshal {} into PeerInfo", TypeName(j)));
  PeerInfo p;
  p.public_key = StringMember(j, "public_key");
  p.endpoint = StringMember(j, "endpoint");
  // A null subnets member is treated as absent; a null entry inside the array becomes an empty
  // string, keeping its place in the list.
  if (auto it = j.find("subnets"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) WrongType(*it, "subnets", "[]string");
    for (const auto& s : *it) {
      if (s.is_null()) {
        p.subnets.emplace_back();
        continue;
      }
      if (!s.is_string()) WrongType(s, "subnets", "string");
      p.subnets.push_back(s.get<std::string>());
    }
  }
  return p;
}

// The size check runs before anything is written, so an oversized payload leaves the stream
// untouched.
void WriteFrame(Stream& s, std::string_view payload) {
  if (payload.size() > kMaxFrame) throw Error(fmt::format("vpn: handshake frame too large: {} bytes", payload.size()));
  // Length and payload in one write, so the peer never sees a lone header segment.
  std::string frame;
  frame.reserve(2 + payload.size());
  // Big-endian length: a 300-byte payload gets the header bytes 0x01 and 0x2C.
  frame += static_cast<char>(payload.size() >> 8);
  frame += static_cast<char>(payload.size() & 0xff);
  frame.append(payload);
  s.Write(frame.data(), frame.size());
}

// The header allows at most 65535 bytes, so the payload allocation is bounded by kMaxFrame.
std::string ReadFrame(Stream& s) {
  unsigned char hdr[2];
  ReadFull(s, hdr, sizeof hdr);
  size_t n = static_cast<size_t>(hdr[0]) << 8 | hdr[1];
  std::string payload(n, '\0');
  // A zero-length frame returns empty without a further read.
  if (n > 0) ReadFull(s, payload.data(), n);
  return payload;
}

noise::HandshakeState NewHandshake(std::string_view code, bool initiator) {
  // The derived key is wiped when this function returns, whether or not construction throws;
  // HandshakeState keeps its own copy.
  struct WipedPsk {
    Psk k;
    ~WipedPsk() { crypto::Wipe(k.data(), k.size()); }
  } psk{PskFromCode(code)};
  return noise::HandshakeState(initiator, psk.k);
}

namespace {

// An empty refusal encodes as accepted true with no error member; any other refusal encodes as
// accepted false with the reason.
std::string EncodeVerdict(std::string_view refusal) {
  Json j = Json::object();
  j["accepted"] = refusal.empty();
  if (!refusal.empty()) j["error"] = std::string(refusal);
  return MarshalJSON(j);
}

// A verdict that does not decode, or says neither yes nor why not, is a no.
std::string DecodeVerdict(std::string_view text) {
  Json j;
  try {
    j = ParseJSON(text);
  } catch (const std::exception&) {
    return "malformed confirmation";
  }
  if (!j.is_object()) return "malformed confirmation";
  // accepted must be the boolean true; a true-valued string or a number does not count as yes.
  if (auto it = j.find("accepted"); it != j.end() && it->is_boolean() && it->get<bool>()) return "";
  if (auto it = j.find("error"); it != j.end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return "refused without a reason";
}

void SendSealed(Stream& s, noise::CipherState& c, std::string_view plaintext) {
  WriteFrame(s, c.Encrypt({}, plaintext));
}

// The transport CipherState counts nonces, so frames must be read in the order they were sealed.
std::string ReadSealed(Stream& s, noise::CipherState& c) {
  std::string frame = ReadFrame(s);
  return Wrap("vpn: decrypting pairing confirmation", [&] { return c.Decrypt({}, frame); });
}

}  // namespace

ResponderConversation::ResponderConversation(std::string_view code) : hs_(NewHandshake(code, false)) {}

std::string ResponderConversation::ReadRequest(Stream& s) { return ReadFrame(s); }

PeerInfo ResponderConversation::OpenRequest(std::string_view frame) {
  // A wrong code ends here, before anything of ours is sent.
  std::string request = Wrap("vpn: decrypting pairing request (wrong code?)", [&] { return hs_.ReadMessage(frame); });
  return DecodePeerInfo(request);
}

// The reply is written before Split, then the keys are split and only then is the frame sent, so
// send_ and recv_ exist before the initiator can answer with frame 3.
void ResponderConversation::Answer(Stream& s, const PeerInfo& local) {
  std::string payload = EncodePeerInfo(local);
  std::string msg2 = Wrap("vpn: writing pairing message 2", [&] { return hs_.WriteMessage(payload); });
  // Split gives the initiator-to-responder key first, so the responder receives with the first and
  // sends with the second.
  std::tie(recv_, send_) = hs_.Split();
  WriteFrame(s, msg2);
}

// Refuse does not split the handshake, so send_ and recv_ get no transport keys.
void ResponderConversation::Refuse(Stream& s, std::string_view reason) {
  Json j = Json::object();
  j["error"] = std::string(reason);
  std::string msg2 = Wrap("vpn: writing pairing message 2", [&] { return hs_.WriteMessage(MarshalJSON(j)); });
  WriteFrame(s, msg2);
}

std::string ResponderConversation::ReadVerdict(Stream& s) { return DecodeVerdict(ReadSealed(s, recv_)); }

void ResponderConversation::SendVerdict(Stream& s, std::string_view refusal) {
  SendSealed(s, send_, EncodeVerdict(refusal));
}

InitiatorConversation::InitiatorConversation(std::string_view code) : hs_(NewHandshake(code, true)) {}

InitiatorConversation::Reply InitiatorConversation::Exchange(Stream& s, const PeerInfo& local) {
  std::string payload = EncodePeerInfo(local);
  std::string msg1 = Wrap("vpn: writing pairing message 1", [&] { return hs_.WriteMessage(payload); });
  WriteFrame(s, msg1);
  std::string msg2 = ReadFrame(s);
  std::string remote = Wrap("vpn: decrypting pairing response (wrong code?)", [&] { return hs_.ReadMessage(msg2); });
  // The mirror of the responder's tie: the initiator sends with the first key and receives with
  // the second.
  std::tie(send_, recv_) = hs_.Split();
  Reply r;
  // A reply counts as a refusal only if it is an object with a non-empty string error; otherwise
  // it must decode as PeerInfo, and text that is not JSON throws from ParseJSON.
  Json j = ParseJSON(remote);
  if (j.is_object())
    if (auto it = j.find("error"); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
      r.refusal = it->get<std::string>();
      return r;
    }
  r.info = DecodePeerInfo(remote);
  return r;
}

void InitiatorConversation::SendVerdict(Stream& s, std::string_view refusal) {
  SendSealed(s, send_, EncodeVerdict(refusal));
}

std::string InitiatorConversation::ReadVerdict(Stream& s) { return DecodeVerdict(ReadSealed(s, recv_)); }

// A refusal becomes an Error of kind Conflict carrying the responder's reason.
PeerInfo Initiator(Stream& s, std::string_view code, const PeerInfo& local) {
  InitiatorConversation c(code);
  auto reply = c.Exchange(s, local);
  if (!reply.refusal.empty()) throw Error("vpn: pairing refused: " + reply.refusal, ErrorKind::Conflict);
  return reply.info;
}

PeerInfo Responder(Stream& s, std::string_view code, const PeerInfo& local) {
  ResponderConversation c(code);
  PeerInfo remote = c.OpenRequest(c.ReadRequest(s));
  c.Answer(s, local);
  return remote;
}

}  // namespace brx::vpn
