// The TI-RPC port mapper calls for the IPv4 transports, as port mapper
// version 2 calls.
#include "net/host.h"
#include "net/ipv4.h"
#include "net/socket.h"
#include "rpc/client/client_internal.h"

#include <QvONCRPC/netconfig.h>
#include <QvONCRPC/pmap.h>

#include <cerrno>
#include <cstring>

using namespace qv::rpc::client;

namespace {

// Protocol number 0 stands for an entry that names no known protocol. The creation error is
// recorded here, so callers only have to return 0.
uint32_t protocolOrFail(const netconfig* entry) {
  const uint32_t protocol = rpc_netconfig_protocol(entry);
  if (protocol == 0) setCreateError(RpcUnknownProtocol, EPFNOSUPPORT);
  return protocol;
}

// The mappings of (program, version) for protocols other than protocol,
// from the local port mapper's list; their count (at most capacity).
int otherMappings(uint32_t program, uint32_t version, uint32_t protocol, pmap* found,
                  int capacity) {
  sockaddr_in local{};
  get_myaddress(&local);
  // The list comes from the network call as a linked chain. The loop walks it with a separate
  // pointer so that head still names the whole chain for xdr_free, and the wanted mappings are
  // copied out before it is released.
  pmaplist* head = pmap_getmaps(&local);
  int count = 0;
  for (const pmaplist* at = head; at != nullptr && count < capacity; at = at->next) {
    if (at->map.prog == program && at->map.vers == version && at->map.prot != protocol) {
      found[count++] = at->map;
    }
  }
  xdr_free(asXdrFilter(xdr_pmaplist), &head);
  return count;
}

}  // namespace

int32_t rpcb_set(uint32_t program, uint32_t version, const netconfig* entry,
                 const netbuf* address) {
  const uint32_t protocol = protocolOrFail(entry);
  if (protocol == 0) return 0;
  sockaddr_in given{};
  // The length is checked before sizeof given bytes are copied. The copy into a local also means
  // that buf needs no particular alignment.
  if (address == nullptr || address->buf == nullptr || address->len < sizeof given) return 0;
  std::memcpy(&given, address->buf, sizeof given);
  if (given.sin_family != AF_INET) return 0;
  // Only the port of the address is registered, turned from network to host order; the IP address
  // in it is ignored.
  return pmap_set(program, version, protocol, ntohs(given.sin_port));
}

// pmap_unset takes no protocol and drops the mappings of all of them. To remove one transport, the
// others are saved, everything is dropped, and the saved ones are set again: with UDP and TCP
// registered, unsetting UDP removes both and puts TCP back. A null entry skips the saving.
int32_t rpcb_unset(uint32_t program, uint32_t version, const netconfig* entry) {
  if (entry == nullptr) return pmap_unset(program, version);
  const uint32_t protocol = protocolOrFail(entry);
  if (protocol == 0) return 0;
  // One mapping per protocol the library knows and a few for others.
  pmap kept[8];
  // Must run before pmap_unset, since afterwards the list no longer holds these mappings.
  const int count = otherMappings(program, version, protocol, kept, 8);
  const int32_t removed = pmap_unset(program, version);
  for (int i = 0; i < count; ++i) {
    pmap_set(kept[i].prog, kept[i].vers, kept[i].prot, kept[i].port);
  }
  return removed;
}

int32_t rpcb_getaddr(uint32_t program, uint32_t version, const netconfig* entry,
                     netbuf* address, const char* host) {
  const uint32_t protocol = protocolOrFail(entry);
  if (protocol == 0) return 0;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  if (host == nullptr) {
    server.sin_addr.s_addr = qv::net::loopbackAddress();
  } else if (qv::net::resolveHost(host, &server.sin_addr.s_addr) != qv::net::Resolve::kFound) {
    rpc_createerr.status = RpcUnknownHost;
    return 0;
  }
  // Port 0 means that no mapping was obtained, and the caller's buffer is then left untouched.
  const uint16_t port = pmap_getport(&server, program, version, protocol);
  if (port == 0) return 0;
  if (address == nullptr || address->buf == nullptr || address->maxlen < sizeof server) {
    setCreateError(RpcFailed, 0);
    return 0;
  }
  // server already holds the host's address, so adding the port in network order completes the
  // result. maxlen is the room the caller offers, len the part used.
  server.sin_port = htons(port);
  std::memcpy(address->buf, &server, sizeof server);
  address->len = sizeof server;
  return 1;
}
