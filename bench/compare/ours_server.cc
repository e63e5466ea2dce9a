// The comparison's server on this library: UDP and TCP transports at
// default sizes, ports printed as "udp tcp", svc_run until killed.
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t kProgram = 0x2000BE0C;
constexpr uint32_t kVersion = 1;

struct Blob {
  uint32_t length;
  char* bytes;
};

int32_t xdrBlob(XdrStream* stream, void* object, uint32_t) {
  auto* blob = static_cast<Blob*>(object);
  return xdr_bytes(stream, &blob->bytes, &blob->length, XDR_NO_BOUND);
}

void dispatch(svc_req* request, SVCXPRT* transport) {
  switch (request->procedure) {
    case 0:
      svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
      return;
    case 1: {
      Blob blob{};
      if (!transport->ops->getArgs(transport, xdrBlob, &blob)) {
        svcerr_decode(transport);
        return;
      }
      svc_sendreply(transport, xdrBlob, &blob);
      transport->ops->freeArgs(transport, xdrBlob, &blob);
      return;
    }
    default:
      svcerr_noproc(transport);
  }
}

}  // namespace

int main() {
  // QV_RECORD_SIZE: record buffer sizes other than the default (0), for
  // measuring the default itself; compare.sh leaves it unset.
  const char* size = std::getenv("QV_RECORD_SIZE");
  const auto recordSize = static_cast<uint32_t>(size ? std::strtoul(size, nullptr, 10) : 0);
  SVCXPRT* udp = svcudp_create(RPC_NEW_SOCKET);
  SVCXPRT* tcp = svctcp_create(RPC_NEW_SOCKET, recordSize, recordSize);
  if (udp == nullptr || tcp == nullptr || !svc_register(udp, kProgram, kVersion, dispatch, 0) ||
      !svc_register(tcp, kProgram, kVersion, dispatch, 0)) {
    std::fprintf(stderr, "ours_server: cannot serve\n");
    return 1;
  }
  std::printf("%u %u\n", unsigned{udp->port}, unsigned{tcp->port});
  std::fflush(stdout);
  svc_run();
  return 1;
}
