// Client creation by host and protocol name, and counted socket start-up.
#include "net/host.h"
#include "net/ipv4.h"
#include "rpc/client/client_internal.h"

#include <QvONCRPC/netconfig.h>

#include <atomic>
#include <cerrno>

using namespace qv::rpc::client;

CLIENT* clnt_create(const char* host, uint32_t program, uint32_t version,
                    const char* protocol) {
  sockaddr_in server{};
  switch (qv::net::resolveHost(host, &server.sin_addr.s_addr)) {
    case qv::net::Resolve::kNotFound:
      rpc_createerr.status = RpcUnknownHost;
      return nullptr;
    case qv::net::Resolve::kNotIpv4:
      setCreateError(RpcSystemError, EAFNOSUPPORT);
      return nullptr;
    case qv::net::Resolve::kFound:
      break;
  }
  server.sin_family = AF_INET;
  server.sin_port = 0;

  const int number = protocol != nullptr ? qv::net::protocolByName(protocol) : -1;
  if (number < 0) {
    // A TI-RPC nettype class (netpath, visible, circuit_v, ...; null is
    // netpath) tries its transports in turn.
    const netconfig* entries[RPC_NETTYPE_MAX_ENTRIES];
    if (rpc_nettype_entries(protocol, entries) > 0) {
      return clnt_create_timed(host, program, version, protocol, nullptr);
    }
    setCreateError(RpcUnknownProtocol, EPFNOSUPPORT);
    return nullptr;
  }
  int socket = RPC_NEW_SOCKET;
  CLIENT* client = nullptr;
  if (number == IPPROTO_TCP) {
    client = clnttcp_create(&server, program, version, &socket, 0, 0);
  } else if (number == IPPROTO_UDP) {
    client = clntudp_create(&server, program, version, kDefaultUdpRetry, &socket);
  } else {
    setCreateError(RpcSystemError, EPFNOSUPPORT);
    return nullptr;
  }
  if (client == nullptr) return nullptr;
  rpc_timeval total = kDefaultTotalTimeout;
  client->ops->control(client, CLNT_SET_TIMEOUT, &total);
  return client;
}

namespace {
// Starting and stopping the socket layer are no-ops here; only the count
// is kept, so that pairs of calls nest as callers expect.
std::atomic<int32_t> g_socketUsers{0};
}  // namespace

namespace qv::rpc::client {
int32_t socketUsers() { return g_socketUsers.load(); }
}  // namespace qv::rpc::client

int32_t rpc_nt_init(void) {
  g_socketUsers.fetch_add(1);
  return 0;
}

int32_t rpc_nt_exit(void) {
  int32_t users = g_socketUsers.load();
  while (users > 0 && !g_socketUsers.compare_exchange_weak(users, users - 1)) {
  }
  return 0;
}
