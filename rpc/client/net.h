// What the RPC client needs beyond the socket seam (net/): the process id
// that seeds a client's first xid.
#ifndef QV_RPC_CLIENT_NET_H
#define QV_RPC_CLIENT_NET_H

#include <cstdint>

namespace qv::rpc::net {

uint32_t processId();

}  // namespace qv::rpc::net

#endif
