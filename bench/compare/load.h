/* The comparison clients' load loop, shared by our client and the peer's:
   N threads, each with a client of its own, call for a fixed time after a
   short warm-up; prints "calls_per_second p99_microseconds" on one line.
   Header-only C, so each client program includes it once. */
#ifndef QV_BENCH_COMPARE_LOAD_H
#define QV_BENCH_COMPARE_LOAD_H

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* One client per thread; a call returns 0 when it succeeded (and the
   echo came back intact). */
typedef void *(*LoadMakeClient)(void);
typedef int (*LoadCall)(void *client);

struct LoadThread {
  LoadMakeClient make;
  LoadCall call;
  double seconds;
  double warmup;
  long calls;
  long failures;
  double *latencies; /* microseconds of the measured calls */
  long capacity;
  volatile int *go;
};

static double loadNow(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void *loadRun(void *argument) {
  struct LoadThread *t = (struct LoadThread *)argument;
  void *client = t->make();
  if (client == NULL) {
    t->failures = 1;
    return NULL;
  }
  while (!*t->go) {
  }
  const double start = loadNow();
  const double measured = start + t->warmup;
  const double end = measured + t->seconds;
  for (;;) {
    const double before = loadNow();
    if (before >= end) break;
    if (t->call(client) != 0) {
      ++t->failures;
      continue;
    }
    if (before < measured) continue;
    const double after = loadNow();
    if (t->calls == t->capacity) {
      t->capacity = t->capacity ? t->capacity * 2 : 4096;
      t->latencies = (double *)realloc(t->latencies, (size_t)t->capacity * sizeof(double));
    }
    t->latencies[t->calls++] = (after - before) * 1e6;
  }
  return NULL;
}

static int loadCompare(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

/* Runs the load and prints the line; 1 when calls failed. */
static int loadMain(int threads, double seconds, LoadMakeClient make, LoadCall call) {
  struct LoadThread *all = (struct LoadThread *)calloc((size_t)threads, sizeof *all);
  pthread_t *ids = (pthread_t *)calloc((size_t)threads, sizeof *ids);
  volatile int go = 0;
  for (int i = 0; i < threads; ++i) {
    all[i].make = make;
    all[i].call = call;
    all[i].seconds = seconds;
    all[i].warmup = 0.2;
    all[i].go = &go;
    pthread_create(&ids[i], NULL, loadRun, &all[i]);
  }
  go = 1;
  long calls = 0, failures = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ids[i], NULL);
    calls += all[i].calls;
    failures += all[i].failures;
  }
  double *latencies = (double *)malloc((size_t)(calls ? calls : 1) * sizeof(double));
  long at = 0;
  for (int i = 0; i < threads; ++i) {
    memcpy(latencies + at, all[i].latencies, (size_t)all[i].calls * sizeof(double));
    at += all[i].calls;
    free(all[i].latencies);
  }
  qsort(latencies, (size_t)calls, sizeof(double), loadCompare);
  const double p99 = calls ? latencies[(long)((double)(calls - 1) * 0.99)] : 0;
  printf("%.0f %.1f\n", (double)calls / seconds, p99);
  free(latencies);
  free(all);
  free(ids);
  if (failures) fprintf(stderr, "%ld calls failed\n", failures);
  return failures ? 1 : 0;
}

#endif
