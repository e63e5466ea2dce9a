/*
 * Gives the multi-target calls their system access: the adapter list, UDP sockets driven through
 * the socket seam, and the process id and clock values that seed an xid. It keeps no state of its
 * own; the caller holds each socket and passes it back in. A socket is created, given its options
 * and bound before its local port is asked for. On the receiving side waitReadable is only a hint,
 * and the result of receiveNow decides what happened.
 */
#include "rpc/multicall/multicall_net.h"

#include "net/socket.h"

#include <ifaddrs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::rpc::multicall::net {

namespace seam = qv::net;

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
    // The stored pointers belong to the getifaddrs list, so they are valid only until freeifaddrs
    // below.
    if (seenCount < 64) seen[seenCount++] = entry->ifa_name;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    // The name is already recorded, so an adapter whose first IPv4 address is 0 is left out even
    // if it has another.
    if (address == 0) continue;
    // Without an IPv4 mask the adapter gets all ones, so address | ~mask is the address itself.
    const uint32_t mask =
        entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET
            ? reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr
            : 0xFFFFFFFFu;
    out[found++] = Adapter{address, mask};
  }
  freeifaddrs(list);
  return found;
}

QvSocket udpSocket() { return seam::open(seam::Kind::kUdp); }

int setReceiveBuffer(QvSocket socket, int bytes) {
  return seam::setOption(socket, seam::Option::kReceiveBuffer, bytes);
}

int setBroadcast(QvSocket socket) { return seam::setOption(socket, seam::Option::kBroadcast, 1); }

int setNonBlocking(QvSocket socket) { return seam::setBlocking(socket, false); }

int bindTo(QvSocket socket, uint32_t address) {
  // Port 0 lets the system pick a free port, which localPort then reads back.
  return seam::bind(socket, seam::Endpoint{address, 0});
}

int localPort(QvSocket socket, uint16_t* port) {
  seam::Endpoint local;
  if (seam::localEndpoint(socket, &local) != 0) return -1;
  *port = local.port;
  return 0;
}

bool sendTo(QvSocket socket, const void* data, size_t length, uint32_t address, uint16_t port) {
  const long sent = seam::sendTo(socket, data, length, seam::Endpoint{address, port});
  // The sign is tested first because -1 cast to size_t would become a huge length.
  return sent >= 0 && static_cast<size_t>(sent) == length;
}

Receive receiveNow(QvSocket socket, void* buffer, size_t size, size_t* length, sockaddr_in* from) {
  *from = sockaddr_in{};
  uint32_t fromLength = sizeof *from;
  const long received = seam::receiveFrom(socket, buffer, size, reinterpret_cast<sockaddr*>(from),
                                          &fromLength, seam::kDontWait);
  // A result of 0 is an empty datagram, not an end of stream, so it counts as received.
  if (received >= 0) {
    *length = static_cast<size_t>(received);
    return Receive::kDatagram;
  }
  const int error = seam::lastError();
  switch (seam::classify(seam::Call::kTransfer, error)) {
    case seam::Outcome::kInProgress: return Receive::kWouldBlock;
    case seam::Outcome::kRetry: return Receive::kTransient;
    default:
      // An ICMP error that a datagram socket reports once.
      return error == ECONNREFUSED || error == ECONNRESET ? Receive::kTransient : Receive::kFailed;
  }
}

void setPort(sockaddr_in* address, uint32_t port) {
  address->sin_port = htons(static_cast<uint16_t>(port));
}

void waitReadable(const QvSocket* sockets, int count, int timeoutMs) {
  seam::WaitEntry entries[64];
  // Sockets past the 64th are not waited on; a datagram there does not end the wait early.
  if (count > 64) count = 64;
  for (int i = 0; i < count; ++i) entries[i] = seam::WaitEntry{sockets[i], true, false, false, false};
  // A failed wait ends early: the caller polls its sockets anyway.
  seam::waitAny(entries, static_cast<size_t>(count), int64_t{timeoutMs} * 1000);
}

uint32_t processId() { return static_cast<uint32_t>(getpid()); }

uint32_t calendarSeconds() { return static_cast<uint32_t>(time(nullptr)); }

uint32_t calendarMillis() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole milliseconds within the current second, 0 to 999: 987654321 ns gives 987.
  return static_cast<uint32_t>(now.tv_nsec / 1000000);
}

// Call this right after the failure, before another call can change errno.
const char* systemText() { return std::strerror(errno); }

}  // namespace qv::rpc::multicall::net
