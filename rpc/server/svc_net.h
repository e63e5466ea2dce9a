// The server side's socket steps, in its own terms (sockaddr_in, errno of
// the last call), on the socket seam (net/); plus giving freed heap memory
// back to the system. Nothing here waits.
#ifndef QV_RPC_SERVER_SVC_NET_H
#define QV_RPC_SERVER_SVC_NET_H

#include "net/host.h"
#include "net/ipv4.h"
#include "net/socket.h"

#include <cstddef>
#include <cstdint>

namespace qv::rpc::server::net {

inline QvSocket udpSocket() { return qv::net::open(qv::net::Kind::kUdp); }
inline QvSocket tcpSocket() { return qv::net::open(qv::net::Kind::kTcp); }

// Segments go out at once: a reply is one send, nothing waits for an ACK.
inline int setNoDelay(QvSocket socket) {
  return qv::net::setOption(socket, qv::net::Option::kNoDelay, 1);
}

// The address the socket is bound to; 0, or -1 on failure.
inline int localAddress(QvSocket socket, sockaddr_in* address) {
  qv::net::Endpoint local;
  if (qv::net::localEndpoint(socket, &local) != 0) return -1;
  *address = qv::net::toSockaddr(local);
  return 0;
}

// What the socket holds, up to length bytes: the count, 0 when nothing is
// there yet, -1 when the peer closed or the receive failed.
inline long receiveNow(QvSocket socket, void* buffer, size_t length) {
  const long got = qv::net::receive(socket, buffer, length, qv::net::kDontWait);
  if (got > 0) return got;
  if (got < 0 && qv::net::classify(qv::net::Call::kTransfer, qv::net::lastError()) ==
                     qv::net::Outcome::kInProgress) {
    return 0;
  }
  return -1;
}

// One datagram: its length (cut to size), the sender in *from; -1 when
// none is queued or the receive failed.
inline long receiveDatagramNow(QvSocket socket, void* buffer, size_t size, sockaddr_in* from,
                               uint32_t* fromLength) {
  return qv::net::receiveFrom(socket, buffer, size, reinterpret_cast<sockaddr*>(from),
                              fromLength, qv::net::kDontWait);
}

// What the socket takes at once: the bytes sent, or -1 (wouldBlock() when
// its send buffer is full).
inline long sendNow(QvSocket socket, const void* data, size_t length) {
  return qv::net::send(socket, data, length, qv::net::kDontWait);
}

// What the last failed call reported.
inline bool outOfDescriptors() { return qv::net::isOutOfDescriptors(qv::net::lastError()); }
inline bool wouldBlock() {
  return qv::net::classify(qv::net::Call::kTransfer, qv::net::lastError()) ==
         qv::net::Outcome::kInProgress;
}

// A loopback address or one of this host's interface addresses.
inline bool isLocalAddress(in_addr address) { return qv::net::isLocalAddress(address.s_addr); }

// Returns free heap pages to the system (after a large decode was freed).
void returnFreedMemory();

}  // namespace qv::rpc::server::net

#endif
