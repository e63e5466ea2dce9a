// CALLIT forwards of the embedded port mapper (see pmap_forward.h).
#include "rpc/server/pmap_forward.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/svc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/owners.h"
#include "net/host.h"
#include "net/ipv4.h"
#include "net/socket.h"
#include "rpc/server/registry.h"
#include "rpc/server/svc_tcp.h"
#include "rpc/server/svc_udp.h"

namespace qv::rpc::server {
namespace {

// A call header with the largest credential, then the arguments.
constexpr uint32_t kDatagramBytes = kMaxForwardBytes + 2 * RPC_MAX_AUTH_BYTES + 64;

struct Pending {
  bool used;
  uint64_t started;      // order of the forwards: lower is older
  uint32_t xid;          // of the forwarded call
  uint32_t servicePort;  // host byte order
  SVCXPRT* origin;       // where the CALLIT came in, and its socket
  int64_t originSocket;
  uint32_t callerXid;
  svc_sockaddr_in caller;
  int32_t callerLength;
  uint64_t deadline;
};

Pending g_pending[kMaxPendingForwards];
int g_pendingCount = 0;
uint64_t g_lastStarted = 0;
SVCXPRT* g_forwarder = nullptr;  // the socket forwards go out on and replies come back to
uint32_t g_lastXid = 0;

// Forwards dropped to make room since the last report, and when that was.
struct Drops {
  uint32_t overShare;
  uint32_t tableFull;
  uint32_t lastSource;  // network byte order
  uint64_t reported;    // tick of the last report; 0 none yet
};
Drops g_drops{};

// call_result: the service's port, then the results as counted bytes.
struct Results {
  uint32_t port;
  uint32_t length;
  uint32_t datagramLength;  // the results are the rest of the reply datagram
  char bytes[kMaxForwardBytes];
};

int32_t xdrRestOfDatagram(XdrStream* stream, void* object, uint32_t) {
  auto* results = static_cast<Results*>(object);
  const uint32_t position = stream->ops->getPosition(stream);
  if (position > results->datagramLength ||
      results->datagramLength - position > kMaxForwardBytes) {
    return 0;
  }
  results->length = results->datagramLength - position;
  return xdr_opaque(stream, results->bytes, results->length);
}

int32_t xdrCallResult(XdrStream* stream, void* object, uint32_t) {
  auto* results = static_cast<Results*>(object);
  char* bytes = results->bytes;
  return xdr_u_long(stream, &results->port) &&
         xdr_bytes(stream, &bytes, &results->length, kMaxForwardBytes);
}

// Answers the CALLIT as if it were the request being served on its
// transport, which serves others meanwhile.
void answer(const Pending& forward, Results* results) {
  SVCXPRT* origin = forward.origin;
  if (transportFor(forward.originSocket) != origin) return;  // gone meanwhile
  const svc_sockaddr_in address = origin->remoteAddress;
  const int32_t addressLength = origin->addressLength;
  if (isUdpTransport(origin)) {
    const uint32_t xid = udpCallXid(origin);
    origin->remoteAddress = forward.caller;
    origin->addressLength = forward.callerLength;
    setUdpCallXid(origin, forward.callerXid);
    svc_sendreply(origin, xdrCallResult, results);
    setUdpCallXid(origin, xid);
  } else if (isTcpConnection(origin)) {
    const uint32_t xid = tcpCallXid(origin);
    setTcpCallXid(origin, forward.callerXid);
    svc_sendreply(origin, xdrCallResult, results);
    setTcpCallXid(origin, xid);
  }
  origin->remoteAddress = address;
  origin->addressLength = addressLength;
}

void release(Pending* forward) {
  forward->used = false;
  --g_pendingCount;
}

uint32_t sourceOf(const Pending& forward) { return forward.caller.sin_addr.s_addr; }

// Hands the drops counted since the last report to the diagnostics, at
// most once a second: a flood must not turn into a flood of texts.
void reportDrops(uint64_t now) {
  if (g_drops.overShare == 0 && g_drops.tableFull == 0) return;
  const uint64_t second = QvRtosAbstractionTime_getTicksPerSec();
  if (g_drops.reported != 0 && now - g_drops.reported < second) return;
  char source[16] = "?";
  QvNRtosAbstraction::ipToString(g_drops.lastSource, source, sizeof source);
  char text[256];
  std::snprintf(text, sizeof text,
                "pmap CALLIT: pending forwards dropped, oldest first: %u of a source over its "
                "share of %d, %u for a full table of %d (last from %s)\n",
                g_drops.overShare, kForwardsPerSource, g_drops.tableFull, kMaxPendingForwards,
                source);
  rpc_diagnostic(text);
  g_drops = Drops{0, 0, 0, now};
}

void drop(Pending* forward, bool tableFull, uint64_t now) {
  ++(tableFull ? g_drops.tableFull : g_drops.overShare);
  g_drops.lastSource = sourceOf(*forward);
  release(forward);
  reportDrops(now);
}

// The oldest forward of the source with the most pending.
Pending* oldestOfBusiestSource() {
  Pending* victim = nullptr;
  int most = 0;
  for (Pending& p : g_pending) {
    if (!p.used) continue;
    int count = 0;
    for (const Pending& q : g_pending) count += q.used && sourceOf(q) == sourceOf(p);
    if (count > most || (count == most && victim != nullptr && p.started < victim->started)) {
      most = count;
      victim = &p;
    }
  }
  return victim;
}

// A free slot for a forward of the caller at source. A source over its
// share gives up its oldest forward; in a full table the source holding
// the most does. So a caller flooding CALLITs for a service that never
// answers holds at most its share, and the others' forwards find room.
Pending* slotFor(uint32_t source, uint64_t now) {
  Pending* unused = nullptr;
  Pending* oldestOfSource = nullptr;
  int fromSource = 0;
  for (Pending& p : g_pending) {
    if (!p.used) {
      unused = &p;
    } else if (sourceOf(p) == source) {
      ++fromSource;
      if (oldestOfSource == nullptr || p.started < oldestOfSource->started) oldestOfSource = &p;
    }
  }
  if (fromSource >= kForwardsPerSource) {
    drop(oldestOfSource, false, now);
    return oldestOfSource;
  }
  if (unused != nullptr) return unused;
  Pending* victim = oldestOfBusiestSource();
  drop(victim, true, now);
  return victim;
}

// A reply from the service a forward went to; anything else is dropped.
int32_t forwarderReceive(SVCXPRT* transport, rpc_msg*) {
  auto buffer = std::make_unique<unsigned char[]>(kDatagramBytes);
  sockaddr_in from{};
  uint32_t fromLength = sizeof from;
  const long received =
      qv::net::receiveFrom(transport->socket, buffer.get(), kDatagramBytes,
                           reinterpret_cast<sockaddr*>(&from), &fromLength, qv::net::kDontWait);
  if (received < 12) return 0;
  uint32_t xid = 0;
  std::memcpy(&xid, buffer.get(), sizeof xid);
  xid = ntohl(xid);
  Pending* forward = nullptr;
  for (Pending& p : g_pending) {
    if (p.used && p.xid == xid) forward = &p;
  }
  if (forward == nullptr || ntohs(from.sin_port) != forward->servicePort ||
      !qv::net::isLocalAddress(from.sin_addr.s_addr)) {
    return 0;
  }
  auto results = std::make_unique<Results>();
  results->port = forward->servicePort;
  results->datagramLength = static_cast<uint32_t>(received);
  char verifier[RPC_MAX_AUTH_BYTES];
  rpc_msg reply{};
  reply.reply.accepted.verf = _null_auth;
  reply.reply.accepted.verf.body = verifier;
  reply.reply.accepted.results.where = results.get();
  reply.reply.accepted.results.filter = xdrRestOfDatagram;
  XdrStream stream;
  xdrmem_create(&stream, buffer.get(), static_cast<uint32_t>(received), XdrDecode);
  const bool succeeded = xdr_replymsg(&stream, &reply) && reply.reply.stat == MSG_ACCEPTED &&
                         reply.reply.accepted.stat == SUCCESS;
  const Pending done = *forward;
  release(forward);
  if (succeeded) answer(done, results.get());
  return 0;
}

TransportStatus forwarderStatus(SVCXPRT*) { return TransportIdle; }
int32_t forwarderNoArgs(SVCXPRT*, XdrFilter, void*) { return 0; }
int32_t forwarderNoReply(SVCXPRT*, rpc_msg*) { return 0; }

void forwarderDestroy(SVCXPRT* transport) {
  xprt_unregister(transport);
  qv::UniqueSocket(transport->socket).reset();
  std::free(transport);
  if (g_forwarder == transport) g_forwarder = nullptr;
}

constexpr ServiceTransportOps kForwarderOps = {forwarderReceive, forwarderStatus,
                                               forwarderNoArgs,  forwarderNoReply,
                                               forwarderNoArgs,  forwarderDestroy};

SVCXPRT* forwarder() {
  if (g_forwarder != nullptr) return g_forwarder;
  qv::UniqueSocket socket(qv::net::open(qv::net::Kind::kUdp));
  qv::UniqueMalloc<SVCXPRT> transport(static_cast<SVCXPRT*>(std::calloc(1, sizeof(SVCXPRT))));
  if (!socket || transport == nullptr) return nullptr;
  transport->socket = socket.get();
  transport->ops = &kForwarderOps;
  transport->verifier = _null_auth;
  if (!xprt_register(transport.get())) return nullptr;
  socket.release();
  g_forwarder = transport.release();
  if (g_lastXid == 0) g_lastXid = static_cast<uint32_t>(QvRtosAbstractionTime_getTicks64()) | 1u;
  return g_forwarder;
}

uint64_t forwardTicks() {
  return uint64_t{kForwardSeconds} * QvRtosAbstractionTime_getTicksPerSec();
}

}  // namespace

void startForward(const svc_req* request, SVCXPRT* transport, const ForwardCall& call) {
  if (!isUdpTransport(transport) && !isTcpConnection(transport)) return;
  const uint64_t now = QvRtosAbstractionTime_getTicks64();
  expireForwards(now);
  if (call.port == 0 || call.port > UINT16_MAX) return;
  SVCXPRT* out = forwarder();
  if (out == nullptr) return;
  rpc_msg message{};
  message.xid = ++g_lastXid;
  message.direction = CALL;
  message.call.rpcvers = RPC_MSG_VERSION;
  message.call.prog = call.program;
  message.call.vers = call.version;
  message.call.proc = call.procedure;
  // The forwarded call carries the caller's AUTH_UNIX identity as it came.
  message.call.cred =
      request->credential.flavour == AUTH_UNIX ? request->credential : _null_auth;
  message.call.verf = _null_auth;
  auto buffer = std::make_unique<unsigned char[]>(kDatagramBytes);
  XdrStream stream;
  xdrmem_create(&stream, buffer.get(), kDatagramBytes, XdrEncode);
  if (!xdr_callmsg(&stream, &message) ||
      !xdr_opaque(&stream, const_cast<char*>(call.arguments), call.length)) {
    return;
  }
  sockaddr_in service{};
  service.sin_family = AF_INET;
  service.sin_port = htons(static_cast<uint16_t>(call.port));
  service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint32_t length = stream.ops->getPosition(&stream);
  const long sent = qv::net::sendTo(out->socket, buffer.get(), length,
                                    reinterpret_cast<const sockaddr*>(&service), sizeof service);
  if (sent != static_cast<long>(length)) return;
  uint32_t callerXid = 0;
  if (isUdpTransport(transport)) {
    callerXid = udpCallXid(transport);
  } else {
    callerXid = tcpCallXid(transport);
  }
  Pending* slot = slotFor(transport->remoteAddress.sin_addr.s_addr, now);
  *slot = Pending{true,
                  ++g_lastStarted,
                  message.xid,
                  call.port,
                  transport,
                  transport->socket,
                  callerXid,
                  transport->remoteAddress,
                  transport->addressLength,
                  now + forwardTicks()};
  ++g_pendingCount;
}

uint64_t expireForwards(uint64_t now) {
  uint64_t next = 0;
  // The run loop asks before every wait; with nothing pending (the usual
  // case) there is no table to walk.
  for (int i = 0; g_pendingCount != 0 && i < kMaxPendingForwards; ++i) {
    Pending& p = g_pending[i];
    if (!p.used) continue;
    if (p.deadline <= now) {
      release(&p);
    } else if (next == 0 || p.deadline < next) {
      next = p.deadline;
    }
  }
  if (g_pendingCount == 0 && g_forwarder != nullptr) g_forwarder->ops->destroy(g_forwarder);
  reportDrops(now);
  return next;
}

int pendingForwards() { return g_pendingCount; }

}  // namespace qv::rpc::server
