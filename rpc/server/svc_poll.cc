// The poll array and select bit set views of the registered transports,
// and serving from a poll loop of the caller's own.
#include "rpc/server/svc_poll.h"

#include "net/socket.h"
#include "rpc/server/dispatch.h"
#include "rpc/server/pmap_forward.h"
#include "rpc/server/registry.h"
#include "rpc/server/svc_tcp.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/svc.h>

#include <memory>

namespace {

// Entries from svc_max_pollfd on are never read; below it a free one has
// fd -1.
SvcPollFd g_entries[SVC_FDSET_SIZE];

uint64_t bitOf(int64_t socket) { return uint64_t{1} << (socket % 64); }

}  // namespace

extern "C" {
QV_EXPORT SvcPollFd* svc_pollfd = g_entries;
QV_EXPORT int32_t svc_max_pollfd = 0;
QV_EXPORT SvcFdBits svc_classic_fdset = {};
QV_EXPORT int32_t svc_maxfd = -1;
}

namespace qv::rpc::server {

void watchDescriptor(int64_t socket) {
  if (socket < 0 || socket > INT32_MAX) return;
  int32_t free = -1;
  for (int32_t i = 0; i < svc_max_pollfd; ++i) {
    if (g_entries[i].fd == socket) return;
    if (free < 0 && g_entries[i].fd < 0) free = i;
  }
  if (free < 0) {
    // xprt_register admits no more transports than there are entries.
    if (svc_max_pollfd >= static_cast<int32_t>(SVC_FDSET_SIZE)) return;
    free = svc_max_pollfd++;
  }
  g_entries[free] = SvcPollFd{static_cast<int32_t>(socket), qv::net::kPollReadable, 0};
  if (socket < static_cast<int64_t>(SVC_FDBITS_SIZE)) {
    svc_classic_fdset.bits[socket / 64] |= bitOf(socket);
  }
  if (socket > svc_maxfd) svc_maxfd = static_cast<int32_t>(socket);
}

void unwatchDescriptor(int64_t socket) {
  int32_t highest = -1;
  for (int32_t i = 0; i < svc_max_pollfd; ++i) {
    if (g_entries[i].fd == socket) g_entries[i] = SvcPollFd{-1, 0, 0};
    if (g_entries[i].fd > highest) highest = g_entries[i].fd;
  }
  while (svc_max_pollfd > 0 && g_entries[svc_max_pollfd - 1].fd < 0) --svc_max_pollfd;
  if (socket >= 0 && socket < static_cast<int64_t>(SVC_FDBITS_SIZE)) {
    svc_classic_fdset.bits[socket / 64] &= ~bitOf(socket);
  }
  svc_maxfd = highest;
}

}  // namespace qv::rpc::server

using namespace qv::rpc::server;

extern "C" {

QV_EXPORT void svc_getreq_common(int32_t descriptor) {
  const int64_t socket = descriptor;
  serveSockets(&socket, 1);
}

QV_EXPORT void svc_getreq_poll(SvcPollFd* entries, int32_t ready) {
  // Serving changes the registry (connections come and go); the count is
  // taken before. A descriptor served here that is not ready reads nothing:
  // every transport reads without waiting.
  const int32_t count = svc_max_pollfd;
  int32_t seen = 0;
  for (int32_t i = 0; entries != nullptr && i < count && seen < ready; ++i) {
    const SvcPollFd entry = entries[i];
    if (entry.fd < 0 || entry.revents == 0) continue;
    ++seen;
    const int64_t socket = entry.fd;
    if (entry.revents & qv::net::kPollInvalid) {
      xprt_unregister(transportFor(socket));
      continue;
    }
    bool serve = (entry.revents & ~qv::net::kPollWritable) != 0;
    if ((entry.revents & qv::net::kPollWritable) && sendQueuedReplies(socket)) serve = true;
    if (serve) serveSockets(&socket, 1);
  }

  // What svc_run does between its waits.
  const uint64_t now = QvRtosAbstractionTime_getTicks64();
  closeExpiredConnections(now);
  expireForwards(now);
  auto queued = std::make_unique<QvFdSet>();
  queued->count = 0;
  connectionsWithQueuedReplies(queued.get());
  for (int32_t i = 0; i < svc_max_pollfd; ++i) {
    if (g_entries[i].fd < 0) continue;
    g_entries[i].events = qv::net::kPollReadable;
    for (uint32_t q = 0; q < queued->count; ++q) {
      if (queued->sockets[q] == g_entries[i].fd) g_entries[i].events |= qv::net::kPollWritable;
    }
  }
}

}  // extern "C"
