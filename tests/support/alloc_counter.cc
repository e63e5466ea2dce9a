#include "tests/support/alloc_counter.h"

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace {
thread_local bool tCounting = false;
thread_local int tAllocations = 0;
thread_local int tReleases = 0;
}  // namespace

extern "C" {
void* malloc(size_t size) {
  if (tCounting) ++tAllocations;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (tCounting) ++tAllocations;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  if (tCounting) ++tAllocations;
  return __libc_realloc(pointer, size);
}
void free(void* pointer) {
  if (tCounting && pointer != nullptr) ++tReleases;
  __libc_free(pointer);
}
}

namespace qvtest {

void startCountingAllocations() {
  tAllocations = tReleases = 0;
  tCounting = true;
}

Allocations stopCountingAllocations() {
  tCounting = false;
  return {tAllocations, tReleases};
}

}  // namespace qvtest
