// RPC version 2 messages (RFC 5531): call and reply in memory and on the
// wire, their filters, and the mapping of a reply to a call's error record.
#ifndef QVONCRPC_RPC_MSG_H
#define QVONCRPC_RPC_MSG_H

#include <QvONCRPC/auth.h>
#include <QvONCRPC/xdr.h>

#include <cstdint>

extern "C" {

// Written into every call; a call with another version does not decode.
constexpr uint32_t RPC_MSG_VERSION = 2;

// Every enumeration travels as one 32-bit unit; a decoded field may hold
// any 32-bit value, not only the named ones.
enum msg_type : int32_t { CALL = 0, REPLY = 1 };
enum reply_stat : int32_t { MSG_ACCEPTED = 0, MSG_DENIED = 1 };
enum accept_stat : int32_t {
  SUCCESS = 0,
  PROG_UNAVAIL = 1,
  PROG_MISMATCH = 2,
  PROC_UNAVAIL = 3,
  GARBAGE_ARGS = 4,
  SYSTEM_ERR = 5,
};
enum reject_stat : int32_t { RPC_MISMATCH = 0, AUTH_ERROR = 1 };

struct RpcVersionRange {
  uint32_t low;
  uint32_t high;
};

struct call_body {
  uint32_t rpcvers;  // RPC_MSG_VERSION
  uint32_t prog;
  uint32_t vers;
  uint32_t proc;
  opaque_auth cred;
  opaque_auth verf;
};

// What a successful reply carries: the caller sets both before decoding and
// filter decodes the results in place at where.
struct rpc_results {
  void* where;
  XdrFilter filter;
};

struct accepted_reply {
  opaque_auth verf;            // the server's verifier
  accept_stat stat;
  rpc_results results;         // SUCCESS
  RpcVersionRange mismatch;    // PROG_MISMATCH: program versions served
};

struct rejected_reply {
  reject_stat stat;
  RpcVersionRange mismatch;  // RPC_MISMATCH: RPC versions served
  auth_stat why;             // AUTH_ERROR
};

// The arms do not overlap in memory: decoding one arm leaves the other's
// fields (for instance the caller's result filter and verifier) intact.
struct reply_body {
  reply_stat stat;
  accepted_reply accepted;  // MSG_ACCEPTED
  rejected_reply denied;    // MSG_DENIED
};

// One message. Only the body that direction names travels; call and reply
// do not overlap in memory either.
struct rpc_msg {
  uint32_t xid;  // a reply carries the xid of its call
  msg_type direction;
  call_body call;
  reply_body reply;
};

// The outcome of a call as all client code reports it.
enum RpcStatus : int32_t {
  RpcSuccess = 0,
  RpcCantEncodeArgs = 1,
  RpcCantDecodeResult = 2,
  RpcCantSend = 3,
  RpcCantReceive = 4,
  RpcTimedOut = 5,
  RpcVersionMismatch = 6,
  RpcAuthError = 7,
  RpcProgramUnavailable = 8,
  RpcProgramVersionMismatch = 9,
  RpcProcedureUnavailable = 10,
  RpcCantDecodeArgs = 11,
  RpcSystemError = 12,
  RpcUnknownHost = 13,
  RpcPortMapperFailure = 14,
  RpcProgramNotRegistered = 15,
  RpcFailed = 16,
  RpcUnknownProtocol = 17,
};

struct RpcStatusPair {
  int32_t s1;
  int32_t s2;
};

// The error record of a call; status says which member is meaningful:
// errorNumber (a system error number) for sending and receiving failures,
// why for RpcAuthError, versions for RpcVersionMismatch and
// RpcProgramVersionMismatch, pair for RpcFailed.
struct RpcError {
  RpcStatus status;
  union {
    int32_t errorNumber;
    auth_stat why;
    RpcVersionRange versions;
    RpcStatusPair pair;
  };
};

// Sets direction CALL and rpcvers 2 in message, then writes xid, direction,
// rpcvers, prog and vers (20 bytes). 0 unless the stream encodes. Client
// transports pre-build the fixed start of every call with it.
QV_EXPORT int32_t xdr_callhdr(XdrStream* stream, rpc_msg* message,
                              uint32_t bound = XDR_NO_BOUND);
// The whole call header through the verifier (the arguments follow). Fails
// for a direction other than CALL, an RPC version other than 2 and bodies
// above RPC_MAX_AUTH_BYTES. Works in place in the stream's buffer when the
// stream offers an inline area. Decoding allocates cred and verf bodies
// where their pointers are null (release with xdr_free).
QV_EXPORT int32_t xdr_callmsg(XdrStream* stream, rpc_msg* message,
                              uint32_t bound = XDR_NO_BOUND);
// xid, direction (must be REPLY), reply_stat and its arm; an unknown
// reply_stat fails. Before decoding set reply.accepted.results (where and
// filter) and reply.accepted.verf (to _null_auth): a verifier body is then
// allocated by the decode; release it with xdr_opaque_auth in the free
// direction.
QV_EXPORT int32_t xdr_replymsg(XdrStream* stream, rpc_msg* message,
                               uint32_t bound = XDR_NO_BOUND);
// The accepted arm: verifier, accept_stat, then the results for SUCCESS
// (their filter's result is returned; a null filter fails) and the version
// range for PROG_MISMATCH; any other accept_stat carries nothing.
QV_EXPORT int32_t xdr_reply_accepted(XdrStream* stream, accepted_reply* reply,
                                     uint32_t bound = XDR_NO_BOUND);
// The denied arm: reject_stat, then the version range for RPC_MISMATCH or
// why for AUTH_ERROR; any other reject_stat fails.
QV_EXPORT int32_t xdr_reply_denied(XdrStream* stream, rejected_reply* reply,
                                   uint32_t bound = XDR_NO_BOUND);

// Maps a decoded reply to the call's status: accepted SUCCESS, PROG_UNAVAIL,
// PROG_MISMATCH (versions), PROC_UNAVAIL, GARBAGE_ARGS (RpcCantDecodeArgs),
// SYSTEM_ERR; denied RPC_MISMATCH (versions), AUTH_ERROR (why); anything
// else RpcFailed with pair {reply_stat, accept_stat or reject_stat} (s2 0
// for an unknown reply_stat).
QV_EXPORT void rpc_reply_to_error(const rpc_msg* message, RpcError* error);

}  // extern "C"

#endif
