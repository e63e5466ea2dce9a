// The system's IPv4 socket address record, for the classic RPC code whose
// interface carries sockaddr_in (clnttcp_create, svc_getcaller, pmap_*).
// The one header outside net/*.cc through which other folders see
// <netinet/in.h>; it adds the conversions to and from net::Endpoint.
#ifndef QV_NET_IPV4_H
#define QV_NET_IPV4_H

#include "net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qv::net {

inline sockaddr_in toSockaddr(const Endpoint& e) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = e.address;
  a.sin_port = htons(e.port);
  return a;
}

inline Endpoint toEndpoint(const sockaddr_in& a) {
  return Endpoint{a.sin_addr.s_addr, ntohs(a.sin_port)};
}

}  // namespace qv::net

#endif
