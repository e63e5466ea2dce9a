// A tick source that tests step by hand: installed, it replaces the real
// clock behind QvRtosAbstractionTime_getTicks64 and QvNRtosAbstraction::usleep.
// usleep advances the clock instead of waiting, so retry and time-out loops
// run at once and their waits can be counted.
#ifndef QV_TESTS_SUPPORT_FAKE_CLOCK_H
#define QV_TESTS_SUPPORT_FAKE_CLOCK_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <atomic>
#include <cstdint>

namespace qvtest {

class FakeClock {
 public:
  FakeClock();   // installs itself, starting at 1 s
  ~FakeClock();  // restores the real clock
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  uint64_t now() const { return ticks_.load(); }
  void advanceMicros(uint64_t us) { ticks_ += us * 1000; }
  // Sleeps seen so far and their total length.
  uint64_t sleeps() const { return sleeps_.load(); }
  uint64_t sleptMicros() const { return slept_.load(); }

 private:
  static uint64_t nowThunk(void* self);
  static void sleepThunk(void* self, uint64_t us);
  std::atomic<uint64_t> ticks_{1000000000ull};
  std::atomic<uint64_t> sleeps_{0};
  std::atomic<uint64_t> slept_{0};
  QvTimeSource source_;
};

}  // namespace qvtest

#endif
