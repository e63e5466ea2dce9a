// What the RPC runtime needs beyond the socket seam (net/): the process id
// that seeds a client's first xid, and, for the service transports until
// they call net/ themselves, the few socket steps they take in the runtime's
// own terms (sockaddr_in, errno of the last call).
#ifndef QV_RPC_CLIENT_NET_H
#define QV_RPC_CLIENT_NET_H

#include "net/ipv4.h"
#include "net/socket.h"

#include <cstddef>
#include <cstdint>

namespace qv::rpc::net {

// The process id, a seed of the first transaction id of a client.
uint32_t processId();

}  // namespace qv::rpc::net

// ---- service side (service transports, embedded port mapper) ----
namespace qv::rpc::net {

inline QvSocket udpSocket() { return qv::net::open(qv::net::Kind::kUdp); }
inline QvSocket tcpSocket() { return qv::net::open(qv::net::Kind::kTcp); }
inline int setNoDelay(QvSocket socket) {
  return qv::net::setOption(socket, qv::net::Option::kNoDelay, 1);
}
inline int waitReadable(QvSocket socket, int64_t timeoutUs) {
  return qv::net::waitReadable(socket, timeoutUs);
}
inline int waitWritable(QvSocket socket, int64_t timeoutUs) {
  return qv::net::waitWritable(socket, timeoutUs);
}

// The address the socket is bound to.
int localAddress(QvSocket socket, sockaddr_in* address);

// One datagram without waiting: its length (cut to size), the sender in
// *from; -1 when none is queued (EAGAIN) or the receive failed.
inline long receiveDatagramNow(QvSocket socket, void* buffer, size_t size, sockaddr_in* from,
                               uint32_t* fromLength) {
  return qv::net::receiveFrom(socket, buffer, size, reinterpret_cast<sockaddr*>(from),
                              fromLength, qv::net::kDontWait);
}

// Sends what the socket takes at once: the bytes sent, or -1 (EAGAIN when
// its send buffer is full). Never raises SIGPIPE.
inline long sendNow(QvSocket socket, const void* data, size_t length) {
  return qv::net::send(socket, data, length, qv::net::kDontWait);
}

// What the last failed call reported: the process or the system ran out of
// descriptors; nothing could be done without waiting.
inline bool outOfDescriptors() { return qv::net::isOutOfDescriptors(qv::net::lastError()); }
inline bool wouldBlock() {
  return qv::net::classify(qv::net::Call::kTransfer, qv::net::lastError()) ==
         qv::net::Outcome::kInProgress;
}

// True for a loopback address or one of this host's interface addresses.
bool isLocalAddress(in_addr address);

}  // namespace qv::rpc::net

#endif
