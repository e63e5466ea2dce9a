// Inside the server side: the poll array and select bit set views of the
// registered transports, which the transport registry keeps.
#ifndef QV_RPC_SERVER_SVC_POLL_H
#define QV_RPC_SERVER_SVC_POLL_H

#include <cstdint>

namespace qv::rpc::server {

// A transport was registered under socket: gives it an entry (one per
// socket) and its bit.
void watchDescriptor(int64_t socket);
// The transport under socket was unregistered: frees its entry and bit.
void unwatchDescriptor(int64_t socket);

}  // namespace qv::rpc::server

#endif
