// The run loop and its stop request.
//
// Closing a descriptor does not wake a thread that polls it, so the loop
// watches a wake descriptor of its own in svc_fdset; a stop signals it. The
// loop that sees the signal closes and forgets it, and the next svc_run
// makes a new one.
#include "frame/owners.h"
#include "net/socket.h"
#include "net/wake.h"
#include "rpc/server/dispatch.h"
#include "rpc/server/pmap_forward.h"
#include "rpc/server/registry.h"
#include "rpc/server/svc_tcp.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/svc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

using namespace qv::rpc::server;

namespace {

// Guards g_stopWake: the one datum shared with the stopping thread.
QvMutex g_stopMutex = nullptr;
qv::net::Wake g_stopWake;

class StopLock : public qv::MutexGuard {
 public:
  StopLock() : qv::MutexGuard(&g_stopMutex) {}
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
  if (g_stopWake) return g_stopWake.socket();
  qv::net::Wake wake = qv::net::Wake::make();
  if (!wake) {
    // No UDP socket is made here (the wake is an eventfd), but the words are
    // those established servers print for this failure; logs and scripts
    // match them, so they stay.
    std::perror("svc_run: - udp socket creation problem");
    return kQvInvalidSocket;
  }
  if (svc_fdset.count >= SVC_FDSET_SIZE) {
    std::perror("svc_run: - too many sockets");
    return kQvInvalidSocket;  // the new wake closes on leaving
  }
  svc_fdset.sockets[svc_fdset.count++] = wake.socket();
  g_stopWake = std::move(wake);
  return g_stopWake.socket();
}

// wake is g_stopWake's descriptor: only run loops replace it, and the loop
// that saw it signalled is the one forgetting it.
void forgetStopWake(QvSocket wake) {
  StopLock lock;
  unwatch(wake);
  g_stopWake.reset();
}

}  // namespace

extern "C" {

QV_EXPORT void svc_run(void) {
  static_assert(sizeof(QvFdSet) == sizeof(SvcFdSet));
  // Two sets of 32 KiB each: off the stack of whatever thread runs this.
  auto ready = std::make_unique<QvFdSet>();
  auto writable = std::make_unique<QvFdSet>();
  QvSocket wake = kQvInvalidSocket;
  for (;;) {
    // Taken under the lock only when it changed (first use, or a run
    // called from a dispatch forgot it): run loops alone write
    // g_stopWake, so this thread reads its own value without the lock.
    if (wake == kQvInvalidSocket || wake != g_stopWake.socket()) {
      wake = stopWake();
      if (wake == kQvInvalidSocket) return;
    }
    const uint64_t now = QvRtosAbstractionTime_getTicks64();
    // The earliest of: a connection is due to close, a port mapper forward
    // runs out of time, a paused listener resumes. Closing comes first:
    // the sets must not hold a closed socket.
    const uint64_t closing[] = {closeExpiredConnections(now), expireForwards(now)};
    uint64_t due = 0;
    watchedSockets(ready.get(), now, &due);
    for (const uint64_t next : closing) {
      if (next != 0 && (due == 0 || next < due)) due = next;
    }
    connectionsWithQueuedReplies(writable.get());
    long timeoutUs = -1;
    if (due != 0) {
      const uint64_t perUs = QvRtosAbstractionTime_getTicksPerSec() / 1000000;
      timeoutUs = due <= now ? 0 : static_cast<long>((due - now) / (perUs ? perUs : 1)) + 1;
    }
    const int count = qv::net::select(
        ready.get(), writable->count != 0 ? writable.get() : nullptr, nullptr, timeoutUs);
    if (count < 0) {
      std::perror("svc_run: - select failed");
      return;
    }
    if (QvNRtosAbstraction::fdIsSet(wake, ready.get())) {
      forgetStopWake(wake);
      return;
    }
    if (count == 0) continue;
    // A connection whose queue drained may hold whole calls already.
    for (uint32_t i = 0; i < writable->count; ++i) {
      const int64_t socket = writable->sockets[i];
      if (sendQueuedReplies(socket) && !QvNRtosAbstraction::fdIsSet(socket, ready.get())) {
        serveSockets(&socket, 1);
      }
    }
    serveSockets(ready->sockets, ready->count);
  }
}

QV_EXPORT void svc_run_stop(void) {
  StopLock lock;
  if (g_stopWake) g_stopWake.signal();
}

}  // extern "C"
