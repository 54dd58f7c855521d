// One DNS client for the hostile-client figures: sends A queries at a steady rate from one
// source address for a while, then waits 5 s for late answers, and prints what came back:
//   sent N answered N (P%) servfail N lost N p50 X ms p99 Y ms
// "answered" counts NOERROR and NXDOMAIN; the percentiles are over every query sent, a
// lost or SERVFAIL one counting as slower than any answer ("inf" when more than 1 % are).
//   bench_dnsfilter_load SERVER PORT SOURCE RATE SECONDS NAMES
// NAMES is a file of names, one a line, taken in turn, or a pattern with a "*" that each
// query replaces by a fresh random label ("*.silent.example").
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kSockets = 16, kIds = 65536 };

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int cmp(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static size_t encode(const char* name, unsigned char* out) {
  size_t o = 0;
  const char* p = name;
  while (*p) {
    const char* dot = strchr(p, '.');
    const size_t l = dot ? (size_t)(dot - p) : strlen(p);
    out[o++] = (unsigned char)l;
    memcpy(out + o, p, l);
    o += l;
    p += l + (dot ? 1 : 0);
  }
  out[o++] = 0;
  return o;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s SERVER PORT SOURCE RATE SECONDS NAMES\n", argv[0]);
    return 2;
  }
  const double rate = atof(argv[4]), secs = atof(argv[5]);
  const char* names = argv[6];
  char** list = NULL;
  size_t nlist = 0;
  if (!strchr(names, '*')) {
    FILE* f = fopen(names, "r");
    if (!f) {
      perror(names);
      return 1;
    }
    char line[512];
    size_t cap = 0;
    while (fgets(line, sizeof line, f)) {
      line[strcspn(line, " \r\n")] = 0;
      if (!*line) continue;
      if (nlist == cap) list = realloc(list, (cap = cap ? cap * 2 : 1024) * sizeof *list);
      list[nlist++] = strdup(line);
    }
    fclose(f);
    if (!nlist) return 1;
  }
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[2]))};
  inet_pton(AF_INET, argv[1], &to.sin_addr);
  struct pollfd fds[kSockets];
  for (int i = 0; i < kSockets; ++i) {
    struct sockaddr_in from = {.sin_family = AF_INET};
    inet_pton(AF_INET, argv[3], &from.sin_addr);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    if (fd < 0 || bind(fd, (struct sockaddr*)&from, sizeof from) != 0 ||
        connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
      perror("socket");
      return 1;
    }
    fds[i] = (struct pollfd){fd, POLLIN, 0};
  }
  const size_t total = (size_t)(rate * secs);
  double* sent_at = calloc((size_t)kSockets * kIds, sizeof *sent_at);  // by socket and ID
  double* took = malloc((total + 1) * sizeof *took);
  size_t sent = 0, answered = 0, servfail = 0, other = 0, replies = 0;
  srandom(getpid());
  const double t0 = now_s();
  const char* abc = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    const double t = now_s();
    if (t - t0 > secs + 5) break;
    for (size_t due = (size_t)((t - t0) * rate); sent < due && sent < total; ++sent) {
      char name[300];
      if (list) {
        snprintf(name, sizeof name, "%s", list[sent % nlist]);
      } else {
        char label[13];
        for (int i = 0; i < 12; ++i) label[i] = abc[random() % 36];
        label[12] = 0;
        const char* star = strchr(names, '*');
        snprintf(name, sizeof name, "%.*s%s%s", (int)(star - names), names, label, star + 1);
      }
      unsigned char q[512] = {0};
      const uint16_t id = (uint16_t)(sent / kSockets);
      q[0] = (unsigned char)(id >> 8), q[1] = (unsigned char)id, q[2] = 1, q[5] = 1;
      size_t len = 12 + encode(name, q + 12);
      q[len + 1] = 1, q[len + 3] = 1;
      len += 4;
      const int s = (int)(sent % kSockets);
      sent_at[(size_t)s * kIds + id] = now_s();
      send(fds[s].fd, q, len, MSG_DONTWAIT);
    }
    if (poll(fds, kSockets, 1) <= 0) continue;
    for (int s = 0; s < kSockets; ++s) {
      if (!(fds[s].revents & POLLIN)) continue;
      unsigned char r[4096];
      ssize_t n;
      while ((n = recv(fds[s].fd, r, sizeof r, MSG_DONTWAIT)) >= 12) {
        const uint16_t id = (uint16_t)(r[0] << 8 | r[1]);
        double* at = &sent_at[(size_t)s * kIds + id];
        if (*at == 0) continue;  // a duplicate, or an ID reused after 16 x 65536 queries
        const int rcode = r[3] & 0x0f;
        if (rcode == 0 || rcode == 3) {
          ++answered;
          took[replies++] = now_s() - *at;
        } else if (rcode == 2) {
          ++servfail;
        } else {
          ++other;
        }
        *at = 0;
      }
    }
  }
  const size_t lost = sent - answered - servfail - other;
  qsort(took, replies, sizeof *took, cmp);
  char p50[32], p99[32];
  const size_t i50 = (size_t)(0.50 * (double)sent), i99 = (size_t)(0.99 * (double)sent);
  if (i50 < replies) snprintf(p50, sizeof p50, "%.2f", took[i50] * 1e3); else snprintf(p50, sizeof p50, "inf");
  if (i99 < replies) snprintf(p99, sizeof p99, "%.2f", took[i99] * 1e3); else snprintf(p99, sizeof p99, "inf");
  printf("sent %zu answered %zu (%.2f%%) servfail %zu lost %zu p50 %s ms p99 %s ms\n", sent, answered,
         sent ? 100.0 * (double)answered / (double)sent : 0.0, servfail, lost, p50, p99);
  return 0;
}
