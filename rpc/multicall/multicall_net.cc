#include "rpc/multicall/multicall_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::rpc::multicall::net {

int adapters(Adapter* out, int max) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  // getifaddrs lists every address; an adapter counts with its first IPv4
  // address, so later addresses of a name already seen are skipped.
  const char* seen[64];
  int seenCount = 0;
  int found = 0;
  for (const ifaddrs* entry = list; entry != nullptr && found < max; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    bool known = false;
    for (int i = 0; i < seenCount && !known; ++i) known = std::strcmp(seen[i], entry->ifa_name) == 0;
    if (known) continue;
    if (seenCount < 64) seen[seenCount++] = entry->ifa_name;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if (address == 0) continue;
    const uint32_t mask =
        entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET
            ? reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr
            : 0xFFFFFFFFu;
    out[found++] = Adapter{address, mask};
  }
  freeifaddrs(list);
  return found;
}

QvSocket udpSocket() { return QvNRtosAbstraction::socket(AF_INET, SOCK_DGRAM, 0); }

int setReceiveBuffer(QvSocket socket, int bytes) {
  return QvNRtosAbstraction::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int setBroadcast(QvSocket socket) {
  const int on = 1;
  return QvNRtosAbstraction::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

int setNonBlocking(QvSocket socket) { return QvNRtosAbstraction::setSocketMode(socket, false); }

int bindTo(QvSocket socket, uint32_t address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  return QvNRtosAbstraction::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

int localPort(QvSocket socket, uint16_t* port) {
  sockaddr_in local{};
  uint32_t length = sizeof local;
  if (QvNRtosAbstraction::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return -1;
  }
  *port = ntohs(local.sin_port);
  return 0;
}

bool sendTo(QvSocket socket, const void* data, size_t length, uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  const long sent = QvNRtosAbstraction::sendto(socket, data, length, 0,
                                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return sent >= 0 && static_cast<size_t>(sent) == length;
}

Receive receiveNow(QvSocket socket, void* buffer, size_t size, size_t* length, sockaddr_in* from) {
  uint32_t fromLength = sizeof *from;
  *from = sockaddr_in{};
  const long received = QvNRtosAbstraction::recvfrom(socket, buffer, size, MSG_DONTWAIT,
                                                     reinterpret_cast<sockaddr*>(from), &fromLength);
  if (received >= 0) {
    *length = static_cast<size_t>(received);
    return Receive::kDatagram;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Receive::kWouldBlock;
  if (errno == EINTR || errno == ECONNREFUSED || errno == ECONNRESET) return Receive::kTransient;
  return Receive::kFailed;
}

void setPort(sockaddr_in* address, uint32_t port) {
  address->sin_port = htons(static_cast<uint16_t>(port));
}

void waitReadable(const QvSocket* sockets, int count, int timeoutMs) {
  pollfd entries[64];
  if (count > 64) count = 64;
  for (int i = 0; i < count; ++i) {
    entries[i] = pollfd{};
    entries[i].fd = static_cast<int>(sockets[i]);
    entries[i].events = POLLIN;
  }
  // An interrupted wait ends early: the caller polls its sockets anyway.
  poll(entries, static_cast<nfds_t>(count), timeoutMs);
}

uint32_t processId() { return static_cast<uint32_t>(getpid()); }

uint32_t calendarSeconds() { return static_cast<uint32_t>(time(nullptr)); }

uint32_t calendarMillis() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(now.tv_nsec / 1000000);
}

const char* systemText() { return std::strerror(errno); }

}  // namespace qv::rpc::multicall::net
