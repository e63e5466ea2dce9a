/*
 * Wraps the socket calls of the companion library in small steps that hand back plain integers. A
 * connect with a deadline runs through several of them: setBlocking(s, false), connectIpv4,
 * connectPending on the error, waitWritable, then pendingError, since a writable socket may still
 * hold a failed connect. Nothing is stored here, so the socket and the order of calls belong to
 * the caller.
 */
#include "filetransfer/net.h"

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace qv::ft::net {

namespace os = QvNRtosAbstraction;

QvSocket openTcp() { return os::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

int setBlocking(QvSocket s, bool blocking) { return os::setSocketMode(s, blocking); }

int connectIpv4(QvSocket s, unsigned long addressNetworkOrder, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = static_cast<in_addr_t>(addressNetworkOrder);
  return os::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

bool connectPending(int error) { return error == EINPROGRESS; }

// An interrupted select is repeated with what is left of the time-out: after 200 of 500 ms the
// next round waits 300 ms. If the time is used up by then, one last select polls with zero.
int waitWritable(QvSocket s, long timeoutMs) {
  const uint64_t perMs = QvRtosAbstractionTime_getTicksPerSec() / 1000;
  const uint64_t start = QvRtosAbstractionTime_getTicks64();
  for (;;) {
    const uint64_t elapsedMs = (QvRtosAbstractionTime_getTicks64() - start) / perMs;
    const long leftMs = elapsedMs >= uint64_t(timeoutMs) ? 0 : timeoutMs - long(elapsedMs);
    // Built anew each round because select overwrites the set.
    QvFdSet set;
    os::fdZero(&set);
    os::fdSet(s, &set);
    int rc = os::select(nullptr, &set, nullptr, leftMs * 1000);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR || leftMs == 0) return -1;
  }
}

int pendingError(QvSocket s) {
  int error = 0;
  // Reading SO_ERROR also clears it, so the result has to be kept.
  if (os::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, sizeof error) != 0) return errno;
  return error;
}

void setBufferSizes(QvSocket s, int receive, int send) {
  if (receive > 0) os::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  if (send > 0) os::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
}

int setTimeouts(QvSocket s, long milliseconds) {
  // 1500 ms becomes 1 s and 500000 µs; 0 ms means no time-out at all.
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  if (os::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return -1;
  return os::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

long receive(QvSocket s, void* buffer, size_t length, bool peek) {
  return os::recv(s, buffer, length, peek ? MSG_PEEK : 0);
}

long sendAll(QvSocket s, const void* data, size_t length) { return os::send(s, data, length, 0); }

bool isFilterRefusal(int error) { return error == EACCES || error == EPERM; }

int timedOutError() { return ETIMEDOUT; }

int closedByPeerError() { return ECONNRESET; }

}  // namespace qv::ft::net
