// The in-process transports' meeting point: one message buffer for the
// process, in which a call travels from the in-process client to the
// in-process service and the reply comes back, and the hook through which
// the client has the call served. Both records are process-wide and live
// until the process ends; one in-process call runs at a time.
#ifndef QV_RPC_LOCAL_IN_PROCESS_H
#define QV_RPC_LOCAL_IN_PROCESS_H

#include <cstdint>

namespace qv::rpc::local {

constexpr uint32_t kInProcessBufferSize = 8800;

// The buffer (kInProcessBufferSize bytes, zeroed when first made), or null
// when it cannot be allocated.
char* inProcessBuffer();

// Installed by the in-process service: serves the call in the buffer,
// leaving the reply there.
using InProcessServe = void (*)();
void setInProcessServe(InProcessServe serve);

// Serves the call now in the buffer; false when no in-process service was
// made (the buffer then still holds the call).
bool serveInProcess();

}  // namespace qv::rpc::local

#endif
