// Exit 0 when the library loaded at run time is the one compiled against.
#include <QvONCRPC/version.h>

#include <cstdio>
#include <cstring>

int main() {
  std::printf("QvONCRPC %s (built against %s)\n", rpc_library_version_string(),
              QVONCRPC_VERSION_STRING);
  return rpc_library_version() == QVONCRPC_VERSION_NUMBER &&
                 std::strcmp(rpc_library_version_string(), QVONCRPC_VERSION_STRING) == 0
             ? 0
             : 1;
}
