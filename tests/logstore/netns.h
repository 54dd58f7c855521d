// Two network namespaces joined by a veth pair, for tests that need real packets:
// side A holds 10.203.0.1/24 and fd00:203::1/64 on "va", side B .2 and ::2 on "vb".
// Both namespaces are deleted (and the veth with them) when the object goes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/exec.h"

namespace brx::testing {

class NetnsPair {
 public:
  static constexpr const char* kAddrA = "10.203.0.1";
  static constexpr const char* kAddrB = "10.203.0.2";
  static constexpr const char* kAddr6A = "fd00:203::1";
  static constexpr const char* kAddr6B = "fd00:203::2";

  // Empty when namespaces can be made here; else why not (for BRX_SKIP).
  static std::string Unavailable() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft"})
      if (::access(tool, X_OK) != 0 && ::access((std::string("/usr") + tool).c_str(), X_OK) != 0)
        return std::string(tool) + " is missing";
    return "";
  }

  NetnsPair() {
    std::random_device rd;
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
    a_ = "brxtest-" + tag + "-a";
    b_ = "brxtest-" + tag + "-b";
    must({"ip", "netns", "add", a_});
    must({"ip", "netns", "add", b_});
    must({"ip", "-n", a_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b_});
    for (auto [ns, dev, v4, v6] : {std::tuple{a_, "va", kAddrA, kAddr6A}, std::tuple{b_, "vb", kAddrB, kAddr6B}}) {
      must({"ip", "-n", ns, "addr", "add", std::string(v4) + "/24", "dev", dev});
      must({"ip", "-n", ns, "addr", "add", std::string(v6) + "/64", "dev", dev, "nodad"});
      must({"ip", "-n", ns, "link", "set", "lo", "up"});
      must({"ip", "-n", ns, "link", "set", dev, "up"});
    }
  }
  ~NetnsPair() {
    for (const auto& ns : {a_, b_}) run({"ip", "netns", "del", ns});
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

  // argv run inside namespace ns.
  static exec::Cmd In(const std::string& ns, std::vector<std::string> argv, std::optional<std::string> input = {}) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return exec::Cmd{full, std::move(input)};
  }
  // cmd run inside namespace ns, with its input and output sink.
  static exec::Cmd In(const std::string& ns, exec::Cmd cmd) {
    cmd.argv.insert(cmd.argv.begin(), {"ip", "netns", "exec", ns});
    return cmd;
  }
  exec::Result Run(const exec::Cmd& cmd) { return runner_.Run(Ctx(), cmd); }
  exec::Result run(std::vector<std::string> argv) { return runner_.Run(Ctx(), std::move(argv)); }
  exec::Result must(std::vector<std::string> argv) {
    auto r = run(argv);
    if (!r.Ok()) throw std::runtime_error(argv[0] + " " + argv[1] + " ... failed: " + r.err);
    return r;
  }

 private:
  exec::RealRunner runner_;
  std::string a_, b_;
};

// A long-running command on a thread of its own, killed (with its process group) when
// the object goes.
class Background {
 public:
  explicit Background(exec::Cmd cmd)
      : thread_([cmd = std::move(cmd), this](std::stop_token st) {
          exec::RealRunner r;
          result_ = r.Run(Ctx(st), cmd);
        }) {}
  ~Background() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  exec::Result result_;
  std::jthread thread_;
};

}  // namespace brx::testing
