// Where the library's diagnostic texts go: the texts of clnt_perror,
// clnt_pcreateerror and clnt_perrno, and what the runtime reports through
// rpc_diagnostic (out of memory inside a filter and the like).
//
// Until a sink is set they are discarded, unless the environment holds
// QV_RPC_DIAGNOSTICS=stderr when the library is loaded: then they go to
// standard error. rpc_set_diagnostic_sink replaces either choice.
#ifndef QVONCRPC_DIAGNOSTICS_H
#define QVONCRPC_DIAGNOSTICS_H

#include <QvErrorHandling/QvExport.h>

extern "C" {

// The environment variable, and the one value of it that selects standard
// error; any other value (or none) leaves the texts discarded.
#define QV_RPC_DIAGNOSTICS_ENVIRONMENT "QV_RPC_DIAGNOSTICS"
#define QV_RPC_DIAGNOSTICS_STDERR "stderr"

// Receives one text at a time (a clnt_perror text ends with a newline, a
// clnt_perrno text does not) and the context given with it. Calls are
// serialised, from whichever thread reports; the text is valid during the
// call only. A sink must not call rpc_diagnostic or rpc_set_diagnostic_sink.
typedef void (*RpcDiagnosticSink)(const char* text, void* context);

// Sends every later text to sink with context; a null sink discards them.
// Once it returns, the previous sink is no longer called. Thread-safe.
QV_EXPORT void rpc_set_diagnostic_sink(RpcDiagnosticSink sink, void* context);

// A sink that writes each text to standard error, ending it with a newline
// where it has none; context is ignored.
QV_EXPORT void rpc_diagnostic_stderr(const char* text, void* context);

}  // extern "C"

#endif
