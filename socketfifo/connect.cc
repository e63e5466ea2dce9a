// Socket FIFO connections: configuration (listen or connect), the connect
// thread of a server, manual accept and reconnection.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "socketfifo/internal.h"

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
  if (size < 0 || size > int64_t{UINT32_MAX}) return noMemory(errors, kName);
  // A kept connection (a server configured again) keeps what was read
  // ahead of it, so its stream stays in step.
  HandleState& st = stateOf(h);
  const uint32_t start = loadShared(st.recvStart);
  const uint32_t kept = loadShared(st.recvEnd) - start;
  const int64_t recvSize = std::max<int64_t>(size, kept);
  qv::UniqueMalloc<uint8_t> recv(static_cast<uint8_t*>(std::malloc(recvSize ? recvSize : 1)));
  qv::UniqueMalloc<uint8_t> send(static_cast<uint8_t*>(std::malloc(size ? size : 1)));
  if (!recv || !send) return noMemory(errors, kName);
  if (kept) std::memcpy(recv.get(), h->recvBuffer + start, kept);
  // A second configuration replaces the buffers; the old ones go.
  std::free(h->recvBuffer);
  std::free(h->sendBuffer);
  h->recvBuffer = recv.release();
  h->recvBufferCapacity = static_cast<uint32_t>(recvSize);
  storeShared(st.recvStart, 0u);
  storeShared(st.recvEnd, kept);
  h->sendBuffer = send.release();
  h->sendBufferCapacity = static_cast<uint32_t>(size);
  return Status::kOk;
}

// Applies the socket buffer sizes the caller set. A size left at its
// default is not applied: on Linux an explicit SO_SNDBUF/SO_RCVBUF turns
// off the kernel's automatic sizing, which large messages need.
int applySocketSizes(const QvSocketFifoSHandle* h, QvSocket s) {
  const uint8_t set = stateOf(h).socketSizesSet;
  if ((set & kSendSizeSet) && net::setOption(s, net::Option::kSendBuffer, h->sendSocketBufferSize)) {
    return -1;
  }
  if ((set & kRecvSizeSet) &&
      net::setOption(s, net::Option::kReceiveBuffer, h->recvSocketBufferSize)) {
    return -1;
  }
  return 0;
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
  HandleLock lock;
  if (!lockHandle(nullptr, h, nullptr, lock) || stopSeen()) return;
  s = dataSocketOf(h);
  lock.reset();
  const bool keptConnection = s != kQvInvalidSocket;
  while (s == kQvInvalidSocket) {
    if (!lockHandle(nullptr, h, nullptr, lock) || stopSeen()) return;
    const QvSocket listener = h->listenSocket;
    lock.reset();
    // Blocks until a peer connects or the listener is shut down.
    const QvSocket accepted = net::accept(listener, nullptr);
    if (accepted != kQvInvalidSocket) {
      s = accepted;
      break;
    }
    if (net::classify(net::Call::kAccept, net::lastError()) == net::Outcome::kFailed) break;
    os::usleep(1000);
  }
  // A kept connection got its mode when it was installed; it may also have
  // been dropped meanwhile, so its number is not touched outside the lock.
  if (!keptConnection && s != kQvInvalidSocket && hasOption(h, Option::kNonBlocking)) {
    net::setBlocking(s, false);
  }

  // Owned here until installed; a kept connection belongs to the handle.
  qv::UniqueSocket owned(keptConnection ? kQvInvalidSocket : s);
  if (!lockHandle(nullptr, h, nullptr, lock)) return;
  const bool stopRequested = loadShared(h->connectState) == ConnectState::kStopRequested;
  if (keptConnection) {
    // Left as it is, read-ahead included; unless it was dropped while the
    // lock was free (then s is closed and its number maybe reused).
    if (stopRequested && dataSocketOf(h) == s) dropConnectionLocked(h);
  } else if (s == kQvInvalidSocket) {
    dropConnectionLocked(h);
  } else if (!stopRequested) {
    installConnectionLocked(h, owned.release());
  }
  storeShared(h->connectState, ConnectState::kNotRunning);
}

// With the lock held and connectState set to running.
long startConnectThread(QvCErrorListPool& errors, QvSocketFifoSHandle* h, HandleLock& lock) {
  if (h->connectThread) {
    // A thread that ended by itself; it no longer needs the lock.
    lock.reset();
    os::joinThread(h->connectThread);
    lockHandle(nullptr, h, nullptr, lock);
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
  const auto localPort = static_cast<uint16_t>(h->localPort);

  net::startSockets(errors);
  // A failed step leaves the listening socket and thread the handle had.
  qv::UniqueSocket s(net::open(net::Kind::kTcp));
  if (!s) {
    recordNumber(errors, Error::kSocketCreate, kName, os::getErrorNo());
    return Status::kSocketFailed;
  }
  const auto fail = [&](Code code, long status) {
    recordNumber(errors, code, kName, os::getErrorNo());
    return status;
  };
  if (net::setOption(s.get(), net::Option::kReuseAddress, 1) != 0) {
    return fail(Error::kSocketOption, Status::kOptionFailed);
  }
  if ((options & Option::kNoDelayOn) && net::setOption(s.get(), net::Option::kNoDelay, 1) != 0) {
    return fail(Error::kSocketOption, Status::kOptionFailed);
  }
  // Accepted connections take the listening socket's sizes.
  if (applySocketSizes(h, s.get()) != 0) {
    return fail(Error::kSocketOption, Status::kOptionFailed);
  }
  const uint32_t local =
      (options & Option::kListenLoopback) ? net::loopbackAddress() : net::anyAddress();
  if (net::bind(s.get(), {local, localPort}) != 0) {
    return fail(Error::kBind, Status::kBindFailed);
  }
  net::Endpoint bound;
  if (net::localEndpoint(s.get(), &bound) != 0) {
    return fail(Error::kAddressQuery, Status::kAddressQueryFailed);
  }
  if (net::listen(s.get(), h->listenBacklog) != 0) {
    return fail(Error::kListen, Status::kListenFailed);
  }
  if (const long status = createSendReceiveBuffers(errors, h); status != Status::kOk) {
    return status;
  }
  h->address = loopbackAddress();
  h->port = bound.port;

  HandleLock lock;
  if (!lockHandle(&errors, h, kName, lock)) return Status::kNullArgument;
  stopConnectThread(h, lock);
  storeShared(h->listenSocket, s.release());
  // The send buffer is new: nothing of an earlier message is left in it.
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

// Why a connect failed: the code recorded and its value.
struct ConnectFailure {
  uint32_t code = 0;
  int32_t value = 0;
};

// 0 once connected; otherwise a negative value with the reason in *why,
// recorded unless the attempts ran out or the deadline passed (then the
// reason is a time-out, recorded by nobody here).
// connectWithTimeout's own failure value; its caller answers kConnectFailed.
constexpr long kConnectStepFailed = -1;

long connectWithTimeout(QvCErrorListPool& errors, QvSocket s, uint32_t address, uint16_t port,
                        uint32_t options, uint32_t timeoutMs, ConnectFailure* why) {
  static constexpr const char* kName = "connectWithTimeout";
  const auto fail = [&](Code code, int value) {
    recordNumber(errors, code, kName, value);
    *why = {code.value, value};
    return kConnectStepFailed;
  };
  if (s == kQvInvalidSocket || address == 0) {
    record(errors, Error::kInvalidSocket, kName);
    *why = {Error::kInvalidSocket, 0};
    return kConnectStepFailed;
  }
  if (net::setBlocking(s, false) != 0) {
    fail(Error::kSocketMode, os::getErrorNo());
    return Status::kSocketModeFailed;
  }
  const net::Deadline deadline =
      timeoutMs ? net::Deadline::after(int64_t{timeoutMs} * 1000) : net::Deadline::never();

  bool connected = false;
  for (int attempt = 1; !connected; ++attempt) {
    const net::ConnectStep step = net::startConnect(s, {address, port});
    if (step == net::ConnectStep::kConnected) break;
    if (step == net::ConnectStep::kFailed) {
      return fail(Error::kConnectForGood, os::getErrorNo());
    }
    if (step == net::ConnectStep::kInProgress) {
      for (int wait = 0; wait < kWritableWaits && !connected; ++wait) {
        const int ready = net::waitWritable(s, kWritableWaitUs);
        if (ready < 0) {
          if (net::classify(net::Call::kWait, net::lastError()) != net::Outcome::kRetry) {
            return fail(Error::kSelect, os::getErrorNo());
          }
          continue;
        }
        if (ready == 0) continue;
        int value = 0;
        if (net::pendingError(s, &value) != 0) {
          return fail(Error::kPendingErrorQuery, os::getErrorNo());
        }
        if (value != 0) return fail(Error::kConnectionError, value);
        connected = true;
      }
      if (connected) break;
    }
    if (attempt >= kConnectAttempts || deadline.passed()) {
      *why = {Error::kConnectionError, ETIMEDOUT};
      return kConnectStepFailed;
    }
  }
  if (!(options & Option::kNonBlocking) && net::setBlocking(s, true) != 0) {
    fail(Error::kSocketMode, os::getErrorNo());
    return Status::kSocketModeFailed;
  }
  return Status::kOk;
}

long applyClientConfiguration(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "applyClientConfiguration";
  if (h->address == 0) {
    record(errors, Error::kNoAddress, kName);
    return Status::kNoAddress;
  }
  const auto port = static_cast<uint16_t>(h->port);
  if (port == 0) {
    record(errors, Error::kNoPort, kName);
    return Status::kNoPort;
  }
  net::startSockets(errors);
  qv::UniqueSocket s(net::open(net::Kind::kTcp));
  if (!s) {
    // Nothing replaced yet: a connection the handle had stays usable.
    recordNumber(errors, Error::kSocketCreate, kName, os::getErrorNo());
    return Status::kSocketFailed;
  }
  // The new socket replaces the connection the handle had. Every failure
  // below closes it, so the handle reports "not connected" instead of
  // keeping a socket that never connected.
  dropConnectionLocked(h);
  HandleState& st = stateOf(h);
  st.connectFailureCode = 0;
  if ((h->optionFlags & Option::kNoDelayOn) &&
      net::setOption(s.get(), net::Option::kNoDelay, 1) != 0) {
    recordNumber(errors, Error::kSocketOption, kName, os::getErrorNo());
  }
  if (applySocketSizes(h, s.get()) != 0) {
    recordNumber(errors, Error::kSocketOption, kName, os::getErrorNo());
    return Status::kOptionFailed;
  }
  ConnectFailure why;
  if (connectWithTimeout(errors, s.get(), h->address, port, h->optionFlags, h->connectTimeoutMs,
                         &why) != Status::kOk) {
    // Kept for the sends that find no connection now.
    st.connectFailureCode = why.code;
    st.connectFailureValue = why.value;
    char text[20] = "";
    os::ipToString(h->address, text, sizeof text);
    qv::frame::record(errors, kName, Error::kConnectToServer, "%s%u", text,
                      static_cast<unsigned>(h->port));
    return Status::kConnectFailed;
  }
  if (const long status = createSendReceiveBuffers(errors, h); status != Status::kOk) {
    return status;
  }
  installConnectionLocked(h, s.release());
  h->configured = 1;
  return Status::kOk;
}

}  // namespace

void stopConnectThread(QvSocketFifoSHandle* h, HandleLock& lock) {
  const QvSocket listener = h->listenSocket;
  // Closed on leaving, once the thread that accepts on it has ended.
  const qv::UniqueSocket listenerOwner(listener);
  if (listener != kQvInvalidSocket) {
    storeShared(h->connectState, ConnectState::kStopRequested);
    storeShared(h->listenSocket, kQvInvalidSocket);
    // Closing alone would not wake a thread blocked in accept.
    net::shutdown(listener, net::Shut::kRead);
  }
  if (h->connectThread) {
    lock.reset();
    os::joinThread(h->connectThread);
    lockHandle(nullptr, h, nullptr, lock);
    h->connectThread = nullptr;
  }
}

}  // namespace qv::socketfifo

using namespace qv::socketfifo;

QV_EXPORT long QvSocketFifoApplyFifoConfiguration(QvCErrorListPool& errors,
                                                  QvSocketFifoSHandle* h) {
  if (!h) return nullArgument(errors, "QvSocketFifoApplyFifoConfiguration");
  if (h->role == Role::kServer) return applyServerConfiguration(errors, h);
  if (h->role == Role::kClient) return applyClientConfiguration(errors, h);
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoAcceptConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "QvSocketFifoAcceptConnection";
  if (!h) return nullArgument(errors, kName);
  if (!hasOption(h, Option::kManualAccept)) {
    record(errors, Error::kNotManualAccept, kName);
    return Status::kAcceptFailed;
  }
  qv::UniqueSocket s(net::accept(h->listenSocket, nullptr));
  if (!s) {
    if (net::classify(net::Call::kAccept, net::lastError()) == net::Outcome::kRetry) {
      return Status::kTryAgain;
    }
    recordNumber(errors, Error::kAccept, kName, QvNRtosAbstraction::getErrorNo());
    return Status::kAcceptFailed;
  }
  if (hasOption(h, Option::kNonBlocking)) net::setBlocking(s.get(), false);
  HandleLock lock;
  if (!lockHandle(&errors, h, kName, lock)) return Status::kNullArgument;
  installConnectionLocked(h, s.release());
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoAcceptConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                            QvSocketFifoSHandle** accepted) {
  static constexpr const char* kName = "QvSocketFifoAcceptConnection";
  if (!h || !accepted) return nullArgument(errors, kName);
  *accepted = nullptr;
  if (const long status = QvSocketFifoAcceptConnection(errors, h); status != Status::kOk) {
    return status;
  }
  if (dataSocketOf(h) == kQvInvalidSocket) return Status::kNotConnected;

  QvSocketFifoSHandle* fresh = allocateHandle();
  if (!fresh) return noMemory(errors, "QvSocketFifoCreateClient");
  fresh->role = Role::kClient;
  fresh->connectState = ConnectState::kNotRunning;
  fresh->recvSocketBufferSize = h->recvSocketBufferSize;
  fresh->sendSocketBufferSize = h->sendSocketBufferSize;
  stateOf(fresh).socketSizesSet = stateOf(h).socketSizesSet;
  fresh->messageBufferSize = h->messageBufferSize;
  fresh->localPort = h->localPort;
  fresh->optionFlags = h->optionFlags;
  if (const long status = createSendReceiveBuffers(errors, fresh); status != Status::kOk) {
    QvSocketFifoCloseClient(errors, fresh);
    return status;
  }
  {
    HandleLock lock;
    if (!lockHandle(&errors, h, kName, lock)) {
      QvSocketFifoCloseClient(errors, fresh);
      return Status::kNullArgument;
    }
    // Nothing was read from the connection yet: it was installed just now.
    fresh->dataSocket = dataSocketOf(h);
    storeShared(h->dataSocket, kQvInvalidSocket);
    dropConnectionLocked(h);
  }
  fresh->configured = 1;
  *accepted = fresh;
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoReconnectClient(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "QvSocketFifoReconnectClient";
  if (!h) return nullArgument(errors, kName);
  // Only servers wait for connections; a client (an accepted handle
  // inherits the server's manual-accept bit) keeps its connection.
  if (h->role != Role::kServer) return Status::kNotConnected;
  if (hasOption(h, Option::kManualAccept)) {
    if (const long status = dropConnection(errors, h, kName); status != Status::kOk) {
      return status;
    }
    return QvSocketFifoAcceptConnection(errors, h);
  }
  HandleLock lock;
  if (!lockHandle(&errors, h, kName, lock)) return Status::kNullArgument;
  if (loadShared(h->connectState) == ConnectState::kRunning) return Status::kNotConnected;
  dropConnectionLocked(h);
  storeShared(h->connectState, ConnectState::kRunning);
  if (const long status = startConnectThread(errors, h, lock); status != Status::kOk) {
    return status;
  }
  h->configured = 1;
  return Status::kOk;
}
