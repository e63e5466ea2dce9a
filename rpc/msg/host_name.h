// This host's network name, for credentials that carry it.
#ifndef QV_RPC_MSG_HOST_NAME_H
#define QV_RPC_MSG_HOST_NAME_H

#include <cstddef>

namespace qv::rpc {

// Writes the host name, cut to size - 1 characters and NUL-terminated.
// False when the system cannot give one (buffer left empty).
bool localHostName(char* buffer, size_t size);

}  // namespace qv::rpc

#endif
