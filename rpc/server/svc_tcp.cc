// The TCP service transport: a listener that accepts, and connection
// transports that read calls from and write replies to record streams.
#include "rpc/server/svc_tcp.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/svc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rpc/client/net.h"
#include "rpc/server/registry.h"

namespace qv::rpc::server {
namespace {

constexpr int kListenBacklog = 2;

TcpConnection* connectionOf(SVCXPRT* transport) {
  return static_cast<TcpConnection*>(transport->private1);
}

// ---- record stream callbacks -------------------------------------------------

int32_t readConnection(void* handle, void* buffer, int32_t length) {
  auto* transport = static_cast<SVCXPRT*>(handle);
  if (qv::rpc::net::waitReadable(transport->socket, kConnectionWaitUs) > 0) {
    // A hang-up polls as readable; the receive then gives 0 or an error.
    const long received =
        QvNRtosAbstraction::recv(transport->socket, buffer, static_cast<size_t>(length), 0);
    if (received > 0) return static_cast<int32_t>(received);
  }
  connectionOf(transport)->status = TransportDied;
  return -1;
}

// A peer that sends calls but never reads its replies fills the socket's
// send buffer; waiting for room without limit would stall every client.
int32_t writeConnection(void* handle, const void* data, int32_t length) {
  auto* transport = static_cast<SVCXPRT*>(handle);
  if (length <= 0) return length;
  const char* next = static_cast<const char*>(data);
  int32_t left = length;
  while (left > 0) {
    const long sent = qv::rpc::net::sendNow(transport->socket, next, static_cast<size_t>(left));
    if (sent > 0) {
      next += sent;
      left -= static_cast<int32_t>(sent);
      continue;
    }
    if (sent < 0 && qv::rpc::net::wouldBlock() &&
        qv::rpc::net::waitWritable(transport->socket, kConnectionWaitUs) > 0) {
      continue;
    }
    connectionOf(transport)->status = TransportDied;
    return -1;
  }
  return length;
}

// ---- connection transport -----------------------------------------------------

int32_t connectionReceive(SVCXPRT* transport, rpc_msg* message) {
  TcpConnection* connection = connectionOf(transport);
  connection->stream.op = XdrDecode;
  if (!xdrrec_skiprecord(&connection->stream)) return 0;
  if (!xdr_callmsg(&connection->stream, message)) return 0;
  connection->xid = message->xid;
  return 1;
}

TransportStatus connectionStatus(SVCXPRT* transport) {
  TcpConnection* connection = connectionOf(transport);
  if (connection->status == TransportDied) return TransportDied;
  const bool drained = xdrrec_eof(&connection->stream) != 0;
  // Discarding the rest of the record may have read and failed.
  if (connection->status == TransportDied) return TransportDied;
  return drained ? TransportIdle : TransportMoreRequests;
}

int32_t connectionGetArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return filter(&connectionOf(transport)->stream, object, XDR_NO_BOUND);
}

int32_t connectionReply(SVCXPRT* transport, rpc_msg* message) {
  TcpConnection* connection = connectionOf(transport);
  connection->stream.op = XdrEncode;
  message->xid = connection->xid;
  const int32_t encoded = xdr_replymsg(&connection->stream, message);
  const int32_t sent = xdrrec_endofrecord(&connection->stream, 1);
  return encoded && sent ? 1 : 0;
}

int32_t connectionFreeArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  XdrStream* stream = &connectionOf(transport)->stream;
  stream->op = XdrFree;
  return filter(stream, object, XDR_NO_BOUND);
}

void connectionDestroy(SVCXPRT* transport) {
  TcpConnection* connection = connectionOf(transport);
  xprt_unregister(transport);
  QvNRtosAbstraction::closesocket(transport->socket);
  if (connection->stream.ops != nullptr && connection->stream.ops->destroy != nullptr) {
    connection->stream.ops->destroy(&connection->stream);
  }
  std::free(connection);
  std::free(transport);
}

constexpr ServiceTransportOps kConnectionOps = {connectionReceive,  connectionStatus,
                                                connectionGetArgs,  connectionReply,
                                                connectionFreeArgs, connectionDestroy};

SVCXPRT* makeConnection(QvSocket socket, uint32_t sendSize, uint32_t receiveSize) {
  auto* transport = static_cast<SVCXPRT*>(std::calloc(1, sizeof(SVCXPRT)));
  auto* connection = static_cast<TcpConnection*>(std::calloc(1, sizeof(TcpConnection)));
  if (transport != nullptr && connection != nullptr) {
    connection->status = TransportIdle;
    xdrrec_create(&connection->stream, sendSize, receiveSize, transport, readConnection,
                  writeConnection);
  }
  if (transport == nullptr || connection == nullptr || connection->stream.ops == nullptr) {
    rpc_diagnostic("svc_tcp: makefd_xprt: out of memory\n");
    std::free(connection);
    std::free(transport);
    return nullptr;
  }
  transport->socket = socket;
  transport->port = 0;
  transport->ops = &kConnectionOps;
  transport->verifier.body = connection->verifierBody;
  transport->private1 = connection;
  if (!xprt_register(transport)) {
    if (connection->stream.ops->destroy != nullptr) {
      connection->stream.ops->destroy(&connection->stream);
    }
    std::free(connection);
    std::free(transport);
    return nullptr;
  }
  return transport;
}

// ---- listening transport ------------------------------------------------------

TcpRendezvous* rendezvousOf(SVCXPRT* transport) {
  return static_cast<TcpRendezvous*>(transport->private1);
}

// Accepts one connection; there is never a request to serve here.
int32_t rendezvousReceive(SVCXPRT* transport, rpc_msg*) {
  TcpRendezvous* rendezvous = rendezvousOf(transport);
  sockaddr_in peer{};
  uint32_t peerLength = sizeof peer;
  const QvSocket socket = QvNRtosAbstraction::accept(
      transport->socket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  if (socket == kQvInvalidSocket) {
    // Without a free descriptor the pending connection stays queued and
    // the listener readable: stop watching it for a while rather than
    // spin, and keep serving the connections there are.
    if (qv::rpc::net::outOfDescriptors()) {
      uint32_t& backoff = rendezvous->backoffMs;
      backoff = backoff == 0 ? kFirstBackoffMs : backoff * 2;
      if (backoff > kLongestBackoffMs) backoff = kLongestBackoffMs;
      const uint64_t ticksPerMs = QvRtosAbstractionTime_getTicksPerSec() / 1000;
      pauseWatching(transport, QvRtosAbstractionTime_getTicks64() + backoff * ticksPerMs);
    }
    return 0;
  }
  rendezvous->backoffMs = 0;
  qv::rpc::net::setNoDelay(socket);
  SVCXPRT* connection = makeConnection(socket, rendezvous->sendSize, rendezvous->receiveSize);
  if (connection == nullptr) {
    QvNRtosAbstraction::closesocket(socket);
    return 0;
  }
  std::memcpy(&connection->remoteAddress, &peer, sizeof connection->remoteAddress);
  connection->addressLength = static_cast<int32_t>(peerLength);
  return 0;
}

TransportStatus rendezvousStatus(SVCXPRT*) { return TransportIdle; }

// No call ever arrives on the listener; fail instead of touching a stream
// it does not have.
int32_t rendezvousGetArgs(SVCXPRT*, XdrFilter, void*) { return 0; }
int32_t rendezvousReply(SVCXPRT*, rpc_msg*) { return 0; }
int32_t rendezvousFreeArgs(SVCXPRT*, XdrFilter, void*) { return 0; }

// The accepted connections stay.
void rendezvousDestroy(SVCXPRT* transport) {
  xprt_unregister(transport);
  QvNRtosAbstraction::closesocket(transport->socket);
  transport->port = 0;
  std::free(transport->private1);
  std::free(transport);
}

constexpr ServiceTransportOps kRendezvousOps = {rendezvousReceive,  rendezvousStatus,
                                                rendezvousGetArgs,  rendezvousReply,
                                                rendezvousFreeArgs, rendezvousDestroy};

}  // namespace
}  // namespace qv::rpc::server

using namespace qv::rpc::server;

extern "C" {

QV_EXPORT SVCXPRT* svctcp_create(int64_t socket, uint32_t sendSize, uint32_t receiveSize) {
  const bool owned = socket == RPC_NEW_SOCKET;
  if (owned) {
    socket = qv::rpc::net::tcpSocket();
    if (socket == kQvInvalidSocket) {
      std::perror("svctcp_.c - udp socket creation problem");
      return nullptr;
    }
  }
  auto giveUp = [&]() -> SVCXPRT* {
    if (owned) QvNRtosAbstraction::closesocket(socket);
    return nullptr;
  };
  // A socket that is bound already keeps its address (this bind fails).
  rpc_bind_any_port(static_cast<int>(socket), nullptr);
  sockaddr_in local{};
  if (qv::rpc::net::localAddress(socket, &local) != 0 ||
      QvNRtosAbstraction::listen(socket, kListenBacklog) != 0) {
    std::perror("svctcp_.c - cannot getsockname or listen");
    return giveUp();
  }
  // A connection that poll reported may be gone by the time it is taken;
  // accepting must then fail, not block the serving thread.
  QvNRtosAbstraction::setSocketMode(socket, false);
  auto* rendezvous = static_cast<TcpRendezvous*>(std::calloc(1, sizeof(TcpRendezvous)));
  auto* transport = static_cast<SVCXPRT*>(std::calloc(1, sizeof(SVCXPRT)));
  if (rendezvous == nullptr || transport == nullptr) {
    rpc_diagnostic("svctcp_create: out of memory\n");
    std::free(transport);
    std::free(rendezvous);
    return giveUp();
  }
  rendezvous->sendSize = sendSize;
  rendezvous->receiveSize = receiveSize;
  transport->socket = socket;
  transport->port = ntohs(local.sin_port);
  transport->ops = &kRendezvousOps;
  transport->verifier = _null_auth;
  transport->private1 = rendezvous;
  if (!xprt_register(transport)) {
    std::free(transport);
    std::free(rendezvous);
    return giveUp();
  }
  return transport;
}

}  // extern "C"
