// The TI-RPC service creators over the UDP and TCP service transports.
#include "frame/owners.h"
#include "net/ipv4.h"
#include "net/socket.h"
#include "rpc/server/registry.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/netconfig.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kUdpDefaultSize = 8800;

// The protocol of a caller's socket (-1: none) and entry, as clnt_tli_create
// takes them; 0 when they disagree or name nothing served.
uint32_t protocolOf(int32_t socket, const netconfig* entry) {
  uint32_t fromSocket = 0;
  qv::net::Kind kind;
  if (socket >= 0 && qv::net::socketKind(socket, &kind) == 0) {
    if (kind == qv::net::Kind::kUdp) fromSocket = PMAP_PROTOCOL_UDP;
    if (kind == qv::net::Kind::kTcp) fromSocket = PMAP_PROTOCOL_TCP;
  }
  if (entry == nullptr) return fromSocket;
  const uint32_t fromEntry = rpc_netconfig_protocol(entry);
  return socket >= 0 && fromSocket != fromEntry ? 0 : fromEntry;
}

// The transports svc_create made, one per database entry: later calls for
// the same entry serve their program on it too, as the interface's
// servers expect (one port per transport for all their programs).
struct Made {
  const netconfig* entry;
  SVCXPRT* transport;  // compared, never read: it may have been destroyed since
  int64_t socket;
};
Made g_made[RPC_NETTYPE_MAX_ENTRIES];

// Registers and announces (program, version) on transport, replacing an
// earlier mapping of the three; false when the port mapper refused.
bool serveOn(SVCXPRT* transport, SvcDispatch dispatch, uint32_t program, uint32_t version,
             const netconfig* entry) {
  rpcb_unset(program, version, entry);
  if (svc_register(transport, program, version, dispatch,
                   static_cast<int32_t>(rpc_netconfig_protocol(entry)))) {
    return true;
  }
  std::fprintf(stderr, "svc_create: could not register prog %u vers %u on %s\n", program,
               version, entry->nc_netid != nullptr ? entry->nc_netid : "?");
  return false;
}

}  // namespace

extern "C" {

QV_EXPORT SVCXPRT* svc_tli_create(int32_t socket, const netconfig* entry,
                                  const t_bind* bindAddress, uint32_t sendSize,
                                  uint32_t receiveSize) {
  const uint32_t protocol = protocolOf(socket, entry);
  if (protocol == 0) {
    std::fprintf(stderr, "svc_tli_create: unknown protocol\n");
    return nullptr;
  }
  qv::UniqueSocket made;
  if (socket < 0) {
    made.reset(qv::net::open(protocol == PMAP_PROTOCOL_UDP ? qv::net::Kind::kUdp
                                                          : qv::net::Kind::kTcp));
    if (!made) {
      std::perror("svc_tli_create: cannot create socket");
      return nullptr;
    }
  }
  const int64_t used = made ? made.get() : socket;
  if (bindAddress != nullptr && bindAddress->addr.buf != nullptr) {
    sockaddr_in local{};
    std::memcpy(&local, bindAddress->addr.buf,
                bindAddress->addr.len < sizeof local ? bindAddress->addr.len : sizeof local);
    // A caller's socket that is bound already keeps its address.
    if ((bindAddress->addr.len < sizeof local ||
         rpc_bind_any_port(static_cast<int>(used), &local) != 0) &&
        made) {
      std::perror("svc_tli_create: cannot bind to the address given");
      return nullptr;
    }
  }
  SVCXPRT* transport =
      protocol == PMAP_PROTOCOL_UDP
          ? svcudp_bufcreate(used, sendSize != 0 ? sendSize : kUdpDefaultSize,
                             receiveSize != 0 ? receiveSize : kUdpDefaultSize)
          : svctcp_create(used, sendSize, receiveSize);
  // A made socket belongs to the transport now; a failed creation leaves
  // it to be closed here.
  if (transport != nullptr) made.release();
  return transport;
}

QV_EXPORT int32_t svc_reg(SVCXPRT* transport, uint32_t program, uint32_t version,
                          SvcDispatch dispatch, const netconfig* entry) {
  uint32_t protocol = 0;
  if (entry != nullptr) {
    protocol = rpc_netconfig_protocol(entry);
    if (protocol == 0) return 0;
  }
  return svc_register(transport, program, version, dispatch, static_cast<int32_t>(protocol));
}

QV_EXPORT void svc_unreg(uint32_t program, uint32_t version) { svc_unregister(program, version); }

QV_EXPORT SVCXPRT* svc_tp_create(SvcDispatch dispatch, uint32_t program, uint32_t version,
                                 const netconfig* entry) {
  SVCXPRT* transport = svc_tli_create(-1, entry, nullptr, 0, 0);
  if (transport == nullptr) return nullptr;
  if (!serveOn(transport, dispatch, program, version, entry)) {
    transport->ops->destroy(transport);
    return nullptr;
  }
  return transport;
}

QV_EXPORT int32_t svc_create(SvcDispatch dispatch, uint32_t program, uint32_t version,
                             const char* nettype) {
  const netconfig* entries[RPC_NETTYPE_MAX_ENTRIES];
  const int count = rpc_nettype_entries(nettype, entries);
  if (count < 0) {
    std::fprintf(stderr, "svc_create: unknown protocol %s\n", nettype);
    return 0;
  }
  int32_t made = 0;
  for (int i = 0; i < count; ++i) {
    Made* slot = nullptr;
    for (Made& m : g_made) {
      if (m.entry == entries[i] || (slot == nullptr && m.entry == nullptr)) slot = &m;
      if (m.entry == entries[i]) break;
    }
    // A transport destroyed since is no longer registered under its socket.
    if (slot != nullptr && slot->entry == entries[i] &&
        qv::rpc::server::transportFor(slot->socket) == slot->transport) {
      if (serveOn(slot->transport, dispatch, program, version, entries[i])) ++made;
      continue;
    }
    SVCXPRT* transport = svc_tp_create(dispatch, program, version, entries[i]);
    if (transport == nullptr) continue;
    if (slot != nullptr) *slot = Made{entries[i], transport, transport->socket};
    ++made;
  }
  return made;
}

}  // extern "C"
