// Base64 (standard alphabet) and base32 (RFC 4648) text forms of byte strings. Decoders are
// strict: no white space, no line breaks, canonical padding and zero trailing bits only, so a
// text that decodes has exactly one spelling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brx {

enum class Padding { kWith, kWithout };

std::string Base64Encode(std::string_view bytes, Padding pad = Padding::kWith);
std::optional<std::string> Base64Decode(std::string_view text, Padding pad = Padding::kWith);

// Upper-case alphabet A-Z 2-7.
std::string Base32Encode(std::string_view bytes, Padding pad = Padding::kWith);
std::optional<std::string> Base32Decode(std::string_view text, Padding pad = Padding::kWith);

}  // namespace brx
