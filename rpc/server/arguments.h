// The argument steps every service transport shares, over the stream that
// holds the current call.
#ifndef QV_RPC_SERVER_ARGUMENTS_H
#define QV_RPC_SERVER_ARGUMENTS_H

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

}  // namespace qv::rpc::server

#endif
