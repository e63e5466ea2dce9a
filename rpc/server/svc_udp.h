// Inside the server side: the UDP service transport's private record.
#ifndef QV_RPC_SERVER_SVC_UDP_H
#define QV_RPC_SERVER_SVC_UDP_H

#include <QvONCRPC/svc.h>

#include <cstdint>

namespace qv::rpc::server {

// private2 of a UDP transport; private1 is the I/O buffer of ioSize bytes.
struct UdpServicePrivate {
  uint32_t ioSize;  // a multiple of 4
  uint32_t xid;     // of the call being served
  XdrStream stream;  // over the datagram received, then over the reply
  char verifierBody[RPC_MAX_AUTH_BYTES];
};

// The UDP transport's current call (a CALLIT answered later).
bool isUdpTransport(const SVCXPRT* transport);
uint32_t udpCallXid(const SVCXPRT* transport);
void setUdpCallXid(SVCXPRT* transport, uint32_t xid);

}  // namespace qv::rpc::server

#endif
