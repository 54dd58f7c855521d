// What the forwarder answers for blocked names and where it sends the rest, and how the
// daemon's DNS settings turn into those values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brx::dnsfilter {

inline constexpr std::string_view kDefaultUpstream = "127.0.0.1:5353";
// Where the daemon runs the forwarder; an upstream pointing here would loop.
inline constexpr std::string_view kListenAddress = "127.0.0.1:5356";

struct Config {
  bool block_nxd = false;                           // answer blocked names NXDOMAIN
  std::optional<std::array<uint8_t, 4>> block_ipv4;  // the A answer for blocked names
  std::string upstream = std::string(kDefaultUpstream);

  // A blocked name gets NXDOMAIN unless an address is held and NXDOMAIN is not asked for.
  std::optional<std::array<uint8_t, 4>> BlockAddress() const {
    return block_nxd ? std::nullopt : block_ipv4;
  }
  friend bool operator==(const Config&, const Config&) = default;
};

// An IPv4 address, also in IPv4-mapped IPv6 form ("::ffff:192.0.2.1"); nothing otherwise.
std::optional<std::array<uint8_t, 4>> ParseBlockAddress(std::string_view text);

// The upstream as host:port: empty means kDefaultUpstream, a bare IPv6 address gets
// brackets and port 53, a host without a port gets port 53, a well-formed tls:// upstream
// gets its port and the lower-cased name written out; anything else stays as given.
std::string NormalizeUpstream(std::string_view text);

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};
// "host:port" or "[v6]:port" with a port of 0..65535; nothing otherwise.
std::optional<HostPort> SplitHostPort(std::string_view text);

// The DNS settings of the intent, as far as the forwarder cares.
struct DNSSettings {
  std::string_view block_response;   // "nxdomain", "refused", "zero_ip", "custom_ip"
  std::string_view custom_block_ip;
  std::string_view upstream;         // the stored upstream address, maybe a URL
};

// The three values the daemon hands to Server::SetConfig.
struct FilterSettings {
  bool nxdomain = true;
  std::string address;
  std::string upstream = std::string(kDefaultUpstream);
  friend bool operator==(const FilterSettings&, const FilterSettings&) = default;
};

// NXDOMAIN unless the block response is "custom_ip" with an address; the upstream in plain
// host:port form or as a tls:// upstream, falling back to kDefaultUpstream when it is empty
// or a URL of another scheme. dns is
// nothing when the intent could not be loaded.
FilterSettings FilterSettingsFor(const std::optional<DNSSettings>& dns);

}  // namespace brx::dnsfilter
