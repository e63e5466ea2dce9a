// The allocator call of the server side (see svc_net.h).
#include "rpc/server/svc_net.h"

#include <malloc.h>

namespace qv::rpc::server::net {

void returnFreedMemory() { malloc_trim(0); }

}  // namespace qv::rpc::server::net
