// Inside the server side: serving a list of ready sockets.
#ifndef QV_RPC_SERVER_DISPATCH_H
#define QV_RPC_SERVER_DISPATCH_H

#include <cstdint>

namespace qv::rpc::server {

// Serves the registered transports among sockets[0, count), in order, as
// svc_getreqset does. The list must not be svc_fdset itself.
void serveSockets(const int64_t* sockets, uint32_t count);

}  // namespace qv::rpc::server

#endif
