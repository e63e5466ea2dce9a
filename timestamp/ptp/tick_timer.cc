#include "timestamp/ptp/tick_timer.h"

#include "frame/owners.h"
#include "timestamp/ptp/errors.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <atomic>
#include <new>

namespace qv::ptp {
namespace {

std::atomic<int32_t> g_tickCount{0};
std::atomic<TickHandler> g_handler{nullptr};

// One tick thread's stop event (an auto-reset event: a flag under a mutex
// and a condition) and its end-of-run report. Owned by whoever stops it.
struct TickThread {
  QvMutex mutex = nullptr;
  QvCond cond = nullptr;
  bool stopRequested = false;  // guarded by mutex
  bool finished = false;       // guarded by mutex
  long periodMs = 0;
  bool oneShot = false;
  QvThreadHandle handle = nullptr;
};

// The thread that runs, if any; start and stop are serialised by g_sourceMutex.
QvMutex g_sourceMutex = nullptr;  // created on first lock
TickThread* g_current = nullptr;  // guarded by g_sourceMutex

constexpr int kTimerBadInterval = 22;  // EINVAL, as setitimer reports it
constexpr int kTimerNoResources = 12;  // ENOMEM

uint64_t deadlineIn(long ms) {
  return QvRtosAbstractionTime_getTicks64() +
         static_cast<uint64_t>(ms) * QvRtosAbstractionTime_getTicksPerSec() / 1000u;
}

// Whole milliseconds until deadline, rounded up; 0 once it has passed.
long msUntil(uint64_t deadline) {
  const uint64_t now = QvRtosAbstractionTime_getTicks64();
  if (now >= deadline) return 0;
  const uint64_t perMs = QvRtosAbstractionTime_getTicksPerSec() / 1000u;
  if (perMs == 0) return 1;
  return static_cast<long>((deadline - now + perMs - 1) / perMs);
}

// Waits on t's condition, t->mutex held, until done() or the deadline.
// Returns 1 on time-out, -1 when the wait failed, 0 once done() holds.
template <typename Done>
int waitUntil(TickThread* t, uint64_t deadline, Done done) {
  while (!done()) {
    const long left = msUntil(deadline);
    if (left == 0) return 1;
    // A condition may also wake without a signal: loop until the deadline.
    if (QvNRtosAbstraction::condWait(&t->cond, &t->mutex, left) < 0) return -1;
  }
  return 0;
}

// One period of t: true when it ran out, false once a stop was asked for
// (or the wait failed). The handler runs outside the mutex, so a stop
// never waits for it to take the lock.
bool waitOnePeriod(TickThread* t) {
  MutexGuard lock(&t->mutex);
  return waitUntil(t, deadlineIn(t->periodMs), [t] { return t->stopRequested; }) == 1;
}

void tickThreadBody(void* argument) {
  auto* t = static_cast<TickThread*>(argument);
  // oneShot is set before the thread starts and never changes.
  while (waitOnePeriod(t)) {
    if (TickHandler handler = g_handler.load()) {
      handler();
    } else {
      recordPtpError("ticktack", "Alarm");
    }
    if (t->oneShot) break;
  }
  MutexGuard lock(&t->mutex);
  t->finished = true;
  QvNRtosAbstraction::condBroadcast(&t->cond);
}

void destroy(TickThread* t) {
  QvNRtosAbstraction::deleteCond(&t->cond);
  QvNRtosAbstraction::deleteMutex(&t->mutex);
  delete t;
}

// With g_sourceMutex held.
void stopLocked() {
  TickThread* t = g_current;
  if (!t) return;
  g_current = nullptr;
  MutexGuard lock(&t->mutex);
  t->stopRequested = true;
  QvNRtosAbstraction::condBroadcast(&t->cond);
  const int wait = waitUntil(t, deadlineIn(1000), [t] { return t->finished; });
  lock.unlock();
  if (wait == 0) {
    QvNRtosAbstraction::joinThread(t->handle);
    destroy(t);
    return;
  }
  // The thread may still touch its record, so it is left to it, not freed.
  if (wait < 0) {
    const PtpText why = ptpText("waiting for timer thread failed: %lu",
                                static_cast<unsigned long>(QvNRtosAbstraction::getErrorNo()));
    recordPtpError("stop_timer_thread", why.text);
  } else {
    recordPtpError("stop_timer_thread", "timer thread did not terminate timely");
  }
}

// Stops the thread when the library unloads; made on the first start.
struct StopAtUnload {
  ~StopAtUnload() { stopTickTimer(); }
};

}  // namespace

void armTimer(int index, uint16_t ticks, TickTimers& timers) {
  if (index < 0 || index >= kTimerCount) return;
  timers[index] = {ticks, ticks, false};
}

void disarmTimer(int index, TickTimers& timers) {
  if (index < 0 || index >= kTimerCount) return;
  timers[index].interval = 0;
}

void chargeTicks(int32_t ticks, TickTimers& timers) {
  if (ticks <= 0) return;
  for (TickTimer& t : timers) {
    if (t.interval <= 0) continue;
    t.remaining -= ticks;
    if (t.remaining <= 0) {
      t.remaining = t.interval;
      t.fired = true;
    }
  }
}

bool takeFired(int index, TickTimers& timers) {
  if (index < 0 || index >= kTimerCount) return false;
  if (!timers[index].fired) return false;
  timers[index].fired = false;
  return true;
}

bool timerFired(int index, TickTimers& timers) {
  chargeTicks(takePendingTicks(), timers);
  return takeFired(index, timers);
}

void resetTickCount() { g_tickCount.store(0); }
void countTick() { g_tickCount.fetch_add(1); }
int32_t pendingTicks() { return g_tickCount.load(); }
int32_t takePendingTicks() { return g_tickCount.exchange(0); }

void setTickHandler(TickHandler handler) { g_handler.store(handler); }

int startTickTimer(const TimerValue& period, const TimerValue& firstExpiry) {
  if ((period.seconds != 0 || period.microseconds != 0) &&
      (period.seconds != firstExpiry.seconds ||
       period.microseconds != firstExpiry.microseconds)) {
    recordPtpError("setitimer", "setitmer: it_interval must be zero or eq it_value");
    return kTimerBadInterval;
  }
  MutexGuard lock(&g_sourceMutex);
  stopLocked();
  int result = 0;
  if (firstExpiry.seconds != 0 || firstExpiry.microseconds != 0) {
    static StopAtUnload stopAtUnload;
    auto* t = new (std::nothrow) TickThread;
    if (!t || !QvNRtosAbstraction::initMutex(&t->mutex) ||
        !QvNRtosAbstraction::initCond(&t->cond)) {
      if (t) destroy(t);
      recordPtpError("start_timer_thread", "cannot allocate resources timer");
      result = kTimerNoResources;
    } else {
      t->periodMs = firstExpiry.microseconds / 1000 + firstExpiry.seconds * 1000;
      t->oneShot = period.seconds == 0 && period.microseconds == 0;
      // The failure is recorded once, in the engine's words.
      QvCErrorListPool scratch(0, 1, {20, 5, 300});
      if (QvNRtosAbstraction::createThread(scratch, &t->handle, 0, 0, "ticktack",
                                           &tickThreadBody, t, 0)) {
        g_current = t;
      } else {
        destroy(t);
        recordPtpError("start_timer_thread", "cannot start timer thread");
        result = kTimerNoResources;
      }
    }
  }
  return result;
}

void stopTickTimer() {
  MutexGuard lock(&g_sourceMutex);
  stopLocked();
}

int startEngineTicks() {
  resetTickCount();
  setTickHandler(&countTick);
  return startTickTimer({1, 0}, {1, 0});
}

}  // namespace qv::ptp
