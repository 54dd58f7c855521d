/*
 * Encodes and decodes base64 and base32 with one bit accumulator. Encode shifts each byte in,
 * emits a character whenever enough bits are held, then zero-fills and pads the tail. Decode first
 * checks the padding and the tail length, then reverses the process, refusing any text that is not
 * the canonical spelling.
 */
#include "common/encoding.h"

#include <cstdint>

namespace brx {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// One codec for both alphabets: `bits` per character, groups of `group` characters.
std::string Encode(std::string_view bytes, const char* alphabet, int bits, size_t group, Padding pad) {
  std::string out;
  uint32_t acc = 0;
  int have = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out += alphabet[(acc >> have) & mask];
    }
    // Only the bits not yet emitted are kept, so acc stays below 2^(bits+8) and never overflows.
    acc &= (1u << have) - 1;
  }
  // The last partial character is zero-filled on the right: one byte in base64 leaves 2 bits,
  // which are shifted left by 4 to fill 6.
  if (have > 0) out += alphabet[(acc << (bits - have)) & mask];
  if (pad == Padding::kWith)
    while (out.size() % group != 0) out += '=';
  return out;
}

int Index(const char* alphabet, int size, char c) {
  for (int i = 0; i < size; ++i)
    if (alphabet[i] == c) return i;
  return -1;
}

std::optional<std::string> Decode(std::string_view text, const char* alphabet, int size, int bits, size_t group,
                                  Padding pad) {
  size_t data_len = text.size();
  if (pad == Padding::kWith) {
    if (text.size() % group != 0) return std::nullopt;
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  // The data characters of the last group must form a whole number of bytes.
  size_t tail = data_len % group;
  size_t tail_bits = tail * static_cast<size_t>(bits);
  // A tail whose leftover bits reach a whole character cannot come from any byte count. In base64,
  // one tail character gives 6 bits and 6 % 8 = 6, so it is refused; two give 12 bits, 12 % 8 = 4,
  // which is one byte.
  if (tail_bits % 8 >= static_cast<size_t>(bits)) return std::nullopt;
  // Padding after a whole group of data, or a text of padding only, is refused.
  if (pad == Padding::kWith && tail == 0 && data_len != text.size()) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int have = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int v = Index(alphabet, size, text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << bits) | static_cast<uint32_t>(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((acc >> have) & 0xff);
    }
    acc &= (1u << have) - 1;
  }
  if (acc != 0) return std::nullopt;  // non-zero leftover bits: not the canonical spelling
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Padding pad) { return Encode(bytes, kB64, 6, 4, pad); }

std::optional<std::string> Base64Decode(std::string_view text, Padding pad) {
  return Decode(text, kB64, 64, 6, 4, pad);
}

std::string Base32Encode(std::string_view bytes, Padding pad) { return Encode(bytes, kB32, 5, 8, pad); }

std::optional<std::string> Base32Decode(std::string_view text, Padding pad) {
  return Decode(text, kB32, 32, 5, 8, pad);
}

}  // namespace brx
