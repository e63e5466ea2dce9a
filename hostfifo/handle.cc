// Host-interface FIFO handles: creation, deletion, configuration, and the
// plain exports that hand one call to the socket FIFO and convert its result.
#include "hostfifo/handle.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/hostfifo.h>
#include <QvONCRPC/socketfifo.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "frame/owners.h"
#include "frame/record.h"

namespace qv::hostfifo {
namespace {

namespace FifoStatus = QvSocketFifoStatus;
namespace HostStatus = QvHostFifoStatus;

struct StatusPair {
  long fifo;
  long host;
};
constexpr StatusPair kStatusTable[] = {
    {FifoStatus::kBadLength, HostStatus::kBadLength},
    {FifoStatus::kBufferLentOut, HostStatus::kBufferLentOut},
    {-24, HostStatus::kReserved},
    {FifoStatus::kNotConnected, HostStatus::kNotConnected},
    {FifoStatus::kTimedOut, HostStatus::kTimedOut},
    {FifoStatus::kNoPrefix, HostStatus::kNoPrefix},
    {FifoStatus::kBufferTooSmall, HostStatus::kBufferTooSmall},
    {FifoStatus::kTryAgain, HostStatus::kTryAgain},
    {FifoStatus::kNoMemory, HostStatus::kNoMemory},
};

uint16_t swapToNetwork(uint16_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<uint16_t>((value >> 8) | (value << 8));
  } else {
    return value;
  }
}

// Results that read "0 / -1".
long zeroOrFailed(long status) { return status < 0 ? HostStatus::kFailed : status; }

}  // namespace

long translateFifoStatus(long status) {
  if (status >= 0) return status;
  for (const StatusPair& pair : kStatusTable) {
    if (pair.fifo == status) return pair.host;
  }
  return HostStatus::kFailed;
}

uint32_t fifoIdForPort(uint16_t port) { return (kQvHostFifoTcp << 24) + swapToNetwork(port); }

uint16_t portOfClientId(unsigned long id) {
  return swapToNetwork(static_cast<uint16_t>(id & 0xFFFF));
}

HostFifoHandle* tcpRecord(QvCErrorListPool& errors, void* fifo, const char* function,
                          uint32_t line) {
  const frame::Reporter report(errors, function);
  auto* h = static_cast<HostFifoHandle*>(fifo);
  if (!h) {
    report(frame::Code(QvEGenericError::kNullArgument, line));
    return nullptr;
  }
  if (h->transport != kQvHostFifoTcp) {
    report(frame::Code(QvHostFifoError::kBadTransport, line));
    return nullptr;
  }
  return h;
}

long createHandle(QvCErrorListPool& errors, uint32_t kind, const char* host, unsigned long id,
                  void** out) {
  static constexpr const char* kName = "createHandle";
  if (!out) {
    qv::frame::record(errors, kName, QvEGenericError::kNullArgument);
    return HostStatus::kFailed;
  }
  if (kind != Kind::kServer && kind != Kind::kClient) {
    qv::frame::record(errors, kName, QvHostFifoError::kBadKind);
    return HostStatus::kFailed;
  }
  *out = nullptr;
  UniqueMalloc<HostFifoHandle> h(
      static_cast<HostFifoHandle*>(std::calloc(1, sizeof(HostFifoHandle))));
  if (!h) {
    qv::frame::record(errors, kName, QvEGenericError::kOutOfMemory);
    return HostStatus::kFailed;
  }
  // Judged on the whole value: a wide id must not pass by truncation.
  const unsigned long selector = kind == Kind::kClient ? id >> 24 : id;
  h->kind = kind;
  h->transport = static_cast<uint32_t>(selector);
  h->host = host;
  if (selector != kQvHostFifoTcp) {
    qv::frame::record(errors, kName, QvHostFifoError::kBadTransport);
    return HostStatus::kFailed;
  }
  // A server does not use the address, but a bad text is refused alike.
  const char* text = host ? host : "127.0.0.1";
  const uint32_t before = errors.getErrorCount();
  const unsigned long address = QvNRtosAbstraction::stringToIpV4(errors, text);
  if (errors.getErrorCount() != before) {
    frame::record(errors, "createTcpFIFO", QvHostFifoError::kBadHost, "%s", text);
    return HostStatus::kFailed;
  }
  const long status =
      kind == Kind::kClient
          ? QvSocketFifoCreateClient(errors, address, portOfClientId(id), &h->socketFifo)
          : QvSocketFifoCreateServer(errors, &h->socketFifo);
  if (status < 0) return HostStatus::kFailed;
  *out = h.release();
  return 0;
}

}  // namespace qv::hostfifo

using namespace qv::hostfifo;
namespace HostStatus = QvHostFifoStatus;

namespace {

long deleteHandle(QvCErrorListPool& errors, void* fifo, uint32_t kind) {
  static constexpr const char* kName = "deleteHandle";
  auto* h = static_cast<HostFifoHandle*>(fifo);
  if (!h) {
    qv::frame::record(errors, kName, QvEGenericError::kNullArgument);
    return HostStatus::kFailed;
  }
  if (h->transport == kQvHostFifoTcp) {
    const long status = kind == Kind::kClient ? QvSocketFifoCloseClient(errors, h->socketFifo)
                                              : QvSocketFifoCloseServer(errors, h->socketFifo);
    if (status < 0) return HostStatus::kFailed;
  }
  std::memset(h, 0, sizeof *h);
  std::free(h);
  return 0;
}

}  // namespace

QV_EXPORT long createFiFoClientHandle(QvCErrorListPool& errors, const char* host, unsigned long id,
                                      void** fifo) {
  return createHandle(errors, Kind::kClient, host, id, fifo);
}

QV_EXPORT long createFiFoServerHandle(QvCErrorListPool& errors, const char* host, unsigned long id,
                                      void** fifo) {
  return createHandle(errors, Kind::kServer, host, id, fifo);
}

QV_EXPORT long deleteFiFoClientHandle(QvCErrorListPool& errors, void* fifo) {
  return deleteHandle(errors, fifo, Kind::kClient);
}

QV_EXPORT long deleteFiFoServerHandle(QvCErrorListPool& errors, void* fifo) {
  return deleteHandle(errors, fifo, Kind::kServer);
}

QV_EXPORT long applyFifoConfiguration(QvCErrorListPool& errors, void*, void* fifo) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "applyFifoConfiguration");
  if (!h) return HostStatus::kFailed;
  const long status = QvSocketFifoApplyFifoConfiguration(errors, h->socketFifo);
  // A failed apply may still have bound (or be aimed at) a port.
  unsigned long port = 0;
  QvSocketFifoGetConnectionInfo(errors, h->socketFifo, nullptr, &port);
  h->fifoId = fifoIdForPort(static_cast<uint16_t>(port));
  return status < 0 ? HostStatus::kFailed : 0;
}

QV_EXPORT long checkFiFo(QvCErrorListPool& errors, void*, void* fifo) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "checkFiFo");
  if (!h) return HostStatus::kFailed;
  return zeroOrFailed(QvSocketFifoCheck(errors, h->socketFifo));
}

QV_EXPORT long reconnectClient(QvCErrorListPool& errors, void* fifo) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "reconnectClient");
  if (!h) return HostStatus::kFailed;
  return zeroOrFailed(QvSocketFifoReconnectClient(errors, h->socketFifo));
}

QV_EXPORT long shutdownFiFoServerHandle(QvCErrorListPool& errors, void* fifo) {
  auto* h = static_cast<HostFifoHandle*>(fifo);
  if (!h) {
    qv::frame::record(errors, "shutdownFiFoServerHandle", QvEGenericError::kNullArgument);
    return HostStatus::kFailed;
  }
  if (h->transport != kQvHostFifoTcp) return HostStatus::kFailed;
  QvSocketFifoShutdownServer(errors, h->socketFifo);
  return 0;
}

QV_EXPORT long flushFifo(QvCErrorListPool& errors, void*, void* fifo) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "flushFifo");
  if (!h) return HostStatus::kFailed;
  return QvSocketFifoFlush(errors, h->socketFifo);
}

QV_EXPORT long ackRecvBuffer(QvCErrorListPool& errors, void*, void* fifo) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "ackRecvBuffer");
  if (!h) return HostStatus::kFailed;
  return translateFifoStatus(QvSocketFifoAckRecvBuffer(errors, h->socketFifo));
}

QV_EXPORT long sendToFiFo(QvCErrorListPool& errors, void*, void* fifo, const uint8_t* bytes,
                          uint32_t size, uint32_t* sent) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "sendToFiFo");
  if (!h) return HostStatus::kFailed;
  return translateFifoStatus(QvSocketFifoSend(errors, h->socketFifo, bytes, size, sent));
}

QV_EXPORT long sendToFiFoNC(QvCErrorListPool& errors, void*, void* fifo, const uint8_t* bytes,
                            uint32_t size, uint32_t* sent) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "sendToFiFoNC");
  if (!h) return HostStatus::kFailed;
  return translateFifoStatus(QvSocketFifoSendNC(errors, h->socketFifo, bytes, size, sent));
}

QV_EXPORT long sendToFiFoNCTimeout(QvCErrorListPool& errors, void*, void* fifo,
                                   const uint8_t* bytes, uint32_t size, uint32_t* sent,
                                   uint32_t timeoutUs) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "sendToFiFoNCTimeout");
  if (!h) return HostStatus::kFailed;
  return translateFifoStatus(
      QvSocketFifoSendNCTimeout(errors, h->socketFifo, bytes, size, sent, timeoutUs));
}

QV_EXPORT long recvFromFiFo(QvCErrorListPool& errors, void*, void* fifo, uint8_t* buffer,
                            uint32_t capacity, uint32_t* received) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "recvFromFiFo");
  if (!h) return HostStatus::kFailed;
  return translateFifoStatus(QvSocketFifoRecv(errors, h->socketFifo, buffer, capacity, received));
}

QV_EXPORT long recvFromFiFo(QvCErrorListPool& errors, void*, void* fifo, uint8_t* buffer,
                            uint32_t capacity, uint32_t* received, uint32_t timeoutUs) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "recvFromFiFo");
  if (!h) return HostStatus::kFailed;
  return translateFifoStatus(
      QvSocketFifoRecvTimeOut(errors, h->socketFifo, buffer, capacity, received, timeoutUs));
}

QV_EXPORT long recvFromFiFoNC(QvCErrorListPool& errors, void*, void* fifo, uint8_t** data,
                              uint32_t* received) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "recvFromFiFoNC");
  if (!h) return HostStatus::kFailed;
  return translateFifoStatus(QvSocketFifoRecvNC(errors, h->socketFifo, data, received));
}

QV_EXPORT long recvFromFiFoNCTimeout(QvCErrorListPool& errors, void*, void* fifo, uint8_t** data,
                                     uint32_t* received, uint32_t timeoutUs) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "recvFromFiFoNCTimeout");
  if (!h) return HostStatus::kFailed;
  return translateFifoStatus(
      QvSocketFifoRecvTimeOutNC(errors, h->socketFifo, data, received, timeoutUs));
}

namespace {

struct RecvNotice {
  QvHostFifoRecvCallback callback;
  void* user;
};

// The socket FIFO's callback shape differs from the host one only in the
// handle's type; calling through a converted pointer would be undefined.
int32_t forwardNotice(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo, void* user) {
  const auto* notice = static_cast<const RecvNotice*>(user);
  return notice->callback(errors, fifo, notice->user);
}

}  // namespace

QV_EXPORT long notifyFiFoRecv(QvCErrorListPool& errors, void*, void* fifo, uint32_t timeoutUs,
                              QvHostFifoRecvCallback callback, void* user) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "notifyFiFoRecv");
  if (!h) return HostStatus::kFailed;
  RecvNotice notice{callback, user};
  return zeroOrFailed(QvSocketFifoWaitForMsg(errors, h->socketFifo, timeoutUs,
                                             callback ? forwardNotice : nullptr, &notice));
}

QV_EXPORT long createMultiFiFoHandle(QvCErrorListPool& errors, void*, void** multi) {
  // Through a typed local: *multi is a void*, not a QvSSocketFIFOMulti*.
  QvSSocketFIFOMulti* m = multi ? static_cast<QvSSocketFIFOMulti*>(*multi) : nullptr;
  const long status = QvSocketFifoCreateMultiHandle(errors, multi ? &m : nullptr);
  if (multi) *multi = m;
  return status;
}

QV_EXPORT long deleteMultiFiFoHandle(QvCErrorListPool& errors, void*, void** multi) {
  QvSSocketFIFOMulti* m = multi ? static_cast<QvSSocketFIFOMulti*>(*multi) : nullptr;
  const long status = QvSocketFifoDeleteMultiHandle(errors, multi ? &m : nullptr);
  if (multi) *multi = m;
  return status;
}

QV_EXPORT long addHandleToMultiHandle(QvCErrorListPool& errors, void*, void* multi, void* fifo) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "addHandleToMultiHandle");
  if (!h) return HostStatus::kFailed;
  return zeroOrFailed(
      QvSocketFifoMultiAddHandle(errors, static_cast<QvSSocketFIFOMulti*>(multi), h->socketFifo));
}

QV_EXPORT long removeHandleFromMultiHandle(QvCErrorListPool& errors, void*, void* multi,
                                           void* fifo) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "removeHandleFromMultiHandle");
  if (!h) return HostStatus::kFailed;
  return zeroOrFailed(QvSocketFifoMultiRemoveHandle(errors, static_cast<QvSSocketFIFOMulti*>(multi),
                                                    h->socketFifo));
}

QV_EXPORT long checkHandleState(QvCErrorListPool& errors, void*, void* multi, void* fifo) {
  HostFifoHandle* h = tcpRecord(errors, fifo, "checkHandleState");
  if (!h) return HostStatus::kFailed;
  return zeroOrFailed(
      QvSocketFifoCheckHandleState(errors, static_cast<QvSSocketFIFOMulti*>(multi), h->socketFifo));
}

QV_EXPORT long notifyMultiFiFoRecv(QvCErrorListPool& errors, void*, void* multi, uint32_t timeoutUs,
                                   uint32_t write) {
  const QvFifoSocketMultiReturn result =
      QvSocketFifoSelect(errors, static_cast<QvSSocketFIFOMulti*>(multi), timeoutUs, write);
  return zeroOrFailed(result.status);
}
