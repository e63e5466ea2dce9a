// The QVETS_* exports: registered targets, the worker thread that runs the
// PTP engine for them, and readers of the shared time stamp table.
//
// Lock order: the device lock, then the worker's own mutex or the table's
// global mutex. The worker thread takes only its own mutex, and never while
// a pass runs: a release that holds the device lock can wait for it to park.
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

// The time stamping worker: the registered devices, the thread that runs
// the engine's passes for them, and the handshake that takes a clock away
// between two passes. One per process (g_worker), never destroyed itself,
// and neither are its mutexes: a thread that ends late, or a QVETS_run that
// comes in while the engine stops, touches only live memory.
//
// Lifetime: open() makes the condition, start() the thread. Then close()
// asks the thread to end (and does not wait), stop() waits for it, destroy()
// frees the condition once no thread is left to wait on it.
class Worker {
 public:
  bool running() const { return running_.load(); }

  bool open();
  // The engine is running from here on; false (recorded) when the thread
  // cannot be made: a worker that never started would leave every later
  // release waiting for it.
  bool start(QvCErrorListPool& errors);
  void close();
  // True once every thread has left the loop, waiting up to timeoutMs in
  // steps of real time (an installed tick source cannot stretch it). The
  // engine counts as stopped either way.
  bool stop(long timeoutMs);
  void destroy();

  // QVETS_run on a thread of the caller's: -1 unless the engine runs.
  int32_t run();
  // The loop of a thread already counted in workers_; it leaves once closed.
  int32_t loop();

  // The device lock (the first lock of the order above), recording a
  // failure on the caller's line.
  qv::ReportingLock lockDevices(const qv::frame::Reporter& report,
                                uint32_t line = QV_CALLER_LINE) {
    return qv::ReportingLock(&devicesMutex_, report, -1, {}, line);
  }
  // Asked without the device lock: the list may change at once.
  bool hasDevices() const { return devices_.load() != nullptr; }
  // The rest with the device lock held.
  ETSDevice* first() const { return devices_.load(); }
  ETSDevice* findHandle(uint32_t handle) const;
  ETSDevice* findAddress(uint32_t remoteIP) const;
  // Takes d in front; the first device wakes an idle worker.
  void link(std::unique_ptr<ETSDevice> d);
  // Unlinks d, removes its slot and its clock with the worker parked, so no
  // pass can be inside the clock, and frees it. 0, or -1 (recorded).
  int32_t remove(QvCErrorListPool& errors, ETSDevice* d);

 private:
  // Between two passes, under mutex_: parks while a release asks and sleeps
  // while no device is registered. False once close() asked for the end.
  bool awaitWork();
  void leave();
  // Returns once every worker is parked between passes (a pass waiting for
  // datagrams is cut short), at once when none runs; resume() lets them go.
  void park();
  void resume();
  void wake();

  std::atomic<bool> running_{false};  // from start() to stop()
  // Newest first. Changed under devicesMutex_; the worker only asks whether
  // the list is empty.
  std::atomic<ETSDevice*> devices_{nullptr};
  QvMutex devicesMutex_ = nullptr;  // made on first lock, kept

  // mutex_ (made on first lock, kept) guards the fields below it and cond_
  // itself; cond_ is broadcast on every change of them and when the first
  // device is linked. running_ is written under it too.
  QvMutex mutex_ = nullptr;
  QvCond cond_ = nullptr;
  bool closing_ = false;
  bool parkRequested_ = false;
  int workers_ = 0;  // threads in loop(), counted from before they start
  int parked_ = 0;   // of them, those parked
};

Worker g_worker;

// The library's thread, counted by start(). The engine records into this
// thread's master list (the default one, made on first use).
void workerThread(void*) { g_worker.loop(); }

bool Worker::open() {
  qv::MutexGuard lock(&mutex_);
  // Kept while a thread that did not stop may still wait on it.
  return lock.locked() && (cond_ || QvNRtosAbstraction::initCond(&cond_));
}

bool Worker::start(QvCErrorListPool& errors) {
  {
    qv::MutexGuard lock(&mutex_);
    closing_ = false;
    parkRequested_ = false;
    ++workers_;
    running_.store(true);
  }
  if (QvNRtosAbstraction::createThread(errors, nullptr, 0, 0, "etsWorkerThread", &workerThread,
                                       nullptr, 0)) {
    return true;
  }
  {
    qv::MutexGuard lock(&mutex_);
    running_.store(false);
  }
  leave();
  return false;
}

void Worker::close() {
  qv::MutexGuard lock(&mutex_);
  closing_ = true;
  QvNRtosAbstraction::condBroadcast(&cond_);
}

bool Worker::stop(long timeoutMs) {
  qv::MutexGuard lock(&mutex_);
  for (long waited = 0; workers_ != 0 && waited < timeoutMs; waited += 100) {
    QvNRtosAbstraction::condWait(&cond_, &mutex_, 100);
  }
  running_.store(false);
  return workers_ == 0;
}

void Worker::destroy() {
  qv::MutexGuard lock(&mutex_);
  if (workers_ == 0) QvNRtosAbstraction::deleteCond(&cond_);
}

int32_t Worker::run() {
  {
    qv::MutexGuard lock(&mutex_);
    // Asked under the mutex: once stop() has returned, no loop joins.
    if (!running_.load()) return -1;
    ++workers_;
  }
  return loop();
}

int32_t Worker::loop() {
  int32_t result = 0;
  while (awaitWork()) {
    if (qv::ptp::QVPTP_run() != 0) {
      result = -1;
      break;
    }
  }
  leave();
  return result;
}

bool Worker::awaitWork() {
  qv::MutexGuard lock(&mutex_);
  for (;;) {
    if (closing_) return false;
    if (parkRequested_) {
      ++parked_;
      QvNRtosAbstraction::condBroadcast(&cond_);
      while (parkRequested_) QvNRtosAbstraction::condWait(&cond_, &mutex_, -1);
      --parked_;
    } else if (devices_.load()) {
      return true;
    } else {
      QvNRtosAbstraction::condWait(&cond_, &mutex_, -1);
    }
  }
}

void Worker::leave() {
  qv::MutexGuard lock(&mutex_);
  --workers_;
  QvNRtosAbstraction::condBroadcast(&cond_);
}

// A park right after a resume may find the workers still counted as parked:
// they have not woken yet, find the request standing and stay.
void Worker::park() {
  qv::MutexGuard lock(&mutex_);
  parkRequested_ = true;
  QvNRtosAbstraction::condBroadcast(&cond_);
  qv::ptp::QVPTP_interrupt();
  while (parked_ < workers_) QvNRtosAbstraction::condWait(&cond_, &mutex_, -1);
}

void Worker::resume() {
  qv::MutexGuard lock(&mutex_);
  parkRequested_ = false;
  QvNRtosAbstraction::condBroadcast(&cond_);
}

// Under mutex_, so the signal cannot fall between an idle worker's look at
// the list and its wait.
void Worker::wake() {
  qv::MutexGuard lock(&mutex_);
  QvNRtosAbstraction::condBroadcast(&cond_);
}

ETSDevice* Worker::findHandle(uint32_t handle) const {
  for (ETSDevice* d = devices_.load(); d; d = d->next) {
    if (d->handle == handle) return d;
  }
  return nullptr;
}

ETSDevice* Worker::findAddress(uint32_t remoteIP) const {
  for (ETSDevice* d = devices_.load(); d; d = d->next) {
    if (d->remoteIP == remoteIP) return d;
  }
  return nullptr;
}

void Worker::link(std::unique_ptr<ETSDevice> d) {
  d->next = devices_.load();
  const bool first = !d->next;
  devices_.store(d.release());
  if (first) wake();
}

int32_t Worker::remove(QvCErrorListPool& errors, ETSDevice* d) {
  if (devices_.load() == d) {
    devices_.store(d->next);
  } else {
    for (ETSDevice* p = devices_.load(); p; p = p->next) {
      if (p->next == d) {
        p->next = d->next;
        break;
      }
    }
  }
  const std::unique_ptr<ETSDevice> owned(d);
  park();
  const bool deleted = getETSShmem().deleteTSEntry(errors, d->handle);
  const bool removed = qv::ptp::QVPTP_removeClock(errors, d->remoteIP) == 0;
  resume();
  return deleted && removed ? 0 : -1;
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
  const qv::frame::Reporter report(errors, "QVETS_init");
  if (g_worker.running()) return 0;
  QvCETSShmem& table = getETSShmem();
  if (table.init(errors, kSlots, true)) {
    if (!g_worker.open()) {
      report(QvEGenericError::kOutOfMemory);
    } else if (qv::ptp::QVPTP_init(errors) == 0) {
      if (g_worker.start(errors)) return 0;
      qv::ptp::QVPTP_deinit(errors);
    }
  }
  table.deinit(errors);
  g_worker.destroy();
  return -1;
}

QV_EXPORT int32_t QVETS_initAP(QvCErrorListPool& errors) {
  if (g_worker.running()) return 0;
  return getETSShmem().init(errors, kSlots, false) ? 0 : -1;
}

QV_EXPORT int32_t QVETS_deinitAP(QvCErrorListPool& errors) {
  if (g_worker.running()) return 0;
  return getETSShmem().deinit(errors) ? 0 : -1;
}

QV_EXPORT int32_t QVETS_deinit(QvCErrorListPool& errors) {
  const qv::frame::Reporter report(errors, "QVETS_deinit");
  if (!g_worker.running()) return -1;
  if (g_worker.hasDevices()) {
    qv::ReportingLock lock = g_worker.lockDevices(report);
    if (lock.locked()) {
      while (ETSDevice* d = g_worker.first()) g_worker.remove(errors, d);
    }
  }
  getETSShmem().deinit(errors);
  qv::ptp::QVPTP_deinit(errors);

  g_worker.close();
  const bool stopped = g_worker.stop(kTerminationWaitMs);
  g_worker.destroy();  // nothing while a worker that did not end may still wait
  return stopped ? 0 : -1;
}

QV_EXPORT int32_t QVETS_run(QvCErrorListPool& /*errors*/) { return g_worker.run(); }

QV_EXPORT int32_t QVETS_connectDevice(QvCErrorListPool& errors, uint32_t remoteIP,
                                      uint32_t& handle) {
  const qv::frame::Reporter report(errors, "QVETS_connectDevice");
  qv::ReportingLock lock = g_worker.lockDevices(report);
  if (!lock.locked()) return -1;
  int32_t result = -1;
  if (ETSDevice* known = g_worker.findAddress(remoteIP)) {
    ++known->refCount;
    handle = known->handle;
    result = 0;
  } else if (std::unique_ptr<ETSDevice> d{new (std::nothrow) ETSDevice{}}; !d) {
    report(QvEGenericError::kOutOfMemory);
  } else {
    // The slot first: a clock once linked may only go while the worker is
    // parked, so nothing after adding it may fail.
    QvCETSShmem& table = getETSShmem();
    const uint32_t slot = table.createTSEntry(errors, remoteIP);
    if (slot != 0 && qv::ptp::QVPTP_addClock(errors, remoteIP) != 0) {
      table.deleteTSEntry(errors, slot);
    } else if (slot != 0) {
      *d = {remoteIP, slot, 1, nullptr};
      g_worker.link(std::move(d));
      handle = slot;
      result = 0;
    }
  }
  if (!lock.unlock()) return -1;
  return result;
}

QV_EXPORT int32_t QVETS_disconnectDevice(QvCErrorListPool& errors, uint32_t handle) {
  const qv::frame::Reporter report(errors, "QVETS_disconnectDevice");
  if (!g_worker.hasDevices()) {
    report(kInvalidHandle, "%d", static_cast<int>(handle));
    return -1;
  }
  qv::ReportingLock lock = g_worker.lockDevices(report);
  if (!lock.locked()) return -1;
  ETSDevice* d = g_worker.findHandle(handle);
  int32_t result = -1;
  if (d && d->refCount >= 2) {
    --d->refCount;
    result = 0;
  } else if (d) {
    result = g_worker.remove(errors, d);
  }
  if (!lock.unlock()) return -1;
  if (!d) {
    report(kInvalidHandle, "%d", static_cast<int>(handle));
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
  const qv::frame::Reporter report(errors, "QVETS_reconnectRequired");
  qv::ReportingLock lock = g_worker.lockDevices(report);
  if (!lock.locked()) return 0;
  unsigned char result = 0;
  if (const ETSDevice* d = g_worker.findHandle(handle)) {
    result = qv::ptp::QVPTP_reconnectRequired(d->remoteIP) ? 1 : 0;
  } else {
    report(kInvalidHandle, "%d", static_cast<int>(handle));
  }
  if (!lock.unlock()) return 0;
  return result;
}
