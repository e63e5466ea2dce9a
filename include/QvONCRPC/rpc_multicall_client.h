// QvCRpcMultiCallClient: one RPC call to many targets at once, every reply
// handed to the application's callback, either to a list of IPv4 addresses
// (a QvCRpcAddressData, or a plain array) or by broadcast. It reuses the
// program and version parameters of QvCRpcClient and adds the UDP port the
// calls go to; the calls are multi-target calls (multicall.h) through each
// target's port mapper.
//
// The class is abstract: an application derives its own class from it and
// deletes objects of that class. No connection is ever made; connect only
// freezes the parameters.
//
// Threads: the calls run on the caller's thread without any lock of this
// object, so several may run at once; parameter changes must not overlap
// calls.
#ifndef QVONCRPC_RPC_MULTICALL_CLIENT_H
#define QVONCRPC_RPC_MULTICALL_CLIENT_H

#include <QvErrorHandling/QvExport.h>
#include <QvONCRPC/rpc_client.h>
#include <QvONCRPC/rpc_objects.h>

#include <cstdint>

class QvCErrorListPool;
class QvCRpcAddressData;

// Parameters: those of QvCRpcClient, and
//   QV_RPC_PARAM_PORT  9923  9923 or 111 (the port mapper); frozen after connect
class QV_EXPORT QvCRpcMultiCallClient : public QvCRpcClient {
 public:
  // As QvCRpcClient; the host is not used by the calls.
  QvCRpcMultiCallClient(QvCErrorListPool& errors, const char* host);
  virtual ~QvCRpcMultiCallClient() = 0;

  // Freezes the parameters; 0. Makes no connection.
  long connect(QvCErrorListPool& errors);
  // Id 10: kFrozenParameter (10, value) after connect, kBadValue (value,
  // 10) for a port other than 9923 and 111; -1 then. Other ids as
  // QvCRpcClient.
  long setParameter(QvCErrorListPool& errors, uint32_t id, uint32_t value);
  long getParameter(QvCErrorListPool& errors, uint32_t id, uint32_t* value);

  // A call to a list of targets. With addressData its targets are called
  // and its states kept (targetCount and addresses are not used), and the
  // request is sent again every resendUs; without it, the targetCount
  // addresses of addresses are called once. callback is a
  // MulticallResultFn; times are microseconds (used in whole
  // milliseconds). 0 when replies came or none did; -1 with
  // kMultiCallFailed (the call's RpcStatus) when the call failed (more than
  // 20 targets, a request that does not encode, sockets that cannot be set
  // up).
  long clntCall(QvCErrorListPool& errors, uint32_t targetCount, uint32_t* addresses,
                uint32_t procedure, void* argumentFilter, void* arguments, void* resultFilter,
                void* results, void* callback, uint32_t totalUs, uint32_t resendUs,
                QvCRpcAddressData* addressData);
  // A broadcast to 255.255.255.255 on the port mapper port: the replies
  // that arrive within totalUs go to callback. The argument object begins
  // with a 32-bit and a 16-bit field, which receive the xid and the local
  // port. 0, or -1 with kBroadcastFailed (the call's RpcStatus).
  long clntCall(QvCErrorListPool& errors, uint32_t procedure, void* argumentFilter,
                void* arguments, void* resultFilter, void* results, void* callback,
                uint32_t totalUs);

 private:
  uint16_t port_;
};

#endif
