// Host names, protocol names and this host's addresses, for the RPC runtime
// (clnt_create, credentials, the port mapper's local-caller check). Blocking:
// a name lookup may ask the system's resolver and take as long as it does.
// No state of its own; any thread.
#ifndef QV_NET_HOST_H
#define QV_NET_HOST_H

#include <cstddef>
#include <cstdint>

namespace qv::net {

enum class Resolve { kFound, kNotFound, kNotIpv4 };

// A host name or dotted IPv4 text to its first IPv4 address (network byte
// order). kNotIpv4: the name is known but only for other families.
Resolve resolveHost(const char* host, uint32_t* address);

// The protocol number of name in the system's protocol database, or -1.
int protocolByName(const char* name);

// Writes the host name, cut to size - 1 characters and NUL-terminated.
// False when the system cannot give one (buffer left empty).
bool localHostName(char* buffer, size_t size);

// The first IPv4 address of the local host name, or 127.0.0.1 when the name
// cannot be obtained or resolved.
uint32_t localHostAddress();

// True for a loopback address or one of this host's interface addresses.
bool isLocalAddress(uint32_t address);

// An interface's first IPv4 address and its mask, network order.
struct InterfaceAddress {
  uint32_t address;
  uint32_t mask;
};
// The interfaces with an IPv4 address other than 0, in the order the system
// lists them, at most max of them (the rest are left out). -1 when the list
// cannot be had.
int interfaceAddresses(InterfaceAddress* out, int max);

// This process's id (a seed of the RPC clients' first transaction ids).
uint32_t processId();

// The calendar time's seconds (low 32 bits) and its millisecond part: seeds
// of transaction ids, and the stamp of AUTH_UNIX credentials.
uint32_t calendarSeconds();
uint32_t calendarMillis();

}  // namespace qv::net

#endif
