/*
 * Replaces the C library's allocation functions with wrappers that count and pass on. Flag and
 * counters are per thread, so a count covers only the thread that started it.
 */
#include "tests/support/alloc_counter.h"

#include <cstddef>

extern "C" {
// Calling these entry points keeps the wrappers from calling themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace {
thread_local bool t_counting = false;
thread_local int t_allocations = 0;
thread_local int t_releases = 0;
}  // namespace

extern "C" {
void* malloc(size_t size) {
  if (t_counting) ++t_allocations;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (t_counting) ++t_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  if (t_counting) ++t_allocations;
  return __libc_realloc(pointer, size);
}
void free(void* pointer) {
  if (t_counting && pointer != nullptr) ++t_releases;
  __libc_free(pointer);
}
}

namespace qvtest {

void startCountingAllocations() {
  // Starting again discards an earlier count, so counts don't nest.
  t_allocations = t_releases = 0;
  t_counting = true;
}

Allocations stopCountingAllocations() {
  t_counting = false;
  return {t_allocations, t_releases};
}

}  // namespace qvtest
