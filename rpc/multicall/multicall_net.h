// What the multi-target calls need of the system: the adapter list, the
// broadcast sockets (set up through the socket seam, net/socket.h), their
// non-blocking transfers and the seeds of a request's xid. Failures are
// reported through errno (systemText() gives its text).
#ifndef QV_RPC_MULTICALL_MULTICALL_NET_H
#define QV_RPC_MULTICALL_MULTICALL_NET_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include "net/ipv4.h"

#include <cstddef>
#include <cstdint>

namespace qv::rpc::multicall::net {

// An adapter's first IPv4 address and its mask, network order.
struct Adapter {
  uint32_t address;
  uint32_t mask;
};

// The adapters with an IPv4 address other than 0, in the order the system
// lists them, at most max of them (the rest are left out). -1 when the list
// cannot be had.
int adapters(Adapter* out, int max);

// A UDP socket (close-on-exec), or kQvInvalidSocket.
QvSocket udpSocket();
int setReceiveBuffer(QvSocket socket, int bytes);
int setBroadcast(QvSocket socket);
int setNonBlocking(QvSocket socket);
// Binds to (address, port 0).
int bindTo(QvSocket socket, uint32_t address);
// The port the socket is bound to, host order; -1 on failure.
int localPort(QvSocket socket, uint16_t* port);

// Sends one datagram to (address, port): true when all of it went.
bool sendTo(QvSocket socket, const void* data, size_t length, uint32_t address, uint16_t port);

enum class Receive { kDatagram, kWouldBlock, kTransient, kFailed };
// One datagram without waiting, its length in *length and the sender in
// *from. kTransient: interrupted, or an ICMP error reported on the socket
// (connection refused or reset); kWouldBlock: nothing queued.
Receive receiveNow(QvSocket socket, void* buffer, size_t size, size_t* length, sockaddr_in* from);

// Sets the sender's port (host order value) as the callback sees it.
void setPort(sockaddr_in* address, uint32_t port);

// Waits until one of the sockets has a datagram, at most timeoutMs.
void waitReadable(const QvSocket* sockets, int count, int timeoutMs);

// The process id, the calendar time's seconds (low 32 bits) and its
// millisecond part.
uint32_t processId();
uint32_t calendarSeconds();
uint32_t calendarMillis();

// The system's text for errno.
const char* systemText();

}  // namespace qv::rpc::multicall::net

#endif
