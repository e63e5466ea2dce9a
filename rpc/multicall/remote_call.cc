// The indirect call of a multi-target request: call_args and call_result of
// PMAPPROC_CALLIT, the request message around them and the decoding of one
// reply. No socket here.
#include "rpc/multicall/multicall.h"

#include "net/ipv4.h"

#include <QvONCRPC/pmap.h>

#include <cstring>

extern "C" {

// Encodes the three numbers, the length and the arguments, and leaves the real length in
// args->argumentLength. For 8 bytes of arguments on a fresh memory stream, lengthAt is 12,
// argumentsAt 16 and end 24, so 8 is written back at 12.
QV_EXPORT int32_t xdr_remote_call_args(XdrStream* stream, RemoteCallArgs* args, uint32_t) {
  if (!xdr_u_long(stream, &args->prog) || !xdr_u_long(stream, &args->vers) ||
      !xdr_u_long(stream, &args->proc)) {
    return 0;
  }
  // The length precedes the arguments but is known only after them: write
  // a placeholder, encode, then go back and write the real length.
  const uint32_t lengthAt = stream->ops->getPosition(stream);
  if (!xdr_u_long(stream, &args->argumentLength)) return 0;
  const uint32_t argumentsAt = stream->ops->getPosition(stream);
  if (args->argumentFilter == nullptr ||
      !args->argumentFilter(stream, args->arguments, XDR_NO_BOUND)) {
    return 0;
  }
  const uint32_t end = stream->ops->getPosition(stream);
  // UINT32_MAX is how a stream says it has no position; subtracting it would give a meaningless
  // length.
  if (lengthAt == UINT32_MAX || argumentsAt == UINT32_MAX || end == UINT32_MAX) return 0;
  args->argumentLength = end - argumentsAt;
  // The last step returns to the end: encodeRequest takes the message length from the stream
  // position, which would otherwise stop after the length field.
  return stream->ops->setPosition(stream, lengthAt) &&
         xdr_u_long(stream, &args->argumentLength) && stream->ops->setPosition(stream, end);
}

QV_EXPORT int32_t xdr_remote_call_result(XdrStream* stream, RemoteCallResult* result, uint32_t) {
  // When decoding, xdr_reference fills the uint32_t that port points to and allocates one if the
  // pointer is null, so deliverReply passes the address of a local.
  if (!xdr_reference(stream, reinterpret_cast<void**>(&result->port), sizeof(uint32_t),
                     asXdrFilter(xdr_u_long)) ||
      !xdr_u_long(stream, &result->resultLength) || result->resultFilter == nullptr) {
    return 0;
  }
  return result->resultFilter(stream, result->results, XDR_NO_BOUND);
}

}  // extern "C"

namespace qv::rpc::multicall {

// Returns the bytes written, or 0 when the message does not fit or a filter fails. The buffer must
// hold MULTICALL_SEND_BUFSIZE bytes.
uint32_t encodeRequest(char* buffer, uint32_t xid, RpcAuth* credential, uint32_t program,
                       uint32_t version, uint32_t procedure, XdrFilter argumentFilter,
                       void* arguments) {
  rpc_msg message{};
  message.xid = xid;
  message.direction = CALL;
  message.call.rpcvers = RPC_MSG_VERSION;
  message.call.prog = PMAP_PROGRAM;
  message.call.vers = PMAP_VERSION;
  message.call.proc = PMAPPROC_CALLIT;
  message.call.cred = credential->cred;
  message.call.verf = credential->verf;
  RemoteCallArgs args{program, version, procedure, 0, arguments, argumentFilter};
  XdrStream stream{};
  xdrmem_create(&stream, buffer, MULTICALL_SEND_BUFSIZE, XdrEncode);
  const bool encoded = xdr_callmsg(&stream, &message) && xdr_remote_call_args(&stream, &args);
  const uint32_t length = encoded ? stream.ops->getPosition(&stream) : 0;
  stream.ops->destroy(&stream);
  return length;
}

// xdr_replymsg reaches resultFilter through xdr_remote_call_result, and only for an accepted,
// successful reply. *stop is written only when the callback ran.
bool deliverReply(const char* datagram, uint32_t length, uint32_t xid, XdrFilter resultFilter,
                  void* results, MulticallResultFn callback, sockaddr_in* sender,
                  int32_t* stop) {
  uint32_t port = 0;
  RemoteCallResult result{&port, 0, results, resultFilter};
  rpc_msg reply{};
  // Starting from an empty verifier makes the release below harmless if decoding stops before
  // reaching it.
  reply.reply.accepted.verf = _null_auth;
  reply.reply.accepted.results.where = &result;
  reply.reply.accepted.results.filter = asXdrFilter(xdr_remote_call_result);
  XdrStream stream{};
  // The memory stream only reads; the datagram stays untouched.
  xdrmem_create(&stream, const_cast<char*>(datagram), length, XdrDecode);
  // The xid is compared after decoding, so even a reply to another request may have filled
  // results.
  const bool valid = xdr_replymsg(&stream, &reply) && reply.xid == xid &&
                     reply.reply.stat == MSG_ACCEPTED && reply.reply.accepted.stat == SUCCESS;
  bool delivered = false;
  if (valid) {
    // The callback sees the port from the reply body, not the one the datagram came from.
    sender->sin_port = htons(static_cast<uint16_t>(port));
    *stop = callback(results, sender);
    delivered = true;
  }
  // In free mode the same filter releases the verifier body that decoding allocated.
  stream.op = XdrFree;
  xdr_opaque_auth(&stream, &reply.reply.accepted.verf);
  stream.ops->destroy(&stream);
  // This runs after the callback, which must copy what it wants to keep, and also after a failed
  // decode, so pointers in results must start out null or valid.
  if (resultFilter != nullptr) xdr_free(resultFilter, results);
  return delivered;
}

// Reads the first four bytes in network order: 11 22 33 44 (hex) gives 0x11223344. The caller
// makes sure that four bytes are there.
uint32_t datagramXid(const char* datagram) {
  unsigned char bytes[4];
  std::memcpy(bytes, datagram, 4);
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         bytes[3];
}

}  // namespace qv::rpc::multicall
