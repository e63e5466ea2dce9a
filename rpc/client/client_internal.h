// Shared by the client transports, clnt_create and the port mapper client.
#ifndef QV_RPC_CLIENT_CLIENT_INTERNAL_H
#define QV_RPC_CLIENT_CLIENT_INTERNAL_H

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>

#include <cstdint>

namespace qv::rpc::client {

// The default and port mapper settings the callers of the transports use.
constexpr rpc_timeval kTcpConnectTimeout{1, 0};
constexpr rpc_timeval kDefaultTotalTimeout{25, 0};
constexpr rpc_timeval kDefaultUdpRetry{5, 0};

inline int64_t toMicros(rpc_timeval t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}
inline bool isZero(rpc_timeval t) { return t.tv_sec == 0 && t.tv_usec == 0; }

// Records a failed creation. The error record's status is left alone; only
// its error number changes.
inline void setCreateError(RpcStatus status, int32_t errorNumber) {
  rpc_createerr.status = status;
  rpc_createerr.error.errorNumber = errorNumber;
}

// The first transaction id of a new client.
uint32_t initialXid();

// Encodes the fixed call start (xid, CALL, version 2, program, version)
// into buffer; its length (20), or 0 when it does not fit.
uint32_t encodeCallHeader(char* buffer, uint32_t size, uint32_t program, uint32_t version);

// A result or argument filter the caller left null stands for xdr_void.
XdrFilter orVoid(XdrFilter filter);

// The count kept by rpc_nt_init / rpc_nt_exit.
int32_t socketUsers();

// Releases a verifier body that decoding a reply allocated.
void releaseVerifier(opaque_auth* verifier);

// A creator's address with port 0 gets the port that the server's port
// mapper gives for program, version and protocol; false when it gives none
// (rpc_createerr says why).
bool lookUpPortIfUnset(sockaddr_in* address, uint32_t program, uint32_t version,
                       uint32_t protocol);

// Ends a call from its decoded reply: maps the reply to the call's status in
// *error and, for an accepted reply, checks the verifier with auth, then
// decodes the results from resultStream (null where the transport decoded
// them with the reply). The verifier is released either way. Returns true
// when the call should be sent again: the reply was no success and auth
// refreshed its credential while *refreshes (counted down) allowed it.
// *error may also be written by resultStream's own callbacks; their failure
// wins over a failed result decode.
bool settleReply(RpcAuth* auth, rpc_msg* reply, RpcError* error, int* refreshes,
                 XdrStream* resultStream, XdrFilter resultFilter, void* results);

// Encodes a call into buffer after its kept header (headerEnd bytes, the
// xid first): steps the xid (its two high-order bytes count as a
// little-endian 16-bit number; the low two keep the creation value), then the procedure, the client's
// credential and the arguments, through encoder (a memory stream over
// buffer). The encoded length, or 0 when something did not encode.
uint32_t encodeCallAfterHeader(CLIENT* client, XdrStream* encoder, char* buffer, uint32_t headerEnd,
                               uint32_t procedure, XdrFilter argumentFilter, void* arguments);

// Decodes a reply that came whole (a datagram, a pipe message), its results
// into results, and settles it as settleReply does; a reply that does not
// decode gives RpcCantDecodeResult in *error. Returns true when the call
// should be sent again.
bool settleWholeReply(RpcAuth* auth, char* bytes, uint32_t length, XdrFilter resultFilter,
                      void* results, RpcError* error, int* refreshes);

// Frees what a call decoded into results, through the handle's own stream.
int32_t freeResultsThrough(XdrStream* stream, XdrFilter resultFilter, void* results);

// The TI-RPC control requests on a transport's kept call header (its
// program and version units) and, where socket is not kQvInvalidSocket or
// server not null, its socket and server address. 1 done, 0 a request the
// transport does not know here.
int32_t controlCommon(uint32_t request, void* data, char* header, QvSocket socket,
                      sockaddr_in* server);

// Releases a transport handle: closes the socket if the handle made it,
// destroys its stream, frees its private record and the handle itself.
void destroyTransport(CLIENT* client, QvSocket socket, bool ownsSocket, XdrStream* stream);

}  // namespace qv::rpc::client

#endif
