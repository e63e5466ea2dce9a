// Call and reply messages and the mapping of a reply to a call's status.
#include <QvONCRPC/rpc_msg.h>

#include "xdr/units.h"

#include <cstdlib>
#include <cstring>

namespace {

using qv::xdr::loadUnit;
using qv::xdr::storeUnit;
using qv::xdr::kUnitSize;

// Fixed part of a call: xid, direction, rpcvers, prog, vers, proc, then
// flavour and length of cred and of verf.
constexpr uint32_t kCallUnits = 10;
// What decoding takes in place before the credential body.
constexpr uint32_t kCallDecodeUnits = 8;

// Enumerations travel as int32_t units; the message holds them as enums.
template <typename Enum>
int32_t transferEnum(XdrStream* stream, Enum* value) {
  // A decode does not read the field: the message may be fresh.
  int32_t unit = stream->op == XdrDecode ? 0 : static_cast<int32_t>(*value);
  if (!xdr_enum(stream, &unit)) return 0;
  *value = static_cast<Enum>(unit);
  return 1;
}

unsigned char* takeInline(XdrStream* stream, uint64_t count) {
  return reinterpret_cast<unsigned char*>(stream->ops->inlineBuffer(stream, static_cast<int32_t>(count)));
}

unsigned char* putBody(unsigned char* at, const opaque_auth& auth) {
  storeUnit(at, static_cast<uint32_t>(auth.flavour));
  storeUnit(at + kUnitSize, auth.length);
  at += 2 * kUnitSize;
  if (auth.length > 0) std::memcpy(at, auth.body, auth.length);
  const uint32_t pad = qv::xdr::padFor(auth.length);
  std::memset(at + auth.length, 0, pad);
  return at + auth.length + pad;
}

// The body of a credential or verifier whose flavour and length are known.
int32_t getBody(XdrStream* stream, opaque_auth* auth) {
  if (auth->length == 0) return 1;
  if (auth->length > RPC_MAX_AUTH_BYTES) return 0;
  if (auth->body == nullptr) {
    auth->body = static_cast<char*>(std::malloc(auth->length));
    if (auth->body == nullptr) return 0;
  }
  if (const unsigned char* area = takeInline(stream, qv::xdr::roundUpToUnits(auth->length))) {
    std::memcpy(auth->body, area, auth->length);
    return 1;
  }
  return xdr_opaque(stream, auth->body, auth->length);
}

int32_t encodeCallInline(XdrStream* stream, const rpc_msg* message) {
  const call_body& call = message->call;
  const uint64_t size = kCallUnits * kUnitSize + qv::xdr::roundUpToUnits(call.cred.length) +
                        qv::xdr::roundUpToUnits(call.verf.length);
  unsigned char* at = takeInline(stream, size);
  if (at == nullptr) return -1;
  const uint32_t head[] = {message->xid, static_cast<uint32_t>(message->direction), call.rpcvers,
                           call.prog,    call.vers,                               call.proc};
  for (uint32_t unit : head) {
    storeUnit(at, unit);
    at += kUnitSize;
  }
  at = putBody(at, call.cred);
  putBody(at, call.verf);
  return 1;
}

int32_t decodeCallInline(XdrStream* stream, rpc_msg* message) {
  const unsigned char* at = takeInline(stream, kCallDecodeUnits * kUnitSize);
  if (at == nullptr) return -1;
  call_body& call = message->call;
  message->xid = loadUnit(at);
  message->direction = static_cast<msg_type>(loadUnit(at + 4));
  if (message->direction != CALL) return 0;
  call.rpcvers = loadUnit(at + 8);
  if (call.rpcvers != RPC_MSG_VERSION) return 0;
  call.prog = loadUnit(at + 12);
  call.vers = loadUnit(at + 16);
  call.proc = loadUnit(at + 20);
  call.cred.flavour = static_cast<int32_t>(loadUnit(at + 24));
  call.cred.length = loadUnit(at + 28);
  if (!getBody(stream, &call.cred)) return 0;

  if (const unsigned char* verf = takeInline(stream, 2 * kUnitSize)) {
    call.verf.flavour = static_cast<int32_t>(loadUnit(verf));
    call.verf.length = loadUnit(verf + 4);
  } else if (!xdr_enum(stream, &call.verf.flavour) || !xdr_u_int(stream, &call.verf.length)) {
    return 0;
  }
  return getBody(stream, &call.verf);
}

int32_t transferCallUnits(XdrStream* stream, rpc_msg* message) {
  call_body& call = message->call;
  return xdr_u_int(stream, &message->xid) && transferEnum(stream, &message->direction) &&
         message->direction == CALL && xdr_u_int(stream, &call.rpcvers) &&
         call.rpcvers == RPC_MSG_VERSION && xdr_u_int(stream, &call.prog) &&
         xdr_u_int(stream, &call.vers) && xdr_u_int(stream, &call.proc) &&
         xdr_opaque_auth(stream, &call.cred) && xdr_opaque_auth(stream, &call.verf);
}

}  // namespace

extern "C" {

QV_EXPORT int32_t xdr_callhdr(XdrStream* stream, rpc_msg* message, uint32_t) {
  message->direction = CALL;
  message->call.rpcvers = RPC_MSG_VERSION;
  if (stream->op != XdrEncode) return 0;
  return xdr_u_int(stream, &message->xid) && transferEnum(stream, &message->direction) &&
         xdr_u_int(stream, &message->call.rpcvers) && xdr_u_int(stream, &message->call.prog) &&
         xdr_u_int(stream, &message->call.vers);
}

QV_EXPORT int32_t xdr_callmsg(XdrStream* stream, rpc_msg* message, uint32_t) {
  if (stream->op == XdrEncode) {
    const call_body& call = message->call;
    if (call.cred.length > RPC_MAX_AUTH_BYTES || call.verf.length > RPC_MAX_AUTH_BYTES) return 0;
    if (message->direction != CALL || call.rpcvers != RPC_MSG_VERSION) return 0;
    const int32_t inlined = encodeCallInline(stream, message);
    if (inlined >= 0) return inlined;
  } else if (stream->op == XdrDecode) {
    const int32_t inlined = decodeCallInline(stream, message);
    if (inlined >= 0) return inlined;
  }
  return transferCallUnits(stream, message);
}

QV_EXPORT int32_t xdr_reply_accepted(XdrStream* stream, accepted_reply* reply, uint32_t) {
  if (!xdr_opaque_auth(stream, &reply->verf) || !transferEnum(stream, &reply->stat)) return 0;
  switch (reply->stat) {
    case SUCCESS:
      return reply->results.filter != nullptr &&
             reply->results.filter(stream, reply->results.where, XDR_NO_BOUND);
    case PROG_MISMATCH:
      return xdr_u_int(stream, &reply->mismatch.low) && xdr_u_int(stream, &reply->mismatch.high);
    default:
      return 1;
  }
}

QV_EXPORT int32_t xdr_reply_denied(XdrStream* stream, rejected_reply* reply, uint32_t) {
  if (!transferEnum(stream, &reply->stat)) return 0;
  switch (reply->stat) {
    case RPC_MISMATCH:
      return xdr_u_int(stream, &reply->mismatch.low) && xdr_u_int(stream, &reply->mismatch.high);
    case AUTH_ERROR:
      return transferEnum(stream, &reply->why);
    default:
      return 0;
  }
}

QV_EXPORT int32_t xdr_replymsg(XdrStream* stream, rpc_msg* message, uint32_t) {
  if (!xdr_u_int(stream, &message->xid) || !transferEnum(stream, &message->direction) ||
      message->direction != REPLY) {
    return 0;
  }
  reply_body& reply = message->reply;
  if (!transferEnum(stream, &reply.stat)) return 0;
  switch (reply.stat) {
    case MSG_ACCEPTED:
      return xdr_reply_accepted(stream, &reply.accepted);
    case MSG_DENIED:
      return xdr_reply_denied(stream, &reply.denied);
    default:
      return 0;
  }
}

QV_EXPORT void rpc_reply_to_error(const rpc_msg* message, RpcError* error) {
  const reply_body& reply = message->reply;
  auto failed = [error](int32_t s1, int32_t s2) {
    error->status = RpcFailed;
    error->pair = {s1, s2};
  };
  switch (reply.stat) {
    case MSG_ACCEPTED:
      switch (reply.accepted.stat) {
        case SUCCESS: error->status = RpcSuccess; return;
        case PROG_UNAVAIL: error->status = RpcProgramUnavailable; return;
        case PROG_MISMATCH:
          error->status = RpcProgramVersionMismatch;
          error->versions = reply.accepted.mismatch;
          return;
        case PROC_UNAVAIL: error->status = RpcProcedureUnavailable; return;
        case GARBAGE_ARGS: error->status = RpcCantDecodeArgs; return;
        case SYSTEM_ERR: error->status = RpcSystemError; return;
      }
      failed(MSG_ACCEPTED, reply.accepted.stat);
      return;
    case MSG_DENIED:
      switch (reply.denied.stat) {
        case RPC_MISMATCH:
          error->status = RpcVersionMismatch;
          error->versions = reply.denied.mismatch;
          return;
        case AUTH_ERROR:
          error->status = RpcAuthError;
          error->why = reply.denied.why;
          return;
      }
      failed(MSG_DENIED, reply.denied.stat);
      return;
  }
  failed(reply.stat, 0);
}

}  // extern "C"
