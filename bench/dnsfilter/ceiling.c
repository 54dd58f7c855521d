// The machine's ceiling for a UDP DNS server: every datagram goes back to its sender as
// NXDOMAIN, its bytes turned into a response in place without reading the question. THREADS
// threads, each with its own socket in one reuse-port group, batches of 32 per system call.
//   bench_dnsfilter_ceiling ADDRESS PORT [THREADS]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBatch = 32, kMaxMessage = 4096 };

static struct sockaddr_in listen_at;

static void* serve(void* unused) {
  (void)unused;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      bind(fd, (const struct sockaddr*)&listen_at, sizeof listen_at) != 0) {
    perror("socket");
    exit(1);
  }
  static _Thread_local unsigned char bufs[kBatch][kMaxMessage];
  struct sockaddr_in from[kBatch];
  struct iovec iov[kBatch];
  struct mmsghdr msgs[kBatch];
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = bufs[i];
      iov[i].iov_len = kMaxMessage;
      memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, NULL);
    if (n <= 0) continue;
    int out = 0;
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_len < 12) continue;
      unsigned char* m = bufs[i];
      m[2] = (unsigned char)(0x80 | (m[2] & 0x79));  // QR, the opcode and RD kept
      m[3] = 0x80 | 3;                                 // RA, NXDOMAIN
      iov[i].iov_len = msgs[i].msg_len;
      if (out != i) msgs[out] = msgs[i];
      ++out;
    }
    for (int sent = 0; sent < out;) {
      const int k = sendmmsg(fd, msgs + sent, (unsigned)(out - sent), 0);
      sent += k > 0 ? k : 1;
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s ADDRESS PORT [THREADS]\n", argv[0]);
    return 2;
  }
  listen_at.sin_family = AF_INET;
  listen_at.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &listen_at.sin_addr) != 1) {
    fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const int threads = argc > 3 ? atoi(argv[3]) : 1;
  for (int i = 0; i < threads; ++i) {
    pthread_t t;
    pthread_create(&t, NULL, serve, NULL);
  }
  printf("ready on %s:%s, %d thread(s)\n", argv[1], argv[2], threads);
  fflush(stdout);
  pause();
  return 0;
}
