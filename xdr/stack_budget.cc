// The thread's stack bounds come from the threads library, once per thread.
#include "xdr/stack_budget.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qv::xdr {
namespace {

// What the code below the deepest level needs (element filters, a record
// stream's refill, malloc): a share of the stack within fixed bounds.
constexpr size_t kMinimumReserve = 16 * 1024;
constexpr size_t kMaximumReserve = 256 * 1024;
constexpr size_t kReserveShare = 8;  // 1/8 of the stack

struct StackBounds {
  bool queried = false;
  bool known = false;
  uintptr_t low = 0;  // stacks grow down towards low
  size_t reserve = 0;
};

thread_local StackBounds t_bounds;

const StackBounds& bounds() {
  StackBounds& b = t_bounds;
  if (b.queried) return b;
  b.queried = true;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return b;
  void* base = nullptr;
  size_t size = 0;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (pthread_attr_getstack(&attributes, &base, &size) == 0 && size > 0 &&
      here > reinterpret_cast<uintptr_t>(base)) {
    // The share is taken of what lies below this frame, not of the size the
    // threads library reports: a runtime (a sanitizer's) may keep part of
    // the mapping above the thread's first frames for itself.
    b.low = reinterpret_cast<uintptr_t>(base);
    b.reserve = std::clamp((here - b.low) / kReserveShare, kMinimumReserve, kMaximumReserve);
    b.known = true;
  }
  pthread_attr_destroy(&attributes);
  return b;
}

}  // namespace

bool stackHasRoom(bool freeing) {
  const StackBounds& b = bounds();
  if (!b.known) return true;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const size_t reserve = freeing ? b.reserve / 2 : b.reserve;
  return here > b.low && here - b.low > reserve;
}

}  // namespace qv::xdr
