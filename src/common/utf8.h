// Minimal UTF-8 decoding shared by the quoting and JSON writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brx {

inline constexpr uint32_t kRuneError = 0xfffd;

// The first rune of s and its length in bytes; (kRuneError, 1) for an invalid byte and
// (kRuneError, 0) for an empty text.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s);

void AppendRune(std::string& out, uint32_t r);

// s with every invalid byte replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace brx
