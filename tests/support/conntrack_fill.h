// Fills the connection tracker of one network namespace with UDP flows straight through
// ctnetlink: tens of thousands of entries in a moment, where as many `conntrack -I` runs
// would take minutes. The namespace's table is its own, so the host's is never touched.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brx::testing {

struct UdpFlow {
  std::string src, dst;
  uint16_t sport = 0, dport = 0;
};

namespace conntrack_fill_detail {

inline void putTuple(nlmsghdr* nlh, uint16_t type, const UdpFlow& f, bool reply) {
  in_addr src{}, dst{};
  if (::inet_pton(AF_INET, (reply ? f.dst : f.src).c_str(), &src) != 1 ||
      ::inet_pton(AF_INET, (reply ? f.src : f.dst).c_str(), &dst) != 1)
    throw std::runtime_error("not an IPv4 flow: " + f.src + " -> " + f.dst);
  nlattr* tuple = mnl_attr_nest_start(nlh, type);
  nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
  mnl_attr_put_u32(nlh, CTA_IP_V4_SRC, src.s_addr);
  mnl_attr_put_u32(nlh, CTA_IP_V4_DST, dst.s_addr);
  mnl_attr_nest_end(nlh, ip);
  nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
  mnl_attr_put_u8(nlh, CTA_PROTO_NUM, IPPROTO_UDP);
  mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(reply ? f.dport : f.sport));
  mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(reply ? f.sport : f.dport));
  mnl_attr_nest_end(nlh, proto);
  mnl_attr_nest_end(nlh, tuple);
}

// Every acknowledgement of a batch of count messages; the first refusal's errno, or 0.
inline int readAcks(mnl_socket* nl, size_t count) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
  int first = 0;
  for (size_t seen = 0; seen < count;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return errno;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(h, len); h = mnl_nlmsg_next(h, &len)) {
      if (h->nlmsg_type != NLMSG_ERROR) continue;
      ++seen;
      const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
      if (e->error != 0 && first == 0) first = -e->error;
    }
  }
  return first;
}

// Runs on a thread of its own, moved into the namespace, so the socket is the namespace's.
inline std::string fill(const std::string& ns, const std::vector<UdpFlow>& flows, uint32_t timeout_s) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open namespace " + ns + ": " + std::strerror(errno);
  const int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) return std::string("setns: ") + std::strerror(errno);
  mnl_socket* nl = mnl_socket_open(NETLINK_NETFILTER);
  if (!nl) return std::string("netlink: ") + std::strerror(errno);
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(nl);
    return std::string("netlink bind: ") + std::strerror(errno);
  }
  // Small batches: each acknowledgement costs the socket's receive buffer about a kilobyte,
  // and a batch's acknowledgements must all fit it.
  std::vector<char> buf(8 << 10);
  uint32_t seq = 1;
  std::string failure;
  // A message is well under 256 bytes: the buffer takes as many as leave that much room.
  constexpr size_t kRoom = 256;
  for (size_t at = 0; at < flows.size() && failure.empty();) {
    size_t used = 0, count = 0;
    for (; at < flows.size() && used + kRoom <= buf.size(); ++at, ++count) {
      nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data() + used);
      nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
      nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
      nlh->nlmsg_seq = seq++;
      auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
      nfg->nfgen_family = AF_INET;
      nfg->version = NFNETLINK_V0;
      nfg->res_id = 0;
      putTuple(nlh, CTA_TUPLE_ORIG, flows[at], false);
      putTuple(nlh, CTA_TUPLE_REPLY, flows[at], true);
      mnl_attr_put_u32(nlh, CTA_TIMEOUT, htonl(timeout_s));
      used += MNL_ALIGN(nlh->nlmsg_len);
    }
    if (mnl_socket_sendto(nl, buf.data(), used) < 0)
      failure = std::string("netlink send: ") + std::strerror(errno);
    else if (const int err = readAcks(nl, count); err != 0)
      failure = std::string("conntrack refused a flow: ") + std::strerror(err);
  }
  mnl_socket_close(nl);
  return failure;
}

}  // namespace conntrack_fill_detail

// Adds every flow to namespace ns's tracker, each to time out after timeout_s; throws with
// the reason when one is refused.
inline void FillConntrack(const std::string& ns, const std::vector<UdpFlow>& flows, uint32_t timeout_s = 3600) {
  std::string failure;
  std::thread t([&] {
    try {
      failure = conntrack_fill_detail::fill(ns, flows, timeout_s);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace brx::testing
