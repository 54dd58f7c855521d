// Test helper run inside a network namespace:
//   nflog_helper ingest <logdir> <fallback-file> <logfile> [<netlink retry cap in ms>]
//       runs the traffic ingestion into a log store at logdir until SIGTERM or SIGINT
//   nflog_helper send <dst-addr> <udp|tcp> <sport> <dport> <count> [<packets per second>]
//       sends count UDP datagrams (or TCP SYNs) to dst, paced when a rate is given
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "logstore/nflog.h"
#include "logstore/store.h"

namespace {

using namespace brx::logstore;

int ingest(const std::string& dir, const std::string& fallback, const std::string& logfile, long retryCapMs) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  NflogOptions nflog;
  nflog.Source = [fallback](int) { return fallback; };
  if (retryCapMs > 0) {
    nflog.RetryMax = std::chrono::milliseconds(retryCapMs);
    nflog.RetryMin = std::min(nflog.RetryMin, nflog.RetryMax);
  }
  // How full this machine's disk is must not decide a test.
  Options storeOpts;
  storeOpts.MinFreeBytes = 0;
  auto store = Store::Open(dir, storeOpts);
  std::mutex mu;
  auto log = [&](std::string_view line) {
    std::lock_guard lk(mu);
    std::ofstream(logfile, std::ios::app) << line << "\n";
  };
  {
    TrafficIngest ingest(brx::Ctx(), *store, log, kNflogGroup, nflog);
    int sig = 0;
    sigwait(&set, &sig);
  }
  store->Close();
  return 0;
}

int send(const char* dst, const std::string& proto, int sport, int dport, long count, long pps) {
  sockaddr_storage to{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
  if (inet_pton(AF_INET, dst, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(dport));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, dst, &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(dport));
    len = sizeof *v6;
  } else {
    std::fprintf(stderr, "bad address %s\n", dst);
    return 2;
  }
  auto bindSource = [&](int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage from{};
    from.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) reinterpret_cast<sockaddr_in*>(&from)->sin_port = htons(static_cast<uint16_t>(sport));
    else reinterpret_cast<sockaddr_in6*>(&from)->sin6_port = htons(static_cast<uint16_t>(sport));
    return sport == 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), len) == 0;
  };
  const auto start = std::chrono::steady_clock::now();
  int udp = -1;
  if (proto == "udp") {
    udp = socket(family, SOCK_DGRAM, 0);
    if (udp < 0 || !bindSource(udp)) return perror("udp socket"), 1;
  }
  for (long i = 0; i < count; ++i) {
    if (pps > 0) {
      auto due = start + std::chrono::nanoseconds(i * 1000000000LL / pps);
      while (std::chrono::steady_clock::now() < due) {
        auto left = due - std::chrono::steady_clock::now();
        if (left > std::chrono::microseconds(200)) std::this_thread::sleep_for(left - std::chrono::microseconds(100));
      }
    }
    if (udp >= 0) {
      char byte = 'x';
      while (sendto(udp, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), len) < 0 && errno == ENOBUFS) {
      }
      continue;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0 || !bindSource(fd)) return perror("tcp socket"), 1;
    connect(fd, reinterpret_cast<sockaddr*>(&to), len);  // one SYN is all the test needs
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(fd);
  }
  if (udp >= 0) close(udp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "ingest")
    return ingest(argv[2], argv[3], argv[4], argc == 6 ? std::atol(argv[5]) : 0);
  if ((argc == 7 || argc == 8) && std::string(argv[1]) == "send")
    return send(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atol(argv[6]),
                argc == 8 ? std::atol(argv[7]) : 0);
  std::fprintf(stderr, "usage: nflog_helper ingest <logdir> <fallback> <logfile> [retry-cap-ms] | send <dst> <udp|tcp> <sport> <dport> <count> [pps]\n");
  return 2;
}
