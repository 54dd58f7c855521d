// A stand-in upstream for the hostile-client figures: answers every A query with 192.0.2.7
// at once, except names under SILENT (e.g. "silent.example"), which it never answers, as a
// zone whose servers are down.
//   bench_dnsfilter_upstream ADDRESS PORT SILENT
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// The batch sizes every recvmmsg and sendmmsg call, and the message size caps how much of each
// datagram is read.
enum { kBatch = 32, kMaxMessage = 1500 };

// The question name of msg in dotted lower case into out; 0 when it cannot be read.
static int question_name(const unsigned char* msg, size_t len, char* out, size_t cap, size_t* end) {
  // The question starts at offset 12, right after the fixed DNS header. A length byte above 63,
  // such as a compression pointer, makes the name unreadable.
  size_t p = 12, o = 0;
  if (len < 12) return 0;
  while (p < len && msg[p] != 0) {
    const size_t l = msg[p];
    // The + 2 keeps room for the dot before the label and for the closing zero byte.
    if (l > 63 || p + 1 + l > len || o + l + 2 > cap) return 0;
    if (o) out[o++] = '.';
    for (size_t i = 0; i < l; ++i) out[o++] = (char)tolower(msg[p + 1 + i]);
    p += 1 + l;
  }
  // After the name's zero byte come two bytes of type and two of class, so end points past them.
  // For "\1a\1b\0" the zero sits at 16 and end is 21.
  if (p + 5 > len) return 0;
  out[o] = 0;
  *end = p + 5;
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ADDRESS PORT SILENT\n", argv[0]);
    return 2;
  }
  char silent[300];
  // With the leading dot only names strictly below SILENT match; SILENT itself is answered.
  snprintf(silent, sizeof silent, ".%s", argv[3]);
  const size_t silent_len = strlen(silent);
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[2]))};
  inet_pton(AF_INET, argv[1], &at.sin_addr);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, (struct sockaddr*)&at, sizeof at) != 0) {
    perror("bind");
    return 1;
  }
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  // The buffers are static, which keeps about 94 KiB off the stack.
  static unsigned char in[kBatch][kMaxMessage], out[kBatch][kMaxMessage + 16];
  struct sockaddr_in from[kBatch];
  struct iovec riov[kBatch], siov[kBatch];
  struct mmsghdr rmsg[kBatch], smsg[kBatch];
  for (;;) {
    // The headers are rebuilt each round because recvmmsg overwrites msg_len and msg_namelen.
    for (int i = 0; i < kBatch; ++i) {
      riov[i] = (struct iovec){in[i], kMaxMessage};
      rmsg[i] = (struct mmsghdr){.msg_hdr = {.msg_name = &from[i], .msg_namelen = sizeof from[i], .msg_iov = &riov[i], .msg_iovlen = 1}};
    }
    // MSG_WAITFORONE blocks for the first datagram, then takes whatever is already queued, up to
    // 32.
    const int n = recvmmsg(fd, rmsg, kBatch, MSG_WAITFORONE, NULL);
    if (n <= 0) continue;
    int k = 0;
    for (int i = 0; i < n; ++i) {
      char name[300];
      size_t end = 0;
      const size_t len = rmsg[i].msg_len;
      // Questions that cannot be read get no reply.
      if (!question_name(in[i], len, name, sizeof name, &end)) continue;
      const size_t nl = strlen(name);
      if (nl >= silent_len && strcmp(name + nl - silent_len, silent) == 0) continue;
      // Copying through end echoes the ID and the question; anything after the question is
      // dropped, so the counts at bytes 8 to 11 are zeroed.
      memcpy(out[k], in[i], end);
      out[k][2] = 0x81;
      out[k][3] = 0x80;
      out[k][6] = 0, out[k][7] = 1, out[k][8] = out[k][9] = out[k][10] = out[k][11] = 0;
      const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 7};
      memcpy(out[k] + end, rr, sizeof rr);
      // end is at most 1500, so end plus 16 fits the reply buffer.
      siov[k] = (struct iovec){out[k], end + sizeof rr};
      smsg[k] = (struct mmsghdr){.msg_hdr = {.msg_name = &from[i], .msg_namelen = rmsg[i].msg_hdr.msg_namelen, .msg_iov = &siov[k], .msg_iovlen = 1}};
      ++k;
    }
    for (int sent = 0; sent < k;) {
      const int s = sendmmsg(fd, smsg + sent, (unsigned)(k - sent), 0);
      // A failed call still moves past one message, so an error that persists cannot stall the
      // loop.
      sent += s > 0 ? s : 1;
    }
  }
}
