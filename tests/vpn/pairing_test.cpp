/*
 * Tests the pairing primitives: one-time codes, their stored Argon2id hash, the pre-shared key
 * derived from a code, key fingerprints, Curve25519 key pairs, and the subnet checks run before
 * two boxes pair. Where the argon2 or wg program is installed, its output is compared with ours;
 * otherwise that test is skipped as a missing prerequisite. The key derived from one fixed code is
 * pinned so it cannot drift. CheckCollision and CheckAdvertisedSubnets take subnet text and throw
 * Error naming the offending subnet.
 */
#include "vpn/pairing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "common/encoding.h"
#include "common/error.h"
#include "common/exec.h"
#include "support/skip.h"
#include <fmt/format.h>

namespace brx::vpn {
namespace {

bool HasProgram(const char* path) { return access(path, X_OK) == 0; }

TEST(PairingCode, TenCharactersOfTheBase32AlphabetAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string c = NewCode();
    ASSERT_EQ(c.size(), 10u);
    // Letters A to Z and digits 2 to 7 are exactly the RFC 4648 base32 alphabet.
    for (char ch : c) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7')) << c;
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PairingCode, HashHasTheStoredFormAndAFreshSalt) {
  std::string a = HashCode("ABCDEFGH23"), b = HashCode("ABCDEFGH23");
  // Hashing the same code twice gives different strings, so each call draws a new salt.
  EXPECT_NE(a, b);
  for (const auto& h : {a, b}) {
    // 75 = 9 for "argon2id$" + 22 for the 16-byte salt in unpadded base64 + 1 for '$' + 43 for the
    // 32-byte key in unpadded base64; position 31 holds that second '$'.
    ASSERT_EQ(h.size(), 75u) << h;
    EXPECT_EQ(h.rfind("argon2id$", 0), 0u);
    EXPECT_EQ(h[9 + 22], '$');
    EXPECT_EQ(Base64Decode(h.substr(9, 22), Padding::kWithout)->size(), 16u);
    EXPECT_EQ(Base64Decode(h.substr(32), Padding::kWithout)->size(), 32u);
  }
}

// The reference argon2 program, with our parameters, must derive the same key.
TEST(PairingCode, HashMatchesTheArgon2ReferenceTool) {
  if (!HasProgram("/usr/bin/argon2")) BRX_SKIP(kPrerequisite) << "argon2 (Debian package argon2) not installed";
  const std::string salt = "brx-salt-16bytes";
  std::string ours = HashCodeWithSalt("K7QX2MZP4A", salt);
  exec::RealRunner run;
  // The password goes in on stdin; -t 1, -k 65536, -p 4 and -l 32 set time cost, memory in KiB,
  // parallelism and key length, and -r prints only the key, as hex.
  auto r = run.Run(Ctx(), exec::Cmd{{"argon2", salt, "-id", "-t", "1", "-k", "65536", "-p", "4", "-l", "32", "-r"},
                                    std::string("K7QX2MZP4A")});
  ASSERT_TRUE(r.Ok()) << r.err;
  std::string hex = r.out.substr(0, 64);
  std::string key;
  for (size_t i = 0; i < hex.size(); i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(ours, "argon2id$" + Base64Encode(salt, Padding::kWithout) + "$" + Base64Encode(key, Padding::kWithout));
}

// The key must not change between releases: boxes on different versions pair.
TEST(PairingCode, PreSharedKeyIsStableAndCaseSensitive) {
  Psk a = PskFromCode("K7QX2MZP4A");
  std::string hex;
  for (uint8_t b : a) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "10080b79f2270b9c2e3051caf4d91e8cd681471101dc241cac840ed378fc297d");
  // The code is used as typed: lowercase letters give a different key.
  EXPECT_NE(PskFromCode("k7qx2mzp4a"), a);
}

TEST(Fingerprint, SameForBothOrdersInGroupsOfFour) {
  auto kp1 = GenerateKeypair(), kp2 = GenerateKeypair();
  std::string f = Fingerprint(kp1.public_key, kp2.public_key);
  EXPECT_EQ(f, Fingerprint(kp2.public_key, kp1.public_key));
  // 16 bytes shown as 32 uppercase hex digits in eight groups of four with seven spaces between
  // them: 32 + 7 = 39, with a space at each index where i % 5 == 4.
  ASSERT_EQ(f.size(), 39u);
  for (size_t i = 0; i < f.size(); ++i) {
    if (i % 5 == 4)
      EXPECT_EQ(f[i], ' ');
    else
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(f[i])) || (f[i] >= 'A' && f[i] <= 'F')) << f;
  }
  EXPECT_NE(f, Fingerprint(kp1.public_key, kp1.public_key));
  // SHA-256("a\nb") starts with these 16 bytes.
  EXPECT_EQ(Fingerprint("b", "a"), "7E18 F737 311B 2DC3 B2F2 69DD 7839 6B03");
}

TEST(Keypair, ClampedAndAgreesWithWgPubkey) {
  exec::RealRunner run;
  bool have_wg = HasProgram("/usr/bin/wg");
  for (int i = 0; i < 5; ++i) {
    Keypair kp = GenerateKeypair();
    ASSERT_EQ(kp.private_key.size(), 44u);
    ASSERT_EQ(kp.public_key.size(), 44u);
    auto priv = Base64Decode(kp.private_key);
    ASSERT_TRUE(priv && priv->size() == 32);
    // Clamped as X25519 private keys are: the low three bits of the first byte are clear, and the
    // last byte has its top bit clear and the next bit set, which puts it between 64 and 127.
    EXPECT_EQ(static_cast<uint8_t>((*priv)[0]) % 8, 0);
    uint8_t last = static_cast<uint8_t>((*priv)[31]);
    EXPECT_TRUE(last >= 64 && last <= 127) << int(last);
    if (have_wg) {
      // wg pubkey reads a private key on stdin and prints its public key, which must match ours
      // character for character.
      auto r = run.Run(Ctx(), exec::Cmd{{"wg", "pubkey"}, kp.private_key + "\n"});
      ASSERT_TRUE(r.Ok()) << r.err;
      EXPECT_EQ(r.out, kp.public_key + "\n");
    }
  }
  if (!have_wg) BRX_SKIP(kPrerequisite) << "wg (wireguard-tools) not installed; public keys not cross-checked";
}

TEST(ParsePrefix, MasksHostBitsAndRejectsLooseText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"10.0.0.7/24", "10.0.0.0/24"},
      {"192.168.1.0/24", "192.168.1.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.1.17.1/20", "10.1.16.0/20"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"fd00:1:2:3::9/64", "fd00:1:2:3::/64"},
      {"::/0", "::/0"},
      {" 10.0.0.0/24", nullptr},
      {"10.0.0.0/24 ", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/024", nullptr},
      {"10.0.0.0/", nullptr},
      {"010.0.0.0/8", nullptr},
      {"fd00::/129", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.want) {
      EXPECT_EQ(ParsePrefix(c.in).String(), c.want);
    } else {
      // Leading or trailing spaces, a missing or out-of-range length, a leading zero in a length
      // or octet, a zone, and empty input all throw Error.
      EXPECT_THROW(ParsePrefix(c.in), Error);
    }
  }
}

TEST(CheckCollision, RefusesOverlapsWithTheLanOrKnownPeers) {
  struct Case {
    std::string lan;
    std::vector<std::string> existing, advertised;
    std::string err;  // "" for accepted
  } cases[] = {
      {"192.168.1.0/24", {}, {"192.168.1.128/25"},
       "advertised subnet 192.168.1.128/25 overlaps this site's LAN 192.168.1.0/24; refusing to pair"},
      {"192.168.1.0/24", {}, {"192.168.0.0/16"},
       "advertised subnet 192.168.0.0/16 overlaps this site's LAN 192.168.1.0/24; refusing to pair"},
      {"192.168.1.0/24", {"10.9.0.0/24", "192.168.0.0/16"}, {"192.168.2.0/24"},
       "advertised subnet 192.168.2.0/24 overlaps existing peer subnet 192.168.0.0/16; refusing to pair"},
      {"192.168.1.0/24", {"192.168.0.0/16"}, {"10.1.0.0/24"}, ""},
      {"192.168.1.0/24", {}, {"10.1.0.0/24", "10.2.0.0/24"}, ""},
      {"10.0.0.1/8", {}, {"10.200.0.0/16"}, "advertised subnet 10.200.0.0/16 overlaps this site's LAN 10.0.0.1/8; refusing to pair"},
      // Families never overlap.
      {"192.168.1.0/24", {"::/0"}, {"fd00::/64", "10.1.0.0/24"},
       "advertised subnet fd00::/64 overlaps existing peer subnet ::/0; refusing to pair"},
      {"192.168.1.0/24", {}, {"::ffff:192.168.1.0/120"}, ""},
      {"192.168.1.0/24", {}, {"10.1.0.0/24", " 10.2.0.0/24"},
       "vpn: invalid advertised subnet \" 10.2.0.0/24\": invalid prefix \" 10.2.0.0/24\": invalid address \" 10.2.0.0\""},
      {"lan", {}, {"10.1.0.0/24"}, "vpn: invalid local LAN \"lan\": invalid prefix \"lan\": no '/'"},
      {"192.168.1.0/24", {"10.1.0.0/24", "x/8"}, {}, "vpn: invalid existing peer subnet \"x/8\": invalid prefix \"x/8\": invalid address \"x\""},
  };
  // The LAN appears in messages as given, host bits and all, while parse failures name which
  // argument was bad; a bad existing subnet is reported even when nothing is advertised.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lan + " adv " + (c.advertised.empty() ? "" : c.advertised[0]));
    if (c.err.empty()) {
      EXPECT_NO_THROW(CheckCollision(c.lan, c.existing, c.advertised));
      continue;
    }
    try {
      CheckCollision(c.lan, c.existing, c.advertised);
      // Reaching here means nothing was thrown; an exception not derived from Error escapes the
      // catch and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.err);
    }
  }
}

TEST(CheckAdvertisedSubnets, OnlyNarrowPrivateRangesThatAreNotOurs) {
  const std::vector<std::string> own = {"198.51.100.1/24", "192.168.1.1/24", "10.50.0.0/16"};
  struct {
    std::vector<std::string> adv;
    const char* error;  // "" = accepted
  } cases[] = {
      {{"10.1.0.0/24", "172.16.5.0/24", "192.168.7.0/24", "100.64.3.0/24", "fd12:3456::/48", "172.16.0.0/12"}, ""},
      {{}, "the other box advertises no subnets; refusing to pair"},
      {{"8.8.8.0/24"}, "advertised subnet 8.8.8.0/24 is not a private range"},
      {{"0.0.0.0/0"}, "advertised subnet 0.0.0.0/0 is wider than /8"},
      {{"10.0.0.0/7"}, "advertised subnet 10.0.0.0/7 is wider than /8"},
      {{"172.0.0.0/8"}, "advertised subnet 172.0.0.0/8 is not a private range"},
      {{"2001:db8::/48"}, "advertised subnet 2001:db8::/48 is not a private range"},
      {{"fd00::/47"}, "advertised subnet fd00::/47 is wider than /48"},
      {{"127.0.0.0/24"}, "advertised subnet 127.0.0.0/24 overlaps loopback"},
      {{"::1/128"}, "advertised subnet ::1/128 overlaps loopback"},
      {{"10.50.3.0/24"}, "advertised subnet 10.50.3.0/24 overlaps this box's own network 10.50.0.0/16"},
      {{"10.1.0.0/24", "192.168.1.128/25"}, "advertised subnet 192.168.1.128/25 overlaps this box's own network"},
      {{" 10.1.0.0/24"}, "vpn: invalid advertised subnet"},
  };
  for (const auto& c : cases) {
    std::string err;
    try {
      CheckAdvertisedSubnets(c.adv, own);
    } catch (const Error& e) {
      err = e.what();
      // Every rejection is classed BadInput, parse failures included.
      EXPECT_EQ(e.Kind(), ErrorKind::BadInput) << err;
    }
    if (std::string(c.error).empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
}

}  // namespace
}  // namespace brx::vpn
