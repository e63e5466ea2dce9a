// Socket FIFO connections: configuration (listen or connect), the connect
// thread of a server, manual accept and reconnection.
#include <cstdlib>
#include <cstring>

#include "socketfifo/internal.h"
#include "socketfifo/socket.h"

namespace qv::socketfifo {
namespace {

namespace os = QvNRtosAbstraction;

constexpr int kConnectAttempts = 21;
constexpr int kWritableWaits = 51;
constexpr long kWritableWaitUs = 5000;

bool hasOption(const QvSocketFifoSHandle* h, uint32_t bit) { return (h->optionFlags & bit) != 0; }

long createSendReceiveBuffers(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "createSendReceiveBuffers";
  const int64_t size = int64_t{h->messageBufferSize} + 4;
  if (size < 0 || size > int64_t{UINT32_MAX}) return noMemory(errors, __LINE__, kName);
  auto* recv = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  auto* send = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (!recv || !send) {
    std::free(recv);
    std::free(send);
    return noMemory(errors, __LINE__, kName);
  }
  // A second configuration replaces the buffers; the old ones go.
  std::free(h->recvBuffer);
  std::free(h->sendBuffer);
  h->recvBuffer = recv;
  h->recvBufferCapacity = static_cast<uint32_t>(size);
  h->sendBuffer = send;
  h->sendBufferCapacity = static_cast<uint32_t>(size);
  return Status::kOk;
}

// Accepts the one connection the server waits for, installs it and ends.
void connectThreadBody(void* argument) {
  auto* h = static_cast<QvSocketFifoSHandle*>(argument);
  const auto stopSeen = [h] {
    const uint32_t state = loadShared(h->connectState);
    if (state != ConnectState::kStopRequested && state != ConnectState::kNeverStarted) {
      return false;
    }
    storeShared(h->connectState, ConnectState::kNotRunning);
    return true;
  };

  QvSocket s;
  {
    HandleLock lock(nullptr, h, nullptr);
    if (!lock || stopSeen()) return;
    s = dataSocketOf(h);
  }
  const bool keptConnection = s != kQvInvalidSocket;
  while (s == kQvInvalidSocket) {
    QvSocket listener;
    {
      HandleLock lock(nullptr, h, nullptr);
      if (!lock || stopSeen()) return;
      listener = h->listenSocket;
    }
    // Blocks until a peer connects or the listener is shut down.
    const QvSocket accepted = net::acceptOn(listener);
    if (accepted != kQvInvalidSocket) {
      s = accepted;
      break;
    }
    if (os::checkAcceptError() < 0) break;
    os::usleep(1000);
  }
  // A kept connection got its mode when it was installed; it may also have
  // been dropped meanwhile, so its number is not touched outside the lock.
  if (!keptConnection && s != kQvInvalidSocket && hasOption(h, Option::kNonBlocking)) {
    net::setBlocking(s, false);
  }

  HandleLock lock(nullptr, h, nullptr);
  if (!lock) {
    if (!keptConnection && s != kQvInvalidSocket) os::closesocket(s);
    return;
  }
  if (keptConnection && dataSocketOf(h) != s) {
    // Dropped while the lock was free: s is closed, its number maybe reused.
  } else if (loadShared(h->connectState) == ConnectState::kStopRequested &&
             s != kQvInvalidSocket) {
    if (keptConnection) {
      dropConnectionLocked(h);
    } else {
      os::closesocket(s);
    }
  } else if (s != kQvInvalidSocket) {
    installConnectionLocked(h, s);
  } else {
    storeShared(h->recvProgress, 0u);
    storeShared(h->recvBufferFree, uint8_t{1});
  }
  storeShared(h->connectState, ConnectState::kNotRunning);
}

// With the lock held and connectState set to running.
long startConnectThread(QvCErrorListPool& errors, QvSocketFifoSHandle* h, HandleLock& lock) {
  if (h->connectThread) {
    // A thread that ended by itself; it no longer needs the lock.
    lock.release();
    os::joinThread(h->connectThread);
    lock.reacquire();
    h->connectThread = nullptr;
  }
  if (!os::createThread(errors, &h->connectThread, 0, 10,
                        QvNRtosTasks::HostIfManager::FifoConnect::Name, connectThreadBody, h, 0)) {
    h->connectThread = nullptr;
    storeShared(h->connectState, ConnectState::kNotRunning);
    return Status::kNoMemory;
  }
  return Status::kOk;
}

long applyServerConfiguration(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "applyServerConfiguration";
  const uint32_t options = h->optionFlags;
  const int32_t sendSize = h->sendSocketBufferSize;
  const int32_t recvSize = h->recvSocketBufferSize;
  const auto localPort = static_cast<uint16_t>(h->localPort);

  os::initSocket(errors);
  const QvSocket s = net::createTcp();
  if (s == kQvInvalidSocket) {
    recordNumber(errors, Error::kSocketCreate, __LINE__, kName, os::getErrorNo());
    return Status::kSocketFailed;
  }
  const auto fail = [&](uint32_t code, long status, uint32_t line) {
    recordNumber(errors, code, line, kName, os::getErrorNo());
    os::closesocket(s);
    return status;
  };
  if (net::setReuseAddress(s) != 0)
    return fail(Error::kSocketOption, Status::kOptionFailed, __LINE__);
  if ((options & Option::kNoDelayOn) && net::setNoDelay(s) != 0) {
    return fail(Error::kSocketOption, Status::kOptionFailed, __LINE__);
  }
  if (net::setSendBufferSize(s, sendSize) != 0 || net::setRecvBufferSize(s, recvSize) != 0) {
    return fail(Error::kSocketOption, Status::kOptionFailed, __LINE__);
  }
  if (net::bindIpv4(s, (options & Option::kListenLoopback) != 0, localPort) != 0) {
    return fail(Error::kBind, Status::kBindFailed, __LINE__);
  }
  uint16_t bound = 0;
  if (net::boundPort(s, &bound) != 0) {
    return fail(Error::kAddressQuery, Status::kAddressQueryFailed, __LINE__);
  }
  if (net::listenOn(s, h->listenBacklog) != 0) {
    return fail(Error::kListen, Status::kListenFailed, __LINE__);
  }
  if (const long status = createSendReceiveBuffers(errors, h); status != Status::kOk) {
    os::closesocket(s);
    return status;
  }
  h->address = loopbackAddress();
  h->port = bound;

  HandleLock lock(&errors, h, kName);
  if (!lock) {
    os::closesocket(s);
    return Status::kNullArgument;
  }
  stopConnectThread(h, lock);
  storeShared(h->listenSocket, s);
  // The buffers are new: nothing of an earlier message is left in them.
  storeShared(h->recvProgress, 0u);
  discardSendState(h);
  if (!(options & Option::kManualAccept)) {
    storeShared(h->connectState, ConnectState::kRunning);
    if (const long status = startConnectThread(errors, h, lock); status != Status::kOk) {
      return status;
    }
  }
  h->configured = 1;
  return Status::kOk;
}

// 0 once connected; otherwise a negative value, and the reason recorded
// unless the attempts ran out or the deadline passed.
long connectWithTimeout(QvCErrorListPool& errors, QvSocket s, uint32_t address, uint16_t port,
                        uint32_t options, uint32_t timeoutMs) {
  static constexpr const char* kName = "connectWithTimeout";
  if (s == kQvInvalidSocket || address == 0) {
    record(errors, Error::kInvalidSocket, __LINE__, kName);
    return Status::kNullArgument;
  }
  if (net::setBlocking(s, false) != 0) {
    recordNumber(errors, Error::kSocketMode, __LINE__, kName, os::getErrorNo());
    return Status::kSocketModeFailed;
  }
  const uint64_t deadline = timeoutMs ? nowTicks() + ticksFor(timeoutMs, 1000) : 0;

  bool connected = false;
  for (int attempt = 1; !connected; ++attempt) {
    const net::ConnectStep step = net::connectIpv4(s, address, port);
    if (step == net::ConnectStep::kConnected) {
      connected = true;
      break;
    }
    if (step == net::ConnectStep::kFailed) {
      recordNumber(errors, Error::kConnectForGood, __LINE__, kName, os::getErrorNo());
      return Status::kNullArgument;
    }
    if (step == net::ConnectStep::kInProgress) {
      for (int wait = 0; wait < kWritableWaits && !connected; ++wait) {
        QvFdSet writable;
        os::fdZero(&writable);
        os::fdSet(s, &writable);
        const int ready = os::select(nullptr, &writable, nullptr, kWritableWaitUs);
        if (ready < 0) {
          if (os::checkSelectError() < 0) {
            recordNumber(errors, Error::kSelect, __LINE__, kName, os::getErrorNo());
            return Status::kNullArgument;
          }
          continue;
        }
        if (ready == 0) continue;
        int value = 0;
        if (net::pendingError(s, &value) != 0) {
          recordNumber(errors, Error::kPendingErrorQuery, __LINE__, kName, os::getErrorNo());
          return Status::kNullArgument;
        }
        if (value != 0) {
          recordNumber(errors, Error::kConnectionError, __LINE__, kName, value);
          return Status::kNullArgument;
        }
        connected = true;
      }
      if (connected) break;
    }
    if (attempt >= kConnectAttempts || (deadline && nowTicks() >= deadline)) {
      return Status::kNullArgument;
    }
  }
  if (!(options & Option::kNonBlocking) && net::setBlocking(s, true) != 0) {
    recordNumber(errors, Error::kSocketMode, __LINE__, kName, os::getErrorNo());
    return Status::kSocketModeFailed;
  }
  return Status::kOk;
}

long applyClientConfiguration(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "applyClientConfiguration";
  if (h->address == 0) {
    record(errors, Error::kNoAddress, __LINE__, kName);
    return Status::kNoAddress;
  }
  const auto port = static_cast<uint16_t>(h->port);
  if (port == 0) {
    record(errors, Error::kNoPort, __LINE__, kName);
    return Status::kNoPort;
  }
  os::initSocket(errors);
  const QvSocket s = net::createTcp();
  if (s == kQvInvalidSocket) {
    // Nothing replaced yet: a connection the handle had stays usable.
    recordNumber(errors, Error::kSocketCreate, __LINE__, kName, os::getErrorNo());
    return Status::kSocketFailed;
  }
  // The new socket replaces the connection the handle had.
  dropConnectionLocked(h);
  // Every failure below closes the socket, so the handle reports "not
  // connected" instead of keeping a socket that never connected.
  if ((h->optionFlags & Option::kNoDelayOn) && net::setNoDelay(s) != 0) {
    recordNumber(errors, Error::kSocketOption, __LINE__, kName, os::getErrorNo());
  }
  if (net::setSendBufferSize(s, h->sendSocketBufferSize) != 0 ||
      net::setRecvBufferSize(s, h->recvSocketBufferSize) != 0) {
    recordNumber(errors, Error::kSocketOption, __LINE__, kName, os::getErrorNo());
    os::closesocket(s);
    return Status::kOptionFailed;
  }
  if (connectWithTimeout(errors, s, h->address, port, h->optionFlags, h->connectTimeoutMs) !=
      Status::kOk) {
    os::closesocket(s);
    char text[20] = "";
    os::ipToString(h->address, text, sizeof text);
    errors.getErrorList().setError(Error::kConnectToServer, __LINE__, kName, "%s%u", text,
                                   static_cast<unsigned>(h->port));
    return Status::kConnectFailed;
  }
  if (const long status = createSendReceiveBuffers(errors, h); status != Status::kOk) {
    os::closesocket(s);
    return status;
  }
  installConnectionLocked(h, s);
  h->configured = 1;
  return Status::kOk;
}

}  // namespace

void stopConnectThread(QvSocketFifoSHandle* h, HandleLock& lock) {
  const QvSocket listener = h->listenSocket;
  if (listener != kQvInvalidSocket) {
    storeShared(h->connectState, ConnectState::kStopRequested);
    storeShared(h->listenSocket, kQvInvalidSocket);
    // Closing alone would not wake a thread blocked in accept.
    net::shutdownRead(listener);
  }
  if (h->connectThread) {
    lock.release();
    os::joinThread(h->connectThread);
    lock.reacquire();
    h->connectThread = nullptr;
  }
  if (listener != kQvInvalidSocket) os::closesocket(listener);
}

}  // namespace qv::socketfifo

using namespace qv::socketfifo;

QV_EXPORT long QvSocketFifoApplyFifoConfiguration(QvCErrorListPool& errors,
                                                  QvSocketFifoSHandle* h) {
  if (!h) return nullArgument(errors, __LINE__, "QvSocketFifoApplyFifoConfiguration");
  if (h->role == Role::kServer) return applyServerConfiguration(errors, h);
  if (h->role == Role::kClient) return applyClientConfiguration(errors, h);
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoAcceptConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "QvSocketFifoAcceptConnection";
  if (!h) return nullArgument(errors, __LINE__, kName);
  if (!hasOption(h, Option::kManualAccept)) {
    record(errors, Error::kNotManualAccept, __LINE__, kName);
    return Status::kAcceptFailed;
  }
  const QvSocket s = net::acceptOn(h->listenSocket);
  if (s == kQvInvalidSocket) {
    if (QvNRtosAbstraction::checkAcceptError() > 0) return Status::kTryAgain;
    recordNumber(errors, Error::kAccept, __LINE__, kName, QvNRtosAbstraction::getErrorNo());
    return Status::kAcceptFailed;
  }
  if (hasOption(h, Option::kNonBlocking)) net::setBlocking(s, false);
  HandleLock lock(&errors, h, kName);
  if (!lock) {
    QvNRtosAbstraction::closesocket(s);
    return Status::kNullArgument;
  }
  installConnectionLocked(h, s);
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoAcceptConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                            QvSocketFifoSHandle** accepted) {
  static constexpr const char* kName = "QvSocketFifoAcceptConnection";
  if (!h || !accepted) return nullArgument(errors, __LINE__, kName);
  *accepted = nullptr;
  if (const long status = QvSocketFifoAcceptConnection(errors, h); status != Status::kOk) {
    return status;
  }
  if (dataSocketOf(h) == kQvInvalidSocket) return Status::kNotConnected;

  auto* fresh = static_cast<QvSocketFifoSHandle*>(std::calloc(1, sizeof(QvSocketFifoSHandle)));
  if (!fresh) return noMemory(errors, __LINE__, "QvSocketFifoCreateClient");
  fresh->role = Role::kClient;
  fresh->connectState = ConnectState::kNotRunning;
  fresh->recvBufferFree = 1;
  fresh->listenSocket = kQvInvalidSocket;
  fresh->dataSocket = kQvInvalidSocket;
  fresh->recvSocketBufferSize = h->recvSocketBufferSize;
  fresh->sendSocketBufferSize = h->sendSocketBufferSize;
  fresh->messageBufferSize = h->messageBufferSize;
  fresh->localPort = h->localPort;
  fresh->optionFlags = h->optionFlags;
  fresh->mutex = QvNRtosAbstraction::mutexInitializer();
  if (const long status = createSendReceiveBuffers(errors, fresh); status != Status::kOk) {
    std::free(fresh);
    return status;
  }
  {
    HandleLock lock(&errors, h, kName);
    if (!lock) {
      QvSocketFifoCloseClient(errors, fresh);
      return Status::kNullArgument;
    }
    fresh->dataSocket = dataSocketOf(h);
    storeShared(h->dataSocket, kQvInvalidSocket);
    storeShared(h->recvProgress, 0u);
    storeShared(h->recvBufferFree, uint8_t{1});
    discardSendState(h);
  }
  fresh->configured = 1;
  *accepted = fresh;
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoReconnectClient(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "QvSocketFifoReconnectClient";
  if (!h) return nullArgument(errors, __LINE__, kName);
  // Only servers wait for connections; a client (an accepted handle
  // inherits the server's manual-accept bit) keeps its connection.
  if (h->role != Role::kServer) return Status::kNotConnected;
  if (hasOption(h, Option::kManualAccept)) {
    if (const long status = dropConnection(errors, h, kName); status != Status::kOk) {
      return status;
    }
    return QvSocketFifoAcceptConnection(errors, h);
  }
  HandleLock lock(&errors, h, kName);
  if (!lock) return Status::kNullArgument;
  if (loadShared(h->connectState) == ConnectState::kRunning) return Status::kNotConnected;
  dropConnectionLocked(h);
  storeShared(h->connectState, ConnectState::kRunning);
  if (const long status = startConnectThread(errors, h, lock); status != Status::kOk) {
    return status;
  }
  h->configured = 1;
  return Status::kOk;
}
