// The run loop and its stop request.
//
// Closing a descriptor does not wake a thread that polls it, so the loop
// watches a wake descriptor of its own in svc_fdset; a stop signals it. The
// loop that sees the signal closes and forgets it, and the next svc_run
// makes a new one.
#include "rpc/server/dispatch.h"
#include "rpc/server/registry.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/svc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace qv::rpc::server;

namespace {

// Guards g_stopWake: the one datum shared with the stopping thread.
QvMutex g_stopMutex = nullptr;
QvSocket g_stopWake = kQvInvalidSocket;

class StopLock {
 public:
  StopLock() { QvNRtosAbstraction::lockMutex(&g_stopMutex, -1); }
  ~StopLock() { QvNRtosAbstraction::unlockMutex(&g_stopMutex); }
  StopLock(const StopLock&) = delete;
  StopLock& operator=(const StopLock&) = delete;
};

void unwatch(QvSocket socket) {
  for (uint32_t i = 0; i < svc_fdset.count; ++i) {
    if (svc_fdset.sockets[i] != socket) continue;
    std::memmove(&svc_fdset.sockets[i], &svc_fdset.sockets[i + 1],
                 (svc_fdset.count - i - 1) * sizeof svc_fdset.sockets[0]);
    --svc_fdset.count;
    return;
  }
}

// The wake descriptor of this run, made and watched on first use; -1 after
// reporting why there is none.
QvSocket stopWake() {
  StopLock lock;
  if (g_stopWake != kQvInvalidSocket) return g_stopWake;
  const QvSocket wake = QvNRtosAbstraction::createWake();
  if (wake == kQvInvalidSocket) {
    std::perror("svc_run: - udp socket creation problem");
    return kQvInvalidSocket;
  }
  if (svc_fdset.count >= SVC_FDSET_SIZE) {
    QvNRtosAbstraction::closesocket(wake);
    std::perror("svc_run: - too many sockets");
    return kQvInvalidSocket;
  }
  svc_fdset.sockets[svc_fdset.count++] = wake;
  g_stopWake = wake;
  return wake;
}

void forgetStopWake(QvSocket wake) {
  StopLock lock;
  unwatch(wake);
  QvNRtosAbstraction::closesocket(wake);
  g_stopWake = kQvInvalidSocket;
}

}  // namespace

extern "C" {

QV_EXPORT void svc_run(void) {
  static_assert(sizeof(QvFdSet) == sizeof(SvcFdSet));
  QvFdSet ready;
  for (;;) {
    const QvSocket wake = stopWake();
    if (wake == kQvInvalidSocket) return;
    uint64_t nextResume = 0;
    const uint64_t now = QvRtosAbstractionTime_getTicks64();
    watchedSockets(&ready, now, &nextResume);
    long timeoutUs = -1;
    if (nextResume != 0) {
      const uint64_t perUs = QvRtosAbstractionTime_getTicksPerSec() / 1000000;
      timeoutUs = static_cast<long>((nextResume - now) / (perUs ? perUs : 1)) + 1;
    }
    const int count = QvNRtosAbstraction::select(&ready, nullptr, nullptr, timeoutUs);
    if (count < 0) {
      if (QvNRtosAbstraction::getErrorNo() == EINTR) continue;
      std::perror("svc_run: - select failed");
      return;
    }
    if (QvNRtosAbstraction::fdIsSet(wake, &ready)) {
      forgetStopWake(wake);
      return;
    }
    serveSockets(ready.sockets, ready.count);
  }
}

QV_EXPORT void svc_run_stop(void) {
  StopLock lock;
  if (g_stopWake != kQvInvalidSocket) QvNRtosAbstraction::signalWake(g_stopWake);
}

}  // extern "C"
