/* The peer of fifo_compare: the socket FIFO framing (4-byte big-endian total
 * length, then the payload) written and read by plain C over loopback TCP,
 * as a host tool would do it without the library. Same arguments, same
 * output:
 *
 *   fifo_raw_peer stream|combined|pingpong <payload bytes> <messages>
 *
 * Default socket settings. stream: one write per message (writev of prefix
 * and payload for 16 KiB and more); combined: frames packed into 64 KiB
 * writes; the receiver reads what the socket holds into a buffer of at
 * least 64 KiB and takes the frames out of it, checking sequence numbers.
 * pingpong: the other thread echoes; prints the median round trip (us).
 * The two threads run on the first two cores of the process's affinity
 * mask, one each. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 65536 };

static uint32_t g_size, g_count;

static void fail(const char* what) {
  fprintf(stderr, "fifo_raw_peer: %s\n", what);
  exit(1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void sendAll(int fd, const void* data, size_t length) {
  const char* p = data;
  while (length) {
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) fail("send failed");
    p += n;
    length -= (size_t)n;
  }
}

static void putPrefix(uint8_t* out, uint32_t payload) {
  const uint32_t total = htonl(payload + 4);
  memcpy(out, &total, 4);
}

/* A reader that keeps what the socket held beyond the current frame. */
struct Reader {
  int fd;
  uint8_t* buffer;
  size_t capacity, start, end;
};

static void readerInit(struct Reader* r, int fd) {
  r->fd = fd;
  r->capacity = g_size + 4 > kBlock ? g_size + 4 : kBlock;
  r->buffer = malloc(r->capacity);
  if (!r->buffer) fail("no memory");
  r->start = r->end = 0;
}

/* The next frame (prefix included) in place; valid until the next call. */
static const uint8_t* nextFrame(struct Reader* r) {
  for (;;) {
    const size_t held = r->end - r->start;
    if (held >= 4) {
      uint32_t total;
      memcpy(&total, r->buffer + r->start, 4);
      total = ntohl(total);
      if (total != g_size + 4) fail("bad frame length");
      if (held >= total) {
        const uint8_t* frame = r->buffer + r->start;
        r->start += total;
        return frame;
      }
    }
    if (r->start) {
      memmove(r->buffer, r->buffer + r->start, held);
      r->start = 0;
      r->end = held;
    }
    const ssize_t n = recv(r->fd, r->buffer + r->end, r->capacity - r->end, 0);
    if (n <= 0) fail("receive failed");
    r->end += (size_t)n;
  }
}

static uint32_t sequenceOf(const uint8_t* frame) {
  uint32_t seq;
  memcpy(&seq, frame + 4, 4);
  return seq;
}

/* The first two CPUs of the affinity mask taskset gave the process, taken
 * before any thread is pinned; -1 when it allows only one. */
static int g_cpus[2] = {-1, -1};

static void findCpus(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) g_cpus[n++] = cpu;
  }
}

/* Each side on a core of its own. */
static void pinSelf(int n) {
  if (g_cpus[1] < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(g_cpus[n], &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

static int g_serverFd;

static void* receiveAll(void* unused) {
  (void)unused;
  pinSelf(1);
  struct Reader r;
  readerInit(&r, g_serverFd);
  for (uint32_t i = 0; i < g_count; ++i) {
    if (sequenceOf(nextFrame(&r)) != i) fail("message out of sequence");
  }
  free(r.buffer);
  return NULL;
}

static void* echo(void* unused) {
  (void)unused;
  pinSelf(1);
  struct Reader r;
  readerInit(&r, g_serverFd);
  for (uint32_t i = 0; i < g_count; ++i) sendAll(g_serverFd, nextFrame(&r), g_size + 4);
  free(r.buffer);
  return NULL;
}

static int cmpDouble(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: fifo_raw_peer stream|combined|pingpong <bytes> <messages>");
  const char* workload = argv[1];
  g_size = (uint32_t)strtoul(argv[2], NULL, 10);
  g_count = (uint32_t)strtoul(argv[3], NULL, 10);
  if (g_size < 4 || g_count == 0) fail("payloads carry a 4-byte sequence number");

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (listener < 0 || bind(listener, (struct sockaddr*)&a, sizeof a) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, (struct sockaddr*)&a, &length) != 0) {
    fail("no listener");
  }
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || connect(client, (struct sockaddr*)&a, sizeof a) != 0) fail("no connection");
  g_serverFd = accept(listener, NULL, NULL);
  if (g_serverFd < 0) fail("not accepted");

  uint8_t* frame = calloc(1, g_size + 4 > kBlock ? g_size + 4 : kBlock);
  uint8_t* payload = malloc(g_size);
  if (!frame || !payload) fail("no memory");
  memset(payload, 0x5A, g_size);
  findCpus();
  pinSelf(0);
  pthread_t thread;
  if (strcmp(workload, "stream") == 0 || strcmp(workload, "combined") == 0) {
    const int combined = strcmp(workload, "combined") == 0;
    const double start = now();
    pthread_create(&thread, NULL, receiveAll, NULL);
    size_t used = 0;
    for (uint32_t i = 0; i < g_count; ++i) {
      memcpy(payload, &i, 4);
      if (combined) {
        if (used + g_size + 4 > kBlock) {
          sendAll(client, frame, used);
          used = 0;
        }
        putPrefix(frame + used, g_size);
        memcpy(frame + used + 4, payload, g_size);
        used += g_size + 4;
      } else if (g_size >= 16384) {
        uint8_t prefix[4];
        putPrefix(prefix, g_size);
        struct iovec parts[2] = {{prefix, 4}, {payload, g_size}};
        size_t left = g_size + 4;
        ssize_t n = writev(client, parts, 2);
        if (n <= 0) fail("send failed");
        left -= (size_t)n;
        if (left) sendAll(client, payload + (g_size - left), left);
      } else {
        putPrefix(frame, g_size);
        memcpy(frame + 4, payload, g_size);
        sendAll(client, frame, g_size + 4);
      }
    }
    if (used) sendAll(client, frame, used);
    pthread_join(thread, NULL);
    printf("%.0f\n", g_count / (now() - start));
  } else if (strcmp(workload, "pingpong") == 0) {
    pthread_create(&thread, NULL, echo, NULL);
    struct Reader r;
    readerInit(&r, client);
    double* trips = malloc(sizeof(double) * g_count);
    if (!trips) fail("no memory");
    for (uint32_t i = 0; i < g_count; ++i) {
      const double start = now();
      memcpy(payload, &i, 4);
      putPrefix(frame, g_size);
      memcpy(frame + 4, payload, g_size);
      sendAll(client, frame, g_size + 4);
      if (sequenceOf(nextFrame(&r)) != i) fail("reply out of sequence");
      trips[i] = (now() - start) * 1e6;
    }
    pthread_join(thread, NULL);
    qsort(trips, g_count, sizeof *trips, cmpDouble);
    printf("%.2f\n", trips[g_count / 2]);
    free(trips);
    free(r.buffer);
  } else {
    fail("unknown workload");
  }
  free(frame);
  free(payload);
  close(client);
  close(g_serverFd);
  close(listener);
  return 0;
}
