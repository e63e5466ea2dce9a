// Inside the server side: lookups in the transport and service registries,
// and listeners whose watching is paused for a while.
#ifndef QV_RPC_SERVER_REGISTRY_H
#define QV_RPC_SERVER_REGISTRY_H

#include <QvONCRPC/svc.h>

#include <cstdint>

struct QvFdSet;

namespace qv::rpc::server {

// The transport registered under socket, or null.
SVCXPRT* transportFor(int64_t socket);

// Entries of the transport table (0 before the first registration).
uint32_t transportTableCapacity();

// The outcome of looking up (program, version) in the service registry:
// the dispatch function of the exact pair, else whether other versions of
// the program exist and their range (unsigned, lowest 0xFFFFFFFF and
// highest 0 when none).
struct ServiceMatch {
  SvcDispatch dispatch;
  bool programKnown;
  uint32_t low;
  uint32_t high;
};
ServiceMatch findService(uint32_t program, uint32_t version);

// Leaves transport's socket out of the sockets svc_run waits on until the
// tick count reaches resumeTicks (a listener that cannot accept because the
// process has no descriptor left). Unregistering the transport ends the
// pause. Returns false when no pause slot is free.
bool pauseWatching(const SVCXPRT* transport, uint64_t resumeTicks);

// Ends a pause of transport's socket before its time.
void resumeWatching(const SVCXPRT* transport);

// Copies svc_fdset into set without the paused sockets; pauses that ended
// by now are dropped. *nextResume is the earliest tick at which a pause
// ends, or 0 when none is left.
void watchedSockets(QvFdSet* set, uint64_t now, uint64_t* nextResume);

}  // namespace qv::rpc::server

#endif
