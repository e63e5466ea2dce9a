// The service the server-side fuzz targets dispatch to: string, array and
// linked-list arguments, and a procedure only AUTH_UNIX callers may use.
#ifndef QV_FUZZ_SERVICE_H
#define QV_FUZZ_SERVICE_H

#include <QvONCRPC/svc.h>

#include <cstdint>

namespace qvfuzz {

constexpr uint32_t kProgram = 0x20000999;
constexpr uint32_t kVersion = 1;
enum Procedure : uint32_t {
  kNull = 0,
  kEchoString = 1,  // string (at most 1024) -> the same string
  kSumArray = 2,    // int array (at most 256) -> sum
  kListLength = 3,  // linked list of ints -> element count
  kWhoAmI = 4,      // AUTH_UNIX only: void -> uid; others get AUTH_TOOWEAK
};

void dispatch(svc_req* request, SVCXPRT* transport);
// Registers dispatch for kProgram, kVersion on transport, without the port mapper.
void registerService(SVCXPRT* transport);
// Serves the one socket through svc_getreqset.
void serveSocket(int64_t socket);
// True while socket is in svc_fdset.
bool isWatched(int64_t socket);

}  // namespace qvfuzz

#endif
