// The one place of the server side's own socket constants and allocator
// calls (see svc_net.h).
#include "rpc/server/svc_net.h"

#include <malloc.h>
#include <sys/socket.h>

#include <cerrno>

namespace qv::rpc::server::net {

long receiveNow(QvSocket socket, void* buffer, size_t length) {
  const long got = QvNRtosAbstraction::recv(socket, buffer, length, MSG_DONTWAIT);
  if (got > 0) return got;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return -1;
}

int largestBacklog() { return SOMAXCONN; }

void returnFreedMemory() { malloc_trim(0); }

}  // namespace qv::rpc::server::net
