#include "rpc/client/net.h"

#include "net/host.h"

#include <unistd.h>

namespace qv::rpc::net {

uint32_t processId() { return static_cast<uint32_t>(getpid()); }

int localAddress(QvSocket socket, sockaddr_in* address) {
  qv::net::Endpoint local;
  if (qv::net::localEndpoint(socket, &local) != 0) return -1;
  *address = qv::net::toSockaddr(local);
  return 0;
}

bool isLocalAddress(in_addr address) { return qv::net::isLocalAddress(address.s_addr); }

}  // namespace qv::rpc::net
