// Ticks and sleeps, behind a time source that tests may replace.
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

std::atomic<const QvTimeSource*> g_timeSource{nullptr};

}  // namespace

namespace qveh {

uint64_t monotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000'000 + uint64_t(now.tv_nsec);
}

void sleepMicros(uint64_t microseconds) {
  timespec left{time_t(microseconds / 1'000'000), long(microseconds % 1'000'000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace qveh

namespace QvNRtosAbstraction {

void usleep(unsigned long microseconds) {
  const QvTimeSource* source = g_timeSource.load(std::memory_order_acquire);
  if (source) {
    source->sleep(source->context, microseconds);
  } else {
    qveh::sleepMicros(microseconds);
  }
}

void setTimeSource(const QvTimeSource* source) {
  g_timeSource.store(source, std::memory_order_release);
}

}  // namespace QvNRtosAbstraction

extern "C" {

uint64_t QvRtosAbstractionTime_getTicks64(void) {
  const QvTimeSource* source = g_timeSource.load(std::memory_order_acquire);
  return source ? source->now(source->context) : qveh::monotonicNanos();
}

uint64_t QvRtosAbstractionTime_getTicksPerSec(void) { return 1'000'000'000; }

}  // extern "C"
