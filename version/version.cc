// The library's version at run time, from the same header callers compile
// against (generated from the project's version).
#include <QvONCRPC/version.h>

extern "C" {

QV_EXPORT uint32_t rpc_library_version(void) { return QVONCRPC_VERSION_NUMBER; }

QV_EXPORT const char* rpc_library_version_string(void) { return QVONCRPC_VERSION_STRING; }

}  // extern "C"
