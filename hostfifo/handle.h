// The record behind a host-interface FIFO handle, and the steps the three
// export sets share. Internal to hostfifo/.
#ifndef QV_HOSTFIFO_HANDLE_H
#define QV_HOSTFIFO_HANDLE_H

#include "frame/record.h"

#include <cstdint>

class QvCErrorListPool;
struct QvSocketFifoSHandle;

namespace qv::hostfifo {

namespace Kind {
constexpr uint32_t kServer = 1;
constexpr uint32_t kClient = 2;
}  // namespace Kind

// Allocated with malloc by createHandle, freed by the delete exports.
struct HostFifoHandle {
  uint32_t kind;       // Kind
  uint32_t transport;  // selector; only kQvHostFifoTcp is served
  const char* host;    // as passed at creation; read only then
  uint32_t fifoId;     // 0 until applied, then 0x01000000 + htons(port)
  QvSocketFifoSHandle* socketFifo;
};

// Socket FIFO status of a send, receive or acknowledgement in host-interface
// terms; non-negative results pass unchanged.
long translateFifoStatus(long status);

// The id of a TCP FIFO on port (host order): 0x01000000 + htons(port).
uint32_t fifoIdForPort(uint16_t port);
// The peer port (host order) in a client id.
uint16_t portOfClientId(unsigned long id);

// Both create exports. Client: selector id >> 24, port from the low 16 bits;
// server: selector id. 0 / -1; *out is null after every failure past the
// null check.
long createHandle(QvCErrorListPool& errors, uint32_t kind, const char* host, unsigned long id,
                  void** out);

// The record of a handle argument, or null after recording 1024 (null) or
// kBadTransport under function, on the caller's line.
HostFifoHandle* tcpRecord(QvCErrorListPool& errors, void* fifo, const char* function,
                          uint32_t line = QV_CALLER_LINE);

}  // namespace qv::hostfifo

#endif
