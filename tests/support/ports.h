// Ports for servers a test starts later, often after closing its own probe or in another
// process. A port the kernel hands out for port 0 is one of its ephemeral ports, which any
// client connection of a test running beside this one can take as its local port before the
// server binds it ("Address already in use"). These come from below the ephemeral range,
// where the kernel never picks one by itself, and each is claimed for the rest of this
// process's life with an abstract socket, so two tests using this never pick the same one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace brx::testing {

namespace ports_detail {

// Whether a socket of this type can bind the port on every IPv4 address right now.
inline bool Bindable(int type, uint16_t port) {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Holds the port's claim: an abstract socket named for it, released when the process ends.
inline bool Claim(uint16_t port) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "brx-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(s);
    return false;
  }
  return true;  // the descriptor stays open on purpose
}

inline uint16_t EphemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  if (!(f >> low >> high) || low <= 2048) return 32768;
  return static_cast<uint16_t>(low);
}

}  // namespace ports_detail

// A TCP and UDP port free on every address, outside the ephemeral range, that no other test
// of this machine holds.
inline uint16_t UnusedPort() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  const uint16_t first = 10000, end = ports_detail::EphemeralLow();
  if (end <= first) throw std::runtime_error("no port range below the ephemeral ports");
  std::random_device rd;
  std::uniform_int_distribution<unsigned> pick(first, end - 1u);
  const unsigned span = end - first;
  unsigned p = pick(rd);
  for (unsigned tried = 0; tried < span; ++tried, p = first + (p - first + 1) % span) {
    const auto port = static_cast<uint16_t>(p);
    // A port of 1024+ and below that range may still belong to a service of this machine.
    if (!ports_detail::Bindable(SOCK_STREAM, port) || !ports_detail::Bindable(SOCK_DGRAM, port)) continue;
    if (ports_detail::Claim(port)) return port;
  }
  throw std::runtime_error("no unused port below the ephemeral range");
}

}  // namespace brx::testing
