// The server side's own OS calls beyond rpc/client/net.h: reading what a
// connection holds without waiting, the listen backlog, and giving freed
// heap memory back to the system.
#ifndef QV_RPC_SERVER_SVC_NET_H
#define QV_RPC_SERVER_SVC_NET_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <cstddef>

namespace qv::rpc::server::net {

// What the socket holds, up to length bytes, without waiting: the count,
// 0 when nothing is there yet (EAGAIN), -1 when the peer closed or the
// receive failed. Retries EINTR.
long receiveNow(QvSocket socket, void* buffer, size_t length);

// The platform's largest listen backlog (SOMAXCONN).
int largestBacklog();

// Returns free heap pages to the system (after a large decode was freed).
void returnFreedMemory();

}  // namespace qv::rpc::server::net

#endif
