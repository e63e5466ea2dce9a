/*
 * Installs a simulated time source for the object's lifetime; the static thunks find the object
 * through the self pointer.
 */
#include "tests/support/fake_clock.h"

namespace qvtest {

FakeClock::FakeClock() : source_{&FakeClock::nowThunk, &FakeClock::sleepThunk, this} {
  QvNRtosAbstraction::setTimeSource(&source_);
}

FakeClock::~FakeClock() { QvNRtosAbstraction::setTimeSource(nullptr); }

uint64_t FakeClock::nowThunk(void* self) {
  return static_cast<FakeClock*>(self)->ticks_.load();
}

void FakeClock::sleepThunk(void* self, uint64_t us) {
  auto* clock = static_cast<FakeClock*>(self);
  clock->sleeps_++;
  clock->slept_ += us;
  // A tick is a nanosecond: sleeping 250 us adds 250000.
  clock->ticks_ += us * 1000;
}

}  // namespace qvtest
