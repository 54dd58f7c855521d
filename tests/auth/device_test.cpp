#include "auth/device.h"

#include <gtest/gtest.h>

namespace brx::auth {
namespace {

constexpr int64_t kNow = 1765785600;
const Signer kSessions(std::string(32, 'k'));

TEST(DeviceCookie, NamesItsUserAndDeviceUntilItExpires) {
  const DeviceSigner devices(kSessions);
  const auto id = DeviceSigner::NewDevice();
  EXPECT_NE(id, DeviceSigner::NewDevice());
  const auto token = devices.Mint("root", id, kNow);
  EXPECT_EQ(devices.Verify(token, "root", kNow), id);
  EXPECT_EQ(devices.Verify(token, "root", kNow + DeviceSigner::kLifetime), id);
  EXPECT_FALSE(devices.Verify(token, "root", kNow + DeviceSigner::kLifetime + 1));
  // Signed per user: the browser of one account is nobody's device for another.
  EXPECT_FALSE(devices.Verify(token, "ops", kNow));
  EXPECT_FALSE(devices.Verify(token, "Root", kNow));
}

// A device token is never a session, nor a session token a device: their keys differ. A
// tampered token, one of another box and a session-shaped one with a role in the device's
// place all fail.
TEST(DeviceCookie, OnlyItsOwnKeysTokensCount) {
  const DeviceSigner devices(kSessions);
  const auto token = devices.Mint("root", DeviceSigner::NewDevice(), kNow);
  EXPECT_FALSE(kSessions.Verify(token, kNow));
  std::string tampered = token;
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      tampered,
      DeviceSigner(Signer(std::string(32, 'x'))).Mint("root", DeviceSigner::NewDevice(), kNow),
      kSessions.Mint({"root", "admin", kNow + 60}),
      kSessions.Derived("brx device cookie").Mint({"root", "admin", kNow + 60}),
      "",
      "junk.junk",
  };
  for (const auto& c : cases) EXPECT_FALSE(devices.Verify(c, "root", kNow)) << c;
}

}  // namespace
}  // namespace brx::auth
