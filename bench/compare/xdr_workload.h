/* The XDR workload both sides of the comparison run, in C so that the
 * libtirpc peer and our side share it: a call header with an AUTH_UNIX
 * credential, a 20-int array and a 64-byte string, encoded into and decoded
 * out of a memory stream, the decode allocating what a server's would
 * (credential body, array, string) and freeing it again. */
#ifndef QV_BENCH_XDR_WORKLOAD_H
#define QV_BENCH_XDR_WORKLOAD_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define XDR_WORKLOAD_INTS 20
#define XDR_WORKLOAD_TEXT 64
#define XDR_WORKLOAD_BUFFER 1024

/* The AUTH_UNIX body of a typical client: stamp, "build-host.example",
 * uid 1000, gid 1000, groups 1000, 4, 24, 27. */
static const unsigned char kXdrWorkloadCredential[] = {
    0x12, 0x34, 0x56, 0x78, 0, 0, 0, 18,  'b', 'u', 'i', 'l', 'd', '-', 'h', 'o',
    's',  't',  '.',  'e',  'x', 'a', 'm', 'p', 'l', 'e', 0,   0,   0,   0,   0x03, 0xE8,
    0,    0,    0x03, 0xE8, 0,   0,   0,   4,   0,   0,   0x03, 0xE8, 0,   0,   0,    4,
    0,    0,    0,    24,   0,   0,   0,   27};

static inline double xdrWorkloadNow(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Runs step (0 encode, 1 decode, 2 both) until seconds have passed, in
 * batches; the nanoseconds per operation. */
typedef int (*XdrWorkloadStep)(int which);
static inline double xdrWorkloadMeasure(XdrWorkloadStep step, int which, double seconds) {
  long done = 0;
  const double start = xdrWorkloadNow();
  double now = start;
  int k;
  for (k = 0; k < 20000; ++k) step(which); /* warm-up */
  do {
    for (k = 0; k < 10000; ++k) {
      if (!step(which)) return -1;
    }
    done += 10000;
    now = xdrWorkloadNow();
  } while (now - start < seconds);
  return (now - start) * 1e9 / (double)done;
}

/* Prints "name ns_per_op" lines for the three workloads. */
static inline int xdrWorkloadRun(XdrWorkloadStep step, double seconds) {
  static const char* const kNames[] = {"encode", "decode", "encode+decode"};
  int which;
  for (which = 0; which < 3; ++which) {
    const double ns = xdrWorkloadMeasure(step, which, seconds);
    if (ns < 0) {
      fprintf(stderr, "%s failed\n", kNames[which]);
      return 1;
    }
    printf("%s %.2f\n", kNames[which], ns);
  }
  return 0;
}

#endif
