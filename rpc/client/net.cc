/*
 * Gives the RPC client its process id as an unsigned number.
 */
#include "rpc/client/net.h"

#include <unistd.h>

namespace qv::rpc::net {

uint32_t processId() { return static_cast<uint32_t>(getpid()); }

}  // namespace qv::rpc::net
