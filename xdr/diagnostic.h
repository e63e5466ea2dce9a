// What the library shows of itself through the diagnostic sink.
#ifndef QV_XDR_DIAGNOSTIC_H
#define QV_XDR_DIAGNOSTIC_H

namespace qv::xdr {

// For texts a caller asked to see (clnt_perror and its kin): to the sink,
// or to standard error while none is set. The runtime's own reports go
// through rpc_diagnostic, which discards them without a sink.
void showDiagnostic(const char* text);

}  // namespace qv::xdr

#endif
