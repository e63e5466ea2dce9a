// Multi-target calls: one RPC request, wrapped as a port mapper indirect
// call (PMAPPROC_CALLIT), sent over UDP to a list of targets or by
// broadcast; each reply goes to the caller's callback.
//
// The calls run on the caller's thread, each with its own sockets, buffers
// and credential, so several may run at once. Failures are reported by the
// returned RpcStatus, with a text on the standard error stream; nothing goes
// to rpc_createerr.
#ifndef QVONCRPC_MULTICALL_H
#define QVONCRPC_MULTICALL_H

#include <QvErrorHandling/QvExport.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/xdr.h>

#include <cstdint>

struct sockaddr_in;

constexpr int32_t MULTICALL_MAX_TARGETS = 20;
// The whole request is encoded once into this many bytes; larger requests
// fail with RpcCantEncodeArgs before anything is sent.
constexpr uint32_t MULTICALL_SEND_BUFSIZE = 1400;
constexpr uint32_t MULTICALL_RECV_BUFSIZE = 8800;
// Receive buffer of every socket: it holds the burst a broadcast provokes.
constexpr int32_t MULTICALL_RCVBUF = 262144;

// Targets and their reply states for qv_clnt_multicall. The application
// fills addresses (IPv4, network byte order); the call keeps states from one
// call to the next:
//    0  no answer recorded             2  answered in the previous call
//    1  answered now, not in the three calls before (or never)
//    3  answered now and in at least one of the three calls before
//   -4  no answer now (after 0 or 2); -3, -2 one and two further calls
//       without one; -1 three or more.
// Both arrays belong to the object; a copy has arrays of its own.
class QV_EXPORT QvCRpcAddressData {
 public:
  // count entries, all zero. A negative count, or memory that cannot be
  // had, gives an empty object (count 0, no arrays).
  explicit QvCRpcAddressData(int32_t count);
  QvCRpcAddressData(const QvCRpcAddressData& other);
  QvCRpcAddressData& operator=(const QvCRpcAddressData& other);
  virtual ~QvCRpcAddressData();

  int32_t count;
  uint32_t* addresses;
  int32_t* targetState;

 private:
  void copyFrom(const QvCRpcAddressData& other);
  void release();
};

extern "C" {

// The arguments of PMAPPROC_CALLIT: prog, vers, proc, then the length of the
// encoded arguments and the arguments themselves (argumentLength is
// computed while encoding).
struct RemoteCallArgs {
  uint32_t prog;
  uint32_t vers;
  uint32_t proc;
  uint32_t argumentLength;
  void* arguments;
  XdrFilter argumentFilter;
};

// The results of PMAPPROC_CALLIT: the service's port (decoded into *port),
// the result length, then the results through resultFilter.
struct RemoteCallResult {
  uint32_t* port;
  uint32_t resultLength;
  void* results;
  XdrFilter resultFilter;
};

// The caller's reply callback: the decoded results and the replying
// target, whose sin_port holds the port that the reply returned (network
// order). Non-zero stops collecting. The results are released with the
// result filter right after it returns: copy what is kept.
typedef int32_t (*MulticallResultFn)(void* results, struct sockaddr_in* sender);

// Encodes prog, vers, proc, a length, then the arguments, and writes the
// arguments' encoded length back into that length. Needs a stream that can
// be positioned (a memory stream). 1/0.
QV_EXPORT int32_t xdr_remote_call_args(XdrStream* stream, RemoteCallArgs* args,
                                       uint32_t bound = XDR_NO_BOUND);
// Decodes the port into *result->port (which must point at storage), the
// result length, then the results. 1/0.
QV_EXPORT int32_t xdr_remote_call_result(XdrStream* stream, RemoteCallResult* result,
                                         uint32_t bound = XDR_NO_BOUND);

// Sends the call to count addresses (at most MULTICALL_MAX_TARGETS, network
// order) at port and hands every reply to callback until it returns
// non-zero or timeoutMs has passed; in unicast the call ends early once
// every target has answered, and a reply from a sender outside the list is
// dropped. A target has answered once a reply of its decodes, accepted with
// SUCCESS; one that does not decode or refuses the call (denied,
// PROG_UNAVAIL, ...) answers nothing: the target is still waited for, and
// counts as silent (state -4 and below) if no valid reply follows. A target that is a local subnet's broadcast address switches to
// broadcast: then every valid reply is delivered, duplicates included. A
// single target 255.255.255.255 broadcasts through every adapter. Without a
// callback the request is sent and the call returns RpcSuccess at once.
// Results: RpcSuccess when a reply was delivered (or the callback stopped),
// RpcCantReceive when none was, RpcCantEncodeArgs, RpcCantSend for a bad
// target count or a socket that cannot be set up.
QV_EXPORT RpcStatus clnt_multicall(uint16_t port, int32_t count, const uint32_t* addresses,
                                   uint32_t program, uint32_t version, uint32_t procedure,
                                   XdrFilter argumentFilter, void* arguments,
                                   XdrFilter resultFilter, void* results,
                                   MulticallResultFn callback, uint32_t timeoutMs);

}  // extern "C"

#endif
