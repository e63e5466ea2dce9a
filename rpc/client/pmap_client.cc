// Port mapper version 2 client and the local address that reaches the
// local port mapper.
#include "net/host.h"
#include "net/ipv4.h"
#include "rpc/client/client_internal.h"

#include <QvONCRPC/pmap.h>

#include <cstdlib>

namespace qv::rpc::client {
namespace {

constexpr rpc_timeval kRegisterRetry{5, 0};
constexpr rpc_timeval kRegisterTimeout{60, 0};
constexpr rpc_timeval kLookupTimeout{1, 0};
constexpr rpc_timeval kDumpTimeout{60, 0};
constexpr uint32_t kSmallBufferSize = 400;
// The most mappings pmap_getmaps accepts. Port mappers list a few dozen; a
// peer that sends an endless list is cut off here: at most 20 bytes a
// mapping on the wire (320 KiB) and 16,384 list elements in memory.
constexpr uint32_t kMaxMappings = 16384;

int32_t boundedMappings(XdrStream* stream, pmaplist** head, uint32_t) {
  return xdr_pmaplist(stream, head, kMaxMappings);
}

// Sends SET or UNSET to the local port mapper; the port mapper's boolean,
// or 0 when no answer came.
int32_t changeMapping(uint32_t procedure, const pmap& mapping, const char* failurePrefix) {
  sockaddr_in address{};
  get_myaddress(&address);
  int socket = RPC_NEW_SOCKET;
  CLIENT* client = clntudp_bufcreate(&address, PMAP_PROGRAM, PMAP_VERSION, kRegisterRetry,
                                     &socket, kSmallBufferSize, kSmallBufferSize);
  if (client == nullptr) return 0;
  pmap argument = mapping;
  int32_t done = 0;
  const RpcStatus status =
      client->ops->call(client, procedure, asXdrFilter(xdr_pmap), &argument,
                        asXdrFilter(xdr_bool), &done, kRegisterTimeout);
  if (status != RpcSuccess) {
    // The library's own report: shown only where a sink is set.
    if (failurePrefix != nullptr) rpc_diagnostic(clnt_sperror(client, failurePrefix));
    done = 0;
  }
  client->ops->destroy(client);
  return done;
}

// One GETPORT over one transport. Returns the port; on failure or port 0
// rpc_createerr says why.
uint16_t askPort(sockaddr_in* address, bool overTcp, const pmap& question) {
  int socket = RPC_NEW_SOCKET;
  CLIENT* client =
      overTcp ? clnttcp_create(address, PMAP_PROGRAM, PMAP_VERSION, &socket, 0, 0)
              : clntudp_bufcreate(address, PMAP_PROGRAM, PMAP_VERSION, kLookupTimeout, &socket,
                                  kSmallBufferSize, kSmallBufferSize);
  if (client == nullptr) return 0;
  pmap argument = question;
  uint16_t port = 0;
  const RpcStatus status =
      client->ops->call(client, PMAPPROC_GETPORT, asXdrFilter(xdr_pmap), &argument,
                        asXdrFilter(xdr_u_short), &port, kLookupTimeout);
  if (status != RpcSuccess) {
    rpc_createerr.status = RpcPortMapperFailure;
    client->ops->getError(client, &rpc_createerr.error);
    port = 0;
  } else if (port == 0) {
    rpc_createerr.status = RpcProgramNotRegistered;
    client->ops->getError(client, &rpc_createerr.error);
  }
  client->ops->destroy(client);
  return port;
}

}  // namespace
}  // namespace qv::rpc::client

using namespace qv::rpc::client;

uint16_t pmap_port(void) {
  const char* text = std::getenv(PMAP_PORT_ENVIRONMENT);
  if (text == nullptr || *text < '1' || *text > '9') return PMAP_PORT;
  unsigned long port = 0;
  for (; *text >= '0' && *text <= '9' && port <= UINT16_MAX; ++text) {
    port = port * 10 + static_cast<unsigned long>(*text - '0');
  }
  return *text == '\0' && port <= UINT16_MAX ? static_cast<uint16_t>(port) : PMAP_PORT;
}

void get_myaddress(sockaddr_in* address) {
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_port = htons(pmap_port());
  address->sin_addr.s_addr = qv::net::localHostAddress();
}

int32_t pmap_set(uint32_t program, uint32_t version, uint32_t protocol, uint32_t port) {
  return changeMapping(PMAPPROC_SET, pmap{program, version, protocol, port & 0xFFFFu},
                       "Cannot register service");
}

int32_t pmap_unset(uint32_t program, uint32_t version) {
  return changeMapping(PMAPPROC_UNSET, pmap{program, version, 0, 0}, nullptr);
}

uint16_t pmap_getport(sockaddr_in* address, uint32_t program, uint32_t version,
                      uint32_t protocol) {
  const pmap question{program, version, protocol, 0};
  const bool tcpFirst = protocol == PMAP_PROTOCOL_TCP;
  address->sin_port = htons(pmap_port());
  uint16_t port = askPort(address, tcpFirst, question);
  if (port == 0) {
    address->sin_port = htons(pmap_port());
    port = askPort(address, !tcpFirst, question);
  }
  address->sin_port = 0;
  return port;
}

pmaplist* pmap_getmaps(sockaddr_in* address) {
  pmaplist* head = nullptr;
  address->sin_port = htons(pmap_port());
  int socket = RPC_NEW_SOCKET;
  CLIENT* client = clnttcp_create(address, PMAP_PROGRAM, PMAP_VERSION, &socket, 50, 500);
  if (client != nullptr) {
    const RpcStatus status =
        client->ops->call(client, PMAPPROC_DUMP, asXdrFilter(xdr_void), nullptr,
                          asXdrFilter(boundedMappings), &head, kDumpTimeout);
    if (status != RpcSuccess) {
      rpc_diagnostic(clnt_sperror(client, "pmap_getmaps rpc problem"));
      // What a failed or cut-off list decoded is not a result.
      xdr_free(asXdrFilter(xdr_pmaplist), &head);
    }
    client->ops->destroy(client);
  }
  address->sin_port = 0;
  return head;
}

int32_t xdr_pmap(XdrStream* stream, pmap* map, uint32_t) {
  return xdr_u_long(stream, &map->prog) && xdr_u_long(stream, &map->vers) &&
         xdr_u_long(stream, &map->prot) && xdr_u_long(stream, &map->port);
}

int32_t xdr_pmaplist(XdrStream* stream, pmaplist** head, uint32_t maximum) {
  pmaplist** link = head;
  for (uint32_t count = 0;; ++count) {
    int32_t more = *link != nullptr;
    if (!xdr_bool(stream, &more)) return 0;
    if (!more) return 1;
    if (count == maximum && stream->op == XdrDecode) return 0;
    // Freeing releases the element, so its successor is taken first.
    pmaplist** following = stream->op == XdrFree ? &(*link)->next : nullptr;
    pmaplist* successor = following != nullptr ? *following : nullptr;
    if (!xdr_reference(stream, reinterpret_cast<void**>(link), sizeof(pmaplist),
                       asXdrFilter(xdr_pmap))) {
      return 0;
    }
    if (stream->op == XdrFree) {
      *link = successor;  // the released element's place now names the rest
    } else {
      link = &(*link)->next;
    }
  }
}
