// The RPC runtime's own OS calls beyond the companion library's socket
// layer: name and protocol resolution, local addresses, waiting on one
// socket with a time-out, and the socket options the transports set. Every
// function retries EINTR itself and reports failures through errno.
#ifndef QV_RPC_CLIENT_NET_H
#define QV_RPC_CLIENT_NET_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace qv::rpc::net {

enum class Resolve { kFound, kNotFound, kNotIpv4 };

// Resolves a host name or dotted IPv4 text to its first IPv4 address.
Resolve resolveHost(const char* host, in_addr* address);

// The protocol number of name in the system's protocol database, or -1.
int protocolByName(const char* name);

// The first IPv4 address of the local host name, or 127.0.0.1 when the name
// cannot be obtained or resolved.
in_addr localHostAddress();

// A new IPv4 UDP / TCP socket (close-on-exec), or kQvInvalidSocket.
QvSocket udpSocket();
QvSocket tcpSocket();

// Closing the socket then resets the connection instead of lingering.
int setZeroLinger(QvSocket socket);

// Segments go out at once. A record stream writes a record that spans
// several buffers in several writes; with Nagle's rule the last, short one
// would wait for the peer's delayed ACK (about 40 ms each way).
int setNoDelay(QvSocket socket);

// The error pending on a socket (SO_ERROR, cleared by reading), or errno
// when it cannot be read.
int pendingError(QvSocket socket);

// The address the socket is bound to.
int localAddress(QvSocket socket, sockaddr_in* address);

// Wait for one socket. 1 ready, 0 the time ran out, -1 failed (errno).
// timeoutUs < 0 waits without limit. An interrupted wait goes on for the
// rest of the time. A hang-up or error on the socket counts as ready, so
// the next receive or send reports it.
int waitReadable(QvSocket socket, int64_t timeoutUs);
int waitWritable(QvSocket socket, int64_t timeoutUs);

// The process id and the calendar time in seconds, the seeds of the first
// transaction id of a client.
uint32_t processId();
uint32_t calendarSeconds();

}  // namespace qv::rpc::net

// ---- server side (service transports, embedded port mapper) ----
namespace qv::rpc::net {

// One datagram without waiting: its length (cut to size), the sender in
// *from; -1 when none is queued (EAGAIN) or the receive failed.
long receiveDatagramNow(QvSocket socket, void* buffer, size_t size, sockaddr_in* from,
                        uint32_t* fromLength);

// Sends what the socket takes at once: the bytes sent, or -1 (EAGAIN when
// its send buffer is full). Never raises SIGPIPE.
long sendNow(QvSocket socket, const void* data, size_t length);

// What the last failed call reported: the process or the system ran out of
// descriptors (EMFILE, ENFILE); nothing could be done without waiting
// (EAGAIN).
bool outOfDescriptors();
bool wouldBlock();

// True for a loopback address or one of this host's interface addresses.
bool isLocalAddress(in_addr address);

}  // namespace qv::rpc::net

#endif
