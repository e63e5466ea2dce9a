#include "fuzz/memory_transport.h"

#include <cstring>

namespace qvfuzz {

MemoryTransport::MemoryTransport(int64_t socket) {
  static const ServiceTransportOps ops = {receive, status, getArgs, sendReply, freeArgs, destroy};
  transport_.socket = socket;
  transport_.ops = &ops;
  transport_.addressLength = sizeof transport_.remoteAddress;
  transport_.remoteAddress.sin_family = 2;  // AF_INET
  transport_.verifier.body = verifierBody_;
  QV_FUZZ_CHECK(xprt_register(&transport_) == 1);
}

MemoryTransport::~MemoryTransport() { xprt_unregister(&transport_); }

MemoryTransport* MemoryTransport::of(SVCXPRT* transport) {
  return reinterpret_cast<MemoryTransport*>(transport);
}

uint32_t MemoryTransport::serve(const uint8_t* call, size_t size) {
  call_.assign(call, call + size);
  replyLength_ = 0;
  SvcFdSet set{};
  set.count = 1;
  set.sockets[0] = transport_.socket;
  svc_getreqset(&set);
  return replyLength_;
}

int32_t MemoryTransport::receive(SVCXPRT* transport, rpc_msg* message) {
  MemoryTransport* self = of(transport);
  xdrmem_create(&self->stream_, self->call_.data(), static_cast<uint32_t>(self->call_.size()),
                XdrDecode);
  if (!xdr_callmsg(&self->stream_, message)) return 0;
  self->xid_ = message->xid;
  return 1;
}

TransportStatus MemoryTransport::status(SVCXPRT*) { return TransportIdle; }

int32_t MemoryTransport::getArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  XdrStream* stream = &of(transport)->stream_;
  stream->op = XdrDecode;
  return filter(stream, object, XDR_NO_BOUND);
}

int32_t MemoryTransport::sendReply(SVCXPRT* transport, rpc_msg* message) {
  MemoryTransport* self = of(transport);
  XdrStream out{};
  xdrmem_create(&out, self->reply_, sizeof self->reply_, XdrEncode);
  message->xid = self->xid_;
  if (!xdr_replymsg(&out, message)) return 0;
  self->replyLength_ = out.ops->getPosition(&out);
  return 1;
}

int32_t MemoryTransport::freeArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  XdrStream* stream = &of(transport)->stream_;
  stream->op = XdrFree;
  return filter(stream, object, XDR_NO_BOUND);
}

void MemoryTransport::destroy(SVCXPRT* transport) { xprt_unregister(transport); }

}  // namespace qvfuzz
