// The named-pipe service transport: one call per pipe message, one reply
// message back, over a local pipe (rpc/local) that serves one client. It is
// entered under the socket value 0, which svc_run cannot watch: a server
// serves it with svc_getreq(1) or a set holding 0, each call blocking in the
// pipe read until a message arrives.
#include "frame/owners.h"
#include "rpc/server/transport_steps.h"
#include "rpc/local/local_pipe.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/svc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace qv::rpc::server {
namespace {

// private2 of a pipe transport; private1 is the I/O buffer of ioSize bytes.
struct PipeServicePrivate {
  uint32_t ioSize;  // a multiple of 4
  uint32_t xid;     // of the call being served
  XdrStream stream;
  UniqueSocket pipe;      // the connection to the client
  UniqueSocket listener;  // keeps the pipe's name; refuses others as busy
  UniqueSocket filler;    // the listener's queue, full while a client is served
  std::string path;
  uint32_t sendSize;     // the sizes asked for; the kernel sizes the
  uint32_t receiveSize;  // socket buffers itself (see svcpipe_bufcreate)
  char verifierBody[RPC_MAX_AUTH_BYTES];
};

PipeServicePrivate* privateOf(SVCXPRT* transport) {
  return static_cast<PipeServicePrivate*>(transport->private2);
}

int32_t pipeReceive(SVCXPRT* transport, rpc_msg* message) {
  PipeServicePrivate* pipe = privateOf(transport);
  const long received =
      local::receiveMessage(pipe->pipe.get(), transport->private1, pipe->ioSize, -1);
  return decodeWholeCall(&pipe->stream, transport->private1, received, message, &pipe->xid) ? 1
                                                                                              : 0;
}

TransportStatus pipeStatus(SVCXPRT*) { return TransportIdle; }

int32_t pipeGetArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return decodeArguments(&privateOf(transport)->stream, filter, object);
}

int32_t pipeReply(SVCXPRT* transport, rpc_msg* message) {
  PipeServicePrivate* pipe = privateOf(transport);
  const uint32_t length =
      encodeWholeReply(&pipe->stream, transport->private1, pipe->ioSize, message, pipe->xid);
  if (length == 0) return 0;
  return local::sendMessage(pipe->pipe.get(), transport->private1, length) ==
                 static_cast<long>(length)
             ? 1
             : 0;
}

int32_t pipeFreeArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return releaseArguments(&privateOf(transport)->stream, filter, object);
}

void release(SVCXPRT* transport) {
  PipeServicePrivate* pipe = privateOf(transport);
  if (pipe->listener) local::removePath(pipe->path);
  if (pipe->stream.ops != nullptr && pipe->stream.ops->destroy != nullptr) {
    pipe->stream.ops->destroy(&pipe->stream);
  }
  std::free(transport->private1);
  delete pipe;
  std::free(transport);
}

void pipeDestroy(SVCXPRT* transport) {
  xprt_unregister(transport);
  release(transport);
}

constexpr ServiceTransportOps kPipeOps = {pipeReceive, pipeStatus,   pipeGetArgs,
                                          pipeReply,   pipeFreeArgs, pipeDestroy};

}  // namespace
}  // namespace qv::rpc::server

using namespace qv::rpc::server;

extern "C" {

QV_EXPORT SVCXPRT* svcpipe_bufcreate(const char* name, uint32_t sendSize, uint32_t receiveSize) {
  std::string path;
  const qv::rpc::local::PathResult made = qv::rpc::local::socketPath(name, &path);
  if (made == qv::rpc::local::PathResult::kTooLong) return nullptr;
  qv::UniqueSocket listener;
  if (made == qv::rpc::local::PathResult::kOk) listener.reset(qv::rpc::local::listenAt(path));
  if (!listener) {
    rpc_diagnostic("svcpipe_create: CreatePipe failed\n");
    return nullptr;
  }
  const uint64_t larger = sendSize > receiveSize ? sendSize : receiveSize;
  const uint64_t ioSize = (larger + 3) / 4 * 4;
  qv::UniqueMalloc<SVCXPRT> transport(static_cast<SVCXPRT*>(std::calloc(1, sizeof(SVCXPRT))));
  auto* pipe = new (std::nothrow) PipeServicePrivate{};
  qv::UniqueMalloc<char> buffer(
      ioSize <= UINT32_MAX ? static_cast<char*>(std::malloc(ioSize ? ioSize : 1)) : nullptr);
  if (transport == nullptr || pipe == nullptr || buffer == nullptr) {
    delete pipe;
    rpc_diagnostic("svcpipe_create: out of memory\n");
    qv::rpc::local::removePath(path);
    return nullptr;
  }
  pipe->ioSize = static_cast<uint32_t>(ioSize);
  // The kernel's socket buffers are not set from these: on this platform
  // they also cap the largest message, which the sizes never meant.
  pipe->sendSize = sendSize;
  pipe->receiveSize = receiveSize;
  pipe->path = path;
  pipe->listener = std::move(listener);
  xdrmem_create(&pipe->stream, buffer.get(), pipe->ioSize, XdrDecode);
  transport->socket = 0;
  transport->port = 0;
  transport->ops = &kPipeOps;
  transport->verifier.body = pipe->verifierBody;
  transport->private1 = buffer.release();
  transport->private2 = pipe;
  if (!xprt_register(transport.get())) {
    release(transport.release());
    return nullptr;
  }
  // Blocks until a client connects; a failed accept leaves a transport
  // whose reads fail at once.
  pipe->pipe.reset(qv::rpc::local::acceptOne(pipe->listener.get()));
  pipe->filler.reset(qv::rpc::local::occupy(pipe->listener.get(), pipe->path));
  return transport.release();
}

QV_EXPORT SVCXPRT* svcpipe_create(const char* name) {
  return svcpipe_bufcreate(name, UDP_DEFAULT_BUFSIZE, UDP_DEFAULT_BUFSIZE);
}

}  // extern "C"
