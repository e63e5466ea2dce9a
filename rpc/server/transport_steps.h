// Steps the service transports share: decoding and releasing a call's
// arguments (every transport), and a call or reply that travels whole in a
// buffer (the datagram and pipe transports).
#ifndef QV_RPC_SERVER_TRANSPORT_STEPS_H
#define QV_RPC_SERVER_TRANSPORT_STEPS_H

#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/xdr.h>

#include <cstdint>

namespace qv::rpc::server {

// Decodes the call's arguments into object: 1, or 0 when they do not decode.
// A failed decode releases what it allocated, so a service that answers
// GARBAGE_ARGS without freeArgs (as rpcgen's template does) leaks nothing,
// and a later freeArgs finds nothing to free.
inline int32_t decodeArguments(XdrStream* stream, XdrFilter filter, void* object) {
  stream->op = XdrDecode;
  if (filter(stream, object, XDR_NO_BOUND)) return 1;
  stream->op = XdrFree;
  filter(stream, object, XDR_NO_BOUND);
  stream->op = XdrDecode;
  return 0;
}

// Releases what decodeArguments allocated in object; the filter's result.
inline int32_t releaseArguments(XdrStream* stream, XdrFilter filter, void* object) {
  stream->op = XdrFree;
  const int32_t result = filter(stream, object, XDR_NO_BOUND);
  stream->op = XdrDecode;
  return result;
}

// The shortest message that can hold a call header.
constexpr long kMinCallBytes = 16;

// Decodes the call in the first length bytes of buffer (a short or failed
// receive, length below kMinCallBytes, is no call) through stream, which
// then covers these bytes only, so a short call cannot read what an earlier
// one left behind. Keeps its xid in *xid for the reply. True when decoded.
inline bool decodeWholeCall(XdrStream* stream, void* buffer, long length, rpc_msg* message,
                            uint32_t* xid) {
  if (length < kMinCallBytes) return false;
  xdrmem_create(stream, buffer, static_cast<uint32_t>(length), XdrDecode);
  if (!xdr_callmsg(stream, message)) return false;
  *xid = message->xid;
  return true;
}

// Encodes message as the reply to the call of xid into buffer (size bytes)
// through stream: its length, or 0 when it does not encode.
inline uint32_t encodeWholeReply(XdrStream* stream, void* buffer, uint32_t size, rpc_msg* message,
                                 uint32_t xid) {
  xdrmem_create(stream, buffer, size, XdrEncode);
  message->xid = xid;
  if (!xdr_replymsg(stream, message)) return 0;
  return stream->ops->getPosition(stream);
}

}  // namespace qv::rpc::server

#endif
