#include "rpc/client/net.h"

#include "rpc/msg/host_name.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::rpc::net {
namespace {

int64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int waitFor(QvSocket socket, short events, int64_t timeoutUs) {
  pollfd entry{};
  entry.fd = static_cast<int>(socket);
  entry.events = events;
  const int64_t deadline = timeoutUs < 0 ? 0 : monotonicMicros() + timeoutUs;
  int64_t left = timeoutUs;
  for (;;) {
    timespec span{};
    span.tv_sec = static_cast<time_t>(left / 1000000);
    span.tv_nsec = static_cast<long>(left % 1000000) * 1000;
    const int ready = ppoll(&entry, 1, timeoutUs < 0 ? nullptr : &span, nullptr);
    if (ready > 0) return 1;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeoutUs >= 0) {
      left = deadline - monotonicMicros();
      if (left < 0) left = 0;
    }
  }
}

bool firstAddress(const char* host, int family, addrinfo** result) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not per socket type
  return getaddrinfo(host, nullptr, &hints, result) == 0 && *result != nullptr;
}

}  // namespace

Resolve resolveHost(const char* host, in_addr* address) {
  if (host == nullptr) return Resolve::kNotFound;
  addrinfo* result = nullptr;
  if (firstAddress(host, AF_INET, &result)) {
    *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return Resolve::kFound;
  }
  // A name that resolves only to other families (an IPv6 literal or an
  // IPv6-only host) is known but unusable here.
  if (firstAddress(host, AF_UNSPEC, &result)) {
    freeaddrinfo(result);
    return Resolve::kNotIpv4;
  }
  return Resolve::kNotFound;
}

int protocolByName(const char* name) {
  if (name == nullptr) return -1;
  protoent entry{};
  protoent* found = nullptr;
  char buffer[1024];
  if (getprotobyname_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return -1;
  }
  return found->p_proto;
}

in_addr localHostAddress() {
  char name[256];
  in_addr address{};
  if (qv::rpc::localHostName(name, sizeof name) && name[0] != '\0' &&
      resolveHost(name, &address) == Resolve::kFound) {
    return address;
  }
  address.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

QvSocket udpSocket() { return QvNRtosAbstraction::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

QvSocket tcpSocket() { return QvNRtosAbstraction::socket(AF_INET, SOCK_STREAM, 0); }

int setZeroLinger(QvSocket socket) {
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  return QvNRtosAbstraction::setsockopt(socket, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

int setNoDelay(QvSocket socket) {
  const int on = 1;
  return QvNRtosAbstraction::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int pendingError(QvSocket socket) {
  int error = 0;
  if (QvNRtosAbstraction::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, sizeof error) != 0) {
    return errno;
  }
  return error;
}

int localAddress(QvSocket socket, sockaddr_in* address) {
  socklen_t length = sizeof *address;
  return getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(address), &length);
}

int waitReadable(QvSocket socket, int64_t timeoutUs) { return waitFor(socket, POLLIN, timeoutUs); }

int waitWritable(QvSocket socket, int64_t timeoutUs) {
  return waitFor(socket, POLLOUT, timeoutUs);
}

uint32_t processId() { return static_cast<uint32_t>(getpid()); }

uint32_t calendarSeconds() { return static_cast<uint32_t>(time(nullptr)); }

}  // namespace qv::rpc::net

// ---- server side ----
#include <ifaddrs.h>

namespace qv::rpc::net {

long receiveDatagramNow(QvSocket socket, void* buffer, size_t size, sockaddr_in* from,
                        uint32_t* fromLength) {
  return QvNRtosAbstraction::recvfrom(socket, buffer, size, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(from), fromLength);
}

long sendNow(QvSocket socket, const void* data, size_t length) {
  return QvNRtosAbstraction::send(socket, data, length, MSG_DONTWAIT);
}

bool outOfDescriptors() { return errno == EMFILE || errno == ENFILE; }

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

bool isLocalAddress(in_addr address) {
  if ((ntohl(address.s_addr) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr ==
            address.s_addr;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace qv::rpc::net
