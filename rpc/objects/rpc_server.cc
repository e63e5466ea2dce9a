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
#include "frame/record.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>

#include <new>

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

// Never destroyed: server objects with static storage, and a serving
// thread still running at exit, may use it until the very end.
InterfaceList& interfaces() {
  static InterfaceList* list = new InterfaceList;
  return *list;
}

// Both record on the caller's line.
long unknownParameter(const qv::frame::Reporter& report, uint32_t id,
                      uint32_t line = QV_CALLER_LINE) {
  report(qv::frame::Code(kServerUnknownParameter, line), "%d", static_cast<int>(id));
  return -1;
}

long nullValue(const qv::frame::Reporter& report,
               uint32_t line = QV_CALLER_LINE) {
  report(qv::frame::Code(QvEGenericError::kNullArgument, line));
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
  const qv::frame::Reporter report(errors, kSetParameter);
  if (id != QV_RPC_PARAM_TCP && id != QV_RPC_PARAM_UDP && id != kQuietByteId) {
    return unknownParameter(report, id);
  }
  if (value > 1) {
    report(kServerBadValue, "%d%d", static_cast<int>(value), static_cast<int>(id));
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
  const qv::frame::Reporter report(errors, kSetParameter);
  switch (id) {
    case QV_RPC_PARAM_SEND_SIZE: sendSize_ = value; return 0;
    case QV_RPC_PARAM_RECV_SIZE: receiveSize_ = value; return 0;
    default: return unknownParameter(report, id);
  }
}

long QvCRpcServer::setParameter(QvCErrorListPool& errors, uint32_t id, const char*) {
  const qv::frame::Reporter report(errors, kSetParameter);
  return unknownParameter(report, id);
}

long QvCRpcServer::getParameter(QvCErrorListPool& errors, uint32_t id, uint8_t* value) {
  const qv::frame::Reporter report(errors, kGetParameter);
  if (id != QV_RPC_PARAM_TCP && id != QV_RPC_PARAM_UDP) {
    return unknownParameter(report, id);
  }
  if (value == nullptr) return nullValue(report);
  *value = (id == QV_RPC_PARAM_TCP ? tcp_ : udp_) ? 1 : 0;
  return 0;
}

long QvCRpcServer::getParameter(QvCErrorListPool& errors, uint32_t id, uint32_t* value) {
  const qv::frame::Reporter report(errors, kGetParameter);
  if (id != QV_RPC_PARAM_SEND_SIZE && id != QV_RPC_PARAM_RECV_SIZE) {
    return unknownParameter(report, id);
  }
  if (value == nullptr) return nullValue(report);
  *value = id == QV_RPC_PARAM_SEND_SIZE ? sendSize_ : receiveSize_;
  return 0;
}

long QvCRpcServer::getParameter(QvCErrorListPool& errors, uint32_t id, char**) {
  const qv::frame::Reporter report(errors, kGetParameter);
  return unknownParameter(report, id);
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
    qv::frame::record(errors, kConnect, kServerNoTransport);
    return -1;
  }
  return connectIP(errors);
}

long QvCRpcServer::connectIP(QvCErrorListPool& errors) {
  // Transports of earlier registrations stay registered and served; the
  // object only forgets them.
  const qv::frame::Reporter report(errors, kConnectIP);
  bool madeUdp = false;
  if (udp_) {
    udpTransport_ = svcudp_create(RPC_NEW_SOCKET);
    if (udpTransport_ == nullptr) {
      report(kServerNoUdpTransport);
      return -1;
    }
    madeUdp = true;
  }
  if (tcp_) {
    tcpTransport_ = svctcp_create(RPC_NEW_SOCKET, sendSize_, receiveSize_);
    if (tcpTransport_ == nullptr) {
      report(kServerNoTcpTransport);
      return -1;
    }
    return 0;
  }
  if (madeUdp) return 0;
  report(kServerNoTransport);
  return -1;
}

long QvCRpcServer::registerSvc(QvCErrorListPool& errors, uint32_t program, uint32_t version,
                               void* dispatch) {
  pmap_unset(program, version);
  const auto function = reinterpret_cast<SvcDispatch>(dispatch);
  const qv::frame::Reporter report(errors, kRegisterSvc);
  auto refused = [&](const char* transport,
                     uint32_t line = QV_CALLER_LINE) {
    report(qv::frame::Code(kServerNotRegistered, line), "%s%08X%08X", transport, program,
           version);
    return -1L;
  };
  if (udpTransport_ != nullptr &&
      !svc_register(udpTransport_, program, version, function, kProtocolUdp)) {
    return refused("UDP");
  }
  if (tcpTransport_ != nullptr) {
    if (!svc_register(tcpTransport_, program, version, function, kProtocolTcp)) {
      return refused("TCP");
    }
    return 0;
  }
  if (udpTransport_ != nullptr) return 0;
  report(kServerNoTransportMade);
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
