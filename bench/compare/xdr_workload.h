/* The XDR workload both sides of the comparison run, in C so that the
 * libtirpc peer and our side share it: a call header whose AUTH_UNIX
 * credential body is encoded from its fields (stamp, machine name, uid, gid,
 * groups) for every record, a 20-int array and a 64-byte string, into a
 * memory stream; the decode takes the header, then the credential body
 * apart into its fields, the array and the string, allocating what a
 * server's would and freeing it again. Both sides encode the same record,
 * and xdr.sh checks that their bytes are the same (--wire). */
#ifndef QV_BENCH_XDR_WORKLOAD_H
#define QV_BENCH_XDR_WORKLOAD_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define XDR_WORKLOAD_INTS 20
#define XDR_WORKLOAD_TEXT 64
#define XDR_WORKLOAD_BUFFER 1024
#define XDR_WORKLOAD_AUTH_BYTES 400

/* The AUTH_UNIX identity of a typical client. */
#define XDR_WORKLOAD_STAMP 0x12345678u
#define XDR_WORKLOAD_MACHINE "build-host.example"
#define XDR_WORKLOAD_UID 1000
#define XDR_WORKLOAD_GID 1000
#define XDR_WORKLOAD_GROUP_COUNT 4
static const int kXdrWorkloadGroups[XDR_WORKLOAD_GROUP_COUNT] = {1000, 4, 24, 27};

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

/* The program's main: with --wire, prints the encoded record in hex (for
 * the byte comparison); otherwise runs the workloads for [seconds, 0.5]. */
static inline int xdrWorkloadMain(int argc, char** argv, XdrWorkloadStep step,
                                  const unsigned char* wire, unsigned length) {
  if (argc > 1 && strcmp(argv[1], "--wire") == 0) {
    unsigned i;
    for (i = 0; i < length; ++i) printf("%02x%s", wire[i], (i + 1) % 16 ? " " : "\n");
    if (length % 16) printf("\n");
    return 0;
  }
  return xdrWorkloadRun(step, argc > 1 ? atof(argv[1]) : 0.5);
}

#endif
