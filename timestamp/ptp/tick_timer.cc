#include "timestamp/ptp/tick_timer.h"

#include "frame/owners.h"
#include "timestamp/ptp/errors.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <atomic>
#include <new>

namespace qv::ptp {
namespace {

std::atomic<int32_t> gTickCount{0};
std::atomic<TickHandler> gHandler{nullptr};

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

// The thread that runs, if any; start and stop are serialised by gSourceMutex.
QvMutex gSourceMutex = nullptr;  // created on first lock
TickThread* gCurrent = nullptr;  // guarded by gSourceMutex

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

void tickThreadBody(void* argument) {
  auto* t = static_cast<TickThread*>(argument);
  QvNRtosAbstraction::lockMutex(&t->mutex, -1);
  for (;;) {
    const int wait = waitUntil(t, deadlineIn(t->periodMs), [t] { return t->stopRequested; });
    if (wait != 1) break;  // stopped, or the wait failed
    QvNRtosAbstraction::unlockMutex(&t->mutex);
    if (TickHandler handler = gHandler.load()) {
      handler();
    } else {
      recordPtpError(__LINE__, "ticktack", "Alarm");
    }
    QvNRtosAbstraction::lockMutex(&t->mutex, -1);
    if (t->oneShot) break;
  }
  t->finished = true;
  QvNRtosAbstraction::condBroadcast(&t->cond);
  QvNRtosAbstraction::unlockMutex(&t->mutex);
}

void destroy(TickThread* t) {
  QvNRtosAbstraction::deleteCond(&t->cond);
  QvNRtosAbstraction::deleteMutex(&t->mutex);
  delete t;
}

// With gSourceMutex held.
void stopLocked() {
  TickThread* t = gCurrent;
  if (!t) return;
  gCurrent = nullptr;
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
    recordPtpError(__LINE__, "stop_timer_thread", "waiting for timer thread failed: %lu",
                   static_cast<unsigned long>(QvNRtosAbstraction::getErrorNo()));
  } else {
    recordPtpError(__LINE__, "stop_timer_thread", "timer thread did not terminate timely");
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

void resetTickCount() { gTickCount.store(0); }
void countTick() { gTickCount.fetch_add(1); }
int32_t pendingTicks() { return gTickCount.load(); }
int32_t takePendingTicks() { return gTickCount.exchange(0); }

void setTickHandler(TickHandler handler) { gHandler.store(handler); }

int startTickTimer(const TimerValue& period, const TimerValue& firstExpiry) {
  if ((period.seconds != 0 || period.microseconds != 0) &&
      (period.seconds != firstExpiry.seconds ||
       period.microseconds != firstExpiry.microseconds)) {
    recordPtpError(__LINE__, "setitimer", "setitmer: it_interval must be zero or eq it_value");
    return kTimerBadInterval;
  }
  MutexGuard lock(&gSourceMutex);
  stopLocked();
  int result = 0;
  if (firstExpiry.seconds != 0 || firstExpiry.microseconds != 0) {
    static StopAtUnload stopAtUnload;
    auto* t = new (std::nothrow) TickThread;
    if (!t || !QvNRtosAbstraction::initMutex(&t->mutex) ||
        !QvNRtosAbstraction::initCond(&t->cond)) {
      if (t) destroy(t);
      recordPtpError(__LINE__, "start_timer_thread", "cannot allocate resources timer");
      result = kTimerNoResources;
    } else {
      t->periodMs = firstExpiry.microseconds / 1000 + firstExpiry.seconds * 1000;
      t->oneShot = period.seconds == 0 && period.microseconds == 0;
      // The failure is recorded once, in the engine's words.
      QvCErrorListPool scratch(0, 1, {20, 5, 300});
      if (QvNRtosAbstraction::createThread(scratch, &t->handle, 0, 0, "ticktack",
                                           &tickThreadBody, t, 0)) {
        gCurrent = t;
      } else {
        destroy(t);
        recordPtpError(__LINE__, "start_timer_thread", "cannot start timer thread");
        result = kTimerNoResources;
      }
    }
  }
  return result;
}

void stopTickTimer() {
  MutexGuard lock(&gSourceMutex);
  stopLocked();
}

int startEngineTicks() {
  resetTickCount();
  setTickHandler(&countTick);
  return startTickTimer({1, 0}, {1, 0});
}

}  // namespace qv::ptp
