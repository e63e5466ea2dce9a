// Inside the server side: the port mapper's CALLIT forwards. A forward
// never holds the serving loop: the call goes out to the local UDP service
// and the caller is answered when (and if) the service replies, while the
// loop serves others. Pending forwards are bounded; one whose service has
// not replied within 5 s is dropped (CALLIT failures stay silent). Each
// source address holds at most a share of them: a new forward of a source
// at its share replaces that source's oldest, and in a full table the
// oldest of the source holding the most makes room. Such drops go to the
// diagnostics (rpc_diagnostic), counted, at most one text a second.
#ifndef QV_RPC_SERVER_PMAP_FORWARD_H
#define QV_RPC_SERVER_PMAP_FORWARD_H

#include <QvONCRPC/svc.h>

#include <cstdint>

namespace qv::rpc::server {

// The encoders admit this many bytes of arguments and of results.
constexpr uint32_t kMaxForwardBytes = 9000;
constexpr int kMaxPendingForwards = 64;
constexpr int kForwardsPerSource = 16;
constexpr uint32_t kForwardSeconds = 5;

struct ForwardCall {
  uint32_t program;
  uint32_t version;
  uint32_t procedure;
  uint32_t port;  // of the service, host byte order
  const char* arguments;
  uint32_t length;
};

// Sends call for the request being served on transport (a UDP or TCP
// connection transport; others are not answered), making room as above
// when the caller's source or the table is at its bound.
void startForward(const svc_req* request, SVCXPRT* transport, const ForwardCall& call);

// For the run loop: drops the forwards that ran out of time (and the
// forwarding socket once none is left); the tick at which the next one
// runs out, 0 when none is pending.
uint64_t expireForwards(uint64_t now);

// Forwards pending now.
int pendingForwards();

}  // namespace qv::rpc::server

#endif
