/*
 * Checks the timer arithmetic with ticks counted by hand, then the tick thread against the steady
 * clock. Both work on the process-wide tick count, which outlives a test, so tests that expect
 * absolute counts have it reset first. What must happen is polled for with a generous limit; that
 * nothing more happens is shown by sleeping several periods.
 */
#include "timestamp/ptp/tick_timer.h"

#include "timestamp/ptp/errors.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace qv::ptp {
namespace {

using Clock = std::chrono::steady_clock;

void addTicks(int n) {
  for (int i = 0; i < n; ++i) countTick();
}

TEST(PtpTimers, PendingTicksChargeEveryArmedTimer) {
  resetTickCount();
  TickTimers timers{};
  armTimer(kSyncReceiptTimer, 10, timers);
  addTicks(5);
  EXPECT_FALSE(timerFired(kSyncReceiptTimer, timers));
  EXPECT_EQ(timers[0].remaining, 5);
  EXPECT_EQ(pendingTicks(), 0);  // consumed
  addTicks(5);
  EXPECT_TRUE(timerFired(kSyncReceiptTimer, timers));
  EXPECT_EQ(timers[0].remaining, 10);  // re-armed
  EXPECT_FALSE(timerFired(kSyncReceiptTimer, timers));  // reported once

  // A query for one timer charges the others too; their firing waits for
  // their own query. A disarmed timer is left alone.
  armTimer(1, 3, timers);
  armTimer(2, 2, timers);
  disarmTimer(2, timers);
  addTicks(4);
  // Four ticks take timer 0 from 10 to 6 and timer 1 from 3 to -1, which fires it and restores the
  // full 3, the overshoot dropped. Timer 2 keeps its 2 because disarming zeroes only the interval.
  EXPECT_FALSE(timerFired(kSyncReceiptTimer, timers));
  EXPECT_EQ(timers[0].remaining, 6);
  EXPECT_TRUE(timers[1].fired);
  EXPECT_EQ(timers[1].remaining, 3);
  EXPECT_EQ(timers[2].remaining, 2);
  EXPECT_TRUE(timerFired(1, timers));

  // Many ticks at once fire a timer once and re-arm it in full.
  addTicks(25);
  EXPECT_TRUE(timerFired(kSyncReceiptTimer, timers));
  EXPECT_EQ(timers[0].remaining, 10);

  // Indices past the three timers report false but still consume ticks.
  addTicks(2);
  EXPECT_FALSE(timerFired(kTimerCount, timers));
  EXPECT_EQ(pendingTicks(), 0);
  const TickTimers before = timers;
  armTimer(-1, 7, timers);
  armTimer(kTimerCount, 7, timers);
  disarmTimer(kTimerCount, timers);
  EXPECT_EQ(timers[0].interval, before[0].interval);
  EXPECT_EQ(timers[1].interval, before[1].interval);
}

// Waits until pred holds or the deadline passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // The predicate is tested after each sleep before the clock is, so a condition met during the
  // last sleep still counts.
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(PtpTickThread, TicksEveryPeriodUntilStopped) {
  resetTickCount();
  setTickHandler(&countTick);
  const auto start = Clock::now();
  ASSERT_EQ(startTickTimer({0, 20000}, {0, 20000}), 0);
  EXPECT_TRUE(eventually([] { return pendingTicks() >= 3; }));
  // Three periods of 20 ms make 60, and each deadline is set only after the previous handler call,
  // so delays lengthen the total. The bound leaves 5 ms of slack.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(55));
  stopTickTimer();
  const int32_t stopped = pendingTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(pendingTicks(), stopped);

  // Starting again replaces the thread: ticks resume at the new period.
  ASSERT_EQ(startTickTimer({0, 10000}, {0, 10000}), 0);
  ASSERT_EQ(startTickTimer({0, 20000}, {0, 20000}), 0);
  EXPECT_TRUE(eventually([&] { return pendingTicks() >= stopped + 2; }));
  // Both values 0 only stops it.
  EXPECT_EQ(startTickTimer({0, 0}, {0, 0}), 0);
  const int32_t off = pendingTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(pendingTicks(), off);
}

TEST(PtpTickThread, OneShotTicksOnce) {
  resetTickCount();
  setTickHandler(&countTick);
  ASSERT_EQ(startTickTimer({0, 0}, {0, 20000}), 0);
  EXPECT_TRUE(eventually([] { return pendingTicks() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pendingTicks(), 1);
  // The one-shot thread has left its loop by itself, but its record stays current until a stop
  // joins it and frees it.
  stopTickTimer();
}

TEST(PtpTickThread, StopWakesAOneSecondWait) {
  ASSERT_EQ(startEngineTicks(), 0);
  EXPECT_EQ(pendingTicks(), 0);
  const auto start = Clock::now();
  stopTickTimer();
  // The stop broadcasts the condition the thread waits on; a thread sleeping out its period would
  // take about 1 s and miss this bound.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
}

TEST(PtpTickThread, PeriodMustBeZeroOrTheFirstExpiry) {
  QvCErrorListPool& master = QvCErrorManager::getInstance().getMasterErrorList();
  // The list is shared by the process; once emptied, entry 0 must come from the call below.
  master.clear();
  // The mismatch is refused before the running thread is touched, so an earlier timer would go on
  // ticking.
  EXPECT_EQ(startTickTimer({1, 0}, {2, 0}), 22);
  ASSERT_EQ(master.getErrorList().getEntryCount(), 1u);
  const QvSErrorEntry e = master.getErrorList().getEntry(0);
  EXPECT_EQ(e.code, kPtpError);
  EXPECT_EQ(e.function, "setitimer");
  ASSERT_EQ(e.arguments.size(), 1u);
  EXPECT_EQ(e.arguments[0].text, "setitmer: it_interval must be zero or eq it_value");
  EXPECT_EQ(master.getErrorList().getText(0),
            "Internal error. Qvix Support information: PTP error (detailed message: "
            "setitmer: it_interval must be zero or eq it_value).");
}

}  // namespace
}  // namespace qv::ptp
