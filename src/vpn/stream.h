// Byte streams the pairing handshake runs over: the TCP connection in production, a
// buffer in tests and the fuzz target.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brx::vpn {

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes into p; 0 only at the end of the stream. Throws brx::Error on failure.
  virtual size_t Read(void* p, size_t n) = 0;
  // All n bytes, or throws brx::Error.
  virtual void Write(const void* p, size_t n) = 0;
};

// Exactly n bytes. Throws "EOF" when the stream ends before the first byte and
// "unexpected EOF" when it ends part-way.
void ReadFull(Stream& s, void* p, size_t n);

// Reads from a fixed text, collects what is written.
class BufferStream : public Stream {
 public:
  explicit BufferStream(std::string input = {}) : in_(std::move(input)) {}
  size_t Read(void* p, size_t n) override;
  void Write(const void* p, size_t n) override;
  const std::string& Written() const { return out_; }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace brx::vpn
