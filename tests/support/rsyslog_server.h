// A real rsyslogd for one test, in the foreground with its configuration, pid file, work
// directory and output in the test's directory: it listens for UDP on a loopback port and
// writes every received message as it arrived (%rawmsg%, control characters kept) as one
// line of a file. Ready once a probe datagram came out at the other end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/spawn.h"

namespace brx::testing {

class RsyslogServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/rsyslogd";
  static constexpr const char* kProbe = "<13>brx-test-probe";

  explicit RsyslogServer(std::string dir) : dir_(std::move(dir)), out_(dir_ + "/received.log") {
    if (::access(kProgram, X_OK) != 0) {
      why_ = std::string(kProgram) + " is not installed";
      return;
    }
    // The free port is picked before rsyslogd binds it; another process may take it in
    // between, so a start that dies is tried again on a fresh port.
    for (int attempt = 0; attempt < 3 && !running_; ++attempt) start();
  }
  ~RsyslogServer() { Stop(); }
  RsyslogServer(const RsyslogServer&) = delete;
  RsyslogServer& operator=(const RsyslogServer&) = delete;

  bool Running() const { return running_; }
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }

  // Every line received so far, without the readiness probes.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::ifstream f(out_, std::ios::binary);
    for (std::string line; std::getline(f, line);)
      if (line != kProbe) out.push_back(line);
    return out;
  }

  // Waits until done(Lines()) holds; false when the deadline passed first.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::seconds deadline = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done(Lines())) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void Stop() {
    StopSpawned(pid_);
    running_ = false;
  }

 private:
  void start() {
    port_ = UnusedPort();
    const std::string conf = dir_ + "/rsyslog.conf";
    {
      std::ofstream f(conf);
      f << "global(workDirectory=\"" << dir_ << "\" parser.escapeControlCharactersOnReceive=\"off\")\n"
        << "module(load=\"imudp\")\n"
        << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port_ << "\")\n"
        << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
        << "*.* action(type=\"omfile\" file=\"" << out_ << "\" template=\"raw\")\n";
    }
    const std::string pidFile = dir_ + "/rsyslogd.pid";
    const std::string log = dir_ + "/rsyslogd.out";
    pid_ = SpawnLogged({kProgram, "-n", "-f", conf, "-i", pidFile}, log);
    if (pid_ <= 0) {
      pid_ = -1;
      why_ = "rsyslogd: spawn failed";
      return;
    }
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "rsyslogd exited at start; see " + log;
        break;
      }
      ::sendto(probe, kProbe, std::char_traits<char>::length(kProbe), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
      if (probeArrived()) {
        running_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(probe);
    if (!running_ && pid_ > 0) {
      why_ = "rsyslogd did not receive its probe; see " + log;
      Stop();
    }
  }

  bool probeArrived() const {
    std::ifstream f(out_, std::ios::binary);
    for (std::string line; std::getline(f, line);)
      if (line == kProbe) return true;
    return false;
  }

  std::string dir_;
  std::string out_;
  std::string why_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace brx::testing
