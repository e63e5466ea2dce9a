// The runtime's diagnostic sink.
#include <QvONCRPC/xdr.h>

// Out-of-memory texts come here from deep inside filters, where no error
// list exists; the host application never sees library output.
extern "C" QV_EXPORT void rpc_diagnostic(const char*) {}
