// QvCRpcMultiCallClient: the multi-target calls with the object's program,
// version and port, their results turned into error-list entries.
#include <QvONCRPC/rpc_multicall_client.h>

#include "frame/record.h"
#include "rpc/multicall/multicall.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/pmap.h>

namespace {

using namespace QvERpcObjectError;

constexpr uint16_t kDefaultPort = 9923;
constexpr const char* kSetParameter = "QvCRpcMultiCallClient::setParameter";
constexpr const char* kGetParameter = "QvCRpcMultiCallClient::getParameter";
constexpr const char* kClntCall = "QvCRpcMultiCallClient::clntCall";

XdrFilter asFilter(void* filter) { return reinterpret_cast<XdrFilter>(filter); }

MulticallResultFn asCallback(void* callback) {
  return reinterpret_cast<MulticallResultFn>(callback);
}

// No reply (RpcCantReceive) is an answer too: nobody was there.
// The code is recorded on the caller's line.
long outcome(QvCErrorListPool& errors, RpcStatus status, qv::frame::Code code) {
  if (status == RpcSuccess || status == RpcCantReceive) return 0;
  qv::frame::record(errors, kClntCall, code, "%d", static_cast<int>(status));
  return -1;
}

}  // namespace

QvCRpcMultiCallClient::QvCRpcMultiCallClient(QvCErrorListPool& errors, const char* host)
    : QvCRpcClient(errors, host), port_(kDefaultPort) {}

QvCRpcMultiCallClient::~QvCRpcMultiCallClient() = default;

long QvCRpcMultiCallClient::connect(QvCErrorListPool&) {
  connected_ = true;
  return 0;
}

long QvCRpcMultiCallClient::setParameter(QvCErrorListPool& errors, uint32_t id, uint32_t value) {
  if (id != QV_RPC_PARAM_PORT) return QvCRpcClient::setParameter(errors, id, value);
  const qv::frame::Reporter report(errors, kSetParameter);
  if (connected_) {
    report(kFrozenParameter, "%d%d", static_cast<int>(id), static_cast<int>(value));
    return -1;
  }
  if (value != kDefaultPort && value != PMAP_PORT) {
    report(kBadValue, "%d%d", static_cast<int>(value), static_cast<int>(id));
    return -1;
  }
  port_ = static_cast<uint16_t>(value);
  return 0;
}

long QvCRpcMultiCallClient::getParameter(QvCErrorListPool& errors, uint32_t id, uint32_t* value) {
  if (id != QV_RPC_PARAM_PORT) return QvCRpcClient::getParameter(errors, id, value);
  if (value == nullptr) {
    qv::frame::record(errors, kGetParameter, QvEGenericError::kNullArgument);
    return -1;
  }
  *value = port_;
  return 0;
}

long QvCRpcMultiCallClient::clntCall(QvCErrorListPool& errors, uint32_t targetCount,
                                     uint32_t* addresses, uint32_t procedure,
                                     void* argumentFilter, void* arguments, void* resultFilter,
                                     void* results, void* callback, uint32_t totalUs,
                                     uint32_t resendUs, QvCRpcAddressData* addressData) {
  RpcStatus status;
  if (addressData != nullptr) {
    status = qv_clnt_multicall(port_, addressData, program_, version_, procedure,
                               asFilter(argumentFilter), arguments, asFilter(resultFilter),
                               results, asCallback(callback), totalUs / 1000, resendUs / 1000);
  } else {
    // A count beyond the signed range is refused as too many, not as negative.
    const int32_t count = targetCount > static_cast<uint32_t>(INT32_MAX)
                              ? INT32_MAX
                              : static_cast<int32_t>(targetCount);
    status = clnt_multicall(port_, count, addresses, program_, version_, procedure,
                            asFilter(argumentFilter), arguments, asFilter(resultFilter), results,
                            asCallback(callback), totalUs / 1000);
  }
  return outcome(errors, status, kMultiCallFailed);
}

long QvCRpcMultiCallClient::clntCall(QvCErrorListPool& errors, uint32_t procedure,
                                     void* argumentFilter, void* arguments, void* resultFilter,
                                     void* results, void* callback, uint32_t totalUs) {
  const RpcStatus status =
      clnt_limited_broadcast(program_, version_, procedure, asFilter(argumentFilter), arguments,
                             asFilter(resultFilter), results, asCallback(callback),
                             totalUs / 1000);
  return outcome(errors, status, kBroadcastFailed);
}
