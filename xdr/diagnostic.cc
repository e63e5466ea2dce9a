// The runtime's diagnostic sink.
#include "xdr/diagnostic.h"

#include <QvONCRPC/diagnostics.h>
#include <QvONCRPC/xdr.h>

#include "frame/owners.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Sink {
  RpcDiagnosticSink sink;
  void* context;
};

// The one process-wide choice, read from the environment at load time.
Sink initialSink() {
  const char* chosen = std::getenv(QV_RPC_DIAGNOSTICS_ENVIRONMENT);
  if (chosen != nullptr && std::strcmp(chosen, QV_RPC_DIAGNOSTICS_STDERR) == 0) {
    return {rpc_diagnostic_stderr, nullptr};
  }
  return {nullptr, nullptr};
}

// Held while a sink runs, so a replaced sink (and its context) is never
// called after rpc_set_diagnostic_sink returns. No error list exists here:
// a lock that fails leaves the call unserialised.
QvMutex g_sinkMutex = QvNRtosAbstraction::mutexInitializer();
Sink g_sink = initialSink();

}  // namespace

namespace qv::xdr {

void showDiagnostic(const char* text) {
  if (text == nullptr) return;
  qv::MutexGuard lock(&g_sinkMutex);
  if (g_sink.sink != nullptr) {
    g_sink.sink(text, g_sink.context);
  } else {
    rpc_diagnostic_stderr(text, nullptr);
  }
}

}  // namespace qv::xdr

extern "C" {

// Texts come here from deep inside filters and from the clnt_p* functions,
// where no error list exists.
QV_EXPORT void rpc_diagnostic(const char* text) {
  if (text == nullptr) return;
  qv::MutexGuard lock(&g_sinkMutex);
  if (g_sink.sink != nullptr) g_sink.sink(text, g_sink.context);
}

QV_EXPORT void rpc_set_diagnostic_sink(RpcDiagnosticSink sink, void* context) {
  qv::MutexGuard lock(&g_sinkMutex);
  g_sink = {sink, context};
}

QV_EXPORT void rpc_diagnostic_stderr(const char* text, void*) {
  const size_t length = std::strlen(text);
  std::fputs(text, stderr);
  if (length == 0 || text[length - 1] != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // extern "C"
