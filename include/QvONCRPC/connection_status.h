// Connection status registry: a process-wide map from IPv4 address to the
// connection status the host application last reported for it. The RPC
// client object consults it before each call; the library never writes it.
#ifndef QVONCRPC_CONNECTION_STATUS_H
#define QVONCRPC_CONNECTION_STATUS_H

#include <QvErrorHandling/QvExport.h>

#include <cstdint>

class QvCErrorListPool;

// Stored and returned unchanged; only these values have a meaning.
enum QvEConnectionStatus : uint32_t {
  QvEConnectionStatus_Unknown = 0,  // no entry for the address
  QvEConnectionStatus_Down = 1,     // calls to the address are refused
  QvEConnectionStatus_Up = 2,       // what the RPC client assumes on a failed lookup
};

// address: IPv4 in network byte order (its low 32 bits are the key);
// 0xFFFFFFFF is refused with -1 and nothing recorded. All return 0 on
// success, -1 on failure (1027 or 1028 when the registry mutex fails, 1025
// when an entry cannot be allocated).
// Safe from any thread.
QV_EXPORT long QvConnectionStatus_setStatus(QvCErrorListPool& errors,
                                            unsigned long address,
                                            QvEConnectionStatus status);
// Writes the stored status, or 0 when none is stored. A null status pointer
// is refused with 1024 and -1.
QV_EXPORT long QvConnectionStatus_getStatus(QvCErrorListPool& errors,
                                            unsigned long address,
                                            QvEConnectionStatus* status);
QV_EXPORT long QvConnectionStatus_resetAllStatuses(QvCErrorListPool& errors);

#endif
