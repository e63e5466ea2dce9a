// QvCRpcServer: the object form of an RPC server. An application derives
// its class from it, selects TCP or UDP, registers its interfaces
// (interface number, version, dispatch function) and runs the service loop
// on a thread of its own until another thread stops it.
//
// Every registration makes new transports (earlier ones stay served),
// enters the program with the service registry and the local port mapper,
// and adds the interface to one process-wide interface list, through which
// each request reaches the application's dispatch function; the caller's
// IPv4 address is kept for getLastIpAddress.
//
// Threads: register and unregister while nothing serves; run serves all
// transports of the process on the calling thread (one run at a time per
// process); stop is the call for other threads. Destroying an object
// detaches it from its interfaces: later requests for them get no reply
// (no dispatch), and its services and transports stay registered.
#ifndef QVONCRPC_RPC_SERVER_H
#define QVONCRPC_RPC_SERVER_H

#include <QvErrorHandling/QvExport.h>
#include <QvONCRPC/rpc_objects.h>

#include <atomic>
#include <cstdint>

class QvCErrorListPool;
struct SVCXPRT;
struct svc_req;

// Parameters (ids from rpc_objects.h), none frozen; they apply from the
// next registerInterface:
//   byte   QV_RPC_PARAM_TCP        1   selecting one transport deselects the other
//   byte   QV_RPC_PARAM_UDP        0
//   byte   8                           0 or 1, accepted without effect, not readable
//   32-bit QV_RPC_PARAM_SEND_SIZE  0   TCP connections' send buffer (below 100: 4000)
//   32-bit QV_RPC_PARAM_RECV_SIZE  0   TCP connections' receive buffer (same rule)
// There are no text parameters. Failures record kServerUnknownParameter
// (id) or kServerBadValue (value, id) and return -1.
class QV_EXPORT QvCRpcServer {
 public:
  // Service states for the derived class's own bookkeeping (SetSvcState).
  static constexpr int32_t _IDLE = 0;
  static constexpr int32_t _SERVED = 1;
  static constexpr int32_t _SERVING = 2;
  // The list given to the run in progress; null while none runs.
  static QvCErrorListPool* s_pErrorList;

  explicit QvCRpcServer(QvCErrorListPool& errors);
  QvCRpcServer(const QvCRpcServer&) = delete;
  QvCRpcServer& operator=(const QvCRpcServer&) = delete;
  // Abstract: objects exist as part of a derived class.
  virtual ~QvCRpcServer() = 0;

  long setParameter(QvCErrorListPool& errors, uint32_t id, uint8_t value);
  long setParameter(QvCErrorListPool& errors, uint32_t id, uint32_t value);
  long setParameter(QvCErrorListPool& errors, uint32_t id, const char* value);
  // Null value pointers record 1024 and return -1.
  long getParameter(QvCErrorListPool& errors, uint32_t id, uint8_t* value);
  long getParameter(QvCErrorListPool& errors, uint32_t id, uint32_t* value);
  long getParameter(QvCErrorListPool& errors, uint32_t id, char** value);

  // Registers interfaceNumber (mapped as QvRpcInterfaceProgram) and version
  // on new transports of the selected kind and with the local port mapper;
  // dispatch is an SvcDispatch passed as an untyped pointer. Registering a
  // known interface again only changes its dispatch function. 0, or -1 with
  // kServerNoTransport, kServerNoUdpTransport, kServerNoTcpTransport or
  // kServerNotRegistered (the interface stays in the list either way).
  // Blocks while the port mapper answers.
  long registerInterface(QvCErrorListPool& errors, uint32_t interfaceNumber, uint32_t version,
                         void* dispatch);
  // Withdraws the service and its port mapper entries; always 0.
  long unregisterInterface(QvCErrorListPool& errors, uint32_t interfaceNumber, uint32_t version);

  // Serves every registered transport of the process on the calling thread
  // until stop; errors is getErrorList() meanwhile. May be run again.
  void run(QvCErrorListPool& errors);
  // Makes a run in progress on another thread return; without one it has
  // no effect. errors is not used.
  void stop(QvCErrorListPool& errors);
  // The list of the run in progress (for dispatch functions); outside a run
  // the calling thread's master error list.
  QvCErrorListPool& getErrorList();
  // The IPv4 address (network byte order) of the caller of the last
  // request dispatched to this object's interfaces; 0 before any.
  uint32_t getLastIpAddress();

  // The dispatch function every interface is registered with.
  static void localDispatchFunction(svc_req* request, SVCXPRT* transport);

 protected:
  void SetSvcState(int32_t state);

 private:
  long connect(QvCErrorListPool& errors);
  long connectIP(QvCErrorListPool& errors);
  long registerSvc(QvCErrorListPool& errors, uint32_t program, uint32_t version, void* dispatch);
  void unregisterSvc(QvCErrorListPool& errors, uint32_t program, uint32_t version);

  int32_t state_;
  bool tcp_;
  bool udp_;
  SVCXPRT* tcpTransport_;  // made by the last registration; owned by the registry
  SVCXPRT* udpTransport_;
  uint32_t sendSize_;
  uint32_t receiveSize_;
  // Written by the serving thread, read by any.
  std::atomic<uint32_t> lastIpAddress_;
};

#endif
