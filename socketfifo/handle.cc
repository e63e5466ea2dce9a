// Socket FIFO handles: creation, parameters, tear-down, the shared helpers.
#include <QvONCRPC/frame.h>

#include <cstdlib>
#include <cstring>

#include "socketfifo/internal.h"

namespace qv::socketfifo {

namespace os = QvNRtosAbstraction;

bool lockHandle(QvCErrorListPool* errors, QvSocketFifoSHandle* h, const char* function,
                HandleLock& lock) {
  lock.reset();
  if (h->role != Role::kServer) return true;
  lock.emplace(&h->mutex);
  if (lock->locked()) return true;
  lock.reset();
  if (errors) record(*errors, QvEGenericError::kMutexNotObtained, function);
  return false;
}

namespace {
void resetReceiveState(QvSocketFifoSHandle* h) {
  HandleState& st = stateOf(h);
  storeShared(h->recvProgress, 0u);
  storeShared(st.recvStart, 0u);
  storeShared(st.recvEnd, 0u);
  storeShared(st.recvAnswerBuffered, uint8_t{0});
  storeShared(h->recvBufferFree, uint8_t{1});
}
}  // namespace

void discardSendState(QvSocketFifoSHandle* h) {
  h->sendOffset = 0;
  h->sendTotal = 0;
  h->sendRemaining = 0;
  h->sendPendingHeader = nullptr;
}

namespace {
// A new connection count; the sides given forget their state now.
void nextGeneration(QvSocketFifoSHandle* h, bool send, bool receive) {
  HandleState& st = stateOf(h);
  const uint32_t generation =
      std::atomic_ref<uint32_t>(st.generation).fetch_add(1, std::memory_order_acq_rel) + 1;
  if (send) {
    discardSendState(h);
    st.sendSeen = generation;
  }
  if (receive) {
    resetReceiveState(h);
    st.receiveSeen = generation;
  }
}
}  // namespace

void catchUpReceive(QvSocketFifoSHandle* h) {
  HandleState& st = stateOf(h);
  const uint32_t generation = loadShared(st.generation);
  if (st.receiveSeen == generation) return;
  resetReceiveState(h);
  st.receiveSeen = generation;
}

// A descriptor given up here goes to an owner that closes it at once
// (UniqueSocket(s).reset(): nothing for kQvInvalidSocket).
void closeRetired(QvSocketFifoSHandle* h) {
  const QvSocket s = std::atomic_ref<QvSocket>(stateOf(h).retired)
                         .exchange(kQvInvalidSocket, std::memory_order_acq_rel);
  qv::UniqueSocket(s).reset();
}

void dropConnectionLocked(QvSocketFifoSHandle* h, Side side) {
  if (h->role == Role::kServer) side = Side::kBoth;
  // A client's send and receive may find the loss at the same time: only
  // one of them takes the socket.
  const QvSocket s = std::atomic_ref<QvSocket>(h->dataSocket)
                         .exchange(kQvInvalidSocket, std::memory_order_acq_rel);
  if (s != kQvInvalidSocket && side != Side::kBoth) {
    // The other direction may be inside a call on s right now.
    net::shutdown(s, net::Shut::kBoth);
    const QvSocket older = std::atomic_ref<QvSocket>(stateOf(h).retired)
                               .exchange(s, std::memory_order_acq_rel);
    qv::UniqueSocket(older).reset();
  } else {
    qv::UniqueSocket(s).reset();
  }
  nextGeneration(h, side != Side::kReceive, side != Side::kSend);
}

long dropConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* h, const char* function,
                    Side side) {
  HandleLock lock;
  if (!lockHandle(&errors, h, function, lock)) return Status::kNullArgument;
  dropConnectionLocked(h, side);
  return Status::kOk;
}

void installConnectionLocked(QvSocketFifoSHandle* h, QvSocket s) {
  closeRetired(h);
  const QvSocket old = dataSocketOf(h);
  if (old != s) {
    qv::UniqueSocket(old).reset();
    nextGeneration(h, true, true);
  } else {
    resetReceiveState(h);
  }
  storeShared(h->dataSocket, s);
}

bool growKeeping(uint8_t** buffer, uint32_t* capacity, uint64_t size, uint32_t from,
                 uint32_t keep) {
  if (*buffer && *capacity >= size) return true;
  if (size > UINT32_MAX || size < keep) return false;
  qv::UniqueMalloc<uint8_t> fresh(static_cast<uint8_t*>(std::malloc(size ? size : 1)));
  if (!fresh) return false;
  if (keep) std::memcpy(fresh.get(), *buffer + from, keep);
  std::free(*buffer);
  *buffer = fresh.release();
  *capacity = static_cast<uint32_t>(size);
  return true;
}

uint64_t nowTicks() { return QvRtosAbstractionTime_getTicks64(); }

uint64_t ticksFor(uint64_t numerator, uint64_t denominator) {
  const unsigned __int128 ticks =
      static_cast<unsigned __int128>(QvRtosAbstractionTime_getTicksPerSec()) * numerator;
  return static_cast<uint64_t>(ticks / denominator);
}

void Pacer::pass() {
  ++passes_;
  if (passes_ == 1) return;
  const uint64_t now = nowTicks();
  if (passes_ == 2) {
    deadline_ = now + ticksFor(2, 10);
  } else if (now > deadline_) {
    os::usleep(5000);
    deadline_ = nowTicks() + ticksFor(2, 10);
  }
}

QvSocketFifoSHandle* allocateHandle() {
  auto* state = static_cast<HandleState*>(std::calloc(1, sizeof(HandleState)));
  if (!state) return nullptr;
  QvSocketFifoSHandle* h = &state->handle;
  h->recvSocketBufferSize = 16384;
  h->sendSocketBufferSize = 8192;
  h->messageBufferSize = 8192;
  h->optionFlags = Option::kDefault;
  h->listenSocket = kQvInvalidSocket;
  h->dataSocket = kQvInvalidSocket;
  stateOf(h).retired = kQvInvalidSocket;
  h->recvBufferFree = 1;
  h->mutex = os::mutexInitializer();
  return h;
}

namespace {

void freeBuffers(QvSocketFifoSHandle* h) {
  std::free(h->sendBuffer);
  std::free(h->recvBuffer);
  h->sendBuffer = nullptr;
  h->recvBuffer = nullptr;
  h->sendBufferCapacity = 0;
  h->recvBufferCapacity = 0;
}

bool isBeforeParameter(unsigned long id) {
  switch (id) {
    case QvSocketFifoParam::kRecvSocketBufferSize:
    case QvSocketFifoParam::kSendSocketBufferSize:
    case QvSocketFifoParam::kMessageBufferSize:
    case QvSocketFifoParam::kDelivery:
    case QvSocketFifoParam::kLocalPort:
    case QvSocketFifoParam::kBlocking:
    case QvSocketFifoParam::kAcceptMode:
    case QvSocketFifoParam::kNoDelay:
    case QvSocketFifoParam::kListenBacklog:
    case QvSocketFifoParam::kListenInterfaces:
      return true;
    default:
      return false;
  }
}

// A two-way choice stored in the option bits: value must be one of the two.
long setChoice(QvSocketFifoSHandle* h, uint32_t mask, uint32_t a, uint32_t b, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  if (v != a && v != b) return Status::kBadParameterValue;
  h->optionFlags = (h->optionFlags & ~mask) | v;
  return Status::kOk;
}

}  // namespace

}  // namespace qv::socketfifo

using namespace qv::socketfifo;

QV_EXPORT long QvSocketFifoCreateServer(QvCErrorListPool& errors, QvSocketFifoSHandle** handle) {
  static constexpr const char* kName = "QvSocketFifoCreateServer";
  if (!handle) return nullArgument(errors, kName);
  QvSocketFifoSHandle* h = allocateHandle();
  if (!h) return noMemory(errors, kName);
  h->address = loopbackAddress();
  h->role = Role::kServer;
  h->connectState = ConnectState::kNeverStarted;
  h->listenBacklog = 32;
  os::initMutex(&h->mutex);
  *handle = h;
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoCreateClient(QvCErrorListPool& errors, unsigned long address,
                                        unsigned long port, QvSocketFifoSHandle** handle) {
  static constexpr const char* kName = "QvSocketFifoCreateClient";
  if (!handle) return nullArgument(errors, kName);
  *handle = nullptr;
  if (address == 0) {
    record(errors, Error::kNoAddress, kName);
    return Status::kNoAddress;
  }
  if (port == 0) {
    record(errors, Error::kNoPort, kName);
    return Status::kNoPort;
  }
  QvSocketFifoSHandle* h = allocateHandle();
  if (!h) return noMemory(errors, kName);
  h->address = static_cast<uint32_t>(address);
  h->port = static_cast<uint32_t>(port);
  h->role = Role::kClient;
  h->connectState = ConnectState::kNotRunning;
  *handle = h;
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoSetParameter(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                        unsigned long id, const void* value, unsigned long size) {
  static constexpr const char* kName = "QvSocketFifoSetParameter";
  if (!h) return nullArgument(errors, kName);
  if ((id >> 24) != 0x06) return Status::kUnknownParameter;
  if (size != 4) return Status::kBadParameterSize;
  if (!value) return nullArgument(errors, kName);
  int32_t v;
  std::memcpy(&v, value, sizeof v);
  if (isBeforeParameter(id) && h->configured == 1) return Status::kParameterLocked;
  namespace Param = QvSocketFifoParam;
  switch (id) {
    case Param::kRecvSocketBufferSize:
      h->recvSocketBufferSize = v;
      stateOf(h).socketSizesSet |= kRecvSizeSet;
      return Status::kOk;
    case Param::kSendSocketBufferSize:
      h->sendSocketBufferSize = v;
      stateOf(h).socketSizesSet |= kSendSizeSet;
      return Status::kOk;
    case Param::kMessageBufferSize:
      h->messageBufferSize = v;
      return Status::kOk;
    case Param::kLocalPort:
      h->localPort = v;
      return Status::kOk;
    case Param::kDelivery:
      return setChoice(h, Option::kDeliveryMask, Option::kDeliverWithPrefix,
                       Option::kDeliverPayloadOnly, v);
    case Param::kBlocking:
      return setChoice(h, Option::kBlockingMask, Option::kNonBlocking, Option::kBlocking, v);
    case Param::kAcceptMode:
      return setChoice(h, Option::kManualAccept, 0, Option::kManualAccept, v);
    case Param::kNoDelay:
      return setChoice(h, Option::kNoDelayMask, Option::kNoDelayOff, Option::kNoDelayOn, v);
    case Param::kListenInterfaces:
      return setChoice(h, Option::kListenMask, Option::kListenLoopback, Option::kListenAll, v);
    case Param::kListenBacklog:
      if (v < 0) return Status::kNegativeBacklog;
      h->listenBacklog = v;
      return Status::kOk;
    case Param::kCombineSmallMessages:
      h->combineSmallMessages = v != 0;
      return Status::kOk;
    case Param::kConnectTimeoutMs:
      h->connectTimeoutMs = static_cast<uint32_t>(v);
      return Status::kOk;
    default:
      return Status::kUnknownParameter;
  }
}

QV_EXPORT long QvSocketFifoGetParameter(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                        unsigned long id, void* value, unsigned long* size) {
  static constexpr const char* kName = "QvSocketFifoGetParameter";
  if (!h) return Status::kNullArgument;
  if ((id >> 24) != 0x06) return Status::kUnknownParameter;
  if (!size || !value) return nullArgument(errors, kName);
  if (*size != 4) return Status::kBadParameterSize;
  *size = 0;
  namespace Param = QvSocketFifoParam;
  int32_t v = 0;
  switch (id) {
    case Param::kRecvSocketBufferSize:
      v = h->recvSocketBufferSize;
      break;
    case Param::kSendSocketBufferSize:
      v = h->sendSocketBufferSize;
      break;
    case Param::kMessageBufferSize:
      v = h->messageBufferSize;
      break;
    case Param::kLocalPort:
      v = h->localPort;
      break;
    case Param::kDelivery:
      v = static_cast<int32_t>(h->optionFlags & Option::kDeliveryMask);
      break;
    case Param::kBlocking:
      v = static_cast<int32_t>(h->optionFlags & Option::kBlockingMask);
      break;
    case Param::kAcceptMode:
      v = static_cast<int32_t>(h->optionFlags & Option::kManualAccept);
      break;
    case Param::kNoDelay:
      v = static_cast<int32_t>(h->optionFlags & Option::kNoDelayMask);
      break;
    case Param::kListenInterfaces:
      v = static_cast<int32_t>(h->optionFlags & Option::kListenMask);
      break;
    case Param::kListenBacklog:
      v = h->listenBacklog;
      break;
    case Param::kCombineSmallMessages:
      v = h->combineSmallMessages;
      break;
    case Param::kConnected:
      v = dataSocketOf(h) != kQvInvalidSocket ? 1 : 0;
      break;
    case Param::kBytesWaiting: {
      size_t waiting = 0;
      if (net::bytesWaiting(dataSocketOf(h), &waiting) != 0) {
        recordNumber(errors, Error::kSocketMode, kName, os::getErrorNo());
        return Status::kSocketModeFailed;
      }
      // Bytes the handle read ahead are still waiting for a receive.
      v = static_cast<int32_t>(waiting + bufferedBytes(h));
      break;
    }
    default:
      return Status::kUnknownParameter;
  }
  std::memcpy(value, &v, sizeof v);
  *size = 4;
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoClearConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "QvSocketFifoClearConnection";
  if (!h) return nullArgument(errors, kName);
  return dropConnection(errors, h, kName);
}

QV_EXPORT long QvSocketFifoShutdownServer(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "QvSocketFifoShutdownServer";
  if (!h) return nullArgument(errors, kName);
  HandleLock lock;
  if (!lockHandle(&errors, h, kName, lock)) return Status::kNullArgument;
  stopConnectThread(h, lock);
  dropConnectionLocked(h);
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoCloseServer(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "QvSocketFifoCloseServer";
  if (!h) return nullArgument(errors, kName);
  {
    HandleLock lock;
    if (!lockHandle(&errors, h, kName, lock)) return Status::kNullArgument;
    stopConnectThread(h, lock);
    dropConnectionLocked(h);
    freeBuffers(h);
  }
  if (h->role == Role::kServer) os::deleteMutex(&h->mutex);
  std::memset(&stateOf(h), 0, sizeof(HandleState));
  std::free(&stateOf(h));
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoCloseClient(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "QvSocketFifoCloseClient";
  if (!h) return nullArgument(errors, kName);
  // A server handle closed as a client still has its thread and mutex.
  if (h->role == Role::kServer) return QvSocketFifoCloseServer(errors, h);
  qv::UniqueSocket(dataSocketOf(h)).reset();
  closeRetired(h);
  freeBuffers(h);
  std::free(&stateOf(h));
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoGetConnectionInfo(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                             unsigned long* address, unsigned long* port) {
  if (!h) return nullArgument(errors, "QvSocketFifoGetConnectionInfo");
  if (address) *address = h->address;
  if (port) *port = h->port;
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoCheck(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  if (!h) return nullArgument(errors, "QvSocketFifoCheck");
  if (dataSocketOf(h) == kQvInvalidSocket) return Status::kNotConnected;
  if (h->sendRemaining > 0) return Status::kTryAgain;
  return Status::kOk;
}
