// Bytes from the cryptographic random source, for salts, secrets and serial numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brx::auth {

// n random bytes; throws brx::Error when the random source fails.
std::string RandomBytes(size_t n);

// Equality of two secrets in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace brx::auth
