// The UDP service transport: one call per datagram, one reply datagram.
#include "rpc/server/svc_udp.h"

#include "frame/owners.h"
#include "net/ipv4.h"
#include "net/socket.h"
#include "rpc/server/transport_steps.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/svc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::rpc::server {
namespace {

static_assert(sizeof(svc_sockaddr_in) == sizeof(sockaddr_in));
static_assert(offsetof(svc_sockaddr_in, sin_port) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(svc_sockaddr_in, sin_addr) == offsetof(sockaddr_in, sin_addr));

UdpServicePrivate* privateOf(SVCXPRT* transport) {
  return static_cast<UdpServicePrivate*>(transport->private2);
}

int32_t udpReceive(SVCXPRT* transport, rpc_msg* message) {
  UdpServicePrivate* udp = privateOf(transport);
  sockaddr_in sender{};
  uint32_t senderLength = sizeof sender;
  // Non-blocking: a datagram that poll reported may be gone (a bad
  // checksum is only found on reading), and serving must never stall.
  const long received =
      net::receiveFrom(transport->socket, transport->private1, udp->ioSize,
                       reinterpret_cast<sockaddr*>(&sender), &senderLength, net::kDontWait);
  if (received < kMinCallBytes) return 0;
  std::memcpy(&transport->remoteAddress, &sender, sizeof transport->remoteAddress);
  transport->addressLength = static_cast<int32_t>(senderLength);
  return decodeWholeCall(&udp->stream, transport->private1, received, message, &udp->xid) ? 1 : 0;
}

TransportStatus udpStatus(SVCXPRT*) { return TransportIdle; }

int32_t udpGetArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return decodeArguments(&privateOf(transport)->stream, filter, object);
}

int32_t udpReply(SVCXPRT* transport, rpc_msg* message) {
  UdpServicePrivate* udp = privateOf(transport);
  const uint32_t length =
      encodeWholeReply(&udp->stream, transport->private1, udp->ioSize, message, udp->xid);
  if (length == 0) return 0;
  const long sent = net::sendTo(transport->socket, transport->private1, length,
                                reinterpret_cast<const sockaddr*>(&transport->remoteAddress),
                                static_cast<uint32_t>(transport->addressLength));
  return sent == static_cast<long>(length) ? 1 : 0;
}

int32_t udpFreeArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return releaseArguments(&privateOf(transport)->stream, filter, object);
}

void udpDestroy(SVCXPRT* transport) {
  UdpServicePrivate* udp = privateOf(transport);
  xprt_unregister(transport);
  qv::UniqueSocket(transport->socket).reset();
  if (udp->stream.ops != nullptr && udp->stream.ops->destroy != nullptr) {
    udp->stream.ops->destroy(&udp->stream);
  }
  std::free(transport->private1);
  std::free(udp);
  std::free(transport);
}

constexpr ServiceTransportOps kUdpOps = {udpReceive, udpStatus, udpGetArgs,
                                         udpReply,   udpFreeArgs, udpDestroy};

}  // namespace

bool isUdpTransport(const SVCXPRT* transport) {
  return transport != nullptr && transport->ops == &kUdpOps;
}

uint32_t udpCallXid(const SVCXPRT* transport) {
  return static_cast<const UdpServicePrivate*>(transport->private2)->xid;
}

void setUdpCallXid(SVCXPRT* transport, uint32_t xid) { privateOf(transport)->xid = xid; }

}  // namespace qv::rpc::server

using namespace qv::rpc::server;

extern "C" {

QV_EXPORT SVCXPRT* svcudp_bufcreate(int64_t socket, uint32_t sendSize, uint32_t receiveSize) {
  qv::UniqueSocket made;
  if (socket == RPC_NEW_SOCKET) {
    made.reset(qv::net::open(qv::net::Kind::kUdp));
    if (!made) {
      std::perror("svcudp_create: socket creation problem");
      return nullptr;
    }
    socket = made.get();
  }
  // A socket that is bound already keeps its address (this bind fails).
  rpc_bind_any_port(static_cast<int>(socket), nullptr);
  qv::net::Endpoint local;
  if (qv::net::localEndpoint(socket, &local) != 0) {
    std::perror("svcudp_create - cannot getsockname");
    return nullptr;
  }
  const uint64_t larger = sendSize > receiveSize ? sendSize : receiveSize;
  const uint64_t ioSize = (larger + 3) / 4 * 4;
  qv::UniqueMalloc<SVCXPRT> transport(static_cast<SVCXPRT*>(std::calloc(1, sizeof(SVCXPRT))));
  qv::UniqueMalloc<UdpServicePrivate> udp(
      static_cast<UdpServicePrivate*>(std::calloc(1, sizeof(UdpServicePrivate))));
  qv::UniqueMalloc<void> buffer(ioSize <= UINT32_MAX ? std::malloc(ioSize ? ioSize : 1) : nullptr);
  if (transport == nullptr || udp == nullptr || buffer == nullptr) {
    rpc_diagnostic("svcudp_create: out of memory\n");
    return nullptr;
  }
  udp->ioSize = static_cast<uint32_t>(ioSize);
  xdrmem_create(&udp->stream, buffer.get(), udp->ioSize, XdrDecode);
  transport->socket = socket;
  transport->port = local.port;
  transport->ops = &kUdpOps;
  transport->verifier.body = udp->verifierBody;
  transport->private1 = buffer.get();
  transport->private2 = udp.get();
  if (!xprt_register(transport.get())) return nullptr;
  made.release();
  buffer.release();
  udp.release();
  return transport.release();
}

QV_EXPORT SVCXPRT* svcudp_create(int32_t socket) {
  return svcudp_bufcreate(socket, UDP_DEFAULT_BUFSIZE, UDP_DEFAULT_BUFSIZE);
}

}  // extern "C"
