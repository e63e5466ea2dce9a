/*
 * Each call asks the system anew and keeps no result for the next one. Addresses travel unchanged
 * as sockaddr_in holds them, in network byte order. localHostAddress chains two of the others:
 * localHostName gives the name, resolveHost turns it into an address, and a failure of either ends
 * in the loopback address. isLocalAddress and interfaceAddresses walk a list from getifaddrs and
 * free it before they return.
 */
#include "net/host.h"

#include "net/socket.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qv::net {
namespace {

// On true the caller owns *result and must hand it to freeaddrinfo. AF_UNSPEC as family takes
// addresses of any family.
bool firstAddress(const char* host, int family, addrinfo** result) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not per socket type
  return getaddrinfo(host, nullptr, &hints, result) == 0 && *result != nullptr;
}

}  // namespace

// *address is written for kFound only. The second lookup runs only when the first gave nothing, so
// a name with an IPv4 address costs one lookup.
Resolve resolveHost(const char* host, uint32_t* address) {
  if (host == nullptr) return Resolve::kNotFound;
  addrinfo* result = nullptr;
  if (firstAddress(host, AF_INET, &result)) {
    *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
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
  // A name that is not in the database may give 0 with found left null, so the return value alone
  // does not settle it.
  if (getprotobyname_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return -1;
  }
  return found->p_proto;
}

bool localHostName(char* buffer, size_t size) {
  if (size == 0) return false;
  buffer[0] = '\0';
  // A name longer than the buffer may come back cut and without its NUL.
  if (::gethostname(buffer, size - 1) != 0) {
    buffer[0] = '\0';
    return false;
  }
  buffer[size - 1] = '\0';
  return true;
}

uint32_t localHostAddress() {
  char name[256];
  uint32_t address = 0;
  if (localHostName(name, sizeof name) && name[0] != '\0' &&
      resolveHost(name, &address) == Resolve::kFound) {
    return address;
  }
  return loopbackAddress();
}

bool isLocalAddress(uint32_t address) {
  if (isLoopback(address)) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
  }
  freeifaddrs(list);
  return found;
}

int interfaceAddresses(InterfaceAddress* out, int max) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  // getifaddrs lists every address; an interface counts with its first IPv4
  // address, so later addresses of a name already seen are skipped.
  constexpr int kMaxNames = 64;
  // These point at names inside list, so freeifaddrs must come after the last comparison.
  const char* seen[kMaxNames];
  int seenCount = 0;
  int found = 0;
  for (const ifaddrs* entry = list; entry != nullptr && found < max; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    bool known = false;
    for (int i = 0; i < seenCount && !known; ++i) {
      known = std::strcmp(seen[i], entry->ifa_name) == 0;
    }
    if (known) continue;
    if (seenCount < kMaxNames) seen[seenCount++] = entry->ifa_name;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if (address == 0) continue;
    // Without an IPv4 mask the address stands alone: all ones is a network of one host.
    const uint32_t mask =
        entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET
            ? reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr
            : 0xFFFFFFFFu;
    out[found++] = InterfaceAddress{address, mask};
  }
  freeifaddrs(list);
  return found;
}

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

uint32_t calendarSeconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

uint32_t calendarMillis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Only the part within the second stays: 1700000000123 gives 123.
  return static_cast<uint32_t>(millis % 1000);
}

}  // namespace qv::net
