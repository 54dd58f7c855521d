#include "auth/device.h"

#include "auth/random.h"

namespace brx::auth {

namespace {
constexpr size_t kDeviceBytes = 16;
constexpr size_t kDeviceText = 22;  // base64url, unpadded
}  // namespace

DeviceSigner::DeviceSigner(const Signer& sessions) : signer_(sessions.Derived("brx device cookie")) {}

std::string DeviceSigner::NewDevice() { return Base64URLEncode(RandomBytes(kDeviceBytes)); }

// The device id rides in the role's place of a session payload; the key of its own keeps
// the two kinds of token apart.
std::string DeviceSigner::Mint(std::string_view user, std::string_view device, int64_t now) const {
  return signer_.Mint(Session{std::string(user), std::string(device), now + kLifetime});
}

std::optional<std::string> DeviceSigner::Verify(std::string_view token, std::string_view user, int64_t now) const {
  auto s = signer_.Verify(token, now);
  if (!s || s->Username != user || s->Role.size() != kDeviceText) return std::nullopt;
  return std::move(s->Role);
}

}  // namespace brx::auth
