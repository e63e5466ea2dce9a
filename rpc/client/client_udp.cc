// The UDP client transport: one datagram per call, sent again after every
// retry interval without a reply until the total time-out is used up.
#include "frame/owners.h"
#include "net/ipv4.h"
#include "net/socket.h"
#include "rpc/client/client_internal.h"

#include <QvONCRPC/pmap.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::rpc::client {
namespace {

// One allocation: this record, then the receive buffer, then the send
// buffer.
struct UdpClientPrivate {
  QvSocket socket;
  int32_t ownsSocket;
  sockaddr_in server;
  uint32_t serverLength;
  rpc_timeval retry;
  rpc_timeval total;  // tv_usec -1: not set, the call's time-out applies
  RpcError error;
  // The receive time-out set on a socket of its own (left blocking); a
  // given socket is never changed, its receives wait for readable first.
  qv::net::ReceiveTimeout receiveTimeout;
  XdrStream encoder;  // over the send buffer
  uint32_t headerEnd;
  uint32_t sendSize;
  char* sendBuffer;
  uint32_t receiveSize;

  char* receiveBuffer() { return reinterpret_cast<char*>(this + 1); }
};

UdpClientPrivate* privateOf(CLIENT* client) {
  return static_cast<UdpClientPrivate*>(client->privateData);
}

bool sameSender(const sockaddr_in& from, uint32_t fromLength, const sockaddr_in& server) {
  return fromLength >= sizeof from && from.sin_family == AF_INET &&
         from.sin_port == server.sin_port && from.sin_addr.s_addr == server.sin_addr.s_addr;
}

RpcStatus fail(UdpClientPrivate* p, RpcStatus status, int32_t errorNumber) {
  p->error.status = status;
  p->error.errorNumber = errorNumber;
  return status;
}

enum class Wait { kReply, kSilent, kFailed };

// Waits up to one retry interval for a datagram from the server that
// carries the current xid; its length in *length. Datagrams from other
// senders, shorter than an xid or with another xid are dropped without
// extending the interval, so a stream of them cannot hold the call.
Wait awaitReply(UdpClientPrivate* p, int64_t intervalUs, long* length) {
  const qv::net::Deadline interval = qv::net::Deadline::after(intervalUs > 0 ? intervalUs : 0);
  for (;;) {
    sockaddr_in from{};
    uint32_t fromLength = sizeof from;
    const long received = qv::net::receiveFromWithin(
        p->socket, p->receiveBuffer(), p->receiveSize, reinterpret_cast<sockaddr*>(&from),
        &fromLength, interval, p->ownsSocket ? &p->receiveTimeout : nullptr);
    if (received < 0) {
      if (qv::net::isWouldBlock(errno)) return Wait::kSilent;
      if (qv::net::classify(qv::net::Call::kTransfer, errno) == qv::net::Outcome::kRetry) continue;
      fail(p, RpcCantReceive, errno);
      return Wait::kFailed;
    }
    if (received < 4 || !sameSender(from, fromLength, p->server) ||
        std::memcmp(p->receiveBuffer(), p->sendBuffer, 4) != 0) {
      if (interval.passed()) return Wait::kSilent;
      continue;
    }
    *length = received;
    return Wait::kReply;
  }
}

RpcStatus udpCall(CLIENT* client, uint32_t procedure, XdrFilter argumentFilter, void* arguments,
                  XdrFilter resultFilter, void* results, rpc_timeval timeout) {
  UdpClientPrivate* p = privateOf(client);
  XdrStream* encoder = &p->encoder;
  if (p->total.tv_usec != -1) timeout = p->total;
  const int64_t timeoutUs = toMicros(timeout);
  // A non-positive interval would never add up to the time-out: wait the
  // whole time-out once instead of resending without pause.
  const int64_t retryUs = toMicros(p->retry) > 0 ? toMicros(p->retry) : timeoutUs;
  int refreshes = 2;
  int64_t waitedUs = 0;

  for (;;) {
    const uint32_t datagramLength = encodeCallAfterHeader(
        client, encoder, p->sendBuffer, p->headerEnd, procedure, argumentFilter, arguments);
    if (datagramLength == 0) return fail(p, RpcCantEncodeArgs, 0);

    long replyLength = 0;
    for (;;) {
      // Its own socket is left blocking for its receives; its sends still
      // never wait. A given socket sends in the mode it came in.
      const long sent = qv::net::sendTo(p->socket, p->sendBuffer, datagramLength,
                                        reinterpret_cast<const sockaddr*>(&p->server),
                                        p->serverLength,
                                        p->ownsSocket ? qv::net::kDontWait : qv::net::kNone);
      if (sent != static_cast<long>(datagramLength)) {
        return fail(p, RpcCantSend, sent < 0 ? errno : EMSGSIZE);
      }
      if (isZero(timeout)) return fail(p, RpcTimedOut, 0);
      const Wait outcome = awaitReply(p, retryUs, &replyLength);
      if (outcome == Wait::kFailed) return p->error.status;
      if (outcome == Wait::kReply) break;
      waitedUs += retryUs;
      if (waitedUs >= timeoutUs) return fail(p, RpcTimedOut, 0);
    }

    if (!settleWholeReply(client->auth, p->receiveBuffer(), static_cast<uint32_t>(replyLength),
                          resultFilter, results, &p->error, &refreshes)) {
      return p->error.status;
    }
  }
}

void udpAbort(CLIENT*) {}

void udpGetError(CLIENT* client, RpcError* error) { *error = privateOf(client)->error; }

int32_t udpFreeResults(CLIENT* client, XdrFilter resultFilter, void* results) {
  return freeResultsThrough(&privateOf(client)->encoder, resultFilter, results);
}

void udpDestroy(CLIENT* client) {
  UdpClientPrivate* p = privateOf(client);
  destroyTransport(client, p->socket, p->ownsSocket != 0, &p->encoder);
}

int32_t udpControl(CLIENT* client, uint32_t request, void* data) {
  UdpClientPrivate* p = privateOf(client);
  if (data == nullptr) return 0;
  switch (request) {
    case CLNT_SET_TIMEOUT:
      p->total = *static_cast<const rpc_timeval*>(data);
      return 1;
    case CLNT_GET_TIMEOUT:
      *static_cast<rpc_timeval*>(data) = p->total;
      return 1;
    case CLNT_GET_SERVER_ADDR:
      std::memcpy(data, &p->server, sizeof p->server);
      return 1;
    case CLNT_SET_RETRY_TIMEOUT:
      p->retry = *static_cast<const rpc_timeval*>(data);
      return 1;
    case CLNT_GET_RETRY_TIMEOUT:
      *static_cast<rpc_timeval*>(data) = p->retry;
      return 1;
    default:
      return controlCommon(request, data, p->sendBuffer, p->socket, &p->server);
  }
}

constexpr ClientOps kUdpOps = {udpCall,    udpAbort,   udpGetError,
                               udpFreeResults, udpDestroy, udpControl};

void outOfMemory() {
  rpc_diagnostic("clntudp_create: out of memory\n");
  setCreateError(RpcSystemError, ENOMEM);
}

}  // namespace
}  // namespace qv::rpc::client

using namespace qv::rpc::client;

CLIENT* clntudp_bufcreate(sockaddr_in* address, uint32_t program, uint32_t version,
                          rpc_timeval retry, int* socket, uint32_t sendSize,
                          uint32_t receiveSize) {
  qv::UniqueMalloc<CLIENT> client(static_cast<CLIENT*>(std::malloc(sizeof(CLIENT))));
  const uint64_t sendBytes = (static_cast<uint64_t>(sendSize) + 3) & ~uint64_t{3};
  const uint64_t receiveBytes = (static_cast<uint64_t>(receiveSize) + 3) & ~uint64_t{3};
  qv::UniqueMalloc<UdpClientPrivate> p;
  if (client && sendBytes <= UINT32_MAX && receiveBytes <= UINT32_MAX) {
    p.reset(static_cast<UdpClientPrivate*>(
        std::malloc(sizeof(UdpClientPrivate) + sendBytes + receiveBytes)));
  }
  if (!client || !p) {
    outOfMemory();
    return nullptr;
  }
  std::memset(p.get(), 0, sizeof *p);
  p->socket = kQvInvalidSocket;

  if (!lookUpPortIfUnset(address, program, version, PMAP_PROTOCOL_UDP)) return nullptr;
  p->server = *address;
  p->serverLength = sizeof p->server;
  p->retry = retry;
  p->total = {-1, -1};
  p->sendSize = static_cast<uint32_t>(sendBytes);
  p->receiveSize = static_cast<uint32_t>(receiveBytes);
  p->sendBuffer = p->receiveBuffer() + receiveBytes;

  // Each call encodes from headerEnd on, after the header kept in place.
  p->headerEnd = encodeCallHeader(p->sendBuffer, p->sendSize, program, version);
  if (p->headerEnd == 0) return nullptr;
  xdrmem_create(&p->encoder, p->sendBuffer, p->sendSize, XdrEncode);

  if (*socket == RPC_NEW_SOCKET) {
    qv::UniqueSocket made(qv::net::open(qv::net::Kind::kUdp));
    if (!made) {
      setCreateError(RpcSystemError, errno);
      return nullptr;
    }
    rpc_bind_any_port(static_cast<int>(made.get()), nullptr);
    // A socket of its own is connected to the server, so the host's report
    // of a closed port (ICMP port unreachable) ends a call at once with
    // ECONNREFUSED instead of after its time-out. Replies from elsewhere are
    // dropped either way. Where the connect is refused (a broadcast address)
    // the socket stays unconnected.
    qv::net::connectWithin(made.get(), reinterpret_cast<const sockaddr*>(&p->server),
                           sizeof p->server, 0);
    p->socket = made.release();
    p->ownsSocket = 1;
    *socket = static_cast<int>(p->socket);
  } else {
    p->socket = *socket;
    p->ownsSocket = 0;
  }

  client->ops = &kUdpOps;
  client->privateData = p.release();
  client->auth = authnone_create();
  return client.release();
}

CLIENT* clntudp_create(sockaddr_in* address, uint32_t program, uint32_t version,
                       rpc_timeval retry, int* socket) {
  return clntudp_bufcreate(address, program, version, retry, socket, UDP_DEFAULT_BUFSIZE,
                           UDP_DEFAULT_BUFSIZE);
}
