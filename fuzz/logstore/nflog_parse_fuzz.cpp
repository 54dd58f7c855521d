// Feeds arbitrary bytes to every NFLOG decoder: as a netlink datagram (also through the
// memory of recent packets, kept from one input to the next as the reader keeps it), as the
// attributes of one logged packet, as an IP payload and as a fallback text line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logstore/nflog_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brx::logstore;
  Bytes in(data, size);
  for (const auto& row : parseNflogBatch(in)) (void)row.SrcIP.size();
  static RecentPackets recent;
  (void)parseNflogBatch(in, &recent);
  (void)decodeNflogPacket(in);
  TrafficRow row;
  (void)decodeIPPayload(in, row);
  (void)ParseNflogLine(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
