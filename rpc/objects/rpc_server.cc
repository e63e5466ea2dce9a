// QvCRpcServer and the process-wide interface list that routes requests to
// the objects' dispatch functions.
//
// Every interface is registered with localDispatchFunction; it looks the
// interface up, records the caller on the object that registered it and
// calls the application's function. Entries are never removed (services
// stay registered), but a destroyed object is detached from its entries,
// so a later request finds no object and no function and gets no reply.
#include <QvONCRPC/rpc_server.h>

#include "frame/library.h"
#include "frame/owners.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>

#include <new>
#include <utility>

QvCErrorListPool* QvCRpcServer::s_pErrorList = nullptr;

namespace {

using namespace QvERpcObjectError;

constexpr uint32_t kQuietByteId = 8;
constexpr int32_t kProtocolTcp = 6;
constexpr int32_t kProtocolUdp = 17;

constexpr const char* kSetParameter = "QvCRpcServer::setParameter";
constexpr const char* kGetParameter = "QvCRpcServer::getParameter";
constexpr const char* kConnect = "QvCRpcServer::connect";
constexpr const char* kConnectIP = "QvCRpcServer::connectIP";
constexpr const char* kRegisterSvc = "QvCRpcServer::registerSvc";

struct InterfaceEntry {
  uint32_t program;
  uint32_t version;
  SvcDispatch dispatch;
  QvCRpcServer* server;
  InterfaceEntry* next;
};

// The interfaces of all objects in registration order. The serving thread
// reads it while other threads may destroy objects, so it has a lock; it is
// held only for lookups and updates, never across a dispatch function
// (which may register interfaces itself).
class InterfaceList {
 public:
  ~InterfaceList() {
    while (head_ != nullptr) delete std::exchange(head_, head_->next);
  }

  // Sets the function of (program, version), or appends a new entry for
  // server; an entry whose object is gone is taken over by server. Nothing
  // changes when no entry can be allocated.
  void update(uint32_t program, uint32_t version, SvcDispatch dispatch, QvCRpcServer* server) {
    qv::MutexGuard guard(&mutex_);
    if (InterfaceEntry* entry = find(program, version)) {
      entry->dispatch = dispatch;
      if (entry->server == nullptr) entry->server = server;
      return;
    }
    auto* entry = new (std::nothrow) InterfaceEntry{program, version, dispatch, server, nullptr};
    if (entry == nullptr) return;
    (head_ == nullptr ? head_ : tail_->next) = entry;
    tail_ = entry;
  }

  void detach(const QvCRpcServer* server) {
    qv::MutexGuard guard(&mutex_);
    for (InterfaceEntry* entry = head_; entry != nullptr; entry = entry->next) {
      if (entry->server != server) continue;
      entry->server = nullptr;
      entry->dispatch = nullptr;
    }
  }

  QvMutex* mutex() { return &mutex_; }
  // Called with mutex() held.
  InterfaceEntry* find(uint32_t program, uint32_t version) {
    for (InterfaceEntry* entry = head_; entry != nullptr; entry = entry->next) {
      if (entry->program == program && entry->version == version) return entry;
    }
    return nullptr;
  }

 private:
  QvMutex mutex_ = QvNRtosAbstraction::mutexInitializer();
  InterfaceEntry* head_ = nullptr;  // guarded by mutex_
  InterfaceEntry* tail_ = nullptr;  // guarded by mutex_
};

InterfaceList& interfaces() {
  static InterfaceList list;
  return list;
}

QvCErrorList& list(QvCErrorListPool& errors) { return errors.getErrorList(); }

long unknownParameter(QvCErrorListPool& errors, uint32_t line, const char* function, uint32_t id) {
  list(errors).setError(kServerUnknownParameter, line, function, "%d", static_cast<int>(id));
  return -1;
}

long nullValue(QvCErrorListPool& errors, uint32_t line) {
  qv::frame::recordGeneric(errors, QvEGenericError::kNullArgument, line, kGetParameter);
  return -1;
}

}  // namespace

QvCRpcServer::QvCRpcServer(QvCErrorListPool&)
    : state_(_IDLE),
      tcp_(true),
      udp_(false),
      tcpTransport_(nullptr),
      udpTransport_(nullptr),
      sendSize_(0),
      receiveSize_(0),
      lastIpAddress_(0) {
  rpc_nt_init();
}

QvCRpcServer::~QvCRpcServer() {
  interfaces().detach(this);
  rpc_nt_exit();
}

long QvCRpcServer::setParameter(QvCErrorListPool& errors, uint32_t id, uint8_t value) {
  if (id != QV_RPC_PARAM_TCP && id != QV_RPC_PARAM_UDP && id != kQuietByteId) {
    return unknownParameter(errors, __LINE__, kSetParameter, id);
  }
  if (value > 1) {
    list(errors).setError(kServerBadValue, __LINE__, kSetParameter, "%d%d",
                          static_cast<int>(value), static_cast<int>(id));
    return -1;
  }
  if (id == kQuietByteId) return 0;
  bool& chosen = id == QV_RPC_PARAM_TCP ? tcp_ : udp_;
  bool& other = id == QV_RPC_PARAM_TCP ? udp_ : tcp_;
  chosen = value == 1;
  if (chosen) other = false;
  return 0;
}

long QvCRpcServer::setParameter(QvCErrorListPool& errors, uint32_t id, uint32_t value) {
  switch (id) {
    case QV_RPC_PARAM_SEND_SIZE: sendSize_ = value; return 0;
    case QV_RPC_PARAM_RECV_SIZE: receiveSize_ = value; return 0;
    default: return unknownParameter(errors, __LINE__, kSetParameter, id);
  }
}

long QvCRpcServer::setParameter(QvCErrorListPool& errors, uint32_t id, const char*) {
  return unknownParameter(errors, __LINE__, kSetParameter, id);
}

long QvCRpcServer::getParameter(QvCErrorListPool& errors, uint32_t id, uint8_t* value) {
  if (id != QV_RPC_PARAM_TCP && id != QV_RPC_PARAM_UDP) {
    return unknownParameter(errors, __LINE__, kGetParameter, id);
  }
  if (value == nullptr) return nullValue(errors, __LINE__);
  *value = (id == QV_RPC_PARAM_TCP ? tcp_ : udp_) ? 1 : 0;
  return 0;
}

long QvCRpcServer::getParameter(QvCErrorListPool& errors, uint32_t id, uint32_t* value) {
  if (id != QV_RPC_PARAM_SEND_SIZE && id != QV_RPC_PARAM_RECV_SIZE) {
    return unknownParameter(errors, __LINE__, kGetParameter, id);
  }
  if (value == nullptr) return nullValue(errors, __LINE__);
  *value = id == QV_RPC_PARAM_SEND_SIZE ? sendSize_ : receiveSize_;
  return 0;
}

long QvCRpcServer::getParameter(QvCErrorListPool& errors, uint32_t id, char**) {
  return unknownParameter(errors, __LINE__, kGetParameter, id);
}

long QvCRpcServer::registerInterface(QvCErrorListPool& errors, uint32_t interfaceNumber,
                                     uint32_t version, void* dispatch) {
  const uint32_t program = QvRpcInterfaceProgram(interfaceNumber);
  const long connected = connect(errors);
  // The entry is kept even when no transport could be made, so that a
  // later registration only has to make the transports.
  interfaces().update(program, version, reinterpret_cast<SvcDispatch>(dispatch), this);
  if (connected != 0) return connected;
  return registerSvc(errors, program, version,
                     reinterpret_cast<void*>(&QvCRpcServer::localDispatchFunction));
}

long QvCRpcServer::unregisterInterface(QvCErrorListPool& errors, uint32_t interfaceNumber,
                                       uint32_t version) {
  unregisterSvc(errors, QvRpcInterfaceProgram(interfaceNumber), version);
  return 0;
}

long QvCRpcServer::connect(QvCErrorListPool& errors) {
  if (!tcp_ && !udp_) {
    list(errors).setError(kServerNoTransport, __LINE__, kConnect, nullptr);
    return -1;
  }
  return connectIP(errors);
}

long QvCRpcServer::connectIP(QvCErrorListPool& errors) {
  // Transports of earlier registrations stay registered and served; the
  // object only forgets them.
  bool madeUdp = false;
  if (udp_) {
    udpTransport_ = svcudp_create(RPC_NEW_SOCKET);
    if (udpTransport_ == nullptr) {
      list(errors).setError(kServerNoUdpTransport, __LINE__, kConnectIP, nullptr);
      return -1;
    }
    madeUdp = true;
  }
  if (tcp_) {
    tcpTransport_ = svctcp_create(RPC_NEW_SOCKET, sendSize_, receiveSize_);
    if (tcpTransport_ == nullptr) {
      list(errors).setError(kServerNoTcpTransport, __LINE__, kConnectIP, nullptr);
      return -1;
    }
    return 0;
  }
  if (madeUdp) return 0;
  list(errors).setError(kServerNoTransport, __LINE__, kConnectIP, nullptr);
  return -1;
}

long QvCRpcServer::registerSvc(QvCErrorListPool& errors, uint32_t program, uint32_t version,
                               void* dispatch) {
  pmap_unset(program, version);
  const auto function = reinterpret_cast<SvcDispatch>(dispatch);
  auto refused = [&](const char* transport, uint32_t line) {
    list(errors).setError(kServerNotRegistered, line, kRegisterSvc, "%s%08X%08X", transport,
                          program, version);
    return -1L;
  };
  if (udpTransport_ != nullptr &&
      !svc_register(udpTransport_, program, version, function, kProtocolUdp)) {
    return refused("UDP", __LINE__);
  }
  if (tcpTransport_ != nullptr) {
    if (!svc_register(tcpTransport_, program, version, function, kProtocolTcp)) {
      return refused("TCP", __LINE__);
    }
    return 0;
  }
  if (udpTransport_ != nullptr) return 0;
  list(errors).setError(kServerNoTransportMade, __LINE__, kRegisterSvc, nullptr);
  return -1;
}

void QvCRpcServer::unregisterSvc(QvCErrorListPool&, uint32_t program, uint32_t version) {
  svc_unregister(program, version);
}

void QvCRpcServer::run(QvCErrorListPool& errors) {
  s_pErrorList = &errors;
  svc_run();
  s_pErrorList = nullptr;
}

void QvCRpcServer::stop(QvCErrorListPool&) { svc_run_stop(); }

QvCErrorListPool& QvCRpcServer::getErrorList() {
  // Outside a run there is no list of the run; the master list is never null.
  return s_pErrorList != nullptr ? *s_pErrorList
                                 : QvCErrorManager::getInstance().getMasterErrorList();
}

uint32_t QvCRpcServer::getLastIpAddress() { return lastIpAddress_.load(std::memory_order_relaxed); }

void QvCRpcServer::SetSvcState(int32_t state) { state_ = state; }

void QvCRpcServer::localDispatchFunction(svc_req* request, SVCXPRT* transport) {
  SvcDispatch dispatch = nullptr;
  {
    InterfaceList& list = interfaces();
    qv::MutexGuard guard(list.mutex());
    InterfaceEntry* entry = list.find(request->program, request->version);
    if (entry == nullptr) return;
    if (entry->server != nullptr) {
      entry->server->lastIpAddress_.store(transport->remoteAddress.sin_addr.s_addr,
                                          std::memory_order_relaxed);
    }
    dispatch = entry->dispatch;
  }
  if (dispatch != nullptr) dispatch(request, transport);
}
