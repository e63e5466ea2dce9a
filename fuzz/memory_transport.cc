/*
 * Feeds one call held in memory to the RPC dispatcher and captures its reply. serve stores the
 * bytes and runs svc_getreqset, which reaches the static steps through the registered ops table.
 * Those steps share stream_ and xid_, so receive must run before getArgs, freeArgs and sendReply.
 */
#include "fuzz/memory_transport.h"

#include "rpc/server/transport_steps.h"

namespace qvfuzz {

namespace server = qv::rpc::server;

MemoryTransport::MemoryTransport(int64_t socket) {
  static const ServiceTransportOps ops = {receive, status, getArgs, sendReply, freeArgs, destroy};
  transport_.socket = socket;
  // The initialiser is positional, so its order must match the fields of ServiceTransportOps.
  transport_.ops = &ops;
  transport_.addressLength = sizeof transport_.remoteAddress;
  transport_.remoteAddress.sin_family = 2;  // AF_INET
  transport_.verifier.body = verifierBody_;
  QV_FUZZ_CHECK(xprt_register(&transport_) == 1);
}

MemoryTransport::~MemoryTransport() { xprt_unregister(&transport_); }

// Valid only while transport_ is the first member and the class has no virtual functions.
MemoryTransport* MemoryTransport::of(SVCXPRT* transport) {
  return reinterpret_cast<MemoryTransport*>(transport);
}

uint32_t MemoryTransport::serve(const uint8_t* call, size_t size) {
  call_.assign(call, call + size);
  // Cleared so that a call without a reply returns 0, not the previous call's length.
  replyLength_ = 0;
  SvcFdSet set{};
  // Naming just this socket leaves other registered transports unserved.
  set.count = 1;
  set.sockets[0] = transport_.socket;
  svc_getreqset(&set);
  return replyLength_;
}

// The datagram transport's steps throughout: the whole call in a buffer,
// arguments decoded (and released when they do not decode) as the real
// transports do.
int32_t MemoryTransport::receive(SVCXPRT* transport, rpc_msg* message) {
  MemoryTransport* self = of(transport);
  return server::decodeWholeCall(&self->stream_, self->call_.data(),
                                 static_cast<long>(self->call_.size()), message, &self->xid_);
}

TransportStatus MemoryTransport::status(SVCXPRT*) { return TransportIdle; }

int32_t MemoryTransport::getArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return server::decodeArguments(&of(transport)->stream_, filter, object);
}

int32_t MemoryTransport::sendReply(SVCXPRT* transport, rpc_msg* message) {
  MemoryTransport* self = of(transport);
  XdrStream out{};
  self->replyLength_ = server::encodeWholeReply(&out, self->reply_, sizeof self->reply_, message,
                                                self->xid_);
  // An encoded length of 0 is reported as failure.
  return self->replyLength_ != 0;
}

int32_t MemoryTransport::freeArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return server::releaseArguments(&of(transport)->stream_, filter, object);
}

// Frees nothing, since the SVCXPRT is part of the MemoryTransport object.
void MemoryTransport::destroy(SVCXPRT* transport) { xprt_unregister(transport); }

}  // namespace qvfuzz
