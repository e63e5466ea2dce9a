// The TI-RPC client creators over the UDP and TCP transports: by
// transport database entry, by nettype class, with a version range, and
// over a caller's socket and address.
#include "net/ipv4.h"
#include "net/socket.h"
#include "rpc/client/client_internal.h"

#include <QvONCRPC/netconfig.h>

#include <cerrno>
#include <cstring>

using namespace qv::rpc::client;

namespace {

// Records the failure before giving null, so that a creator can return the result of this call
// directly.
CLIENT* unknownProtocol() {
  setCreateError(RpcUnknownProtocol, EPFNOSUPPORT);
  return nullptr;
}

// The IP protocol a caller's socket and entry ask for: the entry's when
// given (a socket of another kind refuses), else the socket's; 0 when
// neither names one the library serves.
uint32_t protocolOf(int socket, const netconfig* entry) {
  // Stays 0 for a new socket, for one whose kind cannot be read and for kinds other than UDP and
  // TCP.
  uint32_t fromSocket = 0;
  qv::net::Kind kind;
  if (socket != RPC_NEW_SOCKET && qv::net::socketKind(socket, &kind) == 0) {
    if (kind == qv::net::Kind::kUdp) fromSocket = IPPROTO_UDP;
    if (kind == qv::net::Kind::kTcp) fromSocket = IPPROTO_TCP;
  }
  if (entry == nullptr) return fromSocket;
  const uint32_t fromEntry = rpc_netconfig_protocol(entry);
  // A caller's socket must agree with the entry: a UDP socket (17) with a TCP entry (6) gives 0,
  // and so does a socket of unknown kind.
  if (socket != RPC_NEW_SOCKET && fromSocket != fromEntry) return 0;
  return fromEntry;
}

}  // namespace

CLIENT* clnt_tp_create_timed(const char* host, uint32_t program, uint32_t version,
                             const netconfig* entry, const rpc_timeval*) {
  // A null entry, or one that is not UDP or TCP over inet, comes back as 0 and takes the default
  // branch.
  switch (rpc_netconfig_protocol(entry)) {
    case IPPROTO_UDP:
      return clnt_create(host, program, version, "udp");
    case IPPROTO_TCP:
      return clnt_create(host, program, version, "tcp");
    default:
      return unknownProtocol();
  }
}

CLIENT* clnt_tp_create(const char* host, uint32_t program, uint32_t version,
                       const netconfig* entry) {
  return clnt_tp_create_timed(host, program, version, entry, nullptr);
}

CLIENT* clnt_create_timed(const char* host, uint32_t program, uint32_t version,
                          const char* nettype, const rpc_timeval* timeout) {
  const netconfig* entries[RPC_NETTYPE_MAX_ENTRIES];
  const int count = rpc_nettype_entries(nettype, entries);
  // The count is -1 for an unknown class and 0 when the class selects no entry; both are reported
  // here, as the loop would record no error.
  if (count <= 0) return unknownProtocol();
  // The first transport that yields a client wins. When all fail, the error reported is what the
  // last attempt left.
  for (int i = 0; i < count; ++i) {
    CLIENT* client = clnt_tp_create_timed(host, program, version, entries[i], timeout);
    if (client != nullptr) return client;
  }
  return nullptr;
}

CLIENT* clnt_create_vers_timed(const char* host, uint32_t program, uint32_t* version,
                               uint32_t low, uint32_t high, const char* nettype,
                               const rpc_timeval* timeout) {
  // Starting at the top of the range makes the first version the server accepts the highest one
  // both sides share.
  CLIENT* client = clnt_create_timed(host, program, high, nettype, timeout);
  if (client == nullptr) return nullptr;
  const rpc_timeval wait = timeout != nullptr ? *timeout : kDefaultTotalTimeout;
  uint32_t trying = high;
  for (;;) {
    // Procedure 0 takes and returns nothing by RPC convention, so calling it only tests whether
    // the server serves this version.
    const RpcStatus status = client->ops->call(client, 0, nullptr, nullptr, nullptr, nullptr, wait);
    if (status == RpcSuccess) {
      *version = trying;
      return client;
    }
    RpcError error{};
    // The error has to be read before destroy ends the client.
    client->ops->getError(client, &error);
    if (status == RpcProgramVersionMismatch) {
      // The server serves [error.versions.low, error.versions.high]: the highest of those in
      // the range, if any.
      const uint32_t next = error.versions.high < trying ? error.versions.high : trying - 1;
      // At version 0 the subtraction above wraps, so the search stops there. It also stops below
      // the caller's range or the server's: with a server of 6 to 8 and 5 refused, next is 4,
      // which is under 6.
      if (trying != 0 && next >= low && next >= error.versions.low && next < trying) {
        trying = next;
        client->ops->control(client, CLNT_SET_VERSION, &trying);
        continue;
      }
    }
    rpc_createerr.status = status;
    rpc_createerr.error = error;
    client->ops->destroy(client);
    return nullptr;
  }
}

CLIENT* clnt_create_vers(const char* host, uint32_t program, uint32_t* version, uint32_t low,
                         uint32_t high, const char* nettype) {
  // The null time-out makes each probe wait kDefaultTotalTimeout.
  return clnt_create_vers_timed(host, program, version, low, high, nettype, nullptr);
}

CLIENT* clnt_tli_create(int socket, const netconfig* entry, const netbuf* address,
                        uint32_t program, uint32_t version, uint32_t sendSize,
                        uint32_t receiveSize) {
  const uint32_t protocol = protocolOf(socket, entry);
  if (protocol == 0) return unknownProtocol();
  sockaddr_in server{};
  if (address != nullptr && address->buf != nullptr) {
    // The caller's bytes are copied into a typed local, as buf need not be aligned for a
    // sockaddr_in. The copy takes the shorter of the two lengths, so a short buffer is not read
    // past its end; the next check then refuses it.
    sockaddr_in given{};
    std::memcpy(&given, address->buf,
                address->len < sizeof given ? address->len : sizeof given);
    if (address->len < sizeof given || given.sin_family != AF_INET) {
      setCreateError(RpcSystemError, EAFNOSUPPORT);
      return nullptr;
    }
    server = given;
  } else {
    // A connected TCP socket knows its server; a datagram socket cannot tell.
    qv::net::Endpoint peer;
    if (protocol != IPPROTO_TCP || socket == RPC_NEW_SOCKET ||
        qv::net::peerEndpoint(socket, &peer) != 0) {
      rpc_createerr.status = RpcUnknownHost;
      return nullptr;
    }
    server = qv::net::toSockaddr(peer);
  }
  int used = socket;
  // A size of 0 means the default: UDP gets it filled in here, while TCP passes the 0 on.
  if (protocol == IPPROTO_UDP) {
    const uint32_t size = UDP_DEFAULT_BUFSIZE;
    return clntudp_bufcreate(&server, program, version, kDefaultUdpRetry, &used,
                             sendSize != 0 ? sendSize : size, receiveSize != 0 ? receiveSize : size);
  }
  return clnttcp_create(&server, program, version, &used, sendSize, receiveSize);
}
