// Socket calls: close-on-exec, EINTR retries, MSG_NOSIGNAL, and the
// classification of their failures. A failed call leaves its errno for
// getErrorNo and the check functions.
#include "internal.h"

#include <cerrno>
#include <initializer_list>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// EWOULDBLOCK and EAGAIN are one value on Linux, so tables beat switches.
bool isOneOf(int error, std::initializer_list<int> errors) {
  for (int e : errors) {
    if (e == error) return true;
  }
  return false;
}

template <typename Call>
long retryInterrupted(Call call) {
  long rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

namespace QvNRtosAbstraction {

bool initSocket(QvCErrorListPool& /*errors*/) { return true; }

QvSocket socket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int bind(QvSocket s, const struct sockaddr* address, uint32_t length) {
  int fd;
  return qveh::toFd(s, &fd) ? ::bind(fd, address, length) : -1;
}

int listen(QvSocket s, int backlog) {
  int fd;
  return qveh::toFd(s, &fd) ? ::listen(fd, backlog) : -1;
}

QvSocket accept(QvSocket s, struct sockaddr* address, uint32_t* length) {
  int fd;
  if (!qveh::toFd(s, &fd)) return -1;
  socklen_t size = length ? *length : 0;
  socklen_t* sizePointer = address && length ? &size : nullptr;
  const long rc = retryInterrupted(
      [&] { return ::accept4(fd, sizePointer ? address : nullptr, sizePointer, SOCK_CLOEXEC); });
  if (rc >= 0 && sizePointer) *length = size;
  return rc;
}

// Not retried on EINTR: the connection attempt goes on regardless, and a
// second connect would only report EALREADY. checkConnectError says retry.
int connect(QvSocket s, const struct sockaddr* address, uint32_t length) {
  int fd;
  return qveh::toFd(s, &fd) ? ::connect(fd, address, length) : -1;
}

long send(QvSocket s, const void* data, size_t length, int flags) {
  int fd;
  if (!qveh::toFd(s, &fd)) return -1;
  return retryInterrupted([&] { return ::send(fd, data, length, flags | MSG_NOSIGNAL); });
}

long recv(QvSocket s, void* buffer, size_t length, int flags) {
  int fd;
  if (!qveh::toFd(s, &fd)) return -1;
  return retryInterrupted([&] { return ::recv(fd, buffer, length, flags); });
}

long sendto(QvSocket s, const void* data, size_t length, int flags, const struct sockaddr* to,
            uint32_t toLength) {
  int fd;
  if (!qveh::toFd(s, &fd)) return -1;
  return retryInterrupted(
      [&] { return ::sendto(fd, data, length, flags | MSG_NOSIGNAL, to, toLength); });
}

long recvfrom(QvSocket s, void* buffer, size_t length, int flags, struct sockaddr* from,
              uint32_t* fromLength) {
  int fd;
  if (!qveh::toFd(s, &fd)) return -1;
  socklen_t size = fromLength ? *fromLength : 0;
  socklen_t* sizePointer = from && fromLength ? &size : nullptr;
  const long rc = retryInterrupted([&] {
    return ::recvfrom(fd, buffer, length, flags, sizePointer ? from : nullptr, sizePointer);
  });
  if (rc >= 0 && sizePointer) *fromLength = size;
  return rc;
}

// Never retried: on Linux the descriptor is gone even when close reports EINTR.
int closesocket(QvSocket s) {
  int fd;
  return qveh::toFd(s, &fd) ? ::close(fd) : -1;
}

int shutdown(QvSocket s, int how) {
  int fd;
  return qveh::toFd(s, &fd) ? ::shutdown(fd, how) : -1;
}

int getsockname(QvSocket s, struct sockaddr* address, uint32_t* length) {
  int fd;
  if (!qveh::toFd(s, &fd) || !length) return -1;
  socklen_t size = *length;
  const int rc = ::getsockname(fd, address, &size);
  *length = size;
  return rc;
}

int getpeername(QvSocket s, struct sockaddr* address, uint32_t* length) {
  int fd;
  if (!qveh::toFd(s, &fd) || !length) return -1;
  socklen_t size = *length;
  const int rc = ::getpeername(fd, address, &size);
  *length = size;
  return rc;
}

int setsockopt(QvSocket s, int level, int name, const void* value, uint32_t length) {
  int fd;
  return qveh::toFd(s, &fd) ? ::setsockopt(fd, level, name, value, length) : -1;
}

int getsockopt(QvSocket s, int level, int name, void* value, uint32_t length) {
  int fd;
  socklen_t size = length;
  return qveh::toFd(s, &fd) ? ::getsockopt(fd, level, name, value, &size) : -1;
}

int ioctl(QvSocket s, unsigned long request, unsigned long* argument) {
  int fd;
  if (!qveh::toFd(s, &fd)) return -1;
  if (!argument || (request != FIONBIO && request != FIONREAD)) {
    errno = EINVAL;
    return -1;
  }
  if (request == FIONBIO) return setSocketMode(s, *argument == 0);
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0) return -1;
  *argument = static_cast<unsigned long>(pending);
  return 0;
}

int setSocketMode(QvSocket s, bool blocking) {
  int fd;
  if (!qveh::toFd(s, &fd)) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return wanted == flags ? 0 : fcntl(fd, F_SETFL, wanted);
}

int getErrorNo() { return errno; }

bool isSocketConnectionError(long result) {
  if (result > 0) return false;
  if (result == 0) return true;
  return isOneOf(errno, {ECONNRESET, ECONNABORTED, ECONNREFUSED, EPIPE, ENOTCONN, ENETRESET,
                         ESHUTDOWN, ETIMEDOUT, EBADF, ENOTSOCK});
}

int checkAcceptError() {
  const int error = errno;
  if (isOneOf(error, {EWOULDBLOCK, EAGAIN})) return 0;
  // Besides the transient ones, Linux hands pending network errors of the
  // new connection to accept; the listener itself is fine.
  if (isOneOf(error, {EINTR, ECONNABORTED, EPROTO, EMFILE, ENFILE, ENOBUFS, ENOMEM, ENETDOWN,
                      ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, ENETUNREACH, EPERM})) {
    return 1;
  }
  return -1;  // EINVAL after shutdown, EBADF, ENOTSOCK, ...
}

int checkConnectError() {
  const int error = errno;
  if (isOneOf(error, {EINPROGRESS, EALREADY})) return 0;
  // EAGAIN (= EWOULDBLOCK) from connect means no free local port or a full
  // local listener here, never "in progress": a later attempt may succeed.
  if (isOneOf(error,
              {ECONNREFUSED, ETIMEDOUT, ENETUNREACH, EHOSTUNREACH, EINTR, EAGAIN, EWOULDBLOCK})) {
    return 1;
  }
  return -1;
}

int checkSelectError() {
  return isOneOf(errno, {EINTR, EAGAIN, ENOMEM}) ? 1 : -1;
}

}  // namespace QvNRtosAbstraction
