#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

#include <chrono>
#include <thread>

namespace qvr = QvNRtosAbstraction;

namespace {

TEST(Time, TicksAreMonotonicNanosecondsAndUsleepWaits) {
  EXPECT_EQ(QvRtosAbstractionTime_getTicksPerSec(), 1'000'000'000u);
  const uint64_t before = QvRtosAbstractionTime_getTicks64();
  const auto start = std::chrono::steady_clock::now();
  qvr::usleep(20'000);
  const uint64_t after = QvRtosAbstractionTime_getTicks64();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(after - before, 20'000'000u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(20));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // The same clock as steady_clock: CLOCK_MONOTONIC.
  const auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  const uint64_t ticks = QvRtosAbstractionTime_getTicks64();
  EXPECT_LT(ticks - uint64_t(steady), 1'000'000'000u);
}

TEST(Time, InstalledSourceReplacesTicksAndSleeps) {
  {
    qvtest::FakeClock clock;
    EXPECT_EQ(QvRtosAbstractionTime_getTicks64(), clock.now());
    const auto start = std::chrono::steady_clock::now();
    qvr::usleep(60'000'000);  // a minute, stepped rather than waited
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(clock.sleeps(), 1u);
    EXPECT_EQ(clock.sleptMicros(), 60'000'000u);
    EXPECT_EQ(QvRtosAbstractionTime_getTicks64(), 1'000'000'000u + 60'000'000'000u);
  }
  // Restored: ticks follow real time again.
  const uint64_t a = QvRtosAbstractionTime_getTicks64();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(QvRtosAbstractionTime_getTicks64() - a, 2'000'000u);
}

}  // namespace
