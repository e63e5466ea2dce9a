// Counts heap allocations made on the calling thread while a body runs.
// Link qv_alloc_counter into the test executable: it replaces malloc and
// its companions with counting wrappers around the C library's own, so it
// sees every allocation (C, C++ new, the library's own) on that thread,
// while other threads (fake servers) allocate freely. Not for sanitizer
// builds, whose runtimes own malloc.
#ifndef QV_TESTS_SUPPORT_ALLOC_COUNTER_H
#define QV_TESTS_SUPPORT_ALLOC_COUNTER_H

namespace qvtest {

struct Allocations {
  int allocations;  // malloc, calloc and realloc calls
  int releases;     // free calls with a non-null pointer
};

void startCountingAllocations();
Allocations stopCountingAllocations();

template <typename Body>
Allocations countAllocations(Body body) {
  startCountingAllocations();
  body();
  return stopCountingAllocations();
}

}  // namespace qvtest

#endif
