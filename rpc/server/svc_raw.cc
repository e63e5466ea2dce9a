// The in-process service transport: serves the call that the in-process
// client left in the process's in-process buffer and encodes the reply into
// the same buffer. One transport for the process, entered under the socket
// value 0 so that the client's svc_getreq(1) reaches it.
#include "rpc/local/in_process.h"
#include "rpc/server/transport_steps.h"
#include "rpc/server/registry.h"

#include <QvONCRPC/svc.h>

#include <cstdlib>

namespace qv::rpc::server {
namespace {

struct RawServicePrivate {
  SVCXPRT transport;
  XdrStream stream;  // over the in-process buffer
  char verifierBody[RPC_MAX_AUTH_BYTES];
};

// Made zeroed by the first svcraw_create and kept for the process.
RawServicePrivate* g_raw = nullptr;

int32_t rawReceive(SVCXPRT*, rpc_msg* message) {
  xdrmem_create(&g_raw->stream, local::inProcessBuffer(), local::kInProcessBufferSize,
                XdrDecode);
  return xdr_callmsg(&g_raw->stream, message) ? 1 : 0;
}

TransportStatus rawStatus(SVCXPRT*) { return TransportIdle; }

int32_t rawGetArgs(SVCXPRT*, XdrFilter filter, void* object) {
  return decodeArguments(&g_raw->stream, filter, object);
}

int32_t rawReply(SVCXPRT*, rpc_msg* message) {
  xdrmem_create(&g_raw->stream, local::inProcessBuffer(), local::kInProcessBufferSize,
                XdrEncode);
  return xdr_replymsg(&g_raw->stream, message) ? 1 : 0;
}

int32_t rawFreeArgs(SVCXPRT*, XdrFilter filter, void* object) {
  return releaseArguments(&g_raw->stream, filter, object);
}

void rawDestroy(SVCXPRT*) {}

constexpr ServiceTransportOps kRawOps = {rawReceive, rawStatus,   rawGetArgs,
                                         rawReply,   rawFreeArgs, rawDestroy};

void serveRaw() { svc_getreq(1); }

}  // namespace
}  // namespace qv::rpc::server

using namespace qv::rpc::server;

extern "C" QV_EXPORT SVCXPRT* svcraw_create(void) {
  char* buffer = qv::rpc::local::inProcessBuffer();
  if (buffer == nullptr) return nullptr;
  if (g_raw == nullptr) {
    g_raw = static_cast<RawServicePrivate*>(std::calloc(1, sizeof(RawServicePrivate)));
    if (g_raw == nullptr) return nullptr;
  }
  SVCXPRT* transport = &g_raw->transport;
  transport->socket = 0;
  transport->port = 0;
  transport->ops = &kRawOps;
  transport->verifier.body = g_raw->verifierBody;
  xdrmem_create(&g_raw->stream, buffer, qv::rpc::local::kInProcessBufferSize, XdrFree);
  // The table entry is what connects the in-process client to this
  // transport; a transport already there under 0 (a pipe) is replaced.
  if (transportFor(0) != transport && !xprt_register(transport)) return nullptr;
  qv::rpc::local::setInProcessServe(serveRaw);
  return transport;
}
