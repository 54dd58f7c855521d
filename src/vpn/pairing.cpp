/*
 * Builds the pieces of site pairing: a random pairing code, its salted Argon2id hash for storage,
 * the pre-shared key both boxes derive from the same code, an order-independent fingerprint, a
 * clamped X25519 key pair in base64, and IPv4/IPv6 prefix parsing with the overlap checks that
 * decide which subnets a peer may advertise. ParsePrefix feeds every subnet check; it holds each
 * prefix as 16 address bytes masked to its length, so Overlaps can compare bit by bit. Secret
 * intermediates (the Argon2 output, the PSK input and the private key bytes) are wiped once the
 * encoded result exists.
 */
#include "vpn/pairing.h"

#include <argon2.h>
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "common/encoding.h"
#include "common/error.h"
#include "common/displaytext.h"
#include "common/netaddr.h"
#include "vpn/crypto.h"

namespace brx::vpn {

namespace {

// Every box must derive the same key from a code, so this label never changes.
constexpr char kPskLabel[] = "brx/site-vpn/pairing-psk1";  // with its terminating zero: 26 bytes
// The terminating zero is part of the hashed input and keeps the label's bytes apart from the
// code's. Changing the label's length or text would change every derived key.
static_assert(sizeof kPskLabel == 26);

// Views raw bytes as characters, with no copy, for the base64 encoder.
std::string_view Chars(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Fills n bytes from crypto::RandomBytes and rethrows any failure as brx::Error naming what the
// bytes were for.
std::string RandomText(size_t n, std::string_view what) {
  std::string out(n, '\0');
  try {
    crypto::RandomBytes(reinterpret_cast<uint8_t*>(out.data()), n);
  } catch (const std::exception& e) {
    throw Error(fmt::format("vpn: reading random bytes for {}: {}", what, e.what()));
  }
  return out;
}

[[noreturn]] void BadPrefix(std::string_view text, std::string_view why) {
  throw Error(fmt::format("invalid prefix {}: {}", Quote(text), why), ErrorKind::BadInput);
}

}  // namespace

std::string NewCode() {
  // 7 random bytes are 56 bits, which base32 spells as 12 unpadded characters of 5 bits each;
  // keeping the first 10 leaves 50 bits.
  std::string raw = RandomText(7, "pairing code");
  return Base32Encode(raw, Padding::kWithout).substr(0, 10);
}

std::string HashCode(std::string_view code) { return HashCodeWithSalt(code, RandomText(16, "code salt")); }

std::string HashCodeWithSalt(std::string_view code, std::string_view salt) {
  std::array<uint8_t, 32> key{};
  // Argon2id with one pass, 65536 KiB of memory and 4 lanes, writing a 32-byte raw key.
  int rc = argon2id_hash_raw(1, 64 * 1024, 4, code.data(), code.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) throw Error(fmt::format("vpn: hashing pairing code: {}", argon2_error_message(rc)));
  // A 16-byte salt encodes to 22 base64 characters and the key to 43, so with "argon2id$" and the
  // second '$' the text is 9 + 22 + 1 + 43 = 75 characters.
  std::string out = "argon2id$" + Base64Encode(salt, Padding::kWithout) + "$" +
                    Base64Encode(Chars(key.data(), key.size()), Padding::kWithout);
  crypto::Wipe(key.data(), key.size());
  return out;
}

Psk PskFromCode(std::string_view code) {
  // Takes all 26 label bytes, the zero included, then the code exactly as typed.
  std::string input(kPskLabel, sizeof kPskLabel);
  input.append(code);
  Psk psk = crypto::Sha256(input);
  crypto::Wipe(input.data(), input.size());
  return psk;
}

std::string Fingerprint(std::string_view a, std::string_view b) {
  // Ordering the two keys makes the fingerprint the same on both boxes, whichever side passes its
  // own key first.
  if (b < a) std::swap(a, b);
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined.append(a).append("\n").append(b);
  auto digest = crypto::Sha256(joined);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Only the first 16 of the 32 digest bytes are shown: 32 hex digits with a space before every
  // second byte after the first, e.g. bytes 0-1, space, bytes 2-3, giving 8 groups of 4.
  for (size_t i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) out += ' ';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Keypair GenerateKeypair() {
  crypto::Key32 priv{};
  crypto::RandomBytes(priv.data(), priv.size());
  // X25519 clamping: clears the low three bits of the first byte, clears the top bit of the last
  // byte and sets the bit below it, before the public key is derived.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  crypto::Key32 pub = crypto::X25519Public(priv);
  // Called without Padding::kWithout, matching the padded 44-character form the header gives for
  // both keys.
  Keypair kp{Base64Encode(Chars(priv.data(), priv.size())), Base64Encode(Chars(pub.data(), pub.size()))};
  crypto::Wipe(priv.data(), priv.size());
  return kp;
}

std::string IPPrefix::String() const {
  std::string addr_text;
  if (v6) {
    net::IPv6 a{addr};
    addr_text = a.String();
  } else {
    addr_text = fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
  }
  return addr_text + "/" + std::to_string(bits);
}

bool IPPrefix::Overlaps(const IPPrefix& o) const {
  if (v6 != o.v6) return false;
  int n = std::min(bits, o.bits);
  for (int i = 0; i < n; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((addr[byte] >> bit) & 1) != ((o.addr[byte] >> bit) & 1)) return false;
  }
  return true;
}

IPPrefix ParsePrefix(std::string_view text) {
  // rfind takes the last '/', so everything before it must parse as an address on its own.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) BadPrefix(text, "no '/'");
  std::string_view addr_text = text.substr(0, slash), bits_text = text.substr(slash + 1);
  IPPrefix p;
  if (auto v4 = net::ParseIPv4(addr_text)) {
    // htonl stores the parsed value in network byte order, the byte layout that Overlaps, String
    // and the masking below read.
    uint32_t be = htonl(v4->v);
    std::memcpy(p.addr.data(), &be, 4);
  } else if (auto v6 = net::ParseIPv6(addr_text)) {
    p.v6 = true;
    p.addr = v6->b;
  } else {
    BadPrefix(text, fmt::format("invalid address {}", Quote(addr_text)));
  }
  const int max = p.v6 ? 128 : 32;
  int bits = -1;
  // The length must be 1 to 3 digits with no leading zero except "0" itself, so "032" and "+8"
  // fail before from_chars; from_chars then fills bits, and anything above 32 (IPv4) or 128 (IPv6)
  // is refused.
  bool digits = !bits_text.empty() && bits_text.size() <= 3 && (bits_text.size() == 1 || bits_text[0] != '0') &&
                std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (!digits || bits < 0 || bits > max) BadPrefix(text, fmt::format("bad bits after slash: {}", Quote(bits_text)));
  p.bits = bits;
  for (int i = bits; i < max; ++i) p.addr[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  return p;
}

void CheckCollision(std::string_view local_lan, const std::vector<std::string>& existing,
                    const std::vector<std::string>& advertised) {
  // The local LAN and every existing peer subnet are parsed up front, each failure wrapped with a
  // message naming which input was bad. Advertised subnets are parsed one at a time in the loop
  // below.
  IPPrefix local = Wrap(fmt::format("vpn: invalid local LAN {}", Quote(local_lan)), [&] { return ParsePrefix(local_lan); });
  std::vector<IPPrefix> peers;
  peers.reserve(existing.size());
  for (const auto& s : existing)
    peers.push_back(Wrap(fmt::format("vpn: invalid existing peer subnet {}", Quote(s)), [&] { return ParsePrefix(s); }));
  for (const auto& s : advertised) {
    IPPrefix adv = Wrap(fmt::format("vpn: invalid advertised subnet {}", Quote(s)), [&] { return ParsePrefix(s); });
    if (adv.Overlaps(local))
      throw Error(fmt::format("advertised subnet {} overlaps this site's LAN {}; refusing to pair", s, local_lan));
    // peers keeps the order of existing, so peers[i] is reported through existing[i] in its
    // original spelling.
    for (size_t i = 0; i < peers.size(); ++i)
      if (adv.Overlaps(peers[i]))
        throw Error(fmt::format("advertised subnet {} overlaps existing peer subnet {}; refusing to pair", s, existing[i]));
  }
}

void CheckAdvertisedSubnets(const std::vector<std::string>& advertised, const std::vector<std::string>& own) {
  // Built once, on the first call.
  static const IPPrefix kPrivate[] = {ParsePrefix("10.0.0.0/8"), ParsePrefix("172.16.0.0/12"),
                                      ParsePrefix("192.168.0.0/16"), ParsePrefix("100.64.0.0/10"),
                                      ParsePrefix("fc00::/7")};
  static const IPPrefix kLoopback[] = {ParsePrefix("127.0.0.0/8"), ParsePrefix("::1/128")};
  auto refuse = [](const std::string& s, const std::string& why) {
    throw Error(fmt::format("advertised subnet {} {}; refusing to pair", s, why), ErrorKind::BadInput);
  };
  if (advertised.empty()) throw Error("the other box advertises no subnets; refusing to pair", ErrorKind::BadInput);
  for (const auto& s : advertised) {
    IPPrefix adv = Wrap(fmt::format("vpn: invalid advertised subnet {}", Quote(s)), [&] { return ParsePrefix(s); });
    // The widest allowed prefixes: an IPv4 /7 or an IPv6 /40 is refused.
    const int min_bits = adv.v6 ? 48 : 8;
    if (adv.bits < min_bits) refuse(s, fmt::format("is wider than /{}", min_bits));
    for (const auto& lo : kLoopback)
      if (adv.Overlaps(lo)) refuse(s, "overlaps loopback");
    bool is_private = std::any_of(std::begin(kPrivate), std::end(kPrivate),
                                  [&](const IPPrefix& r) { return r.Overlaps(adv) && adv.bits >= r.bits; });
    if (!is_private) refuse(s, "is not a private range (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 or fc00::/7)");
    for (const auto& o : own) {
      // Entries of own go through ParsePrefix directly, so a malformed one throws its invalid
      // prefix error rather than a refusal.
      auto mine = ParsePrefix(o);
      if (adv.Overlaps(mine)) refuse(s, fmt::format("overlaps this box's own network {}", o));
    }
  }
}

}  // namespace brx::vpn
