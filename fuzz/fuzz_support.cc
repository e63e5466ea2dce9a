// Loopback sockets and input splitting for the fuzz targets; the only file
// of fuzz/ that sees socket headers.
#include "fuzz/fuzz_support.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qvfuzz {

// Byte 0 only seeds the lengths and is in no piece; the pieces joined in order give the remaining
// bytes exactly. The split depends on the input alone, so a failing input splits the same way when
// run again.
std::vector<Bytes> splitInput(const uint8_t* data, size_t size) {
  std::vector<Bytes> pieces;
  if (size == 0) return pieces;
  uint32_t seed = data[0] * 2654435761u + 1;
  size_t at = 1;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    // pick runs from 0 to 64: up to 63 it gives 1 to 64 bytes, and 64 takes all that is left. With
    // data[0] = 0 the seed goes from 1 to 1103527590, whose upper half is 16838; 16838 % 65 is 3,
    // so the first piece has 4 bytes, or fewer if the input ends sooner.
    const uint32_t pick = (seed >> 16) % 65;
    size_t length = pick == 64 ? size - at : pick + 1;
    if (length > size - at) length = size - at;
    pieces.emplace_back(data + at, data + at + length);
    at += length;
  }
  return pieces;
}

// abort() raises a signal that libFuzzer reports as a crash of the current input.
void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

namespace {
using qvtest::loopback;
// Reads back the port the kernel chose for a socket bound to port 0.
uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}
}  // namespace

int udpSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  *port = boundPort(fd);
  return fd;
}

int tcpListener(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  *port = boundPort(fd);
  return fd;
}

namespace {
// A blocking connect that a signal interrupted (libFuzzer's time-out alarm)
// goes on in the kernel: wait for it rather than close it, which would leave
// an accepted-later connection behind in the listener's queue.
bool finishConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, 5000) < 0) {
    if (errno != EINTR) return false;
  }
  // A failed connect makes the socket writable too, so SO_ERROR has to tell the two outcomes
  // apart.
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}
}  // namespace

int tcpConnect(uint16_t port) {
  int fd = -1;
  for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
    // Each attempt takes a new socket, because POSIX leaves a socket's state unspecified after a
    // failed connect. With 10 ms between them, the 200 attempts pause for about 2 seconds in all.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        !(errno == EINTR && finishConnect(fd))) {
      close(fd);
      fd = -1;
      usleep(10000);
    }
  }
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int tcpAccept(int listener) {
  int fd;
  while ((fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  return fd;
}

bool sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // makes a closed peer an error return here rather than a SIGPIPE that ends the process.
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

void drain(int fd) {
  uint8_t buffer[65536];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// Time-out, end of stream and error all give 0. A positive result may be less than the caller
// needs, so a caller after a fixed number of bytes has to loop.
long receiveSome(int fd, uint8_t* buffer, size_t size, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return 0;
  const ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
  return got > 0 ? got : 0;
}

void resetClose(int fd) {
  // Lingering for zero seconds makes close() reset the connection and drop unsent data, so this
  // end does not stay in TIME_WAIT.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

void closeFd(int fd) {
  if (fd >= 0) close(fd);
}

void shutdownWrite(int fd) { shutdown(fd, SHUT_WR); }

// The current flags are read first so that the others survive.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool streamPair(int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

bool sendDatagram(int fd, uint16_t port, const uint8_t* data, size_t size) {
  sockaddr_in a = loopback(port);
  return sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(size);
}

// Failure and time-out give -1, because 0 is a valid result: an empty datagram. One longer than
// size is cut and its rest lost. fromPort may be null and is written only on success.
long receiveDatagram(int fd, uint8_t* buffer, size_t size, uint16_t* fromPort, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return -1;
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t got =
      recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
  if (got < 0) return -1;
  if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
  return got;
}

void checkDescriptors() {
  static int first = openDescriptors();
  static unsigned calls = 0;
  // The first call sets the baseline, and only every 256th call counts again. From a baseline of
  // 10, 42 open descriptors still pass and 43 fail.
  if (++calls % 256 != 0) return;
  const int now = openDescriptors();
  if (now > first + 32) fail("descriptors keep growing");
}

int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count - 3;  // ".", ".." and the directory's own descriptor
}

}  // namespace qvfuzz
