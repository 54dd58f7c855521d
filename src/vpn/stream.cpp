/*
 * Blocking byte streams for the handshake: ReadFull loops over any Stream's partial reads, and
 * BufferStream serves a fixed input and collects output.
 */
#include "vpn/stream.h"

#include <algorithm>
#include <cstring>

#include "common/error.h"

namespace brx::vpn {

void ReadFull(Stream& s, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  size_t got = 0;
  while (got < n) {
    size_t r = s.Read(b + got, n - got);
    if (r == 0) throw Error(got == 0 ? "EOF" : "unexpected EOF");
    got += r;
  }
}

size_t BufferStream::Read(void* p, size_t n) {
  // At the end k is 0, Read's end-of-stream signal.
  size_t k = std::min(n, in_.size() - pos_);
  if (k > 0) std::memcpy(p, in_.data() + pos_, k);
  pos_ += k;
  return k;
}

void BufferStream::Write(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }

}  // namespace brx::vpn
