// The QVETS_* exports: registered targets, the worker thread that runs the
// PTP engine for them, and readers of the shared time stamp table.
//
// Lock order: deviceListMutex, then wakeMutex or the table's global mutex.
// The idle worker waits on deviceCondition with wakeMutex, never with
// deviceListMutex: a worker woken from that wait must take its mutex back
// before it can answer a pause, and the pause is entered with
// deviceListMutex held.
#include <QvONCRPC/timestamp.h>

#include "frame/record.h"
#include "frame/owners.h"
#include "timestamp/ptp/engine.h"
#include "timestamp/ptp/servo.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/timestamp_shm.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <new>

namespace {

using namespace QvEETSError;

constexpr uint32_t kSlots = 100;
constexpr long kTerminationWaitMs = 5000;

struct ETSDevice {
  uint32_t remoteIP;  // network byte order
  uint32_t handle;    // slot index in the table
  uint32_t refCount;
  ETSDevice* next;
};

enum PauseState : int { kRunning = 0, kPauseRequested = 1, kParked = 2 };

// The one-shot signal the worker gives as it ends ("QvETSThreadTerminated").
// It lives as long as the process, so a worker that ends late never
// touches freed memory.
class TerminationEvent {
 public:
  TerminationEvent() {
    QvNRtosAbstraction::initMutex(&mutex_);
    QvNRtosAbstraction::initCond(&cond_);
  }
  void reset() {
    qv::MutexGuard lock(&mutex_);
    set_ = false;
  }
  void signal() {
    qv::MutexGuard lock(&mutex_);
    set_ = true;
    QvNRtosAbstraction::condSignal(&cond_);
  }
  // True once signalled within about timeoutMs (waited for in real time,
  // in steps, so an installed tick source cannot stretch it).
  bool wait(long timeoutMs) {
    qv::MutexGuard lock(&mutex_);
    for (long waited = 0; !set_ && waited < timeoutMs; waited += 100) {
      QvNRtosAbstraction::condWait(&cond_, &mutex_, 100);
    }
    const bool was = set_;
    set_ = false;  // auto-reset
    return was;
  }

 private:
  QvMutex mutex_ = nullptr;
  QvCond cond_ = nullptr;
  bool set_ = false;
};

TerminationEvent& terminationEvent() {
  static TerminationEvent event;
  return event;
}

std::atomic<bool> running{false};
std::atomic<bool> terminateRequested{false};
std::atomic<bool> workerWake{false};
std::atomic<int> pauseState{kRunning};
// Newest first. Changed under deviceListMutex; the worker only asks whether
// it is empty.
std::atomic<ETSDevice*> devices{nullptr};
QvMutex deviceListMutex = nullptr;
QvMutex wakeMutex = nullptr;  // guards workerWake for the idle wait
QvCond deviceCondition = nullptr;

// Sets workerWake and wakes an idle worker; the mutex keeps the wake from
// falling between the worker's test and its wait.
void wakeWorker() {
  qv::MutexGuard lock(&wakeMutex);
  workerWake.store(true);
  QvNRtosAbstraction::condSignal(&deviceCondition);
}

// Locks deviceListMutex, recording 1027 on failure.
bool lockDevices(QvCErrorListPool& errors, const char* function) {
  if (QvNRtosAbstraction::lockMutex(&deviceListMutex, -1) == 0) return true;
  qv::frame::record(errors, function, QvEGenericError::kMutexNotObtained);
  return false;
}

bool unlockDevices(QvCErrorListPool& errors, const char* function) {
  if (QvNRtosAbstraction::unlockMutex(&deviceListMutex) == 0) return true;
  qv::frame::record(errors, function, QvEGenericError::kMutexNotReleased);
  return false;
}

ETSDevice* findByHandle(uint32_t handle) {
  for (ETSDevice* d = devices.load(); d; d = d->next) {
    if (d->handle == handle) return d;
  }
  return nullptr;
}

// With deviceListMutex held; d is already unlinked. The worker is parked
// while the clock goes, so no pass can be inside it.
int32_t releaseDevice(QvCErrorListPool& errors, std::unique_ptr<ETSDevice> d) {
  pauseState.store(kPauseRequested);
  qv::ptp::QVPTP_interrupt();  // a pass waiting for datagrams ends now
  while (pauseState.load() != kParked) QvNRtosAbstraction::usleep(1000);
  const bool deleted = getETSShmem().deleteTSEntry(errors, d->handle);
  const bool removed = qv::ptp::QVPTP_removeClock(errors, d->remoteIP) == 0;
  d.reset();
  pauseState.store(kRunning);
  return deleted && removed ? 0 : -1;
}

void etsWorkerThread(void*) {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool* list = manager.createErrorList(0, 1, 20, 5, 300);
  if (list) {
    QVETS_run(*list);
  } else {
    QvCErrorListPool fallback(0, 1, {20, 5, 300});
    QVETS_run(fallback);
  }
  manager.deleteErrorList(list);
}

uint64_t nanos(const TSTime& t) {
  return static_cast<uint64_t>(t.seconds) * 1000000000ull + t.nanoseconds;
}

bool stamped(const TSTime& t) {
  return !(t.seconds == kQvETSNoTimestamp && t.nanoseconds == kQvETSNoTimestamp);
}

// Steps 1 and 2 of both readers: 0, -1 or -2.
int32_t readPair(QvCErrorListPool& errors, uint32_t handle, TSTime& host, TSTime& target,
                 double& drift) {
  if (!getETSShmem().getTimestamp(errors, handle, host, target, drift)) return -1;
  return stamped(host) && stamped(target) ? 0 : -2;
}

}  // namespace

QV_EXPORT int32_t QVETS_init(QvCErrorListPool& errors) {
  static constexpr const char* kName = "QVETS_init";
  if (running.load()) return 0;
  QvCETSShmem& table = getETSShmem();
  if (table.init(errors, kSlots, true)) {
    const bool made = QvNRtosAbstraction::initMutex(&deviceListMutex) &&
                      QvNRtosAbstraction::initMutex(&wakeMutex) &&
                      QvNRtosAbstraction::initCond(&deviceCondition);
    if (!made) {
      qv::frame::record(errors, kName, QvEGenericError::kOutOfMemory);
    } else if (qv::ptp::QVPTP_init(errors) == 0) {
      running.store(true);
      terminateRequested.store(false);
      pauseState.store(kRunning);
      // A worker that does not start would leave every later release
      // waiting for it: the start fails instead.
      if (QvNRtosAbstraction::createThread(errors, nullptr, 0, 0, "etsWorkerThread",
                                           &etsWorkerThread, nullptr, 0)) {
        return 0;
      }
      running.store(false);
      qv::ptp::QVPTP_deinit(errors);
    }
  }
  table.deinit(errors);
  QvNRtosAbstraction::deleteCond(&deviceCondition);
  QvNRtosAbstraction::deleteMutex(&wakeMutex);
  QvNRtosAbstraction::deleteMutex(&deviceListMutex);
  return -1;
}

QV_EXPORT int32_t QVETS_initAP(QvCErrorListPool& errors) {
  if (running.load()) return 0;
  return getETSShmem().init(errors, kSlots, false) ? 0 : -1;
}

QV_EXPORT int32_t QVETS_deinitAP(QvCErrorListPool& errors) {
  if (running.load()) return 0;
  return getETSShmem().deinit(errors) ? 0 : -1;
}

QV_EXPORT int32_t QVETS_deinit(QvCErrorListPool& errors) {
  static constexpr const char* kName = "QVETS_deinit";
  if (!running.load()) return -1;
  if (devices.load() && lockDevices(errors, kName)) {
    while (ETSDevice* d = devices.load()) {
      devices.store(d->next);
      releaseDevice(errors, std::unique_ptr<ETSDevice>(d));
    }
    unlockDevices(errors, kName);
  }
  getETSShmem().deinit(errors);
  qv::ptp::QVPTP_deinit(errors);

  TerminationEvent& ended = terminationEvent();
  ended.reset();
  terminateRequested.store(true);
  wakeWorker();
  const bool stopped = ended.wait(kTerminationWaitMs);
  // A worker that did not end may still reach for them: they stay.
  if (stopped) {
    QvNRtosAbstraction::deleteMutex(&deviceListMutex);
    QvNRtosAbstraction::deleteMutex(&wakeMutex);
    QvNRtosAbstraction::deleteCond(&deviceCondition);
  }
  workerWake.store(false);
  running.store(false);
  return stopped ? 0 : -1;
}

QV_EXPORT int32_t QVETS_run(QvCErrorListPool& /*errors*/) {
  if (!running.load()) return -1;
  for (;;) {
    if (terminateRequested.exchange(false)) {
      terminationEvent().signal();
      return 0;
    }
    int requested = kPauseRequested;
    if (pauseState.compare_exchange_strong(requested, kParked)) {
      while (pauseState.load() == kParked) QvNRtosAbstraction::usleep(100);
    }
    if (devices.load()) {
      if (qv::ptp::QVPTP_run() != 0) return -1;
    } else if (workerWake.load()) {
      QvNRtosAbstraction::usleep(100000);
    } else if (QvNRtosAbstraction::lockMutex(&wakeMutex, -1) == 0) {
      if (!workerWake.load()) QvNRtosAbstraction::condWait(&deviceCondition, &wakeMutex, -1);
      QvNRtosAbstraction::unlockMutex(&wakeMutex);
    }
  }
}

QV_EXPORT int32_t QVETS_connectDevice(QvCErrorListPool& errors, uint32_t remoteIP,
                                      uint32_t& handle) {
  static constexpr const char* kName = "QVETS_connectDevice";
  if (!lockDevices(errors, kName)) return -1;
  int32_t result = -1;
  ETSDevice* known = nullptr;
  for (ETSDevice* d = devices.load(); d && !known; d = d->next) {
    if (d->remoteIP == remoteIP) known = d;
  }
  if (known) {
    ++known->refCount;
    handle = known->handle;
    result = 0;
  } else if (std::unique_ptr<ETSDevice> d{new (std::nothrow) ETSDevice{}}; !d) {
    qv::frame::record(errors, kName, QvEGenericError::kOutOfMemory);
  } else {
    // The slot first: a clock once linked may only go while the worker is
    // parked, so nothing after adding it may fail.
    QvCETSShmem& table = getETSShmem();
    const uint32_t slot = table.createTSEntry(errors, remoteIP);
    if (slot != 0 && qv::ptp::QVPTP_addClock(errors, remoteIP) != 0) {
      table.deleteTSEntry(errors, slot);
    } else if (slot != 0) {
      *d = {remoteIP, slot, 1, devices.load()};
      if (!d->next && !workerWake.load()) wakeWorker();
      devices.store(d.release());
      handle = slot;
      result = 0;
    }
  }
  if (!unlockDevices(errors, kName)) return -1;
  return result;
}

QV_EXPORT int32_t QVETS_disconnectDevice(QvCErrorListPool& errors, uint32_t handle) {
  static constexpr const char* kName = "QVETS_disconnectDevice";
  if (!devices.load()) {
    qv::frame::record(errors, kName, kInvalidHandle, "%d", static_cast<int>(handle));
    return -1;
  }
  if (!lockDevices(errors, kName)) return -1;
  bool found = false;
  int32_t result = -1;
  for (ETSDevice* prev = nullptr, *d = devices.load(); d && !found; prev = d, d = d->next) {
    if (d->handle != handle) continue;
    found = true;
    if (d->refCount >= 2) {
      --d->refCount;
      result = 0;
      break;
    }
    if (prev) {
      prev->next = d->next;
    } else {
      devices.store(d->next);
    }
    result = releaseDevice(errors, std::unique_ptr<ETSDevice>(d));
    if (!devices.load()) {
      qv::MutexGuard lock(&wakeMutex);
      workerWake.store(false);
    }
    break;
  }
  if (!unlockDevices(errors, kName)) return -1;
  if (!found) {
    qv::frame::record(errors, kName, kInvalidHandle, "%d", static_cast<int>(handle));
    return -1;
  }
  return result;
}

QV_EXPORT int32_t QVETS_getHandle(QvCErrorListPool& errors, uint32_t remoteIP,
                                  uint32_t& handle) {
  handle = getETSShmem().getIndexByIP(errors, remoteIP);
  if (handle != 0) return 0;
  qv::frame::record(errors, "QVETS_getHandle", kInvalidRemoteIp, "%d", static_cast<int>(remoteIP));
  return -1;
}

QV_EXPORT int32_t QVETS_getTicPeriod(QvCErrorListPool& errors, double& secondsPerTick) {
  const uint64_t f = QvRtosAbstractionTime_getTicksPerSec();
  if (f == 0) {
    qv::frame::record(errors, "QVETS_getTicPeriod", kNoPerformanceCounter);
    return -1;
  }
  secondsPerTick = 1.0 / static_cast<double>(f);
  return 0;
}

QV_EXPORT int32_t QVETS_getTimestamp(QvCErrorListPool& errors, uint32_t handle,
                                     uint64_t& hostNs, uint64_t& targetNs) {
  TSTime host{}, target{};
  double drift = 0;
  const int32_t result = readPair(errors, handle, host, target, drift);
  if (result != 0) return result;
  hostNs = nanos(host);
  targetNs = nanos(target);
  return 0;
}

QV_EXPORT int32_t QVETS_getCurrentTimestamp(QvCErrorListPool& errors, uint32_t handle,
                                            uint64_t& targetNs) {
  TSTime host{}, target{};
  double drift = 0;
  const int32_t result = readPair(errors, handle, host, target, drift);
  if (result != 0) return result;
  const uint64_t f = QvRtosAbstractionTime_getTicksPerSec();
  const uint64_t n = QvRtosAbstractionTime_getTicks64();
  if (f == 0) {
    qv::frame::record(errors, "QVETS_getCurrentTimestamp", kNoPerformanceCounter);
    return -1;
  }
  // The tick counter runs in nanoseconds here; other rates are scaled.
  const uint64_t now = f == 1000000000ull
                           ? n
                           : static_cast<uint64_t>(static_cast<double>(n) / f * 1e9);
  const uint64_t elapsed = now - nanos(host);
  // A drift no clock has (another writer's) is not extrapolated.
  if (!(std::fabs(drift) <= qv::ptp::kPlausibleDrift)) drift = 0.0;
  double extra = std::trunc(static_cast<double>(elapsed) * drift);
  // A wrapped elapsed time must not overflow the cast.
  if (!(std::fabs(extra) < 9.2e18)) extra = 0.0;
  targetNs = nanos(target) + elapsed + static_cast<uint64_t>(static_cast<int64_t>(extra));
  return static_cast<double>(elapsed) * 1e-9 >= 30.0 ? -3 : 0;
}

QV_EXPORT unsigned char QVETS_reconnectRequired(QvCErrorListPool& errors, uint32_t handle) {
  static constexpr const char* kName = "QVETS_reconnectRequired";
  if (!lockDevices(errors, kName)) return 0;
  unsigned char result = 0;
  if (const ETSDevice* d = findByHandle(handle)) {
    result = qv::ptp::QVPTP_reconnectRequired(d->remoteIP) ? 1 : 0;
  } else {
    qv::frame::record(errors, kName, kInvalidHandle, "%d", static_cast<int>(handle));
  }
  if (!unlockDevices(errors, kName)) return 0;
  return result;
}
