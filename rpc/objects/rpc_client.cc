// QvCRpcClient. The handle is made lazily and dropped after any failed call
// but "procedure unavailable", so a broken connection heals on the next
// call. Lock order: connect mutex, instance mutex, error-text mutex.
#include <QvONCRPC/rpc_client.h>

#include "frame/library.h"
#include "frame/owners.h"
#include "frame/record.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/connection_status.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/xdr.h>

#include <cstring>
#include <new>

namespace {

using namespace QvERpcObjectError;

constexpr uint32_t kDefaultProgram = 0x20000000;
constexpr uint32_t kDefaultTimeoutUs = 25000000;
constexpr uint32_t kMicrosPerSecond = 1000000;
constexpr int kCreationTries = 5;
constexpr uint64_t kCreationLimitSeconds = 45;
constexpr unsigned long kCreationPauseUs = 5000;
// Passed to every call; the total time-out set at connection wins over it.
constexpr rpc_timeval kPerCallTimeout{25, 0};
constexpr unsigned long kInvalidAddress = 0xFFFFFFFFul;

constexpr const char* kSetParameter = "QvCRpcClient::setParameter";
constexpr const char* kGetParameter = "QvCRpcClient::getParameter";
constexpr const char* kConnect = "QvCRpcClient::connect";
constexpr const char* kClntCall = "QvCRpcClient::clntCall";
constexpr const char* kConnectToServer = "QvCRpcClient::connectToServer";

// Explicit connections of all objects run one at a time. Made on its first
// lock (the companion creates a null handle atomically); lives as long as
// the process.
QvMutex* connectMutex() {
  static QvMutex mutex = QvNRtosAbstraction::mutexInitializer();
  return &mutex;
}

XdrFilter asFilter(void* filter) { return reinterpret_cast<XdrFilter>(filter); }

constexpr const char* kNoMessage = "<no message>";

constexpr size_t kErrorTextSize = 256;

// Copies the text compose() leaves in the shared buffer behind
// clnt_spcreateerror / clnt_sperror, under the error-text mutex. Null when
// the mutex could not be taken.
template <typename Compose>
const char* copyErrorText(char (&buffer)[kErrorTextSize], Compose compose) {
  qv::MutexGuard guard(qv::frame::errorTextMutex());
  if (!guard.locked()) return nullptr;
  const char* text = compose();
  if (text == nullptr) return nullptr;
  std::strncpy(buffer, text, kErrorTextSize - 1);
  buffer[kErrorTextSize - 1] = '\0';
  return buffer;
}

}  // namespace

QvCRpcClient::QvCRpcClient(QvCErrorListPool& errors, const char* host)
    : errors_(errors),
      program_(kDefaultProgram),
      version_(1),
      timeout_(kDefaultTimeoutUs),
      attempts_(1),
      connected_(false),
      tcp_(true),
      udp_(false),
      reportProcUnavailable_(true),
      client_(nullptr),
      instanceMutex_(QvNRtosAbstraction::mutexInitializer()) {
  if (host != nullptr) {
    const size_t size = std::strlen(host) + 1;
    host_.reset(new (std::nothrow) char[size]);
    if (host_) std::memcpy(host_.get(), host, size);
  }
  QvNRtosAbstraction::initMutex(&instanceMutex_);
  rpc_nt_init();
}

QvCRpcClient::~QvCRpcClient() {
  {
    // Its result does not matter: the object goes either way.
    qv::MutexGuard guard(&instanceMutex_);
    disconnectFromServer();
    host_.reset();
    rpc_nt_exit();
  }
  QvNRtosAbstraction::deleteMutex(&instanceMutex_);
}

long QvCRpcClient::setParameter(QvCErrorListPool& errors, uint32_t id, uint32_t value) {
  const bool frozen = id == QV_RPC_PARAM_PROGRAM || id == QV_RPC_PARAM_VERSION ||
                      id == QV_RPC_PARAM_TCP || id == QV_RPC_PARAM_UDP ||
                      id == QV_RPC_PARAM_ATTEMPTS;
  const qv::frame::Reporter report(errors, kSetParameter);
  if (frozen && connected_) {
    report(kFrozenParameter, "%d%d", static_cast<int>(id), static_cast<int>(value));
    return -1;
  }
  auto badValue = [&] {
    report(kBadValue, "%d%d", static_cast<int>(value), static_cast<int>(id));
    return -1L;
  };
  switch (id) {
    case QV_RPC_PARAM_PROGRAM:
      program_ = QvRpcInterfaceProgram(value);
      return 0;
    case QV_RPC_PARAM_VERSION:
      version_ = value;
      return 0;
    case QV_RPC_PARAM_TCP:
    case QV_RPC_PARAM_UDP: {
      if (value > 1) return badValue();
      bool& chosen = id == QV_RPC_PARAM_TCP ? tcp_ : udp_;
      bool& other = id == QV_RPC_PARAM_TCP ? udp_ : tcp_;
      chosen = value == 1;
      if (chosen) other = false;
      return 0;
    }
    case QV_RPC_PARAM_TIMEOUT:
      timeout_ = value;
      return 0;
    case QV_RPC_PARAM_ATTEMPTS:
      if (value != 1 && value != 2) return badValue();
      attempts_ = value;
      return 0;
    case QV_RPC_PARAM_REPORT_PROC_UNAVAIL:
      if (value > 1) return badValue();
      reportProcUnavailable_ = value == 1;
      return 0;
    default:
      report(kUnknownParameter, "%d", static_cast<int>(id));
      return -1;
  }
}

long QvCRpcClient::getParameter(QvCErrorListPool& errors, uint32_t id, uint32_t* value) {
  const qv::frame::Reporter report(errors, kGetParameter);
  uint32_t result = 0;
  switch (id) {
    case QV_RPC_PARAM_PROGRAM: result = program_; break;
    case QV_RPC_PARAM_VERSION: result = version_; break;
    case QV_RPC_PARAM_TCP: result = tcp_ ? 1 : 0; break;
    case QV_RPC_PARAM_UDP: result = udp_ ? 1 : 0; break;
    case QV_RPC_PARAM_TIMEOUT: result = timeout_; break;
    case QV_RPC_PARAM_REPORT_PROC_UNAVAIL: result = reportProcUnavailable_ ? 1 : 0; break;
    default:
      report(kUnknownParameter, "%d", static_cast<int>(id));
      return -1;
  }
  if (value == nullptr) {
    report(QvEGenericError::kNullArgument);
    return -1;
  }
  *value = result;
  return 0;
}

long QvCRpcClient::connect(QvCErrorListPool& errors) {
  const qv::frame::Reporter report(errors, kConnect);
  qv::MutexGuard all(connectMutex());
  if (!all.locked()) {
    report(kMutex);
    return -1;
  }
  qv::MutexGuard instance(&instanceMutex_);
  if (!instance.locked()) {
    report(kMutex);
    return -1;
  }
  if (connected_) {
    report(kAlreadyConnected);
    return -1;
  }
  if (!tcp_ && !udp_) {
    report(kNoTransport);
    return -1;
  }
  if (!host_) {
    report(kNoHost);
    return -1;
  }
  return connectToServer(errors) != nullptr ? 0 : -1;
}

CLIENT* QvCRpcClient::connectToServer(QvCErrorListPool& errors) {
  if (client_ != nullptr) return client_;
  const qv::frame::Reporter report(errors, kConnectToServer);
  // kNoHandle with text (or "<no message>" when null), on the caller's line.
  auto noHandle = [&](const char* text,
                      uint32_t line = QV_CALLER_LINE) {
    report(qv::frame::Code(kNoHandle, line), "%s%s%d%d",
           text != nullptr ? text : kNoMessage, host_.get(), static_cast<int>(program_),
           static_cast<int>(version_));
  };
  const uint64_t limit = kCreationLimitSeconds * QvRtosAbstractionTime_getTicksPerSec();
  const uint64_t start = QvRtosAbstractionTime_getTicks64();
  const char* protocol = tcp_ ? "tcp" : udp_ ? "udp" : nullptr;
  CLIENT* client = nullptr;
  for (int tries = 0; protocol != nullptr && tries < kCreationTries;) {
    if (tries > 0) QvNRtosAbstraction::usleep(kCreationPauseUs);
    client = clnt_create(host_.get(), program_, version_, protocol);
    // A try that used up the time keeps its result, whatever it is.
    if (QvRtosAbstractionTime_getTicks64() - start >= limit) break;
    ++tries;
    if (client != nullptr) break;
  }
  if (client == nullptr) {
    char text[kErrorTextSize];
    noHandle(copyErrorText(text, [] { return clnt_spcreateerror("status"); }));
    return nullptr;
  }
  rpc_timeval total{static_cast<int32_t>(timeout_ / kMicrosPerSecond),
                    static_cast<int32_t>(timeout_ % kMicrosPerSecond)};
  if (client->ops->control(client, CLNT_SET_TIMEOUT, &total) == 0) {
    client->ops->destroy(client);
    noHandle("clnt_control failed");
    return nullptr;
  }
  client_ = client;
  connected_ = true;
  return client_;
}

void QvCRpcClient::disconnectFromServer() {
  CLIENT* client = client_;
  client_ = nullptr;
  connected_ = false;
  if (client != nullptr) client->ops->destroy(client);
}

long QvCRpcClient::clntCall(QvCErrorListPool& errors, uint32_t procedure, void* argumentFilter,
                            void* arguments, void* resultFilter, void* results) {
  const qv::frame::Reporter report(errors, kClntCall);
  unsigned long address = kInvalidAddress;
  if (tcp_ || udp_) {
    const uint32_t before = errors.getErrorCount();
    address = QvNRtosAbstraction::stringToIpV4(errors, host_.get());
    if (errors.getErrorCount() != before) return -1;
  }
  qv::MutexGuard instance(&instanceMutex_);
  if (!instance.locked()) {
    report(kMutex);
    return -1;
  }
  for (uint32_t attempt = 0; attempt < attempts_;) {
    if (address != kInvalidAddress) {
      // A lookup that fails leaves "up": only a known-down target is refused.
      QvEConnectionStatus status = QvEConnectionStatus_Up;
      QvConnectionStatus_getStatus(errors, address, &status);
      if (status == QvEConnectionStatus_Down) {
        report(kTargetDown, "%s", host_.get());
        return -4;
      }
    }
    ++attempt;
    CLIENT* client = connectToServer(errors);
    if (client == nullptr) return -2;
    const RpcStatus status =
        client->ops->call(client, procedure, asFilter(argumentFilter), arguments,
                          asFilter(resultFilter), results, kPerCallTimeout);
    if (status == RpcSuccess) return 0;
    if (status == RpcProcedureUnavailable) {
      if (reportProcUnavailable_) {
        report(kProcedureUnavailable, "%s%d", host_.get(), static_cast<int>(procedure));
      }
      return -3;
    }
    if (attempt == attempts_) {
      char text[kErrorTextSize];
      const char* message =
          copyErrorText(text, [client] { return clnt_sperror(client, "status"); });
      report(kCallFailed, "%s%d%d", message != nullptr ? message : kNoMessage,
             static_cast<int>(timeout_ / kMicrosPerSecond), static_cast<int>(status));
    }
    disconnectFromServer();
  }
  return -2;
}

long QvCRpcClient::freeResults(void* resultFilter, void* results) {
  XdrStream stream;
  xdrmem_create(&stream, nullptr, 0, XdrFree);
  const XdrFilter filter = asFilter(resultFilter);
  if (filter == nullptr) return -1;
  return filter(&stream, results, XDR_NO_BOUND) == 1 ? 0 : -1;
}

long QvCRpcClient::getConnectionState() { return client_ != nullptr ? 0 : -1; }

const char* QvCRpcClient::getIpAddress() { return tcp_ || udp_ ? host_.get() : nullptr; }

uint32_t QvCRpcClient::getIpAddressV4(QvCErrorListPool& errors) {
  return static_cast<uint32_t>(
      QvNRtosAbstraction::stringToIpV4(errors, tcp_ || udp_ ? host_.get() : nullptr));
}
