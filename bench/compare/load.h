/* The comparison clients' load loop, shared by our client, the peer's and
   the raw ping-pong: N threads, each with a client of its own, call for a
   fixed time after a short warm-up; prints "calls_per_second
   p99_microseconds calls_made" on one line (calls_made counts the warm-up
   too, for figures per call taken from outside the process). The first
   failed call, or a client that cannot be made, stops every thread; then
   nothing is printed and the exit status is 1, so a failure never passes
   as a lower rate. Header-only C, so each client program includes it once. */
#ifndef QV_BENCH_COMPARE_LOAD_H
#define QV_BENCH_COMPARE_LOAD_H

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* One client per thread. A call returns 0 when it succeeded and its echo
   came back intact; otherwise it has written why to stderr. */
typedef void *(*LoadMakeClient)(void);
typedef int (*LoadCall)(void *client);

struct LoadThread {
  int index;
  LoadMakeClient make;
  LoadCall call;
  double seconds;
  double warmup;
  long calls;  /* measured calls */
  long made;   /* all successful calls, the warm-up's included */
  int failed;
  double *latencies; /* microseconds of the measured calls */
  long capacity;
  int *go;
  int *stop;
};

static double loadNow(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void loadFail(struct LoadThread *t, const char *what) {
  fprintf(stderr, "load: thread %d: %s after %ld calls; stopping the run\n", t->index, what,
          t->made);
  t->failed = 1;
  __atomic_store_n(t->stop, 1, __ATOMIC_RELAXED);
}

static void *loadRun(void *argument) {
  struct LoadThread *t = (struct LoadThread *)argument;
  void *client = t->make();
  if (client == NULL) {
    loadFail(t, "no client");
    return NULL;
  }
  while (!__atomic_load_n(t->go, __ATOMIC_ACQUIRE)) {
  }
  const double start = loadNow();
  const double measured = start + t->warmup;
  const double end = measured + t->seconds;
  while (!__atomic_load_n(t->stop, __ATOMIC_RELAXED)) {
    const double before = loadNow();
    if (before >= end) break;
    if (t->call(client) != 0) {
      loadFail(t, "a call failed");
      break;
    }
    ++t->made;
    if (before < measured) continue;
    const double after = loadNow();
    if (t->calls == t->capacity) {
      t->capacity = t->capacity ? t->capacity * 2 : 4096;
      t->latencies = (double *)realloc(t->latencies, (size_t)t->capacity * sizeof(double));
      if (t->latencies == NULL) {
        loadFail(t, "out of memory");
        break;
      }
    }
    t->latencies[t->calls++] = (after - before) * 1e6;
  }
  return NULL;
}

static int loadCompare(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

/* Runs the load and prints the line; 1 when anything failed. */
static int loadMain(int threads, double seconds, LoadMakeClient make, LoadCall call) {
  struct LoadThread *all = (struct LoadThread *)calloc((size_t)threads, sizeof *all);
  pthread_t *ids = (pthread_t *)calloc((size_t)threads, sizeof *ids);
  int go = 0, stop = 0;
  if (threads < 1 || all == NULL || ids == NULL) {
    fprintf(stderr, "load: cannot run %d threads\n", threads);
    return 1;
  }
  int started = 0;
  for (; started < threads; ++started) {
    struct LoadThread *t = &all[started];
    t->index = started;
    t->make = make;
    t->call = call;
    t->seconds = seconds;
    t->warmup = 0.2;
    t->go = &go;
    t->stop = &stop;
    if (pthread_create(&ids[started], NULL, loadRun, t) != 0) {
      fprintf(stderr, "load: cannot start thread %d\n", started);
      __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
      break;
    }
  }
  __atomic_store_n(&go, 1, __ATOMIC_RELEASE);
  long calls = 0, made = 0;
  int failed = started < threads;
  for (int i = 0; i < started; ++i) {
    pthread_join(ids[i], NULL);
    calls += all[i].calls;
    made += all[i].made;
    failed |= all[i].failed;
  }
  double *latencies = (double *)malloc((size_t)(calls ? calls : 1) * sizeof(double));
  long at = 0;
  for (int i = 0; i < started; ++i) {
    if (latencies && all[i].latencies) {
      memcpy(latencies + at, all[i].latencies, (size_t)all[i].calls * sizeof(double));
    }
    at += all[i].calls;
    free(all[i].latencies);
  }
  if (!failed && latencies != NULL && calls > 0) {
    qsort(latencies, (size_t)calls, sizeof(double), loadCompare);
    const double p99 = latencies[(long)((double)(calls - 1) * 0.99)];
    printf("%.0f %.1f %ld\n", (double)calls / seconds, p99, made);
  } else if (!failed) {
    fprintf(stderr, "load: no call was measured\n");
    failed = 1;
  }
  free(latencies);
  free(all);
  free(ids);
  return failed;
}

#endif
