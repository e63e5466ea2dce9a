// The engine's sense of elapsed time: a thread that ticks once a second into
// a process-wide count, and per-clock timers that consume those ticks when
// the engine asks whether they fired.
#ifndef QV_TIMESTAMP_PTP_TICK_TIMER_H
#define QV_TIMESTAMP_PTP_TICK_TIMER_H

#include <array>
#include <cstdint>

namespace qv::ptp {

// ---- per-clock timers -------------------------------------------------------
struct TickTimer {
  int32_t interval;   // ticks; 0 = disarmed
  int32_t remaining;  // ticks until it fires
  bool fired;
};
constexpr int kTimerCount = 3;
constexpr int kSyncReceiptTimer = 0;
using TickTimers = std::array<TickTimer, kTimerCount>;

// Indices outside 0..2 are ignored.
void armTimer(int index, uint16_t ticks, TickTimers& timers);
void disarmTimer(int index, TickTimers& timers);
// Consumes every tick counted since the last call, charges it to all armed
// timers of this set (re-arming those that ran out) and reports whether
// timer index had fired, clearing that. Ticks are consumed even for an
// index outside 0..2, which reports false.
bool timerFired(int index, TickTimers& timers);
// The same in two steps, so that one take of the pending ticks can be
// charged to the timers of every clock: chargeTicks re-arms the timers that
// ran out and marks them fired; takeFired reports and clears the mark.
void chargeTicks(int32_t ticks, TickTimers& timers);
bool takeFired(int index, TickTimers& timers);

// ---- the process-wide tick count --------------------------------------------
// Written by the tick thread, taken by timerFired; both atomic.
void resetTickCount();
void countTick();  // the engine's tick handler: one more pending tick
int32_t pendingTicks();
int32_t takePendingTicks();  // and sets the count to 0

// ---- the tick thread --------------------------------------------------------
struct TimerValue {
  long seconds;
  long microseconds;
};
using TickHandler = void (*)();

// The handler the tick thread calls on every expiry (null: none; an expiry
// then records "Alarm"). May be changed while the thread runs.
void setTickHandler(TickHandler handler);

// Starts the tick thread, replacing one that runs: period 0 is one-shot,
// otherwise period must equal firstExpiry (else 22, recorded). Both 0 only
// stops the thread. Returns 0, or 12 when the thread cannot be set up
// (recorded). Failures go to the master error list under 0x1B001001. The
// thread runs until the next start, stopTickTimer or library unload.
int startTickTimer(const TimerValue& period, const TimerValue& firstExpiry);
// Stops the thread if one runs, waiting for it at most 1 s.
void stopTickTimer();

// The engine's set-up: no ticks pending, countTick as handler, one tick a
// second. Returns startTickTimer's result.
int startEngineTicks();

}  // namespace qv::ptp

#endif
