// The socket FIFO's socket steps, over the companion's socket calls. The
// socket-level constants (levels, options, flags, address records) stay in
// socket.cc, so no other file of the folder needs an OS header.
#ifndef QV_SOCKETFIFO_SOCKET_H
#define QV_SOCKETFIFO_SOCKET_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <cstddef>
#include <cstdint>

namespace qv::socketfifo::net {

// An IPv4 stream socket, or -1.
QvSocket createTcp();

// 0 or -1 (errno in QvNRtosAbstraction::getErrorNo()).
int setReuseAddress(QvSocket s);
int setNoDelay(QvSocket s);
int setSendBufferSize(QvSocket s, int32_t bytes);
int setRecvBufferSize(QvSocket s, int32_t bytes);
int bindIpv4(QvSocket s, bool loopbackOnly, uint16_t port);
int boundPort(QvSocket s, uint16_t* port);
int listenOn(QvSocket s, int backlog);
int setBlocking(QvSocket s, bool blocking);
int bytesWaiting(QvSocket s, unsigned long* count);
// The socket's pending error (SO_ERROR, cleared by reading it).
int pendingError(QvSocket s, int* value);
// Ends a thread blocked in accept on s; close s only after it returned.
int shutdownRead(QvSocket s);

enum class ConnectStep {
  kConnected,   // connected (at once, or an earlier attempt completed)
  kInProgress,  // wait until writable, then read pendingError
  kRetry,       // try again later
  kFailed,      // give up; errno holds the reason
};
// One connect call on a non-blocking socket; address in network order.
ConnectStep connectIpv4(QvSocket s, uint32_t address, uint16_t port);

// Blocking accept; -1 on failure.
QvSocket acceptOn(QvSocket listener);

// Bytes sent or -1 (errno set); never raises SIGPIPE.
long sendBytes(QvSocket s, const void* data, size_t length);
// first, then second, in one gathered send: bytes sent (from first on) or -1.
long sendGathered(QvSocket s, const void* first, size_t firstLength, const void* second,
                  size_t secondLength);
// Bytes received, 0 at the end of the stream, or -1. dontWait: never
// blocks, whatever the socket's mode.
long recvBytes(QvSocket s, void* buffer, size_t length, bool dontWait = false);

// 0xFFFFFFFF (no limit) becomes -1, as the companion's select takes it.
inline long selectTimeout(uint32_t timeoutUs) {
  return timeoutUs == 0xFFFFFFFFu ? -1 : static_cast<long>(timeoutUs);
}

}  // namespace qv::socketfifo::net

#endif
