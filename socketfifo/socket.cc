#include "socketfifo/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace qv::socketfifo::net {
namespace {

namespace os = QvNRtosAbstraction;

int setIntOption(QvSocket s, int level, int name, int value) {
  return os::setsockopt(s, level, name, &value, sizeof value) == 0 ? 0 : -1;
}

sockaddr_in ipv4(uint32_t networkAddress, uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = networkAddress;
  a.sin_port = htons(port);
  return a;
}

}  // namespace

QvSocket createTcp() { return os::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

int setReuseAddress(QvSocket s) { return setIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1); }
int setNoDelay(QvSocket s) { return setIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1); }
int setSendBufferSize(QvSocket s, int32_t bytes) {
  return setIntOption(s, SOL_SOCKET, SO_SNDBUF, bytes);
}
int setRecvBufferSize(QvSocket s, int32_t bytes) {
  return setIntOption(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

int bindIpv4(QvSocket s, bool loopbackOnly, uint16_t port) {
  const sockaddr_in a = ipv4(htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY), port);
  return os::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

int boundPort(QvSocket s, uint16_t* port) {
  sockaddr_in a;
  uint32_t length = sizeof a;
  if (os::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    return -1;
  }
  *port = ntohs(a.sin_port);
  return 0;
}

int listenOn(QvSocket s, int backlog) { return os::listen(s, backlog) == 0 ? 0 : -1; }

int setBlocking(QvSocket s, bool blocking) { return os::setSocketMode(s, blocking) == 0 ? 0 : -1; }

int bytesWaiting(QvSocket s, unsigned long* count) {
  *count = 0;
  return os::ioctl(s, FIONREAD, count) == 0 ? 0 : -1;
}

int pendingError(QvSocket s, int* value) {
  *value = 0;
  return os::getsockopt(s, SOL_SOCKET, SO_ERROR, value, sizeof *value) == 0 ? 0 : -1;
}

int shutdownRead(QvSocket s) { return os::shutdown(s, SHUT_RD); }

ConnectStep connectIpv4(QvSocket s, uint32_t address, uint16_t port) {
  const sockaddr_in a = ipv4(address, port);
  if (os::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    return ConnectStep::kConnected;
  }
  // Calling connect again on a socket whose earlier attempt is still
  // running, or has completed meanwhile, is part of the retry loop.
  const int error = os::getErrorNo();
  if (error == EISCONN) return ConnectStep::kConnected;
  if (error == EALREADY) return ConnectStep::kInProgress;
  const int verdict = os::checkConnectError();
  if (verdict == 0) return ConnectStep::kInProgress;
  return verdict > 0 ? ConnectStep::kRetry : ConnectStep::kFailed;
}

QvSocket acceptOn(QvSocket listener) { return os::accept(listener, nullptr, nullptr); }

long sendBytes(QvSocket s, const void* data, size_t length) { return os::send(s, data, length, 0); }

long sendGathered(QvSocket s, const void* first, size_t firstLength, const void* second,
                  size_t secondLength) {
  iovec parts[2] = {{const_cast<void*>(first), firstLength},
                    {const_cast<void*>(second), secondLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = secondLength ? 2 : 1;
  for (;;) {
    const ssize_t n = ::sendmsg(static_cast<int>(s), &message, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

long recvBytes(QvSocket s, void* buffer, size_t length, bool dontWait) {
  return os::recv(s, buffer, length, dontWait ? MSG_DONTWAIT : 0);
}

}  // namespace qv::socketfifo::net
