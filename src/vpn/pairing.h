// Site-to-site pairing primitives: the one-time code and its stored hash, the pre-shared
// key the code yields, the fingerprint both operators compare, the subnet collision check
// and the box's WireGuard key pair. Pure functions: no database, no network.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brx::vpn {

// 10 characters A-Z 2-7 (50 random bits). Never normalised: the other box must type it
// exactly. Throws brx::Error when the random source fails.
std::string NewCode();

// "argon2id$<salt>$<key>" (unpadded base64, 75 characters); Argon2id t=1, 64 MiB, 4 lanes.
std::string HashCode(std::string_view code);
// The same with a given salt (16 bytes in use); HashCode draws a fresh one.
std::string HashCodeWithSalt(std::string_view code, std::string_view salt);

using Psk = std::array<uint8_t, 32>;
// SHA-256 of a fixed label and the code's bytes: the Noise pre-shared key of a pairing.
Psk PskFromCode(std::string_view code);

// "ABCD 0123 ..." (8 groups of 4 hex digits); the same whichever key is passed first.
std::string Fingerprint(std::string_view a, std::string_view b);

// Both keys in WireGuard's form: standard base64 with padding (44 characters). The
// private key is a secret: never log it.
struct Keypair {
  std::string private_key;
  std::string public_key;
};
Keypair GenerateKeypair();

// An IPv4 or IPv6 prefix, masked to its network.
struct IPPrefix {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  int bits = 0;

  std::string String() const;
  // Same family and the shorter one contains the longer one's network address.
  bool Overlaps(const IPPrefix& o) const;
  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

// "address/length" with no surrounding blanks; host bits are cleared. Throws brx::Error.
IPPrefix ParsePrefix(std::string_view text);

// Throws brx::Error naming the first advertised subnet that is invalid or overlaps the
// local LAN or an existing peer subnet.
void CheckCollision(std::string_view local_lan, const std::vector<std::string>& existing,
                    const std::vector<std::string>& advertised);

// What the other box may route into our tunnel: only private IPv4 ranges (RFC 1918 and
// 100.64.0.0/10) no wider than /8 and unique-local IPv6 (fc00::/7) no wider than /48, and
// none that overlaps one of ours (WAN prefixes, LAN subnets) or loopback. Anything else
// would let a paired box pull public or local traffic into the tunnel. Throws brx::Error
// (kind BadInput) naming the first refused subnet.
void CheckAdvertisedSubnets(const std::vector<std::string>& advertised, const std::vector<std::string>& own);

}  // namespace brx::vpn
