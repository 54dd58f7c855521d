// Feeds untrusted bytes to every reader of the pairing exchange: the frame reader, both
// handshake sides and the PeerInfo decoder. The first byte picks the reader. Any outcome
// but a clean brx::Error (or success) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "vpn/handshake.h"

namespace {

using namespace brx::vpn;

constexpr char kCode[] = "K7QX2MZP4A";
const PeerInfo kLocal{"A1q8yF1mE8iUwQeb9w2b2c0yVq3w0nqZ3wXo0K3b1Hc=", "198.51.100.7:51820", {"192.168.10.0/24"}};

std::string Framed(const std::string& payload) {
  BufferStream s;
  WriteFrame(s, payload);
  return s.Written();
}

void Run(uint8_t mode, const std::string& data) {
  switch (mode % 5) {
    case 0: {  // frames back to back until the stream ends
      BufferStream s(data);
      for (int i = 0; i < 64; ++i) ReadFrame(s);
      break;
    }
    case 1: {  // raw wire at the responder
      BufferStream s(data);
      Responder(s, kCode, kLocal);
      break;
    }
    case 2: {  // raw wire at the initiator, as the answer to its request
      BufferStream s(data);
      Initiator(s, kCode, kLocal);
      break;
    }
    case 3:  // the decoder alone
      DecodePeerInfo(data);
      break;
    case 4: {  // a request that authenticates, so the payload reaches the decoder
      if (data.size() > kMaxFrame - 48) return;
      auto hs = NewHandshake(kCode, true);
      BufferStream s(Framed(hs.WriteMessage(data)));
      Responder(s, kCode, kLocal);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try {
    Run(data[0], std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const brx::Error&) {
  }
  return 0;
}
